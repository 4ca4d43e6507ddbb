// The decoder on mutated units: the first byte chooses the codec, the rest is
// one unit, decoded twice (the second time the context is kept), then half of
// it, then after a reset. Whatever comes in, the decoder answers with a picture,
// nothing or an error with a text; a unit refused before decoding leaves the
// format as it was; and the decoder stays usable.
#include <brindlet_player_decode/vt.hpp>

#include <cstdlib>

using namespace brindlet_player_decode;

namespace {

void check(VtDecoder& decoder, std::span<const std::uint8_t> unit) {
  const auto before = decoder.format();
  DecodeInput input;
  input.data = unit;
  input.received_us = 1;
  auto result = decoder.decode(input);
  if (result) {
    if (!*result) return;
    const DecodedFrame& f = **result;
    const MemoryPicture* p = f.image.memory.get();
    if (p == nullptr || p->width == 0 || p->height == 0 || p->y.size() != std::size_t{p->width} * p->height ||
        p->cb.size() != p->cr.size() || f.codec != decoder.codec() || f.ten_bit != (p->bit_depth == 10))
      std::abort();
    return;
  }
  if (result.error().text().empty()) std::abort();
  // Refusals of the format step (and the need for a keyframe) change nothing;
  // only a unit whose sets were taken can fail later, in libavcodec.
  const bool from_decoding = result.error().message.starts_with("avcodec_") ||
                             result.error().message.starts_with("libavcodec") ||
                             result.error().message.starts_with("the decoder produced") ||
                             result.error().message.starts_with("malformed AV1 OBU") ||
                             // New sets were taken, but the unit's picture had no key picture before it.
                             result.error().message.starts_with("no key frame since") ||
                             result.error().message.starts_with("the picture was decoded without");
  if (!from_decoding && decoder.format() != before) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size < 1) return 0;
  const Codec codec = static_cast<Codec>(1 + bytes[0] % 3);
  const std::span<const std::uint8_t> unit(bytes + 1, size - 1);
  VtDecoder decoder(codec);
  check(decoder, unit);
  check(decoder, unit);
  check(decoder, unit.first(unit.size() / 2));
  decoder.reset();
  if (decoder.format() || decoder.hdr()) std::abort();
  check(decoder, unit);
  return 0;
}
