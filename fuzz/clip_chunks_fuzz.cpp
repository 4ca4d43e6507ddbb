// Feeds a sequence of clipboard chunk bodies, with their arrival gaps, to one
// assembler, and each body to the rich item reader. Input: records of a u16 LE body
// length, one byte of milliseconds since the previous chunk, then the body. Nothing
// may crash; a finished item has 1 to 16 MiB of a known format and a rich one
// unpacks; after `Order` no item is in progress; a rich item that unpacks packs back
// to the same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "brindlet_media/clipboard.hpp"

using namespace brindlet_media::clipboard;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  ClipAssembler assembler;
  ClipAssembler::Clock::time_point now{};
  while (in.size() >= 3) {
    const std::size_t len = std::min<std::size_t>(in[0] | std::size_t{in[1]} << 8, in.size() - 3);
    now += std::chrono::milliseconds(in[2]);
    const auto body = in.subspan(3, len);
    in = in.subspan(3 + len);

    auto out = assembler.accept(body, now);
    if (!out) {
      if (out.error() == ClipReject::Order && assembler.in_progress()) __builtin_trap();
    } else if (const auto& item = *out) {
      if (!is_format(static_cast<std::uint8_t>(item->format))) __builtin_trap();
      if (item->data.empty() || item->data.size() > max_item) __builtin_trap();
      if (item->format == ClipFormat::Rich && !item->unpack_rich()) __builtin_trap();
      if (assembler.in_progress()) __builtin_trap();
    }

    if (auto parts = unpack_rich(body)) {
      auto packed = ClipItem::pack_rich(parts->inner, parts->text, parts->rest);
      if (!packed || !std::ranges::equal(packed->data, body)) __builtin_trap();
    }
  }
  return 0;
}
