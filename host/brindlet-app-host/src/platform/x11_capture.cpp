#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>

#include <cairo.h>

#include <cstring>

#include "x11_internal.hpp"

namespace brindlet_app_host::platform::x11 {

namespace {

// Whether images of the root depth come as 32-bit little-endian pixels whose
// low three bytes are blue, green and red.
bool plain_32bit(Connection& conn, std::uint8_t depth) {
  auto* setup = xcb_get_setup(conn.c);
  if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) return false;
  if (depth != 24 && depth != 32) return false;
  bool bpp32 = false;
  for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f))
    if (f.data->depth == depth) bpp32 = f.data->bits_per_pixel == 32;
  if (!bpp32) return false;
  auto* v = conn.root_visual_type();
  return v && v->red_mask == 0xff0000 && v->green_mask == 0xff00 && v->blue_mask == 0xff;
}

std::optional<std::vector<std::uint8_t>> grab_shm(Connection& conn, xcb_drawable_t drawable, Rect r) {
  std::size_t size = std::size_t(r.width) * r.height * 4;
  int id = ::shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
  if (id < 0) return std::nullopt;
  void* addr = ::shmat(id, nullptr, SHM_RDONLY);
  if (addr == reinterpret_cast<void*>(-1)) {
    ::shmctl(id, IPC_RMID, nullptr);
    return std::nullopt;
  }
  std::optional<std::vector<std::uint8_t>> out;
  xcb_shm_seg_t seg = xcb_generate_id(conn.c);
  xcb_generic_error_t* err = xcb_request_check(conn.c, xcb_shm_attach_checked(conn.c, seg, static_cast<std::uint32_t>(id), 1));
  if (err) {
    std::free(err);
  } else {
    Reply<xcb_shm_get_image_reply_t> img(xcb_shm_get_image_reply(
        conn.c,
        xcb_shm_get_image(conn.c, drawable, static_cast<std::int16_t>(r.x), static_cast<std::int16_t>(r.y),
                          static_cast<std::uint16_t>(r.width), static_cast<std::uint16_t>(r.height), ~0u,
                          XCB_IMAGE_FORMAT_Z_PIXMAP, seg, 0),
        nullptr));
    if (img && plain_32bit(conn, img->depth) && img->size >= size) {
      auto* p = static_cast<const std::uint8_t*>(addr);
      out.emplace(p, p + size);
    }
    xcb_shm_detach(conn.c, seg);
    xcb_flush(conn.c);
  }
  ::shmdt(addr);
  ::shmctl(id, IPC_RMID, nullptr);
  return out;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> grab(Connection& conn, xcb_drawable_t drawable, Rect r, bool shm) {
  if (r.width <= 0 || r.height <= 0 || r.width > 32767 || r.height > 32767) return std::nullopt;
  if (shm && conn.has_shm)
    if (auto px = grab_shm(conn, drawable, r)) return px;
  Reply<xcb_get_image_reply_t> img(xcb_get_image_reply(
      conn.c,
      xcb_get_image(conn.c, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, static_cast<std::int16_t>(r.x),
                    static_cast<std::int16_t>(r.y), static_cast<std::uint16_t>(r.width),
                    static_cast<std::uint16_t>(r.height), ~0u),
      nullptr));
  if (!img || !plain_32bit(conn, img->depth)) return std::nullopt;
  std::size_t size = std::size_t(r.width) * r.height * 4;
  if (std::size_t(xcb_get_image_data_length(img.get())) < size) return std::nullopt;
  auto* p = xcb_get_image_data(img.get());
  return std::vector<std::uint8_t>(p, p + size);
}

namespace {

Picture from_surface(cairo_surface_t* target, std::uint32_t tw, std::uint32_t th) {
  cairo_surface_flush(target);
  Picture out;
  out.width = tw;
  out.height = th;
  out.pixels.resize(std::size_t(tw) * th * 4);
  auto* data = cairo_image_surface_get_data(target);
  int stride = cairo_image_surface_get_stride(target);
  for (std::uint32_t y = 0; y < th; ++y) std::memcpy(&out.pixels[std::size_t(y) * tw * 4], data + std::size_t(y) * stride, std::size_t(tw) * 4);
  return out;
}

Picture draw_scaled(cairo_surface_t* source, int w, int h, std::uint32_t tw, std::uint32_t th) {
  cairo_surface_t* target = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, int(tw), int(th));
  cairo_t* cr = cairo_create(target);
  cairo_scale(cr, double(tw) / w, double(th) / h);
  cairo_set_source_surface(cr, source, 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
  cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  cairo_destroy(cr);
  auto out = from_surface(target, tw, th);
  cairo_surface_destroy(target);
  return out;
}

}  // namespace

Picture scale_opaque(const std::uint8_t* bgrx, int w, int h, std::uint32_t tw, std::uint32_t th) {
  // RGB24 is 32-bit native-endian xRGB: on a little-endian machine the same bytes
  // as the X image.
  cairo_surface_t* src = cairo_image_surface_create_for_data(const_cast<std::uint8_t*>(bgrx), CAIRO_FORMAT_RGB24,
                                                             w, h, w * 4);
  auto out = draw_scaled(src, w, h, tw, th);
  cairo_surface_destroy(src);
  return out;
}

Picture scale_icon(const std::uint32_t* argb, int w, int h, std::uint32_t size) {
  std::vector<std::uint32_t> pre(std::size_t(w) * h);
  for (std::size_t i = 0; i < pre.size(); ++i) {
    std::uint32_t p = argb[i], a = p >> 24;
    auto mul = [&](std::uint32_t c) { return (c * a + 127) / 255; };
    pre[i] = (a << 24) | (mul((p >> 16) & 0xff) << 16) | (mul((p >> 8) & 0xff) << 8) | mul(p & 0xff);
  }
  cairo_surface_t* src = cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(pre.data()),
                                                             CAIRO_FORMAT_ARGB32, w, h, w * 4);
  auto out = draw_scaled(src, w, h, size, size);
  cairo_surface_destroy(src);
  return out;
}

}  // namespace brindlet_app_host::platform::x11
