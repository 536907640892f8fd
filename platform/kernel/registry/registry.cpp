// The hive: the tree of keys in host memory, its loading and saving, and the direct access
// that the machine and tests use.
#include "registry/registry.h"

#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

#include "host_mutex.h"
#include "verifier.h"

namespace sim::reg {
namespace tree {

struct Node {
    std::wstring name;  // as created; lookups fold case
    bool isVolatile = false;
    bool deleted = false;  // out of the tree: handles to it answer STATUS_KEY_DELETED
    Node* parent = nullptr;
    std::vector<HiveValue> values;            // in creation order, as enumeration lists them
    std::map<std::wstring, NodeRef> subkeys;  // by folded name
};

}  // namespace tree

namespace {

using tree::Missing;
using tree::Node;
using tree::NodeRef;

constexpr wchar_t kRootName[] = L"Registry";
constexpr const wchar_t* kTopKeys[] = {L"Machine", L"User"};
constexpr char kHiveFileName[] = "registry.hive";
constexpr char kDamagedSuffix[] = ".bad";

struct State {
    sim::HostMutex lock;
    NodeRef root;          // null while the kernel is down
    std::string hivePath;  // empty: in memory only
    std::string loadError;
    bool unsaved = false;  // a save failed; Stop tries again
    int failOpens = 0;
    int failSetValues = 0;
};
State g;

// Key and value names compare without regard to case, as the platform compares them.
wchar_t Fold(wchar_t c) {
    return (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - L'a' + L'A') : c;
}

std::wstring Folded(std::wstring_view name) {
    std::wstring out(name);
    for (wchar_t& c : out) c = Fold(c);
    return out;
}

bool SameName(std::wstring_view a, std::wstring_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Fold(a[i]) != Fold(b[i])) return false;
    return true;
}

std::string Narrow(std::wstring_view s) {
    std::string out;
    for (wchar_t c : s) out += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
    return out;
}

// Splits at backslashes; false when a component is empty (a doubled or trailing backslash).
bool SplitPath(std::wstring_view path, std::vector<std::wstring_view>* parts) {
    parts->clear();
    if (path.empty()) return true;
    for (;;) {
        size_t slash = path.find(L'\\');
        std::wstring_view part = path.substr(0, slash);
        if (part.empty()) return false;
        parts->push_back(part);
        if (slash == std::wstring_view::npos) return true;
        path.remove_prefix(slash + 1);
    }
}

bool IsRootOrTopKey(const Node& node) {
    return node.parent == nullptr || node.parent->parent == nullptr;
}

HiveValue* FindValue(Node& node, std::wstring_view name) {
    for (HiveValue& v : node.values)
        if (SameName(v.name, name)) return &v;
    return nullptr;
}

NodeRef AddSubkey(Node& parent, std::wstring_view name, bool isVolatile) {
    auto child = std::make_shared<Node>();
    child->name = name;
    child->isVolatile = isVolatile;
    child->parent = &parent;
    parent.subkeys.emplace(Folded(name), child);
    return child;
}

// Takes a subtree out of the hive: its nodes live on only as long as handles hold them.
void Detach(Node& node) {
    node.deleted = true;
    node.parent = nullptr;
    for (auto& entry : node.subkeys) Detach(*entry.second);
    node.subkeys.clear();
    node.values.clear();
}

void Unlink(Node& node) { node.parent->subkeys.erase(Folded(node.name)); }

HiveKey ImageOf(const Node& node) {
    HiveKey key{node.name, node.values, {}};
    for (const auto& entry : node.subkeys)
        if (!entry.second->isVolatile) key.subkeys.push_back(ImageOf(*entry.second));
    return key;
}

// Saves are whole and synchronous: a change that returned has reached the disk.
NTSTATUS SaveLocked() {
    if (g.hivePath.empty()) return STATUS_SUCCESS;
    std::string error;
    if (!WriteHiveFile(g.hivePath, EncodeHive(ImageOf(*g.root)), &error)) {
        g.unsaved = true;
        DbgPrintEx(DPFLTR_DEFAULT_ID, DPFLTR_ERROR_LEVEL, "REGISTRY: cannot save the hive: %s\n",
                   error.c_str());
        return STATUS_REGISTRY_IO_FAILED;
    }
    g.unsaved = false;
    return STATUS_SUCCESS;
}

void SaveIfPersistent(const Node& node) {
    if (!node.isVolatile) SaveLocked();
}

bool BuildTree(const HiveKey& image, Node& node, std::string* error) {
    for (const HiveValue& v : image.values) {
        if (FindValue(node, v.name)) {
            *error = "value \"" + Narrow(v.name) + "\" twice in key \"" + Narrow(node.name) + "\"";
            return false;
        }
        node.values.push_back(v);
    }
    for (const HiveKey& sub : image.subkeys) {
        if (sub.name.empty() || sub.name.find(L'\\') != std::wstring::npos) {
            *error = "invalid key name \"" + Narrow(sub.name) + "\"";
            return false;
        }
        if (node.subkeys.count(Folded(sub.name))) {
            *error = "key \"" + Narrow(sub.name) + "\" twice in key \"" + Narrow(node.name) + "\"";
            return false;
        }
        if (!BuildTree(sub, *AddSubkey(node, sub.name, false), error)) return false;
    }
    return true;
}

// A damaged file is moved aside, so that the next save cannot destroy the evidence.
void ReportDamagedLocked(const std::string& problem) {
    const std::string aside = g.hivePath + kDamagedSuffix;
    std::error_code ec;
    std::filesystem::rename(g.hivePath, aside, ec);
    g.loadError = "hive file " + g.hivePath + " is damaged (" + problem + "); " +
                  (ec ? "it could not be moved aside (" + ec.message() + ")"
                      : "kept as " + std::string(kHiveFileName) + kDamagedSuffix) +
                  ", starting with an empty hive";
    DbgPrintEx(DPFLTR_DEFAULT_ID, DPFLTR_ERROR_LEVEL, "REGISTRY: %s\n", g.loadError.c_str());
}

void LoadLocked() {
    std::vector<uint8_t> bytes;
    std::string error;
    switch (ReadHiveFile(g.hivePath, &bytes, &error)) {
    case FileRead::Missing: return;
    case FileRead::Failed: ReportDamagedLocked(error); return;
    case FileRead::Ok: break;
    }
    HiveKey image;
    auto root = std::make_shared<Node>();
    root->name = kRootName;
    if (!DecodeHive(bytes, &image, &error) || !BuildTree(image, *root, &error)) {
        ReportDamagedLocked(error);
        return;
    }
    g.root = root;
}

NTSTATUS FindLocked(const NodeRef& base, std::wstring_view path, Missing missing, bool volatileKey,
                    NodeRef* found, bool* created) {
    if (created) *created = false;
    if (!g.root) return STATUS_OBJECT_NAME_NOT_FOUND;
    std::vector<std::wstring_view> parts;
    NodeRef at = base;
    if (!base) {
        if (path.empty() || path[0] != L'\\') return STATUS_OBJECT_NAME_INVALID;
        if (!SplitPath(path.substr(1), &parts)) return STATUS_OBJECT_NAME_INVALID;
        if (parts.empty() || !SameName(parts[0], kRootName)) return STATUS_OBJECT_PATH_NOT_FOUND;
        parts.erase(parts.begin());
        at = g.root;
    } else if (!SplitPath(path, &parts)) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    if (at->deleted) return STATUS_KEY_DELETED;
    bool persistentChange = false;
    for (size_t i = 0; i < parts.size(); ++i) {
        auto it = at->subkeys.find(Folded(parts[i]));
        if (it != at->subkeys.end()) {
            at = it->second;
            continue;
        }
        bool last = i + 1 == parts.size();
        if (missing == Missing::Fail || (missing == Missing::CreateLast && !last))
            return STATUS_OBJECT_NAME_NOT_FOUND;
        if (at->isVolatile && !volatileKey) return STATUS_CHILD_MUST_BE_VOLATILE;
        at = AddSubkey(*at, parts[i], volatileKey);
        persistentChange |= !volatileKey;
        if (created && last) *created = true;
    }
    if (persistentChange) SaveLocked();
    *found = at;
    return STATUS_SUCCESS;
}

}  // namespace

