// The pill's geometry over any frame (a remembered one comes from a file any
// local program of the user can write), work areas and size a page may ask
// for: never a crash or overflow; a snap keeps the size and lands on an edge.
//
// Input: a frame (x, y signed, w, h unsigned 32-bit, little-endian), a width
// and height for layout, then work areas of 16 bytes each until the bytes run out.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "brindlet_shell/pill.hpp"

namespace {

using brindlet_shell::pill::Rect;

Rect rect_at(const std::uint8_t* p) {
  Rect r;
  std::memcpy(&r.x, p, 4);
  std::memcpy(&r.y, p + 4, 4);
  std::memcpy(&r.w, p + 8, 4);
  std::memcpy(&r.h, p + 12, 4);
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace pill = brindlet_shell::pill;
  if (size < 16 + 8) return 0;
  const Rect frame = rect_at(data);
  std::uint32_t width = 0, height = 0;
  std::memcpy(&width, data + 16, 4);
  std::memcpy(&height, data + 20, 4);
  std::vector<Rect> areas;
  for (std::size_t at = 24; at + 16 <= size; at += 16) areas.push_back(rect_at(data + at));

  const auto snapped = pill::snap_rect(frame, areas);
  if (snapped.rect.w != frame.w || snapped.rect.h != frame.h) std::abort();
  if (pill::edge_word(snapped.edge).empty()) std::abort();
  (void)pill::layout_rect(frame, snapped.edge, width, height);
  (void)pill::start_position(false, std::nullopt, areas);
  return 0;
}
