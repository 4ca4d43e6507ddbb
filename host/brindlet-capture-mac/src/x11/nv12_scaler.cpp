#include "x11/nv12_scaler.hpp"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace brindlet_capture_mac::x11 {

Nv12Scaler::~Nv12Scaler() { sws_freeContext(ctx_); }

bool Nv12Scaler::convert(const std::uint8_t* src, int w, int h, int stride, Surface& out) {
  int tw = static_cast<int>(out.width), th = static_cast<int>(out.height);
  if (w <= 0 || h <= 0 || tw <= 0 || th <= 0) return false;
  // The context is made here, and only when a size changes: libswscale's own
  // cache compares the formats the colour settings below rewrite, so it would
  // make a new context for every picture, often at the freed one's address,
  // where a pointer comparison cannot tell it is new and the colour settings
  // would be lost (BT.601 pictures labelled BT.709).
  if (ctx_ == nullptr || w != w_ || h != h_ || tw != tw_ || th != th_) {
    sws_freeContext(ctx_);
    w_ = h_ = tw_ = th_ = 0;
    ctx_ = sws_getContext(w, h, AV_PIX_FMT_BGR0, tw, th, AV_PIX_FMT_NV12, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!ctx_) return false;
    // Screen pixels are full-range RGB; the pictures are BT.709, limited range.
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    sws_setColorspaceDetails(ctx_, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
    w_ = w, h_ = h, tw_ = tw, th_ = th;
  }
  const std::uint8_t* src_planes[4] = {src, nullptr, nullptr, nullptr};
  const int src_strides[4] = {stride, 0, 0, 0};
  std::uint8_t* dst_planes[4] = {out.luma.data(), out.chroma.data(), nullptr, nullptr};
  const int dst_strides[4] = {tw, tw, 0, 0};
  return sws_scale(ctx_, src_planes, src_strides, 0, h, dst_planes, dst_strides) == th;
}

}  // namespace brindlet_capture_mac::x11
