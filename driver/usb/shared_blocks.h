// The driver-wide table of shared user blocks: nonpaged blocks that the ASIO driver has mapped
// into its process for its channel buffers. Every device and every process share the table's
// 8 slots; a block is found by its client's key together with the calling process, so two
// processes may use the same key.
#pragma once

#include <wdm.h>

constexpr ULONG SharedBlockTag = '2xvQ';  // shown as "Qvx2": the record and the block
constexpr ULONG SharedBlockSlots = 8;
// The most a client may ask for: the ASIO driver's 32768 bytes for each of at most 8 devices.
constexpr ULONG SharedBlockMaxBytes = 8 * 32768;

// Nonpaged pool with SharedBlockTag.
struct AsioSharedBlock {
    PMDL Mdl;
    PVOID KernelAddress;  // the block: page-aligned, Bytes rounded up to whole pages
    ULONG64 UserAddress;  // where it lies in the owning process
    ULONG64 Key;          // the client's BlockKey; the caller sets it before the insertion
    PEPROCESS Process;    // the owning process, referenced while the block lives
    ULONG Bytes;          // what the client asked for
};

// PASSIVE_LEVEL, in the requesting thread. A zeroed block of whole pages, at least `bytes`,
// mapped into the calling process; null when it cannot be allocated or mapped (nothing left),
// or when `bytes` is 0 or above SharedBlockMaxBytes.
AsioSharedBlock* SharedBlockAllocate(ULONG bytes);
// PASSIVE_LEVEL, any process: unmaps the block in its owner, frees it and its record. The
// record must not be in the table.
VOID SharedBlockFree(AsioSharedBlock* block);

// The table, under its lock; lookups match the key and the calling process, the first
// matching slot wins. Up to DISPATCH_LEVEL.
//
// A block leaves the table only after every channel-table entry of every device that points
// into it has been emptied, under the table's lock (lock order: the table's lock, then the
// device list's, then the engine's path spin locks): no completion reads or writes a block
// that is about to be freed, and a channel buffer stored under the same lock (request 2/3)
// either is cleared with it or finds the block gone.
// The block stays valid only while nothing removes it: the owner's own requests do.
AsioSharedBlock* SharedBlockFind(ULONG64 key);
// 1 when entered in the first empty slot, 0 when all slots are taken (not entered: the caller
// frees it).
ULONG SharedBlockInsert(AsioSharedBlock* block);
// Empties the calling process's slot of `key`; 1 when there was one. The block is not freed.
ULONG SharedBlockRemove(ULONG64 key);
// Takes the calling process's block under `key` out of the table and returns it (null when
// there is none), for the caller to free.
AsioSharedBlock* SharedBlockTake(ULONG64 key);

// What a channel buffer of request 2/3 needs: for the calling process's block under `key`
// that holds `userAddress`, the kernel address of it and the end of the block (one past its
// last byte), under the table's lock. False when no block of the caller holds the address.
BOOLEAN SharedBlockTranslate(ULONG64 key, ULONG64 userAddress, PVOID* kernelAddress,
                             PUCHAR* end);
// The translation and its use in one hold of the table's lock: `store` is called at
// DISPATCH_LEVEL with the kernel address and the block's end, or with two nulls when no block
// of the caller holds the address. It may take the engine's path spin locks, nothing else.
typedef VOID SharedBlockStoreRoutine(PVOID context, PVOID kernelAddress, PUCHAR end);
VOID SharedBlockTranslateAndStore(ULONG64 key, ULONG64 userAddress,
                                  SharedBlockStoreRoutine* store, PVOID context);

// PASSIVE_LEVEL. Removes and frees every block `process` owns: for the cleanup of the
// process's handle, as no block may outlive the process it is mapped into.
VOID SharedBlockFreeProcess(PEPROCESS process);
// PASSIVE_LEVEL. Removes and frees every block: for the driver's unload.
VOID SharedBlockFreeAll();
// Blocks in the table.
ULONG SharedBlockCount();
