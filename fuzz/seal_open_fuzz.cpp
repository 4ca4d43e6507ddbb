// Opens arbitrary bytes as every sealed form on one session's receiving half;
// the first byte picks the form. Nothing may open (the key is fixed and the
// input cannot know it), and nothing may read or write out of bounds.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "brindlet_msp/seal.hpp"

using namespace brindlet_msp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::unique_ptr<SessionSeal> seal = [] {
    std::array<std::uint8_t, 32> b{};
    b.fill(0x5c);
    return SessionSeal::create(SessionSecret(b));
  }();
  if (size < 1) return 0;
  const std::uint8_t form = data[0];
  std::span<const std::uint8_t> in(data + 1, size - 1);
  std::vector<std::uint8_t> out(in.size() + (form & 0x10 ? 0 : 8));
  bool opened = false;
  switch (form % 4) {
    case 0:
      opened = seal->receiving.open_datagram(in, out).has_value();
      break;
    case 1:
      if (in.size() >= 4) {
        const std::array<std::uint8_t, 4> head = {in[0], in[1], in[2], in[3]};
        opened = seal->receiving.open_stream_unit(head, in.subspan(4), out).has_value();
      }
      break;
    case 2:
      opened = seal->receiving.open_prefixed_unit(in, out).has_value();
      break;
    default:
      if (in.size() >= 2) opened = seal->receiving.open_control(in[0], in[1], in.subspan(2)).has_value();
      break;
  }
  if (opened) std::abort();
  return 0;
}
