#pragma once
// A shared-memory image the X server writes screen pixels into (MIT-SHM), so a
// grab costs one request and no copy through the socket.

#include <cstdint>

#include <xcb/shm.h>

#include "brindlet_capture_mac/x11/connection.hpp"

namespace brindlet_capture_mac::x11 {

class ShmImage {
 public:
  /// A segment for up to `width` × `height` pixels of 4 bytes, attached to the
  /// server. `ok()` is false when the segment cannot be made or attached (no
  /// MIT-SHM, or the server runs elsewhere).
  ShmImage(Connection& conn, std::uint32_t width, std::uint32_t height);
  ~ShmImage();
  ShmImage(const ShmImage&) = delete;
  ShmImage& operator=(const ShmImage&) = delete;

  bool ok() const { return data_ != nullptr && attached_; }

  /// Fills the image with the pixels of `r` of `drawable` (r no larger than the
  /// segment): rows of r.width × 4 bytes, packed, blue, green, red, x. False when
  /// the server refuses or the pixel format is not 32-bit little-endian true
  /// colour. Any thread (one grab at a time per image).
  bool grab(xcb_drawable_t drawable, Rect r);

  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::uint32_t capacity_width() const { return width_; }
  std::uint32_t capacity_height() const { return height_; }

  /// What the last successful grab holds: its size (packed rows) and where it lies
  /// inside the picture the caller wanted (offset of its top-left corner).
  std::int32_t content_width = 0, content_height = 0;
  std::int32_t offset_x = 0, offset_y = 0;
  /// Root coordinates of the top-left corner of what the last grab holds.
  std::int32_t origin_x = 0, origin_y = 0;

 private:
  Connection& conn_;
  std::uint32_t width_, height_;
  int shm_id_ = -1;
  std::uint8_t* data_ = nullptr;
  xcb_shm_seg_t seg_ = 0;
  bool attached_ = false;
};

/// Whether images of `depth` come as 32-bit little-endian pixels whose low three
/// bytes are blue, green and red.
bool plain_32bit(Connection& conn, std::uint8_t depth);

}  // namespace brindlet_capture_mac::x11
