#include "memory/arena.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <string>

#ifdef KZ_ASAN
#include <sanitizer/asan_interface.h>
#endif

#include "verifier.h"

namespace sim::arena {
namespace {
// Read without the pool's lock (address checks of probes), written only at Map and Unmap.
std::atomic<char*> g_base{nullptr};
std::atomic<size_t> g_size{0};
int g_fd = -1;
std::map<size_t, size_t> g_free;  // offset -> length, coalesced
size_t g_highWater = 0;

[[noreturn]] void Fail(const char* what) {
    VerifierFail("POOL_ARENA", std::string(what) + ": " + std::strerror(errno));
}
}  // namespace

void Map(size_t bytes) {
    bytes = (bytes + kPageSize - 1) & ~(kPageSize - 1);
    int fd = memfd_create("kz-pool", MFD_CLOEXEC);
    if (fd < 0) Fail("memfd_create");
    if (ftruncate(fd, static_cast<off_t>(bytes)) != 0) Fail("ftruncate");
    void* base = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, fd, 0);
    if (base == MAP_FAILED) Fail("mmap");
    g_fd = fd;
    g_free.clear();
    g_free.emplace(0, bytes);
    g_highWater = 0;
    g_size.store(bytes);
    g_base.store(static_cast<char*>(base));
}

void Unmap() {
    char* base = g_base.exchange(nullptr);
    if (!base) return;
    // The next arena may land at the same address: leave no stale poison behind.
    SanitizerUnpoison(base, g_highWater);
    munmap(base, g_size.exchange(0));
    close(g_fd);
    g_fd = -1;
    g_free.clear();
    g_highWater = 0;
}

char* Base() { return g_base.load(std::memory_order_relaxed); }
size_t Size() { return g_size.load(std::memory_order_relaxed); }
int Fd() { return g_fd; }

bool Overlaps(const void* address, size_t length) {
    auto lo = reinterpret_cast<uintptr_t>(Base());
    auto hi = lo + Size();
    auto a = reinterpret_cast<uintptr_t>(address);
    if (length == 0) length = 1;
    auto end = a + length;
    if (end < a) end = UINTPTR_MAX;  // a wrapping range reaches every higher address
    return lo != 0 && a < hi && end > lo;
}

bool Contains(const void* address, size_t length) {
    auto lo = reinterpret_cast<uintptr_t>(Base());
    auto a = reinterpret_cast<uintptr_t>(address);
    return lo != 0 && a >= lo && length <= Size() && a - lo <= Size() - length;
}

bool Reserve(size_t length, size_t alignment, size_t* offset) {
    for (auto it = g_free.begin(); it != g_free.end(); ++it) {
        size_t start = it->first, end = it->first + it->second;
        size_t aligned = (start + alignment - 1) & ~(alignment - 1);
        if (aligned > end || end - aligned < length) continue;
        g_free.erase(it);
        if (aligned > start) g_free.emplace(start, aligned - start);
        if (end > aligned + length) g_free.emplace(aligned + length, end - aligned - length);
        if (aligned + length > g_highWater) g_highWater = aligned + length;
        *offset = aligned;
        return true;
    }
    return false;
}

void Return(size_t offset, size_t length) {
    auto next = g_free.lower_bound(offset);
    if (next != g_free.end() && next->first == offset + length) {
        length += next->second;
        next = g_free.erase(next);
    }
    if (next != g_free.begin()) {
        auto prev = std::prev(next);
        if (prev->first + prev->second == offset) {
            prev->second += length;
            return;
        }
    }
    g_free.emplace(offset, length);
}

size_t HighWater() { return g_highWater; }

#ifdef KZ_ASAN
void SanitizerPoison(const void* address, size_t length) {
    ASAN_POISON_MEMORY_REGION(address, length);
}
void SanitizerUnpoison(const void* address, size_t length) {
    ASAN_UNPOISON_MEMORY_REGION(address, length);
}
#else
void SanitizerPoison(const void*, size_t) {}
void SanitizerUnpoison(const void*, size_t) {}
#endif

}  // namespace sim::arena
