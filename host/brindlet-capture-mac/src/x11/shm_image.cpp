/*
 * Owns a shared-memory segment mapped by both this process and the X server, and has the server
 * write screen pixels straight into it. The constructor stops at the first step that fails,
 * leaving ok() false, and grab then returns false without asking the server. The content size
 * changes only after a grab whose reply passed the checks.
 */
#include "x11/shm_image.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>

namespace brindlet_capture_mac::x11 {

ShmImage::ShmImage(Connection& conn, std::uint32_t width, std::uint32_t height)
    : conn_(conn), width_(width), height_(height) {
  if (!conn.has_shm || width == 0 || height == 0) return;
  std::size_t size = std::size_t(width) * height * 4;
  shm_id_ = ::shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
  if (shm_id_ < 0) return;
  void* addr = ::shmat(shm_id_, nullptr, 0);
  // Marked for removal at once: the segment goes away with the last detach, even
  // when this process dies.
  ::shmctl(shm_id_, IPC_RMID, nullptr);
  if (addr == reinterpret_cast<void*>(-1)) return;
  data_ = static_cast<std::uint8_t*>(addr);
  seg_ = xcb_generate_id(conn.c);
  // The checked request waits for the server's answer, so a server that cannot reach the segment
  // is known here and attached_ stays false.
  xcb_generic_error_t* err =
      xcb_request_check(conn.c, xcb_shm_attach_checked(conn.c, seg_, static_cast<std::uint32_t>(shm_id_), 0));
  if (err) {
    std::free(err);
    return;
  }
  attached_ = true;
}

ShmImage::~ShmImage() {
  // The two mappings are undone separately, since the segment may be mapped here although the
  // server refused it.
  if (attached_) {
    xcb_shm_detach(conn_.c, seg_);
    xcb_flush(conn_.c);
  }
  if (data_) ::shmdt(data_);
}

bool ShmImage::grab(xcb_drawable_t drawable, Rect r) {
  if (!ok() || r.width <= 0 || r.height <= 0 || std::uint32_t(r.width) > width_ || std::uint32_t(r.height) > height_)
    return false;
  Reply<xcb_shm_get_image_reply_t> img(xcb_shm_get_image_reply(
      conn_.c,
      xcb_shm_get_image(conn_.c, drawable, static_cast<std::int16_t>(r.x), static_cast<std::int16_t>(r.y),
                        static_cast<std::uint16_t>(r.width), static_cast<std::uint16_t>(r.height), ~0u,
                        XCB_IMAGE_FORMAT_Z_PIXMAP, seg_, 0),
      nullptr));
  if (!img || !plain_32bit(conn_, img->depth) || img->size < std::uint32_t(r.width) * std::uint32_t(r.height) * 4)
    return false;
  content_width = r.width;
  content_height = r.height;
  return true;
}

}  // namespace brindlet_capture_mac::x11
