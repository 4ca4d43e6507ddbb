#pragma once
// Splitting the raw streams ffmpeg writes into the units the decoder takes.

#include "brindlet_player_decode/codec.hpp"

#include <cstdint>
#include <vector>

namespace brindlet_player_decode::testing {

/// The units of a raw stream: H.264 and HEVC split at their access unit
/// delimiters (the clips are made with them), AV1 at its temporal delimiters.
std::vector<std::vector<std::uint8_t>> units_of(Codec codec, const std::vector<std::uint8_t>& stream);

}  // namespace brindlet_player_decode::testing
