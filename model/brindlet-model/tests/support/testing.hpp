// Helpers shared by the model's tests: hex fixtures and seeded random values.
#pragma once

#include "brindlet_model/value.hpp"

#include <cstdint>
#include <random>
#include <string>
#include <string_view>

namespace brindlet_model::testing {

/// Bytes from a hex text that may hold spaces; aborts the test binary on bad hex.
Bytes hex(std::string_view text);

/// Lowercase hex of bytes, no spaces.
std::string to_hex(const Bytes& bytes);

/// Options for random values.
struct RandomShape {
    int max_depth = 5;
    int max_items = 6;
};

/// A random value: every case, keys and texts with bytes of any UTF-8 width, integers
/// near the edges of 64 bits, rows with unique ids held under `id`.
Value random_value(std::mt19937_64& rng, const RandomShape& shape = {}, int depth = 0);

}  // namespace brindlet_model::testing
