#include "remove_lock.h"

VOID InitializeRemoveLock(DriverRemoveLock* lock) {
    lock->IoCount = 1;  // the device's own count, given up by the removal
    lock->Removing = 0;
    KeInitializeEvent(&lock->RemoveEvent, NotificationEvent, FALSE);
}

NTSTATUS AcquireRemoveLock(DriverRemoveLock* lock) {
    InterlockedIncrement(&lock->IoCount);
    if (lock->Removing) {
        ReleaseRemoveLock(lock);
        return STATUS_DELETE_PENDING;
    }
    return STATUS_SUCCESS;
}

VOID ReleaseRemoveLock(DriverRemoveLock* lock) {
    if (InterlockedDecrement(&lock->IoCount) == 0) KeSetEvent(&lock->RemoveEvent, IO_NO_INCREMENT, FALSE);
}

VOID ReleaseRemoveLockAndWait(DriverRemoveLock* lock) {
    lock->Removing = 1;
    ReleaseRemoveLock(lock);  // the caller's own acquisition
    ReleaseRemoveLock(lock);  // the initial count
    KeWaitForSingleObject(&lock->RemoveEvent, Executive, KernelMode, FALSE, nullptr);
}