void Start(const std::string& stateFolder) {
    {
        std::lock_guard<sim::HostMutex> hold(g.lock);
        g.loadError.clear();
        g.unsaved = false;
        g.failOpens = g.failSetValues = 0;
        g.hivePath.clear();
        g.root.reset();
        if (!stateFolder.empty()) {
            std::error_code ec;
            std::filesystem::create_directories(stateFolder, ec);
            g.hivePath = stateFolder + "/" + kHiveFileName;
            LoadLocked();
        }
        if (!g.root) {
            g.root = std::make_shared<Node>();
            g.root->name = kRootName;
        }
        for (const wchar_t* top : kTopKeys)
            if (!g.root->subkeys.count(Folded(top))) AddSubkey(*g.root, top, false);
    }
    CreateKeyObjectType();
}

void Stop() {
    std::lock_guard<sim::HostMutex> hold(g.lock);
    if (!g.root) return;
    if (g.unsaved) SaveLocked();
    Detach(*g.root);
    g.root.reset();
    g.hivePath.clear();
    g.failOpens = g.failSetValues = 0;
}

std::string LoadError() {
    std::lock_guard<sim::HostMutex> hold(g.lock);
    return g.loadError;
}

bool ReadValue(const std::wstring& keyPath, const std::wstring& valueName, ULONG* type,
               std::vector<uint8_t>* data) {
    std::lock_guard<sim::HostMutex> hold(g.lock);
    NodeRef node;
    if (!NT_SUCCESS(FindLocked(nullptr, keyPath, Missing::Fail, false, &node, nullptr)))
        return false;
    const HiveValue* v = FindValue(*node, valueName);
    if (!v) return false;
    if (type) *type = v->type;
    if (data) *data = v->data;
    return true;
}

