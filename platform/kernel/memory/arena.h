// The region that holds the kernel's pool: one shared-memory object mapped once, so that kernel
// addresses are recognisable and pool pages can be mapped a second time as user views.
// Its bookkeeping lives outside the region, where a driver's overrun cannot reach it.
#pragma once

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define KZ_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KZ_ASAN 1
#endif
#endif

namespace sim::arena {

constexpr size_t kPageSize = 0x1000;

void Map(size_t bytes);
void Unmap();

char* Base();
size_t Size();
int Fd();  // of the shared-memory object: page i of the region is at offset i * kPageSize
// Any byte of the range inside the region.
bool Overlaps(const void* address, size_t length);
// Every byte of the range inside the region.
bool Contains(const void* address, size_t length);

// Free space, first fit. Not thread-safe: the pool's lock serialises these.
bool Reserve(size_t length, size_t alignment, size_t* offset);
void Return(size_t offset, size_t length);
// End of the highest byte ever reserved.
size_t HighWater();

// The address sanitizer's view of arena bytes; no-ops in other builds.
void SanitizerPoison(const void* address, size_t length);
void SanitizerUnpoison(const void* address, size_t length);

}  // namespace sim::arena
