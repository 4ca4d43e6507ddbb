#pragma once
// The codecs the Player decodes, by the numbers the video unit header, the
// decoder, its pictures and the probe share.

#include <cstdint>
#include <string_view>

namespace brindlet_player_decode {

enum class Codec : std::uint8_t { h264 = 1, hevc = 2, av1 = 3 };

/// "h264", "hevc" or "av1": the codec as texts name it.
constexpr std::string_view codec_name(Codec codec) {
  switch (codec) {
    case Codec::h264: return "h264";
    case Codec::hevc: return "hevc";
    case Codec::av1: return "av1";
  }
  return "unknown";
}

}  // namespace brindlet_player_decode
