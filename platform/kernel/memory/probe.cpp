// Probes and guarded access to user memory. The host's own copy routines can tell, without
// faulting, whether a page can be read or written: the kernel's cross-process copy on our
// own process returns EFAULT instead of raising a signal, and sanitizers accept it.
#include <sys/uio.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include <wdm.h>

#include "memory/arena.h"
#include "memory/mm_internal.h"
#include "verifier.h"

namespace {
constexpr size_t kPagesPerCall = 64;

// Reads one byte of every page of the range (and, for writing, puts it back).
bool PagesAccessible(const volatile void* address, SIZE_T length, bool write) {
    uintptr_t page = reinterpret_cast<uintptr_t>(address);
    uintptr_t last = page + length - 1;
    bool more = true;
    while (more) {
        unsigned char bytes[kPagesPerCall];
        iovec local[kPagesPerCall], remote[kPagesPerCall];
        size_t count = 0;
        while (more && count < kPagesPerCall) {
            local[count] = {&bytes[count], 1};
            remote[count] = {reinterpret_cast<void*>(page), 1};
            ++count;
            uintptr_t next = (page & ~uintptr_t(PAGE_SIZE - 1)) + PAGE_SIZE;
            if (next == 0 || next > last)
                more = false;
            else
                page = next;
        }
        ssize_t done = process_vm_readv(getpid(), local, count, remote, count, 0);
        if (done != ssize_t(count)) return false;
        if (write && process_vm_writev(getpid(), local, count, remote, count, 0) != done)
            return false;
    }
    return true;
}

void Probe(const volatile void* address, SIZE_T length, ULONG alignment, bool write) {
    const char* routine = write ? "ProbeForWrite" : "ProbeForRead";
    sim::RequireIrqlAtMost(APC_LEVEL, routine);
    if (length == 0) return;
    if (alignment != 1 && alignment != 2 && alignment != 4 && alignment != 8 && alignment != 16)
        sim::VerifierFail("PROBE_BAD_ALIGNMENT", std::string(routine) + " with alignment " +
                                                     std::to_string(alignment));
    auto a = reinterpret_cast<uintptr_t>(address);
    if (a & (alignment - 1)) ExRaiseStatus(STATUS_DATATYPE_MISALIGNMENT);
    if (length > UINTPTR_MAX - a || sim::mm::IsKernelAddress(const_cast<const void*>(address), length))
        ExRaiseStatus(STATUS_ACCESS_VIOLATION);
    if (!PagesAccessible(address, length, write)) ExRaiseStatus(STATUS_ACCESS_VIOLATION);
}
}  // namespace

VOID ExRaiseStatus(NTSTATUS Status) { throw sim::SehException{Status}; }

VOID ProbeForRead(const volatile VOID* Address, SIZE_T Length, ULONG Alignment) {
    Probe(Address, Length, Alignment, false);
}

VOID ProbeForWrite(volatile VOID* Address, SIZE_T Length, ULONG Alignment) {
    Probe(Address, Length, Alignment, true);
}

BOOLEAN MmIsAddressValid(PVOID VirtualAddress) {
    unsigned char byte;
    iovec local{&byte, 1}, remote{VirtualAddress, 1};
    return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == 1;
}

namespace sim::mm {

bool IsKernelAddress(const void* address, size_t length) {
    return arena::Overlaps(address, length);
}

NTSTATUS GuardedCopy(void* dst, const void* src, size_t n) {
    if (n == 0) return STATUS_SUCCESS;
    iovec local{dst, n}, remote{const_cast<void*>(src), n};
    return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == ssize_t(n)
               ? STATUS_SUCCESS
               : STATUS_ACCESS_VIOLATION;
}

}  // namespace sim::mm
