// Shared between the object manager's files: object headers, handle tables and processes.
#pragma once

#include <string>
#include <vector>

#include <wdm.h>

#include "objects/object_manager.h"

struct _OBJECT_TYPE {
    sim::ob::TypeInfo info;
};

namespace sim::ob {

// In front of every object body, in nonpaged pool.
struct ObjectHeader {
    LONG_PTR pointerCount;  // handles included
    ULONG handleCount;
    POBJECT_TYPE type;
};

struct HandleEntry {
    PVOID object = nullptr;  // null: a free slot
    ACCESS_MASK granted = 0;
    uint64_t order = 0;  // when it was inserted
};

// One process's handles. Handle values are (slot + 1) * 4; the lowest free slot is reused.
class HandleTable {
public:
    ULONG Insert(PVOID object, ACCESS_MASK granted);
    HandleEntry* Find(ULONG slot);
    HandleEntry Remove(ULONG slot);
    ULONG CountFor(PVOID object) const;
    ULONG Count() const;
    std::vector<ULONG> SlotsInInsertionOrder() const;

private:
    std::vector<HandleEntry> slots_;
    uint64_t nextOrder_ = 1;
};

// A header that is alive, or a violation naming `routine`.
ObjectHeader* LiveHeader(PVOID object, const char* routine);
// Removes a handle from `process`'s table: the close procedure runs, then the handle's
// reference goes.
void CloseHandleSlot(PEPROCESS process, ULONG slot);
HANDLE MakeHandle(ULONG slot, bool kernel);
std::string HandleLeaks(PEPROCESS process);

}  // namespace sim::ob

namespace sim::ps {

struct ProcessRecord {
    std::string name;
    ob::HandleTable handles;
    bool ended = false;
};

// Process and thread ids come from one counter of multiples of 4, as on the platform.
HANDLE NewClientId();
void StartProcesses();
void StopProcesses();

}  // namespace sim::ps
