/*
 * Copies a rectangle of a drawable's pixels into a vector of packed rows, 4 bytes a pixel. grab
 * checks the size, tries a shared-memory segment made for that one call when allowed, and
 * otherwise, or when that gives nothing, asks for the pixels over the connection. Both ways accept
 * a reply only when plain_32bit approves its depth and it holds enough bytes for the rectangle.
 */
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>

#include <cstring>

#include "brindlet_capture_mac/x11/connection.hpp"
#include "x11/shm_image.hpp"

namespace brindlet_capture_mac::x11 {

bool plain_32bit(Connection& conn, std::uint8_t depth) {
  auto* setup = xcb_get_setup(conn.c);
  if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) return false;
  if (depth != 24 && depth != 32) return false;
  // Stays false when the server lists no pixmap format for this depth. Depth 24 may be stored in
  // 24 or 32 bits a pixel, so the depth alone does not settle it.
  bool bpp32 = false;
  for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f))
    if (f.data->depth == depth) bpp32 = f.data->bits_per_pixel == 32;
  if (!bpp32) return false;
  auto* v = conn.root_visual_type();
  return v && v->red_mask == 0xff0000 && v->green_mask == 0xff00 && v->blue_mask == 0xff;
}

namespace {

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
      // Copied out because the segment is unmapped before this returns.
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
  // The request carries 16-bit sizes; the bound keeps the casts below from cutting them short, and
  // zero or negative sizes never reach the byte count.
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
  // The copy below reads size bytes from the reply, so a shorter one must be refused first.
  if (std::size_t(xcb_get_image_data_length(img.get())) < size) return std::nullopt;
  auto* p = xcb_get_image_data(img.get());
  return std::vector<std::uint8_t>(p, p + size);
}

}  // namespace brindlet_capture_mac::x11
