// Kept apart from the callers so the compiler does not inline the pairing of
// these replacements with malloc/free into them.
#include "korvane-testing/counting_allocator.h"

#include <stdlib.h>

#include <atomic>
#include <new>

namespace {
std::atomic<uint64_t> g_allocations{0};
}  // namespace

namespace korvane::testing {

uint64_t AllocationCount() { return g_allocations.load(std::memory_order_relaxed); }

}  // namespace korvane::testing

void* operator new(size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = malloc(size == 0 ? 1 : size)) return p;
  abort();
}
void operator delete(void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
