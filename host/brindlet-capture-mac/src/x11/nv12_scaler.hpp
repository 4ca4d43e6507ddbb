#pragma once
// Conversion of grabbed blue, green, red, x pixels to NV12 at the target size
// (BT.709, limited range), with libswscale.

#include <cstdint>

#include "brindlet_capture_mac/surface.hpp"

struct SwsContext;

namespace brindlet_capture_mac::x11 {

class Nv12Scaler {
 public:
  Nv12Scaler() = default;
  ~Nv12Scaler();
  Nv12Scaler(const Nv12Scaler&) = delete;
  Nv12Scaler& operator=(const Nv12Scaler&) = delete;

  /// Scales `src` (w × h pixels of 4 bytes, `stride` bytes a row) into `out`,
  /// whose size and planes are already set. The scaling context is kept and made
  /// again only when a size changes. False when libswscale refuses the sizes.
  bool convert(const std::uint8_t* src, int w, int h, int stride, Surface& out);

 private:
  SwsContext* ctx_ = nullptr;
  int w_ = 0, h_ = 0, tw_ = 0, th_ = 0;  // the sizes ctx_ was made for
};

}  // namespace brindlet_capture_mac::x11
