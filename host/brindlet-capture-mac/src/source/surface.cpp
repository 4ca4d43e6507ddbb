/*
 * Builds zero-filled NV12 surfaces; at 4 × 2, luma takes 8 bytes and chroma 4, one row of two
 * pairs.
 */
#include "brindlet_capture_mac/surface.hpp"

namespace brindlet_capture_mac {

Surface Surface::nv12(std::uint32_t width, std::uint32_t height, std::uint8_t kind) {
  Surface s;
  s.kind = kind;
  s.width = width;
  s.height = height;
  s.layout = kLayoutNv12;
  s.luma.assign(std::size_t(width) * height, 0);
  s.chroma.assign(std::size_t(width) * (height / 2), 0);
  return s;
}

}  // namespace brindlet_capture_mac
