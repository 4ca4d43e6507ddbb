// Heap use of the whole binary, counted by this support file's replacement of
// the global `operator new` and `operator delete`, so that a benchmark can
// report the allocations its measured code makes. Link
// support/counting_new.cpp into the benchmark to use it.
#pragma once

#include <cstddef>

namespace bench_support {

/// Calls of `operator new` (and `new[]`) so far, on any thread.
std::size_t allocations();
/// Bytes they asked for.
std::size_t allocated_bytes();

}  // namespace bench_support
