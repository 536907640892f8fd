#include "fake_dma_adapter.h"

namespace {

constexpr ULONG MaxMapRegisters = 0xFFFFFFFFu / PAGE_SIZE;  // their bytes fit a ULONG

// Every buffer the adapter handed out and not yet got back, so that each free releases exactly
// what was allocated, whichever device or caller frees it and in whatever order. Sequence
// tells the most recent adapter-channel base, which FreeAdapterChannel (given no base)
// releases.
struct TrackedBuffer {
    PVOID Buffer;  // null: the entry is free
    ULONG Tag;     // CommonBufferTag or MapRegisterTag
    ULONGLONG Sequence;
};

KSPIN_LOCK g_trackLock;  // guards the table; a zero lock is a released one
TrackedBuffer g_tracked[MaxFakeDmaBuffers];
ULONGLONG g_nextSequence;

BOOLEAN Track(PVOID buffer, ULONG tag) {
    BOOLEAN tracked = FALSE;
    KIRQL irql;
    KeAcquireSpinLock(&g_trackLock, &irql);
    for (TrackedBuffer& entry : g_tracked) {
        if (entry.Buffer) continue;
        entry = {buffer, tag, ++g_nextSequence};
        tracked = TRUE;
        break;
    }
    KeReleaseSpinLock(&g_trackLock, irql);
    return tracked;
}

// Takes the buffer out of the table; FALSE when the adapter did not hand it out with `tag`.
BOOLEAN Untrack(PVOID buffer, ULONG tag) {
    BOOLEAN found = FALSE;
    KIRQL irql;
    KeAcquireSpinLock(&g_trackLock, &irql);
    for (TrackedBuffer& entry : g_tracked) {
        if (entry.Buffer != buffer || entry.Tag != tag) continue;
        entry = {};
        found = TRUE;
        break;
    }
    KeReleaseSpinLock(&g_trackLock, irql);
    return found;
}

// Takes the most recent buffer with `tag` out of the table; null when there is none.
PVOID UntrackNewest(ULONG tag) {
    TrackedBuffer* newest = nullptr;
    PVOID buffer = nullptr;
    KIRQL irql;
    KeAcquireSpinLock(&g_trackLock, &irql);
    for (TrackedBuffer& entry : g_tracked) {
        if (entry.Buffer && entry.Tag == tag && (!newest || entry.Sequence > newest->Sequence))
            newest = &entry;
    }
    if (newest) {
        buffer = newest->Buffer;
        *newest = {};
    }
    KeReleaseSpinLock(&g_trackLock, irql);
    return buffer;
}

// Pool that the table could not hold is given back: the caller sees a failed allocation.
PVOID AllocateTracked(SIZE_T bytes, ULONG tag) {
    PVOID buffer = ExAllocatePoolWithTag(NonPagedPool, bytes, tag);
    if (buffer && !Track(buffer, tag)) {
        ExFreePoolWithTag(buffer, tag);
        buffer = nullptr;
    }
    return buffer;
}

VOID FreeTracked(PVOID buffer, ULONG tag) {
    if (!buffer) return;
    if (Untrack(buffer, tag)) {
        ExFreePoolWithTag(buffer, tag);
    } else {
        DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_ERROR_LEVEL,
                   "FakeDmaAdapter free of a buffer it did not hand out\n");
    }
}

PHYSICAL_ADDRESS NoPhysicalAddress() {
    PHYSICAL_ADDRESS address;
    address.QuadPart = 0;
    return address;
}

VOID PutDmaAdapter(PDMA_ADAPTER) {}

PVOID AllocateCommonBuffer(PDMA_ADAPTER, ULONG Length, PPHYSICAL_ADDRESS LogicalAddress, BOOLEAN) {
    if (Length == 0) return nullptr;
    if (LogicalAddress) *LogicalAddress = NoPhysicalAddress();
    return AllocateTracked(Length, CommonBufferTag);
}

VOID FreeCommonBuffer(PDMA_ADAPTER, ULONG, PHYSICAL_ADDRESS, PVOID VirtualAddress, BOOLEAN) {
    FreeTracked(VirtualAddress, CommonBufferTag);
}

