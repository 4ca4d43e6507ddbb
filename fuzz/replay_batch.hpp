// The table of the fuzz targets that one replay binary holds (the test tree
// builds targets of the same libraries into one binary, fuzz/CMakeLists.txt).
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>

struct BrindletFuzzTarget {
  const char* name;
  int (*one_input)(const std::uint8_t* data, std::size_t size);
};

extern const BrindletFuzzTarget brindlet_fuzz_targets[];
extern const std::size_t brindlet_fuzz_target_count;
