// The registry's kernel calls: key objects behind handles, and the value records that
// ZwQueryValueKey and ZwEnumerateValueKey fill.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "objects/object_manager.h"
#include "registry/registry.h"
#include "verifier.h"

namespace sim::reg {
namespace {

using tree::Missing;
using tree::NodeRef;

// The body of a key object: a reference to its node, which outlives the tree if it must, so a
// handle that is still open after Stop reads a deleted key instead of freed memory.
struct KeyObject {
    NodeRef node;
};

constexpr ACCESS_MASK kKeyValidAccess = KEY_ALL_ACCESS | SYNCHRONIZE;
constexpr ACCESS_MASK kGenericRights = GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL;

std::atomic<POBJECT_TYPE> g_keyType{nullptr};

void DeleteKeyObject(PVOID body) { static_cast<KeyObject*>(body)->~KeyObject(); }

ACCESS_MASK MapKeyAccess(ACCESS_MASK desired) {
    ACCESS_MASK granted = desired & ~(kGenericRights | MAXIMUM_ALLOWED);
    if (desired & GENERIC_READ) granted |= KEY_READ;
    if (desired & GENERIC_WRITE) granted |= KEY_WRITE;
    if (desired & GENERIC_EXECUTE) granted |= KEY_EXECUTE;
    if (desired & (GENERIC_ALL | MAXIMUM_ALLOWED)) granted |= KEY_ALL_ACCESS;
    return granted & kKeyValidAccess;
}

// Kernel callers pass no user pointers: a missing required pointer is a driver bug.
void RequireArgument(const void* pointer, const char* routine, const char* name) {
    if (!pointer)
        VerifierFail("REGISTRY_NULL_ARGUMENT",
                     std::string(routine) + " called with a null " + name);
}

std::wstring_view NameOf(PCUNICODE_STRING name) {
    if (!name || !name->Buffer) return {};
    return {name->Buffer, name->Length / sizeof(WCHAR)};
}

// A handle does only what it was opened for, in kernel mode too: a driver that writes through
// a handle it opened for reading is told so here rather than on the platform.
NTSTATUS ReferenceKey(HANDLE handle, ACCESS_MASK needed, NodeRef* node) {
    POBJECT_TYPE type = g_keyType.load();
    if (!type) return STATUS_INVALID_HANDLE;
    PVOID object = nullptr;
    OBJECT_HANDLE_INFORMATION info{};
    NTSTATUS status = ObReferenceObjectByHandle(handle, needed, type, KernelMode, &object, &info);
    if (!NT_SUCCESS(status)) return status;
    if ((info.GrantedAccess & needed) != needed)
        status = STATUS_ACCESS_DENIED;
    else
        *node = static_cast<KeyObject*>(object)->node;
    ObDereferenceObject(object);
    return status;
}

NTSTATUS OpenKey(const char* routine, PHANDLE keyHandle, ACCESS_MASK desiredAccess,
                 POBJECT_ATTRIBUTES attributes, Missing missing, bool volatileKey,
                 PULONG disposition) {
    RequireArgument(keyHandle, routine, "KeyHandle");
    RequireArgument(attributes, routine, "ObjectAttributes");
    if (attributes->Length != sizeof(OBJECT_ATTRIBUTES)) return STATUS_INVALID_PARAMETER;
    if (tree::TakeOpenFault()) return STATUS_INSUFFICIENT_RESOURCES;
    NodeRef base;
    if (attributes->RootDirectory) {
        NTSTATUS status = ReferenceKey(attributes->RootDirectory, 0, &base);
        if (!NT_SUCCESS(status)) return status;
    }
    NodeRef node;
    bool created = false;
    NTSTATUS status =
        tree::Find(base, NameOf(attributes->ObjectName), missing, volatileKey, &node, &created);
    if (!NT_SUCCESS(status)) return status;
    status = InsertKeyHandle(std::move(node), desiredAccess,
                             (attributes->Attributes & OBJ_KERNEL_HANDLE) != 0, keyHandle);
    if (NT_SUCCESS(status) && disposition)
        *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return status;
}

ULONG AlignUp(ULONG value, ULONG alignment) { return (value + alignment - 1) & ~(alignment - 1); }

template <typename Head>
std::vector<uint8_t> RecordWithHead(const Head& head, ULONG fixedBytes, ULONG totalBytes) {
    std::vector<uint8_t> record(totalBytes);
    std::memcpy(record.data(), &head, fixedBytes);
    return record;
}

// Builds the whole record, then hands out what the buffer holds: nothing when it cannot hold
// the fixed part, a prefix when it holds the fixed part but not the rest.
NTSTATUS FillValueInformation(const char* routine, const HiveValue& value,
                              KEY_VALUE_INFORMATION_CLASS infoClass, PVOID buffer, ULONG length,
                              PULONG resultLength) {
    const ULONG nameBytes = static_cast<ULONG>(value.name.size() * sizeof(WCHAR));
    const ULONG dataBytes = static_cast<ULONG>(value.data.size());
    ULONG fixed = 0;
    std::vector<uint8_t> record;
    switch (infoClass) {
    case KeyValueBasicInformation: {
        fixed = FIELD_OFFSET(KEY_VALUE_BASIC_INFORMATION, Name);
        KEY_VALUE_BASIC_INFORMATION head{0, value.type, nameBytes, {}};
        record = RecordWithHead(head, fixed, fixed + nameBytes);
        std::memcpy(record.data() + fixed, value.name.data(), nameBytes);
        break;
    }
    case KeyValueFullInformation: {
        fixed = FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, Name);
        const ULONG dataOffset = AlignUp(fixed + nameBytes, sizeof(ULONG));
        KEY_VALUE_FULL_INFORMATION head{0, value.type, dataOffset, dataBytes, nameBytes, {}};
        record = RecordWithHead(head, fixed, dataOffset + dataBytes);
        std::memcpy(record.data() + fixed, value.name.data(), nameBytes);
        if (dataBytes) std::memcpy(record.data() + dataOffset, value.data.data(), dataBytes);
        break;
    }
    case KeyValuePartialInformation: {
        fixed = FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data);
        KEY_VALUE_PARTIAL_INFORMATION head{0, value.type, dataBytes, {}};
        record = RecordWithHead(head, fixed, fixed + dataBytes);
        if (dataBytes) std::memcpy(record.data() + fixed, value.data.data(), dataBytes);
        break;
    }
    default: return STATUS_INVALID_PARAMETER;
    }
    const ULONG needed = static_cast<ULONG>(record.size());
    *resultLength = needed;
    if (length < fixed) return STATUS_BUFFER_TOO_SMALL;
    RequireArgument(buffer, routine, "KeyValueInformation");
    std::memcpy(buffer, record.data(), std::min(length, needed));
    return length >= needed ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
}

}  // namespace

