#pragma once
// The payload of a capture source's frame-pool slots.

#include <cstdint>
#include <vector>

namespace brindlet_capture_mac {

/// Pixel-layout codes of the media format records that capture sources deliver.
inline constexpr std::uint8_t kLayoutNv12 = 4;  ///< 8-bit 4:2:0, luma plane + interleaved chroma plane
inline constexpr std::uint8_t kLayoutP010 = 5;  ///< 10-bit samples in 16-bit containers, same two planes

/// Kinds of surface: what filled the slot.
inline constexpr std::uint8_t kSurfaceTexture = 2;  ///< drawn by the test pattern
inline constexpr std::uint8_t kSurfaceCapture = 3;  ///< a captured screen or window picture

/// One picture in memory. For `kLayoutNv12`: `luma` holds height rows of width
/// bytes, `chroma` height / 2 rows of width / 2 (Cb, Cr) byte pairs; rows are
/// packed (stride = width). The buffers are sized once when the pool is built and
/// reused slot after slot.
struct Surface {
  std::uint8_t kind = kSurfaceCapture;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t layout = kLayoutNv12;
  std::vector<std::uint8_t> luma;
  std::vector<std::uint8_t> chroma;

  /// An empty NV12 surface of width × height (both even), planes zero-filled.
  static Surface nv12(std::uint32_t width, std::uint32_t height, std::uint8_t kind = kSurfaceCapture);
};

}  // namespace brindlet_capture_mac
