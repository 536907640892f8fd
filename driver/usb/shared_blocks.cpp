// Shared user blocks and their driver-wide table. A block is mapped into user mode page by
// page, so it is allocated in whole pages (pool blocks of a page or more are page-aligned):
// the pages the process sees hold the block and zeros, nothing else of the kernel's.
#include "shared_blocks.h"

#include "device_list.h"

namespace {

KSPIN_LOCK g_tableLock = 0;  // a zeroed spin lock is an initialised one
AsioSharedBlock* g_table[SharedBlockSlots] = {};

class TableLock {
public:
    TableLock() { KeAcquireSpinLock(&g_tableLock, &irql_); }
    ~TableLock() { KeReleaseSpinLock(&g_tableLock, irql_); }
    TableLock(const TableLock&) = delete;
    TableLock& operator=(const TableLock&) = delete;

private:
    KIRQL irql_;
};

// Under the lock.
LONG FindSlot(ULONG64 key, PEPROCESS process) {
    for (ULONG i = 0; i < SharedBlockSlots; ++i)
        if (g_table[i] && g_table[i]->Key == key && g_table[i]->Process == process) return LONG(i);
    return -1;
}

// Under the lock: empties the slot once no channel table of any device points into its block.
AsioSharedBlock* TakeSlotLocked(AsioSharedBlock*& slot) {
    AsioSharedBlock* block = slot;
    auto* begin = static_cast<PUCHAR>(block->KernelAddress);
    DeviceListForgetBlockEntries(begin, begin + ROUND_TO_PAGES(block->Bytes));
    slot = nullptr;
    return block;
}

// Takes the first block matching `match` out of the table, or null.
template <typename Match>
AsioSharedBlock* TakeFirst(Match match) {
    TableLock lock;
    for (AsioSharedBlock*& slot : g_table)
        if (slot && match(*slot)) return TakeSlotLocked(slot);
    return nullptr;
}

// Under the lock.
BOOLEAN TranslateLocked(ULONG64 key, ULONG64 userAddress, PVOID* kernelAddress, PUCHAR* end) {
    const LONG slot = FindSlot(key, PsGetCurrentProcess());
    if (slot < 0) return FALSE;
    const AsioSharedBlock* block = g_table[slot];
    if (userAddress < block->UserAddress || userAddress - block->UserAddress >= block->Bytes)
        return FALSE;
    // Inside the block the offset fits 32 bits.
    const ULONG offset = ULONG(userAddress - block->UserAddress);
    auto* base = static_cast<PUCHAR>(block->KernelAddress);
    *kernelAddress = base + offset;
    *end = base + block->Bytes;
    return TRUE;
}

}  // namespace

AsioSharedBlock* SharedBlockAllocate(ULONG bytes) {
    PAGED_CODE();
    if (bytes == 0 || bytes > SharedBlockMaxBytes) return nullptr;
    const SIZE_T wholePages = ROUND_TO_PAGES(bytes);
    auto* block = static_cast<AsioSharedBlock*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(AsioSharedBlock), SharedBlockTag));
    if (!block) return nullptr;
    RtlZeroMemory(block, sizeof(*block));
    block->KernelAddress = ExAllocatePoolWithTag(NonPagedPool, wholePages, SharedBlockTag);
    if (block->KernelAddress) block->Mdl = IoAllocateMdl(block->KernelAddress, ULONG(wholePages),
                                                         FALSE, FALSE, nullptr);
    PVOID user = nullptr;
    if (block->Mdl) {
        // Zeroed before any process can see it.
        RtlZeroMemory(block->KernelAddress, wholePages);
        MmBuildMdlForNonPagedPool(block->Mdl);
        __try {
            user = MmMapLockedPagesSpecifyCache(block->Mdl, UserMode, MmCached, nullptr, FALSE,
                                                NormalPagePriority);
        } __except (EXCEPTION_EXECUTE_HANDLER) {
            user = nullptr;
        }
    }
    if (!user) {
        if (block->Mdl) IoFreeMdl(block->Mdl);
        if (block->KernelAddress) ExFreePoolWithTag(block->KernelAddress, SharedBlockTag);
        ExFreePoolWithTag(block, SharedBlockTag);
        return nullptr;
    }
    block->UserAddress = static_cast<ULONG64>(reinterpret_cast<ULONG_PTR>(user));
    block->Process = PsGetCurrentProcess();
    ObReferenceObject(block->Process);
    block->Bytes = bytes;
    return block;
}

VOID SharedBlockFree(AsioSharedBlock* block) {
    PAGED_CODE();
    if (!block) return;
    KAPC_STATE apc;
    KeStackAttachProcess(reinterpret_cast<PRKPROCESS>(block->Process), &apc);
    MmUnmapLockedPages(reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(block->UserAddress)),
                       block->Mdl);
    KeUnstackDetachProcess(&apc);
    IoFreeMdl(block->Mdl);
    ExFreePoolWithTag(block->KernelAddress, SharedBlockTag);
    ObDereferenceObject(block->Process);
    ExFreePoolWithTag(block, SharedBlockTag);
}

AsioSharedBlock* SharedBlockFind(ULONG64 key) {
    PEPROCESS process = PsGetCurrentProcess();
    TableLock lock;
    const LONG slot = FindSlot(key, process);
    return slot < 0 ? nullptr : g_table[slot];
}

ULONG SharedBlockInsert(AsioSharedBlock* block) {
    TableLock lock;
    for (AsioSharedBlock*& slot : g_table)
        if (!slot) {
            slot = block;
            return 1;
        }
    return 0;
}

ULONG SharedBlockRemove(ULONG64 key) { return SharedBlockTake(key) ? 1 : 0; }

AsioSharedBlock* SharedBlockTake(ULONG64 key) {
    PEPROCESS process = PsGetCurrentProcess();
    TableLock lock;
    const LONG slot = FindSlot(key, process);
    return slot < 0 ? nullptr : TakeSlotLocked(g_table[slot]);
}

BOOLEAN SharedBlockTranslate(ULONG64 key, ULONG64 userAddress, PVOID* kernelAddress,
                             PUCHAR* end) {
    TableLock lock;
    return TranslateLocked(key, userAddress, kernelAddress, end);
}

VOID SharedBlockTranslateAndStore(ULONG64 key, ULONG64 userAddress,
                                  SharedBlockStoreRoutine* store, PVOID context) {
    TableLock lock;
    PVOID kernelAddress = nullptr;
    PUCHAR end = nullptr;
    if (!TranslateLocked(key, userAddress, &kernelAddress, &end)) {
        kernelAddress = nullptr;
        end = nullptr;
    }
    store(context, kernelAddress, end);
}

VOID SharedBlockFreeProcess(PEPROCESS process) {
    PAGED_CODE();
    while (AsioSharedBlock* block =
               TakeFirst([process](const AsioSharedBlock& b) { return b.Process == process; }))
        SharedBlockFree(block);
}

VOID SharedBlockFreeAll() {
    PAGED_CODE();
    while (AsioSharedBlock* block = TakeFirst([](const AsioSharedBlock&) { return true; }))
        SharedBlockFree(block);
}

ULONG SharedBlockCount() {
    TableLock lock;
    ULONG count = 0;
    for (const AsioSharedBlock* slot : g_table) count += slot ? 1 : 0;
    return count;
}