void WriteValue(const std::wstring& keyPath, const std::wstring& valueName, ULONG type,
                const std::vector<uint8_t>& data) {
    std::lock_guard<sim::HostMutex> hold(g.lock);
    NodeRef node;
    NTSTATUS status = FindLocked(nullptr, keyPath, Missing::CreateAll, false, &node, nullptr);
    if (!NT_SUCCESS(status)) {
        char code[16];
        std::snprintf(code, sizeof(code), "0x%08X", static_cast<unsigned>(status));
        VerifierFail("REGISTRY_BAD_PATH",
                     "cannot write a value under \"" + Narrow(keyPath) + "\": status " + code);
    }
    if (HiveValue* v = FindValue(*node, valueName)) {
        v->type = type;
        v->data = data;
    } else {
        node->values.push_back(HiveValue{valueName, type, data});
    }
    SaveIfPersistent(*node);
}

bool KeyExists(const std::wstring& keyPath) {
    std::lock_guard<sim::HostMutex> hold(g.lock);
    NodeRef node;
    return NT_SUCCESS(FindLocked(nullptr, keyPath, Missing::Fail, false, &node, nullptr));
}

bool DeleteKeyTree(const std::wstring& keyPath) {
    std::lock_guard<sim::HostMutex> hold(g.lock);
    NodeRef node;
    if (!NT_SUCCESS(FindLocked(nullptr, keyPath, Missing::Fail, false, &node, nullptr)) ||
        IsRootOrTopKey(*node))
        return false;
    bool persistent = !node->isVolatile;
    Unlink(*node);
    Detach(*node);
    if (persistent) SaveLocked();
    return true;
}