NTSTATUS AllocateAdapterChannel(PDMA_ADAPTER, PDEVICE_OBJECT DeviceObject, ULONG NumberOfMapRegisters,
                                PDRIVER_CONTROL ExecutionRoutine, PVOID Context) {
    if (NumberOfMapRegisters == 0 || NumberOfMapRegisters > MaxMapRegisters) return STATUS_UNSUCCESSFUL;
    PVOID base = AllocateTracked(SIZE_T(NumberOfMapRegisters) * PAGE_SIZE, MapRegisterTag);
    if (!base) return STATUS_UNSUCCESSFUL;
    // The routine's answer is ignored: the base stays until FreeAdapterChannel or
    // FreeMapRegisters gives it back.
    if (ExecutionRoutine) ExecutionRoutine(DeviceObject, DeviceObject->CurrentIrp, base, Context);
    return STATUS_SUCCESS;
}

BOOLEAN FlushAdapterBuffers(PDMA_ADAPTER, PMDL, PVOID, PVOID, ULONG, BOOLEAN) { return TRUE; }

VOID FreeAdapterChannel(PDMA_ADAPTER) {
    PVOID base = UntrackNewest(MapRegisterTag);
    if (base) ExFreePoolWithTag(base, MapRegisterTag);
}

VOID FreeMapRegisters(PDMA_ADAPTER, PVOID MapRegisterBase, ULONG) {
    FreeTracked(MapRegisterBase, MapRegisterTag);
}

PHYSICAL_ADDRESS MapTransfer(PDMA_ADAPTER, PMDL, PVOID, PVOID, PULONG, BOOLEAN) {
    return NoPhysicalAddress();
}

ULONG GetDmaAlignment(PDMA_ADAPTER) { return 0; }
ULONG ReadDmaCounter(PDMA_ADAPTER) { return 0; }

NTSTATUS GetScatterGatherList(PDMA_ADAPTER, PDEVICE_OBJECT, PMDL, PVOID, ULONG, PDRIVER_LIST_CONTROL, PVOID,
                              BOOLEAN) {
    return STATUS_SUCCESS;
}

VOID PutScatterGatherList(PDMA_ADAPTER, PSCATTER_GATHER_LIST, BOOLEAN) {}

NTSTATUS CalculateScatterGatherList(PDMA_ADAPTER, PMDL, PVOID, ULONG, PULONG, PULONG) {
    return STATUS_SUCCESS;
}

NTSTATUS BuildScatterGatherList(PDMA_ADAPTER, PDEVICE_OBJECT, PMDL, PVOID, ULONG, PDRIVER_LIST_CONTROL, PVOID,
                                BOOLEAN, PVOID, ULONG) {
    return STATUS_SUCCESS;
}

NTSTATUS BuildMdlFromScatterGatherList(PDMA_ADAPTER, PSCATTER_GATHER_LIST, PMDL, PMDL*) {
    return STATUS_SUCCESS;
}

// The first fifteen operations; the later entries stay null.
DMA_OPERATIONS g_operations = {
    .Size = sizeof(DMA_OPERATIONS),
    .PutDmaAdapter = PutDmaAdapter,
    .AllocateCommonBuffer = AllocateCommonBuffer,
    .FreeCommonBuffer = FreeCommonBuffer,
    .AllocateAdapterChannel = AllocateAdapterChannel,
    .FlushAdapterBuffers = FlushAdapterBuffers,
    .FreeAdapterChannel = FreeAdapterChannel,
    .FreeMapRegisters = FreeMapRegisters,
    .MapTransfer = MapTransfer,
    .GetDmaAlignment = GetDmaAlignment,
    .ReadDmaCounter = ReadDmaCounter,
    .GetScatterGatherList = GetScatterGatherList,
    .PutScatterGatherList = PutScatterGatherList,
    .CalculateScatterGatherList = CalculateScatterGatherList,
    .BuildScatterGatherList = BuildScatterGatherList,
    .BuildMdlFromScatterGatherList = BuildMdlFromScatterGatherList,
    .Later = {},
};

DMA_ADAPTER g_fakeDmaAdapter = {FakeDmaAdapterVersion, sizeof(DMA_ADAPTER), &g_operations};

}  // namespace

PDMA_ADAPTER GetDmaAdapter(PVOID, PDEVICE_DESCRIPTION DeviceDescriptor, PULONG NumberOfMapRegisters) {
    if (NumberOfMapRegisters) {
        // The worst alignment: a transfer that starts on a page's last byte.
        const ULONGLONG length = DeviceDescriptor ? DeviceDescriptor->MaximumLength : 0;
        *NumberOfMapRegisters = ULONG((PAGE_SIZE - 1 + length + PAGE_SIZE - 1) >> PAGE_SHIFT);
    }
    return &g_fakeDmaAdapter;
}
