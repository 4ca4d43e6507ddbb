// Viewers' strokes, chips and pointers painted into a small picture placed anywhere
// (non-finite and huge rectangles and scales too). The painter never writes outside
// the pixmap's buffer (the sanitizer watches its exact size) and leaves only valid
// premultiplied pixels (no colour channel above its alpha).
//
// Input: w, h (1..64 each), then the rectangle x, y, w, h and the scale as raw
// 32-bit floats, the time as a u32 of ms, then records until the bytes run out:
// a tag byte (bit 0: a pointer instead of a message, bit 1: drawn locally), then for
// a pointer slot, x, y (u16 each, over 65535); for a message the record kind, a
// length byte n and n body bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <variant>
#include <vector>

#include "brindlet_marks/paint.hpp"
#include "brindlet_marks/view.hpp"
#include "brindlet_marks/wire.hpp"

namespace {

struct MarksPaintInput {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;

  bool take(void* out, std::size_t n) {
    if (size - at < n) return false;
    std::memcpy(out, data + at, n);
    at += n;
    return true;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  MarksPaintInput in{data, size};
  std::uint8_t w = 0;
  std::uint8_t h = 0;
  float r[5] = {};
  std::uint32_t ms = 0;
  if (!in.take(&w, 1) || !in.take(&h, 1) || !in.take(r, sizeof r) || !in.take(&ms, 4)) return 0;
  const std::uint64_t now = std::uint64_t{ms} * 1000;

  brindlet_marks::MarksView view;
  view.now = now;
  std::uint8_t tag = 0;
  while (in.take(&tag, 1)) {
    if ((tag & 1) != 0) {
      std::uint8_t slot = 0;
      std::uint16_t x = 0;
      std::uint16_t y = 0;
      if (!in.take(&slot, 1) || !in.take(&x, 2) || !in.take(&y, 2)) break;
      view.set_pointer(slot, static_cast<float>(x) / 65535.0F, static_cast<float>(y) / 65535.0F, now);
      continue;
    }
    std::uint8_t kind = 0;
    std::uint8_t n = 0;
    if (!in.take(&kind, 1) || !in.take(&n, 1) || in.size - in.at < n) break;
    const std::vector<std::uint8_t> body(in.data + in.at, in.data + in.at + n);
    in.at += n;
    const auto message = brindlet_marks::MarkMessage::decode(kind, body);
    if (!message) continue;
    if (const auto* stroke = std::get_if<brindlet_marks::Stroke>(&message->value)) {
      view.add(*stroke, (tag & 2) != 0);
    } else if (const auto* chip = std::get_if<brindlet_marks::Chip>(&message->value)) {
      view.chips[chip->slot] = *chip;
    }
  }

  brindlet_marks::Pixmap out = brindlet_marks::Pixmap::blank(w % 64 + 1, h % 64 + 1);
  brindlet_marks::MarksPainter painter;
  painter.paint(view, out, brindlet_marks::PictureRect{r[0], r[1], r[2], r[3]}, now, r[4]);
  for (std::uint32_t y = 0; y < out.height; ++y)
    for (std::uint32_t x = 0; x < out.width; ++x) {
      const std::uint32_t p = out.at(x, y);
      const std::uint32_t a = p >> 24;
      if (((p >> 16) & 0xFF) > a || ((p >> 8) & 0xFF) > a || (p & 0xFF) > a) std::abort();
    }
  return 0;
}