void FailNextOpens(int count) {
    std::lock_guard<sim::HostMutex> hold(g.lock);
    g.failOpens = count;
}

void FailNextSetValues(int count) {
    std::lock_guard<sim::HostMutex> hold(g.lock);
    g.failSetValues = count;
}

void ResetFaults() {
    std::lock_guard<sim::HostMutex> hold(g.lock);
    g.failOpens = g.failSetValues = 0;
}

namespace tree {

NTSTATUS Find(const NodeRef& base, std::wstring_view path, Missing missing, bool volatileKey,
              NodeRef* node, bool* created) {
    std::lock_guard<sim::HostMutex> hold(g.lock);
    return FindLocked(base, path, missing, volatileKey, node, created);
}

NTSTATUS SetValue(const NodeRef& node, std::wstring_view name, ULONG type, const void* data,
                  ULONG size) {
    std::lock_guard<sim::HostMutex> hold(g.lock);
    if (node->deleted) return STATUS_KEY_DELETED;
    const auto* bytes = static_cast<const uint8_t*>(data);
    std::vector<uint8_t> copy(bytes, bytes + size);
    if (HiveValue* v = FindValue(*node, name)) {
        v->type = type;
        v->data = std::move(copy);
    } else {
        node->values.push_back(HiveValue{std::wstring(name), type, std::move(copy)});
    }
    SaveIfPersistent(*node);
    return STATUS_SUCCESS;
}

NTSTATUS GetValue(const NodeRef& node, std::wstring_view name, HiveValue* value) {
    std::lock_guard<sim::HostMutex> hold(g.lock);
    if (node->deleted) return STATUS_KEY_DELETED;
    const HiveValue* v = FindValue(*node, name);
    if (!v) return STATUS_OBJECT_NAME_NOT_FOUND;
    *value = *v;
    return STATUS_SUCCESS;
}

NTSTATUS GetValueAt(const NodeRef& node, ULONG index, HiveValue* value) {
    std::lock_guard<sim::HostMutex> hold(g.lock);
    if (node->deleted) return STATUS_KEY_DELETED;
    if (index >= node->values.size()) return STATUS_NO_MORE_ENTRIES;
    *value = node->values[index];
    return STATUS_SUCCESS;
}

NTSTATUS DeleteValue(const NodeRef& node, std::wstring_view name) {
    std::lock_guard<sim::HostMutex> hold(g.lock);
    if (node->deleted) return STATUS_KEY_DELETED;
    for (auto it = node->values.begin(); it != node->values.end(); ++it) {
        if (SameName(it->name, name)) {
            node->values.erase(it);
            SaveIfPersistent(*node);
            return STATUS_SUCCESS;
        }
    }
    return STATUS_OBJECT_NAME_NOT_FOUND;
}

NTSTATUS DeleteKey(const NodeRef& node) {
    std::lock_guard<sim::HostMutex> hold(g.lock);
    if (node->deleted) return STATUS_KEY_DELETED;
    if (IsRootOrTopKey(*node) || !node->subkeys.empty()) return STATUS_CANNOT_DELETE;
    Unlink(*node);
    Detach(*node);
    SaveIfPersistent(*node);
    return STATUS_SUCCESS;
}

NTSTATUS Flush(const NodeRef& node) {
    std::lock_guard<sim::HostMutex> hold(g.lock);
    if (node->deleted) return STATUS_KEY_DELETED;
    return SaveLocked();
}

bool TakeOpenFault() {
    std::lock_guard<sim::HostMutex> hold(g.lock);
    if (g.failOpens <= 0) return false;
    --g.failOpens;
    return true;
}

bool TakeSetValueFault() {
    std::lock_guard<sim::HostMutex> hold(g.lock);
    if (g.failSetValues <= 0) return false;
    --g.failSetValues;
    return true;
}

}  // namespace tree
}  // namespace sim::reg
