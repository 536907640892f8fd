// The FDO's remove lock: requests hold it for the whole of their handling, and removal waits
// until every holder has released it.
#pragma once

#include <wdm.h>

struct DriverRemoveLock {
    volatile LONG IoCount;
    UCHAR Removing;
    KEVENT RemoveEvent;  // notification event, signalled when IoCount reaches 0
};

VOID InitializeRemoveLock(DriverRemoveLock* lock);
// STATUS_DELETE_PENDING once removal began.
NTSTATUS AcquireRemoveLock(DriverRemoveLock* lock);
VOID ReleaseRemoveLock(DriverRemoveLock* lock);
// Removal: refuses new holders, releases the caller's acquisition and the initial count, and
// waits until the last holder released. PASSIVE_LEVEL.
VOID ReleaseRemoveLockAndWait(DriverRemoveLock* lock);
