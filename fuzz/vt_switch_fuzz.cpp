// The decoder across changes of size and parameter sets: the first byte chooses
// the codec, then come units, each a 2-byte big-endian length and its bytes (a
// length of 0 resets the decoder, as a new track does). Whatever the units say
// (sets of another size, impossible sizes, pictures whose key picture never
// came), every answer is a picture, nothing or an error with a text; a picture
// has the size and layout of the decoder's current format; no picture comes
// from a context before it has taken a key picture; and the decoder stays
// usable. Memory is the sanitizers' and the fuzzer's limit to judge.
#include <brindlet_player_decode/vt.hpp>

#include <cstdlib>

using namespace brindlet_player_decode;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size < 1) return 0;
  const Codec codec = static_cast<Codec>(1 + bytes[0] % 3);
  VtDecoder decoder(codec);
  // Since the last reset or new context: whether a key picture went in.
  bool anchored = false;
  std::uint64_t contexts = 0;
  std::size_t at = 1;
  for (std::uint32_t seq = 0; at + 2 <= size && seq < 64; ++seq) {
    const std::size_t length = std::size_t{bytes[at]} << 8 | bytes[at + 1];
    at += 2;
    if (length == 0) {
      decoder.reset();
      anchored = false;
      if (decoder.format()) std::abort();
      continue;
    }
    const std::span<const std::uint8_t> unit(bytes + at, std::min(length, size - at));
    at += unit.size();
    DecodeInput input;
    input.data = unit;
    input.received_us = 1 + seq;
    input.frame_seq = seq;
    auto result = decoder.decode(input);
    if (decoder.contexts_opened() != contexts) {
      contexts = decoder.contexts_opened();
      anchored = false;
    }
    const bool key = random_access(codec, unit);
    if (!result) {
      if (result.error().text().empty()) std::abort();
      // A unit that got past the key picture check into the decoder counts.
      if (key && !result.error().message.starts_with("no key frame")) anchored = anchored || decoder.format().has_value();
      continue;
    }
    anchored = anchored || key;
    if (!*result) continue;
    const DecodedFrame& f = **result;
    const MemoryPicture* p = f.image.memory.get();
    const auto& format = decoder.format();
    if (!anchored || !format || p == nullptr || p->width == 0 || p->height == 0 ||
        p->y.size() != std::size_t{p->width} * p->height || p->cb.size() != p->cr.size() ||
        f.display_width != format->display_width || f.display_height != format->display_height ||
        f.yuv444 != format->yuv444 || f.ten_bit != format->ten_bit || f.codec != decoder.codec())
      std::abort();
  }
  return 0;
}
