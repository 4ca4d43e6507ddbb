/*
 * Turns raw BGRA pixels into compressed images, JPEG for source pictures and PNG for app icons,
 * with helpers that fit a size into bounds and detect a nearly black picture. Both encoders check
 * the dimensions against the pixel count first and answer a bad picture or a library failure with
 * nullopt. The JPEG path keeps its compressor and output buffer per thread, so calls on different
 * threads share neither; the PNG path undoes premultiplied alpha first.
 */
#include "brindlet_app_host/platform/picture.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

#include <png.h>
#include <turbojpeg.h>

namespace brindlet_app_host::platform {

// Takes the smaller of the two ratios, capped at 1.0, so nothing is enlarged. 10000 × 10 into 400
// × 400 gives a scale of 0.04: the width becomes 400, and the height of 0.4 rounds to 0 and is
// raised to 1. A zero or negative side gives the default size.
PictureSize fit_picture(std::int64_t width, std::int64_t height, std::uint32_t max_width,
                        std::uint32_t max_height) {
  double w = static_cast<double>(std::max<std::int64_t>(width, 0));
  double h = static_cast<double>(std::max<std::int64_t>(height, 0));
  if (w == 0 || h == 0) return {};
  double scale = std::min({static_cast<double>(max_width) / w, static_cast<double>(max_height) / h, 1.0});
  auto side = [&](double v) {
    double r = std::round(v * scale);
    if (r < 1) r = 1;
    if (r > 4294967295.0) r = 4294967295.0;
    return static_cast<std::uint32_t>(r);
  };
  return {side(w), side(h)};
}

// Alpha is ignored, and an empty span counts as dark.
bool is_dark(std::span<const std::uint8_t> bgra) noexcept {
  for (std::size_t i = 0; i + 4 <= bgra.size(); i += 4)
    if (bgra[i] > 8 || bgra[i + 1] > 8 || bgra[i + 2] > 8) return false;
  return true;
}

bool picture_usable(const Picture& p) noexcept {
  // 65535 is the longest side a JPEG can declare. Widening the width first keeps the product from
  // wrapping at 32 bits.
  return p.width >= 1 && p.width <= 65535 && p.height >= 1 && p.height <= 65535 &&
         p.pixels.size() == static_cast<std::size_t>(p.width) * p.height * 4;
}

namespace {

struct TjDeleter {
  void operator()(void* h) const noexcept { tjDestroy(h); }
};

}  // namespace

std::optional<std::vector<std::uint8_t>> encode_picture_jpeg(const Picture& picture) {
  if (!picture_usable(picture)) return std::nullopt;
  thread_local std::unique_ptr<void, TjDeleter> handle(tjInitCompress());
  if (!handle) return std::nullopt;
  // The encoder writes into a buffer of its own that we reuse across calls; it is
  // sized for the worst case of the largest picture seen so far.
  thread_local unsigned char* buffer = nullptr;
  thread_local unsigned long capacity = 0;
  // Frees the buffer when the thread ends, which a plain thread_local pointer would not do.
  struct Freer {
    ~Freer() {
      if (buffer) tjFree(buffer);
    }
  };
  thread_local Freer freer;
  (void)freer;
  // The subsampling must match the one given to tjCompress2, or this bound would not cover its
  // output.
  unsigned long need = tjBufSize(static_cast<int>(picture.width), static_cast<int>(picture.height), TJSAMP_420);
  if (need == static_cast<unsigned long>(-1)) return std::nullopt;
  if (capacity < need) {
    if (buffer) tjFree(buffer);
    buffer = tjAlloc(static_cast<int>(std::max<unsigned long>(need, 16384)));
    capacity = buffer ? std::max<unsigned long>(need, 16384) : 0;
    if (!buffer) return std::nullopt;
  }
  // Goes in as the room available and comes back as the bytes written.
  unsigned long size = capacity;
  int rc = tjCompress2(handle.get(), picture.pixels.data(), static_cast<int>(picture.width),
                       static_cast<int>(picture.width) * 4, static_cast<int>(picture.height), TJPF_BGRX,
                       &buffer, &size, TJSAMP_420, picture_jpeg_quality, TJFLAG_NOREALLOC);
  if (rc != 0) return std::nullopt;
  return std::vector<std::uint8_t>(buffer, buffer + size);
}

// Divides each colour by alpha, rounding to nearest: alpha 128 with a stored 64 gives (2 * 64 *
// 255 + 128) / 256 = 128. Colours above alpha are first lowered to it, and alpha 0 gives black
// instead of a division by zero.
std::vector<std::uint8_t> unpremultiply_to_rgba(std::span<const std::uint8_t> bgra) {
  std::vector<std::uint8_t> out(bgra.size() / 4 * 4);
  for (std::size_t i = 0; i + 4 <= bgra.size(); i += 4) {
    unsigned a = bgra[i + 3];
    unsigned c[3] = {std::min<unsigned>(a, bgra[i + 2]), std::min<unsigned>(a, bgra[i + 1]),
                     std::min<unsigned>(a, bgra[i])};
    for (int k = 0; k < 3; ++k) {
      unsigned v;
      if (a == 255) v = c[k];
      else if (a == 0) v = 0;
      else v = std::min<unsigned>(255, (2 * c[k] * 255 + a) / (2 * a));
      out[i + k] = static_cast<std::uint8_t>(v);
    }
    out[i + 3] = static_cast<std::uint8_t>(a);
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> encode_icon_png(const Picture& icon) {
  if (icon.width < 1 || icon.height < 1 ||
      icon.pixels.size() != static_cast<std::size_t>(icon.width) * icon.height * 4)
    return std::nullopt;
  auto rgba = unpremultiply_to_rgba(icon.pixels);
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = icon.width;
  image.height = icon.height;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With a null buffer libpng reports the size needed; the second call does the writing.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr) || size == 0) {
    png_image_free(&image);
    return std::nullopt;
  }
  std::vector<std::uint8_t> out(size);
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

}  // namespace brindlet_app_host::platform