void CreateKeyObjectType() {
    sim::ob::TypeInfo info{"Key", kKeyValidAccess, &DeleteKeyObject, nullptr};
    g_keyType.store(sim::ob::CreateType(info));
}

NTSTATUS InsertKeyHandle(NodeRef node, ACCESS_MASK desiredAccess, bool kernelHandle,
                         PHANDLE handle) {
    POBJECT_TYPE type = g_keyType.load();
    if (!type) return STATUS_OBJECT_NAME_NOT_FOUND;
    PVOID body = sim::ob::CreateObject(type, sizeof(KeyObject));
    if (!body) return STATUS_INSUFFICIENT_RESOURCES;
    new (body) KeyObject{std::move(node)};
    NTSTATUS status =
        sim::ob::InsertHandle(body, MapKeyAccess(desiredAccess), kernelHandle, handle);
    ObDereferenceObject(body);  // the handle holds its own reference
    return status;
}

NTSTATUS OpenKeyPath(const std::wstring& fullPath, bool create, ACCESS_MASK access,
                     PHANDLE handle) {
    RequireIrqlAtMost(PASSIVE_LEVEL, "OpenKeyPath");
    RequireArgument(handle, "OpenKeyPath", "handle");
    if (tree::TakeOpenFault()) return STATUS_INSUFFICIENT_RESOURCES;
    NodeRef node;
    NTSTATUS status = tree::Find(nullptr, fullPath, create ? Missing::CreateAll : Missing::Fail,
                                 false, &node, nullptr);
    if (!NT_SUCCESS(status)) return status;
    return InsertKeyHandle(std::move(node), access, true, handle);
}

}  // namespace sim::reg

using sim::RequireIrqlAtMost;
using sim::reg::FillValueInformation;
using sim::reg::HiveValue;
using sim::reg::NameOf;
using sim::reg::OpenKey;
using sim::reg::ReferenceKey;
using sim::reg::RequireArgument;
using sim::reg::tree::Missing;
using sim::reg::tree::NodeRef;

