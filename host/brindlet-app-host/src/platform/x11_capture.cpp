/*
 * Scales an icon with Cairo and hands it back as a tightly packed picture. scale_icon
 * premultiplies the pixels, draw_scaled paints them onto a target of the wanted size, and
 * from_surface copies the result out.
 */
#include <cairo.h>

#include <cstring>

#include "x11_internal.hpp"

namespace brindlet_app_host::platform::x11 {

namespace {

Picture from_surface(cairo_surface_t* target, std::uint32_t tw, std::uint32_t th) {
  // Cairo may hold back drawing until a flush, so this must come before the data is read.
  cairo_surface_flush(target);
  Picture out;
  out.width = tw;
  out.height = th;
  out.pixels.resize(std::size_t(tw) * th * 4);
  auto* data = cairo_image_surface_get_data(target);
  int stride = cairo_image_surface_get_stride(target);
  // Copied row by row because Cairo's stride may be larger than the packed row of tw * 4 bytes.
  for (std::uint32_t y = 0; y < th; ++y) std::memcpy(&out.pixels[std::size_t(y) * tw * 4], data + std::size_t(y) * stride, std::size_t(tw) * 4);
  return out;
}

Picture draw_scaled(cairo_surface_t* source, int w, int h, std::uint32_t tw, std::uint32_t th) {
  cairo_surface_t* target = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, int(tw), int(th));
  cairo_t* cr = cairo_create(target);
  // Width and height scale separately, so an icon that is not square is stretched to fill the
  // target.
  cairo_scale(cr, double(tw) / w, double(th) / h);
  cairo_set_source_surface(cr, source, 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
  // Repeats the edge pixels outward, so filtering does not blend the border with transparency.
  cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  cairo_destroy(cr);
  auto out = from_surface(target, tw, th);
  cairo_surface_destroy(target);
  return out;
}

}  // namespace

Picture scale_icon(const std::uint32_t* argb, int w, int h, std::uint32_t size) {
  std::vector<std::uint32_t> pre(std::size_t(w) * h);
  for (std::size_t i = 0; i < pre.size(); ++i) {
    std::uint32_t p = argb[i], a = p >> 24;
    // Rounded multiplication by alpha / 255: colour 200 at alpha 128 gives (25600 + 127) / 255 =
    // 100. Cairo's ARGB32 expects colours in this form.
    auto mul = [&](std::uint32_t c) { return (c * a + 127) / 255; };
    pre[i] = (a << 24) | (mul((p >> 16) & 0xff) << 16) | (mul((p >> 8) & 0xff) << 8) | mul(p & 0xff);
  }
  // The surface borrows the memory of pre, which must stay alive and unresized until the surface
  // is destroyed.
  cairo_surface_t* src = cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(pre.data()),
                                                             CAIRO_FORMAT_ARGB32, w, h, w * 4);
  auto out = draw_scaled(src, w, h, size, size);
  cairo_surface_destroy(src);
  return out;
}

}  // namespace brindlet_app_host::platform::x11
