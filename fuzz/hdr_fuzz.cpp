// The HDR step on arbitrary units, read as H.264, HEVC and AV1 in turn: it never
// reads outside the unit, and whatever it keeps follows the update rules (a
// valid mastering display or nothing, light levels or nothing).
#include <brindlet_player_decode/hdr.hpp>

#include <cstdlib>

using namespace brindlet_player_decode;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::span<const std::uint8_t> unit(bytes, size);
  for (Codec codec : {Codec::h264, Codec::hevc, Codec::av1}) {
    const auto read = hdr::read_unit(codec, unit);
    if (read) {
      if (read->mastering != MasteringDisplay{} && !read->mastering.valid()) std::abort();
      if (read->mastering.red.x > 50000 && codec == Codec::av1) std::abort();  // 0.16 scaled to 0.00002
    }
    std::optional<HdrMetadata> kept;
    hdr::step(codec, unit, kept);
    if (kept != read) std::abort();  // from nothing, the record is what the unit said
    // A second pass over the same unit changes nothing.
    const auto again = kept;
    hdr::step(codec, unit, kept);
    if (kept != again) std::abort();
  }
  return 0;
}
