// The registry's side for the rest of the stand-in: one hive under L"\\Registry" with the
// keys L"Machine" and L"User", kept in host memory and, with a state folder, saved to
// <stateFolder>/registry.hive after every change that succeeded.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <wdm.h>

#include "registry/hive_file.h"

namespace sim::reg {

// Loads the hive of the folder (none: an empty hive; a damaged file: an empty hive, an error
// line in the debugger log and the file kept aside as registry.hive.bad).
void Start(const std::string& stateFolder);
// Saves what a failed save left unsaved and drops the tree; key handles still open answer
// STATUS_KEY_DELETED until they are closed.
void Stop();

// Why the last Start found the hive file damaged; empty when it loaded or was missing.
std::string LoadError();

// PASSIVE_LEVEL. Opens a key by its full path as a kernel handle; with `create`, missing keys
// along the path are created (non-volatile).
NTSTATUS OpenKeyPath(const std::wstring& fullPath, bool create, ACCESS_MASK access, PHANDLE handle);

// Direct access for the machine and tests: no handles, no faults, any thread.
bool ReadValue(const std::wstring& keyPath, const std::wstring& valueName, ULONG* type,
               std::vector<uint8_t>* data);
// Creates the keys along the path when missing. A path outside the hive is a violation.
void WriteValue(const std::wstring& keyPath, const std::wstring& valueName, ULONG type,
                const std::vector<uint8_t>& data);
bool KeyExists(const std::wstring& keyPath);
// Deletes the key with all its subkeys; false when it did not exist or is a root.
bool DeleteKeyTree(const std::wstring& keyPath);

// The next `count` opens (ZwOpenKey, ZwCreateKey, OpenKeyPath) fail with
// STATUS_INSUFFICIENT_RESOURCES, as an open does when the kernel is out of memory for the
// key object; the same for the next `count` ZwSetValueKey calls, as when the hive cannot grow.
void FailNextOpens(int count);
void FailNextSetValues(int count);
void ResetFaults();

// The live tree, shared by the registry's own sources. Every call takes the registry lock.
namespace tree {

struct Node;
using NodeRef = std::shared_ptr<Node>;

enum class Missing { Fail, CreateLast, CreateAll };

// `base` null: `path` is a full path (L"\\Registry\\..."); otherwise a path relative to
// `base`, empty for `base` itself. Created keys are volatile when `volatileKey`.
NTSTATUS Find(const NodeRef& base, std::wstring_view path, Missing missing, bool volatileKey,
              NodeRef* node, bool* created);
NTSTATUS SetValue(const NodeRef& node, std::wstring_view name, ULONG type, const void* data,
                  ULONG size);
NTSTATUS GetValue(const NodeRef& node, std::wstring_view name, HiveValue* value);
NTSTATUS GetValueAt(const NodeRef& node, ULONG index, HiveValue* value);
NTSTATUS DeleteValue(const NodeRef& node, std::wstring_view name);
NTSTATUS DeleteKey(const NodeRef& node);
NTSTATUS Flush(const NodeRef& node);

// True when an injected fault is due (and consumes it).
bool TakeOpenFault();
bool TakeSetValueFault();

}  // namespace tree

// Key objects: the "Key" object type, made at each Start; it lives as long as the kernel.
void CreateKeyObjectType();
NTSTATUS InsertKeyHandle(tree::NodeRef node, ACCESS_MASK desiredAccess, bool kernelHandle,
                         PHANDLE handle);

}  // namespace sim::reg
