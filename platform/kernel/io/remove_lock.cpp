// Remove locks. Besides the count, the kernel tracks the tag of every acquisition (as the
// checked build does), so that a release with a tag never acquired, or one release too many,
// is caught where it happens.
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include "host_mutex.h"
#include "dispatcher/scheduler.h"
#include "io/io_internal.h"
#include "verifier.h"

namespace sim::io::detail {
namespace {

constexpr LONG kRemoveLockSignature = 'kLmR';  // "RmLk"
constexpr LONGLONG kTicksPerMinute = 60LL * 10 * 1000 * 1000;

struct Acquisition {
    PCSTR file;
    ULONG line;
};

struct LockRecord {
    std::multimap<PVOID, Acquisition> held;  // by tag
};

sim::HostMutex g_mutex;
std::map<const void*, LockRecord> g_locks;

std::string Name(PIO_REMOVE_LOCK lock) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "remove lock %p", static_cast<void*>(lock));
    return buf;
}

std::string TagText(PVOID tag) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "tag %p", tag);
    return buf;
}

void CheckSize(ULONG size, const char* routine) {
    if (size != sizeof(IO_REMOVE_LOCK))
        sim::VerifierFail("REMOVE_LOCK_SIZE", std::string(routine) + " with a lock of another size");
}

void CheckInitialized(PIO_REMOVE_LOCK lock, const char* routine) {
    if (lock->Dbg.Signature != kRemoveLockSignature)
        sim::VerifierFail("REMOVE_LOCK_NOT_INITIALIZED", std::string(routine) + " of " + Name(lock));
}

// Takes back one acquisition under `tag`.
void ForgetAcquisition(PIO_REMOVE_LOCK lock, PVOID tag, const char* routine) {
    std::lock_guard guard(g_mutex);
    auto record = g_locks.find(lock);
    if (record == g_locks.end() || record->second.held.empty())
        sim::VerifierFail("REMOVE_LOCK_OVER_RELEASED",
                          std::string(routine) + " of " + Name(lock) + ", which nobody holds");
    auto it = record->second.held.find(tag);
    if (it == record->second.held.end()) {
        const auto& [otherTag, where] = *record->second.held.begin();
        sim::VerifierFail("REMOVE_LOCK_TAG_NOT_ACQUIRED",
                          std::string(routine) + " of " + Name(lock) + " with " + TagText(tag) +
                              ", which holds no acquisition; held e.g. with " + TagText(otherTag) +
                              " from " + where.file + ":" + std::to_string(where.line));
    }
    record->second.held.erase(it);
}

void Decrement(PIO_REMOVE_LOCK lock) {
    if (InterlockedDecrement(&lock->Common.IoCount) == 0)
        KeSetEvent(&lock->Common.RemoveEvent, IO_NO_INCREMENT, FALSE);
}

}  // namespace

void ForgetRemoveLocksIn(const void* begin, size_t bytes) {
    auto* first = static_cast<const char*>(begin);
    std::lock_guard guard(g_mutex);
    g_locks.erase(g_locks.lower_bound(first), g_locks.lower_bound(first + bytes));
}

void StopRemoveLocks() {
    std::lock_guard guard(g_mutex);
    g_locks.clear();
}

}  // namespace sim::io::detail

using namespace sim::io::detail;

VOID IoInitializeRemoveLockEx(PIO_REMOVE_LOCK Lock, ULONG AllocateTag, ULONG MaxLockedMinutes,
                              ULONG HighWatermark, ULONG RemlockSize) {
    CheckSize(RemlockSize, "IoInitializeRemoveLock");
    Lock->Common.Removed = FALSE;
    Lock->Common.IoCount = 1;
    KeInitializeEvent(&Lock->Common.RemoveEvent, NotificationEvent, FALSE);
    Lock->Dbg.Signature = kRemoveLockSignature;
    Lock->Dbg.HighWatermark = HighWatermark;
    Lock->Dbg.MaxLockedTicks = MaxLockedMinutes * kTicksPerMinute;
    Lock->Dbg.AllocateTag = static_cast<LONG>(AllocateTag);
    std::lock_guard guard(g_mutex);
    g_locks[Lock] = LockRecord{};
}

namespace sim::io::detail {
namespace {

NTSTATUS AcquireRemoveLock(PIO_REMOVE_LOCK RemoveLock, PVOID Tag, PCSTR File, ULONG Line,
                           ULONG RemlockSize) {
    CheckSize(RemlockSize, "IoAcquireRemoveLock");
    CheckInitialized(RemoveLock, "IoAcquireRemoveLock");
    LONG count = InterlockedIncrement(&RemoveLock->Common.IoCount);
    if (RemoveLock->Common.Removed) {
        Decrement(RemoveLock);
        return STATUS_DELETE_PENDING;
    }
    ULONG holders = static_cast<ULONG>(count - 1);
    if (RemoveLock->Dbg.HighWatermark && holders > RemoveLock->Dbg.HighWatermark)
        sim::VerifierFail("REMOVE_LOCK_HIGH_WATERMARK",
                          Name(RemoveLock) + " held " + std::to_string(holders) + " times, above its high watermark");
    std::lock_guard guard(g_mutex);
    g_locks[RemoveLock].held.emplace(Tag, Acquisition{File, Line});
    return STATUS_SUCCESS;
}

}  // namespace
}  // namespace sim::io::detail

NTSTATUS IoAcquireRemoveLockEx(PIO_REMOVE_LOCK RemoveLock, PVOID Tag, PCSTR File, ULONG Line,
                               ULONG RemlockSize) {
    sim::RequireIrqlAtMost(DISPATCH_LEVEL, "IoAcquireRemoveLock");
    NTSTATUS status = AcquireRemoveLock(RemoveLock, Tag, File, Line, RemlockSize);
    sim::sched::PreemptionPoint();
    return status;
}

VOID IoReleaseRemoveLockEx(PIO_REMOVE_LOCK RemoveLock, PVOID Tag, ULONG RemlockSize) {
    sim::RequireIrqlAtMost(DISPATCH_LEVEL, "IoReleaseRemoveLock");
    sim::sched::PreemptionPoint();
    CheckSize(RemlockSize, "IoReleaseRemoveLock");
    CheckInitialized(RemoveLock, "IoReleaseRemoveLock");
    ForgetAcquisition(RemoveLock, Tag, "IoReleaseRemoveLock");
    Decrement(RemoveLock);
}

VOID IoReleaseRemoveLockAndWaitEx(PIO_REMOVE_LOCK RemoveLock, PVOID Tag, ULONG RemlockSize) {
    sim::RequireIrqlAtMost(PASSIVE_LEVEL, "IoReleaseRemoveLockAndWait");
    sim::sched::PreemptionPoint();
    CheckSize(RemlockSize, "IoReleaseRemoveLockAndWait");
    CheckInitialized(RemoveLock, "IoReleaseRemoveLockAndWait");
    if (RemoveLock->Common.Removed)
        sim::VerifierFail("REMOVE_LOCK_RELEASED_AND_WAITED_TWICE", Name(RemoveLock));
    ForgetAcquisition(RemoveLock, Tag, "IoReleaseRemoveLockAndWait");
    // From here every acquisition fails; the caller's and the lock's own count go, and the
    // last holder's release sets the event.
    RemoveLock->Common.Removed = TRUE;
    Decrement(RemoveLock);
    Decrement(RemoveLock);
    KeWaitForSingleObject(&RemoveLock->Common.RemoveEvent, Executive, KernelMode, FALSE, nullptr);
    std::lock_guard guard(g_mutex);
    g_locks.erase(RemoveLock);
}
