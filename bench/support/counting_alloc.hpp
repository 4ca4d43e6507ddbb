#pragma once
// Replaces the global allocation functions with ones that count every
// allocation of the thread that makes it, in `allocations`. Include from
// exactly one source file of a benchmark binary: the definitions below are
// the program's replacements and must exist once.
//
// Out of line, so the compiler does not pair an inlined malloc with a free it
// cannot see.

#include <cstdint>
#include <cstdlib>
#include <new>

namespace {
// Allocations made so far by the calling thread.
thread_local std::uint64_t allocations = 0;
}  // namespace

#define BENCH_NOINLINE __attribute__((noinline))

BENCH_NOINLINE void* operator new(std::size_t n) {
  ++allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
BENCH_NOINLINE void* operator new[](std::size_t n) { return ::operator new(n); }
BENCH_NOINLINE void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  ++allocations;
  return std::malloc(n ? n : 1);
}
BENCH_NOINLINE void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return ::operator new(n, t); }
BENCH_NOINLINE void operator delete(void* p) noexcept { std::free(p); }
BENCH_NOINLINE void operator delete[](void* p) noexcept { std::free(p); }
BENCH_NOINLINE void operator delete(void* p, std::size_t) noexcept { std::free(p); }
BENCH_NOINLINE void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
