// The decoder's format step on arbitrary units, read as H.264, HEVC and AV1 in
// turn: it reads only inside the unit, a refusal has a text, and a new format
// is one this decoder shows, with a record and comparison bytes that a second
// look at the same unit finds unchanged.
#include <brindlet_player_decode/vt.hpp>

#include <cstdlib>

using namespace brindlet_player_decode;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::span<const std::uint8_t> unit(bytes, size);
  for (Codec codec : {Codec::h264, Codec::hevc, Codec::av1}) {
    auto step = vt::format_step(codec, unit, {});
    if (!step) {
      if (step.error().text().empty() || step.error().kind == DecodeError::Kind::NeedsKeyframe) std::abort();
      continue;
    }
    if (!*step) continue;
    const NewFormat& f = **step;
    const bool ok = f.info.codec == codec && f.info.pixel_format == 0 && f.info.display_width >= 1 &&
                    f.info.display_height >= 1 && !f.param_sets.empty() && f.extradata.size() >= 4 &&
                    (codec != Codec::h264 || !f.info.ten_bit) && f.info.color.range <= 2;
    if (!ok) std::abort();
    auto again = vt::format_step(codec, unit, f.param_sets);
    if (!again || *again) std::abort();  // the same sets are nothing new
  }
  return 0;
}
