// Import of decoded pictures: a picture in memory becomes one or two plane
// textures that the picture shader samples.
//
// Plane formats by layout (w × h the picture's size):
//   bi-planar 4:2:0  R8 / R16 (10-bit), then RG8 / RG16 of ceil(w/2) × ceil(h/2)
//   bi-planar 4:4:4  R8 / R16, then RG8 / RG16 of w × h
//   AYUV             one RGBA8 plane holding V, U, Y, A bytes
//   Y410             one RGB10_A2UI plane: U bits 0–9, Y 10–19, V 20–29, alpha 3
// 10-bit samples are written times 64, so their codes fill the top bits of
// the 16-bit texel. The textures are kept in at most 16 `PlaneSlot`s, the
// least recently used replaced, so a steady stream makes its textures once and
// only rewrites their contents at every draw.
#pragma once

#include <brindlet_player_present/color_plan.hpp>
#include <brindlet_player_present/present_error.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <vector>

namespace brindlet_player_decode {
struct MemoryPicture;
}

namespace brindlet_player_present {

/// The texel formats of plane textures.
enum class PlaneFormat : std::uint8_t { R8, Rg8, R16, Rg16, Rgba8, Rgb10a2Ui };

/// Bytes per texel of `format`.
std::size_t plane_texel_bytes(PlaneFormat format);

/// One plane's texels as they are uploaded: rows of `width` texels without
/// padding, top row first.
struct PlanePixels {
  PlaneFormat format = PlaneFormat::R8;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::byte> bytes;
};

/// A picture's planes ready for upload; the packed layouts have one plane.
struct PicturePlanes {
  PictureLayout layout = PictureLayout::BiPlanar420;
  bool ten_bit = false;
  PlanePixels plane0;
  PlanePixels plane1;  // empty for AYUV and Y410
};

/// The size of a bi-planar picture's chroma plane.
std::array<std::uint32_t, 2> chroma_size(std::uint32_t width, std::uint32_t height, bool yuv444);

/// The fixed reasons an import fails with (`PresentError::Import`).
inline constexpr const char* kImportEmpty = "the picture has no samples";
inline constexpr const char* kImportShortPlanes = "the picture's planes hold fewer samples than its size";
inline constexpr const char* kImportTooLarge = "the picture is larger than the GPU's textures";
inline constexpr const char* kImportLayout = "the picture's planes do not fit its layout";

/// Converts `picture` into the planes of `layout` (AYUV and Y410 need a 4:4:4
/// picture; the bi-planar layouts follow the picture's own 4:4:4 flag). 16-bit
/// planes are used when `ten_bit`; samples are written as bytes when the
/// picture's bit depth is 8 or less, else times 64 (above 1023 saturating at
/// 1023 × 64). A picture
/// whose planes hold fewer samples than its size claims, or a side larger than
/// `max_texture_size`, fails `PresentError::Import` before anything is read.
/// `out`'s buffers are reused.
std::expected<void, PresentError> convert_picture(const brindlet_player_decode::MemoryPicture& picture,
                                                  PictureLayout layout, bool ten_bit, std::uint32_t max_texture_size,
                                                  PicturePlanes& out);

/// One cached pair of plane textures (OpenGL texture names; plane 1 is plane 0
/// for the packed layouts).
struct PlaneSlot {
  unsigned texture0 = 0;
  unsigned texture1 = 0;
  std::uint32_t w0 = 0, h0 = 0, w1 = 0, h1 = 0;
  /// From a counter bumped at every slot made: picture bindings are keyed by it.
  std::uint64_t serial = 0;
  PictureLayout layout = PictureLayout::BiPlanar420;
  bool ten_bit = false;
  std::uint32_t coded_width = 0;
  std::uint32_t coded_height = 0;
  /// The draw that used it last.
  std::uint64_t last_use = 0;
};

/// The plane-texture cache and upload, on the current OpenGL context of the
/// presenting thread. Memory pictures are re-uploaded at every import.
class PictureImport {
 public:
  static constexpr std::size_t kSlots = 16;

  PictureImport() = default;
  ~PictureImport();
  PictureImport(const PictureImport&) = delete;
  PictureImport& operator=(const PictureImport&) = delete;

  /// The slot holding `picture` in `layout` for draw number `frame`, made (or
  /// replacing the least recently used one) when no slot has the same layout
  /// class, 4:4:4 bit and 10-bit flag (bi-planar) and the same size; then its
  /// textures are rewritten. Fails `PresentError::Import` with one of the
  /// reasons above; the slots are then unchanged.
  std::expected<const PlaneSlot*, PresentError> import(const brindlet_player_decode::MemoryPicture& picture,
                                                       PictureLayout layout, bool ten_bit, std::uint64_t frame);

  const std::vector<PlaneSlot>& slots() const { return slots_; }
  /// Slots made so far (the serial counter).
  std::uint64_t slots_made() const { return serial_; }

 private:
  std::vector<PlaneSlot> slots_;
  std::uint64_t serial_ = 0;
  std::vector<std::byte> staging_;
};

}  // namespace brindlet_player_present
