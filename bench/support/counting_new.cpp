/*
 * Replaces the global allocation operators with malloc and free and keeps two process-wide totals.
 * Frees leave both untouched, so the difference between two readings is what was allocated in
 * between.
 */
#include "counting_new.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<std::size_t> counted_allocations{0};
std::atomic<std::size_t> counted_bytes{0};
}  // namespace

namespace bench_support {
std::size_t allocations() { return counted_allocations.load(std::memory_order_relaxed); }
std::size_t allocated_bytes() { return counted_bytes.load(std::memory_order_relaxed); }
}  // namespace bench_support

void* operator new(std::size_t size) {
  counted_allocations.fetch_add(1, std::memory_order_relaxed);
  counted_bytes.fetch_add(size, std::memory_order_relaxed);
  // malloc(0) may return null, which would throw here as if memory had run out, so zero asks for
  // one byte; counted_bytes still adds 0.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
// Out of line, so that the compiler does not see a pairing of new with free.
[[gnu::noinline]] static void release(void* p) noexcept { std::free(p); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