NTSTATUS ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess,
                     POBJECT_ATTRIBUTES ObjectAttributes, ULONG TitleIndex, PUNICODE_STRING Class,
                     ULONG CreateOptions, PULONG Disposition) {
    UNREFERENCED_PARAMETER(TitleIndex);
    UNREFERENCED_PARAMETER(Class);
    RequireIrqlAtMost(PASSIVE_LEVEL, "ZwCreateKey");
    // Links and backup semantics are not part of this hive.
    if (CreateOptions & ~REG_OPTION_VOLATILE) return STATUS_INVALID_PARAMETER;
    return OpenKey("ZwCreateKey", KeyHandle, DesiredAccess, ObjectAttributes, Missing::CreateLast,
                   (CreateOptions & REG_OPTION_VOLATILE) != 0, Disposition);
}

NTSTATUS ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess,
                   POBJECT_ATTRIBUTES ObjectAttributes) {
    RequireIrqlAtMost(PASSIVE_LEVEL, "ZwOpenKey");
    return OpenKey("ZwOpenKey", KeyHandle, DesiredAccess, ObjectAttributes, Missing::Fail, false,
                   nullptr);
}

NTSTATUS ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex, ULONG Type,
                       PVOID Data, ULONG DataSize) {
    UNREFERENCED_PARAMETER(TitleIndex);
    RequireIrqlAtMost(PASSIVE_LEVEL, "ZwSetValueKey");
    RequireArgument(ValueName, "ZwSetValueKey", "ValueName");
    if (DataSize) RequireArgument(Data, "ZwSetValueKey", "Data");
    NodeRef node;
    NTSTATUS status = ReferenceKey(KeyHandle, KEY_SET_VALUE, &node);
    if (!NT_SUCCESS(status)) return status;
    if (sim::reg::tree::TakeSetValueFault()) return STATUS_INSUFFICIENT_RESOURCES;
    return sim::reg::tree::SetValue(node, NameOf(ValueName), Type, Data, DataSize);
}

NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                         KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                         PVOID KeyValueInformation, ULONG Length, PULONG ResultLength) {
    RequireIrqlAtMost(PASSIVE_LEVEL, "ZwQueryValueKey");
    RequireArgument(ValueName, "ZwQueryValueKey", "ValueName");
    RequireArgument(ResultLength, "ZwQueryValueKey", "ResultLength");
    NodeRef node;
    NTSTATUS status = ReferenceKey(KeyHandle, KEY_QUERY_VALUE, &node);
    if (!NT_SUCCESS(status)) return status;
    HiveValue value;
    status = sim::reg::tree::GetValue(node, NameOf(ValueName), &value);
    if (!NT_SUCCESS(status)) return status;
    return FillValueInformation("ZwQueryValueKey", value, KeyValueInformationClass,
                                KeyValueInformation, Length, ResultLength);
}

NTSTATUS ZwEnumerateValueKey(HANDLE KeyHandle, ULONG Index,
                             KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                             PVOID KeyValueInformation, ULONG Length, PULONG ResultLength) {
    RequireIrqlAtMost(PASSIVE_LEVEL, "ZwEnumerateValueKey");
    RequireArgument(ResultLength, "ZwEnumerateValueKey", "ResultLength");
    NodeRef node;
    NTSTATUS status = ReferenceKey(KeyHandle, KEY_QUERY_VALUE, &node);
    if (!NT_SUCCESS(status)) return status;
    HiveValue value;
    status = sim::reg::tree::GetValueAt(node, Index, &value);
    if (!NT_SUCCESS(status)) return status;
    return FillValueInformation("ZwEnumerateValueKey", value, KeyValueInformationClass,
                                KeyValueInformation, Length, ResultLength);
}

NTSTATUS ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName) {
    RequireIrqlAtMost(PASSIVE_LEVEL, "ZwDeleteValueKey");
    RequireArgument(ValueName, "ZwDeleteValueKey", "ValueName");
    NodeRef node;
    NTSTATUS status = ReferenceKey(KeyHandle, KEY_SET_VALUE, &node);
    if (!NT_SUCCESS(status)) return status;
    return sim::reg::tree::DeleteValue(node, NameOf(ValueName));
}

NTSTATUS ZwDeleteKey(HANDLE KeyHandle) {
    RequireIrqlAtMost(PASSIVE_LEVEL, "ZwDeleteKey");
    NodeRef node;
    NTSTATUS status = ReferenceKey(KeyHandle, DELETE, &node);
    if (!NT_SUCCESS(status)) return status;
    return sim::reg::tree::DeleteKey(node);
}

NTSTATUS ZwFlushKey(HANDLE KeyHandle) {
    RequireIrqlAtMost(PASSIVE_LEVEL, "ZwFlushKey");
    NodeRef node;
    NTSTATUS status = ReferenceKey(KeyHandle, 0, &node);
    if (!NT_SUCCESS(status)) return status;
    return sim::reg::tree::Flush(node);
}
