/*
 * Turns decoded pictures held in main memory, as 16-bit samples in separate Y, Cb and Cr planes,
 * into the texels of a bi-planar or packed texture. One validation step and one texel converter
 * serve two entry points: convert_picture fills byte buffers without calling GL, and
 * PictureImport::import streams the same texels into GL textures. Both must validate first,
 * because the converter reads and writes without bounds checks. Textures live in a limited set of
 * slots matched by picture size and layout; when the set is full, the least recently used slot
 * gives way.
 */
#include <brindlet_player_present/import.hpp>

#include "import_error.hpp"

#include <brindlet_player_decode/vt.hpp>

#define GL_GLEXT_PROTOTYPES 1
#include <GL/glcorearb.h>

#include <algorithm>
#include <cstring>

namespace brindlet_player_present {

namespace {

bool bi_planar(PictureLayout layout) {
  return layout == PictureLayout::BiPlanar420 || layout == PictureLayout::BiPlanar444;
}

void shape(PlanePixels& plane, PlaneFormat format, std::uint32_t width, std::uint32_t height) {
  plane.format = format;
  plane.width = width;
  plane.height = height;
  // Widening the first factor makes the whole product std::size_t arithmetic; in 32 bits, 65536 x
  // 65536 would wrap to 0.
  plane.bytes.resize(std::size_t{width} * height * plane_texel_bytes(format));
}

// The loops below write through typed pointers into the byte buffers: the
// buffers come from operator new, aligned for any scalar.
void write_bytes(const std::uint16_t* src, std::size_t count, std::byte* dst) {
  // The cast keeps only the low 8 bits, so this suits samples of at most 8 bits; the caller sends
  // deeper ones through a shift instead.
  auto* out = reinterpret_cast<std::uint8_t*>(dst);
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::uint8_t>(src[i]);
}

// For example, 940 becomes 60160, while 1023 and 1500 both become 65472.
std::uint16_t deep(std::uint16_t sample) {
  // Times 64 puts a 10-bit code in the top bits; a sample beyond 10 bits is
  // out of range for the format and saturates at the top code rather than
  // wrapping dark. (A 16-bit minimum keeps the loops as fast as a copy.)
  return static_cast<std::uint16_t>(std::min<std::uint16_t>(sample, 1023) << 6);
}

void write_deep(const std::uint16_t* src, std::size_t count, std::byte* dst) {
  auto* out = reinterpret_cast<std::uint16_t*>(dst);
  for (std::size_t i = 0; i < count; ++i) out[i] = deep(src[i]);
}

// Here `pairs` counts chroma positions, so twice as many bytes are written. Cb lands in the red
// channel and Cr in the green one of the two-channel texture.
void interleave_bytes(const std::uint16_t* cb, const std::uint16_t* cr, std::size_t pairs, std::byte* dst) {
  auto* out = reinterpret_cast<std::uint8_t*>(dst);
  for (std::size_t i = 0; i < pairs; ++i) {
    out[2 * i] = static_cast<std::uint8_t>(cb[i]);
    out[2 * i + 1] = static_cast<std::uint8_t>(cr[i]);
  }
}

void interleave_deep(const std::uint16_t* cb, const std::uint16_t* cr, std::size_t pairs, std::byte* dst) {
  auto* out = reinterpret_cast<std::uint16_t*>(dst);
  for (std::size_t i = 0; i < pairs; ++i) {
    out[2 * i] = deep(cb[i]);
    out[2 * i + 1] = deep(cr[i]);
  }
}

// The arguments that describe a plane to GL. Allocation and upload both take them from gl_format,
// so the client data always matches the storage.
struct GlFormat {
  GLint internal;
  GLenum format;
  GLenum type;
};

GlFormat gl_format(PlaneFormat format) {
  switch (format) {
    case PlaneFormat::R8: return {GL_R8, GL_RED, GL_UNSIGNED_BYTE};
    case PlaneFormat::Rg8: return {GL_RG8, GL_RG, GL_UNSIGNED_BYTE};
    case PlaneFormat::R16: return {GL_R16, GL_RED, GL_UNSIGNED_SHORT};
    case PlaneFormat::Rg16: return {GL_RG16, GL_RG, GL_UNSIGNED_SHORT};
    case PlaneFormat::Rgba8: return {GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE};
    // The REV packing puts the first component in the lowest bits, which is the bit order
    // convert_texels builds for Y410: Cb, Y, Cr, then alpha.
    case PlaneFormat::Rgb10a2Ui: return {GL_RGB10_A2UI, GL_RGBA_INTEGER, GL_UNSIGNED_INT_2_10_10_10_REV};
  }
  return {GL_R8, GL_RED, GL_UNSIGNED_BYTE};
}

GLuint make_texture(PlaneFormat format, std::uint32_t width, std::uint32_t height) {
  GLuint name = 0;
  glGenTextures(1, &name);
  glBindTexture(GL_TEXTURE_2D, name);
  const GlFormat f = gl_format(format);
  // The null pointer reserves storage without filling it; the texels are undefined until
  // upload_rows has covered every row.
  glTexImage2D(GL_TEXTURE_2D, 0, f.internal, static_cast<GLsizei>(width), static_cast<GLsizei>(height), 0, f.format,
               f.type, nullptr);
  // Integer textures cannot be filtered: the Y410 program fetches texels.
  const GLint filter = format == PlaneFormat::Rgb10a2Ui ? GL_NEAREST : GL_LINEAR;
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  // Level 0 is the only one given storage, so the mipmap range ends there.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
  return name;
}

void upload_rows(GLuint texture, PlaneFormat format, std::uint32_t width, std::uint32_t first_row, std::uint32_t rows,
                 const std::byte* texels) {
  glBindTexture(GL_TEXTURE_2D, texture);
  // Staged rows follow each other without padding. With GL's default alignment of 4, an R8 row of
  // 5 texels would be read as 8 bytes and each following row would be skewed.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  const GlFormat f = gl_format(format);
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, static_cast<GLint>(first_row), static_cast<GLsizei>(width),
                  static_cast<GLsizei>(rows), f.format, f.type, texels);
}

void release(PlaneSlot& slot) {
  // A packed slot carries one texture name in both fields, so it must be deleted only once.
  if (slot.texture1 != 0 && slot.texture1 != slot.texture0) glDeleteTextures(1, &slot.texture1);
  if (slot.texture0 != 0) glDeleteTextures(1, &slot.texture0);
  // Clearing the names makes a second release of the same slot do nothing.
  slot.texture0 = slot.texture1 = 0;
}

}  // namespace

// These sizes must agree with the format and type pairs in gl_format: buffers are sized from here,
// but GL decides from the pair how many bytes it reads.
std::size_t plane_texel_bytes(PlaneFormat format) {
  switch (format) {
    case PlaneFormat::R8: return 1;
    case PlaneFormat::Rg8: return 2;
    case PlaneFormat::R16: return 2;
    case PlaneFormat::Rg16: return 4;
    case PlaneFormat::Rgba8: return 4;
    case PlaneFormat::Rgb10a2Ui: return 4;
  }
  return 4;
}

std::array<std::uint32_t, 2> chroma_size(std::uint32_t width, std::uint32_t height, bool yuv444) {
  if (yuv444) return {width, height};
  // Odd sizes round up, so the last column or row keeps its chroma: 1919 gives 959 + 1 = 960.
  // Halving before adding also avoids the overflow that width + 1 has at the largest 32-bit value.
  return {width / 2 + width % 2, height / 2 + height % 2};
}

namespace {

struct PlaneShape {
  PlaneFormat format = PlaneFormat::R8;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

/// The planes `picture` is imported into, once it is known to be safe to read:
/// one for the packed layouts, two for the bi-planar ones.
struct PictureShape {
  PlaneShape planes[2];
  int count = 1;
};

// Establishes everything convert_texels relies on: a non-empty picture, a size the textures can
// have, and planes long enough for every index. Rows are taken as contiguous, with no stride. A
// 1920 x 1080 picture in 4:2:0 needs 2,073,600 luma samples and 960 x 540 = 518,400 in each chroma
// plane; longer planes are accepted and the excess is ignored.
std::expected<PictureShape, PresentError> check_picture(const brindlet_player_decode::MemoryPicture& picture,
                                                        PictureLayout layout, bool ten_bit,
                                                        std::uint32_t max_texture_size) {
  const std::uint32_t w = picture.width;
  const std::uint32_t h = picture.height;
  if (w == 0 || h == 0) return std::unexpected(import_error(kImportEmpty));
  if (w > max_texture_size || h > max_texture_size) return std::unexpected(import_error(kImportTooLarge));
  // The packed layouts read Cb and Cr with the pixel's own index, so subsampled chroma planes
  // would be read past their end.
  if (!bi_planar(layout) && !picture.yuv444) return std::unexpected(import_error(kImportLayout));
  const auto [cw, ch] = chroma_size(w, h, picture.yuv444);
  const std::size_t chroma = std::size_t{cw} * ch;
  if (picture.y.size() < std::size_t{w} * h || picture.cb.size() < chroma || picture.cr.size() < chroma)
    return std::unexpected(import_error(kImportShortPlanes));
  PictureShape shape;
  switch (layout) {
    case PictureLayout::BiPlanar420:
    case PictureLayout::BiPlanar444:
      shape.planes[0] = {ten_bit ? PlaneFormat::R16 : PlaneFormat::R8, w, h};
      shape.planes[1] = {ten_bit ? PlaneFormat::Rg16 : PlaneFormat::Rg8, cw, ch};
      shape.count = 2;
      return shape;
    case PictureLayout::Ayuv: shape.planes[0] = {PlaneFormat::Rgba8, w, h}; return shape;
    case PictureLayout::Y410: shape.planes[0] = {PlaneFormat::Rgb10a2Ui, w, h}; return shape;
  }
  return std::unexpected(import_error(kImportLayout));
}

/// Converts the texels [first, first + count) of plane `plane` of a checked
/// picture into `dst`: samples for a bi-planar plane 0, Cb/Cr pairs for its
/// plane 1, pixels for the packed layouts. Texel by texel, so any run of
/// rows converts on its own.
void convert_texels(const brindlet_player_decode::MemoryPicture& picture, PictureLayout layout, bool ten_bit,
                    int plane, std::size_t first, std::size_t count, std::byte* dst) {
  const bool deep_samples = picture.bit_depth > 8;
  // The distance down to 8 bits: a 10-bit picture gets 2, so 940 becomes 235. At 8 bits or less
  // nothing is shifted.
  const unsigned shift = deep_samples ? picture.bit_depth - 8u : 0u;
  const std::uint16_t* y = picture.y.data() + first;
  const std::uint16_t* cb = picture.cb.data() + first;
  const std::uint16_t* cr = picture.cr.data() + first;
  switch (layout) {
    case PictureLayout::BiPlanar420:
    case PictureLayout::BiPlanar444:
      // The texture's depth follows the 10-bit flag and the samples' scale the
      // picture's bit depth; the two agree for every decoded picture, and when
      // they do not the codes are rescaled rather than read as another depth.
      if (ten_bit && deep_samples) {
        if (plane == 0)
          write_deep(y, count, dst);
        else
          interleave_deep(cb, cr, count, dst);
      } else if (ten_bit) {
        // 8-bit codes in a 16-bit texel: shifted to the top byte, so they keep
        // their meaning for a plan made for 10-bit codes times 64.
        auto* out = reinterpret_cast<std::uint16_t*>(dst);
        if (plane == 0) {
          // An 8-bit 235 becomes 60160, the same texel that the 10-bit code 940 gets from deep().
          // The mask keeps the result within 16 bits.
          for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::uint16_t>((y[i] & 0xffu) << 8);
        } else {
          for (std::size_t i = 0; i < count; ++i) {
            out[2 * i] = static_cast<std::uint16_t>((cb[i] & 0xffu) << 8);
            out[2 * i + 1] = static_cast<std::uint16_t>((cr[i] & 0xffu) << 8);
          }
        }
      } else if (deep_samples) {
        // An 8-bit texture keeps the top 8 bits of deeper samples.
        auto* out = reinterpret_cast<std::uint8_t*>(dst);
        if (plane == 0) {
          for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::uint8_t>(y[i] >> shift);
        } else {
          for (std::size_t i = 0; i < count; ++i) {
            out[2 * i] = static_cast<std::uint8_t>(cb[i] >> shift);
            out[2 * i + 1] = static_cast<std::uint8_t>(cr[i] >> shift);
          }
        }
      } else if (plane == 0) {
        write_bytes(y, count, dst);
      } else {
        interleave_bytes(cb, cr, count, dst);
      }
      return;
    case PictureLayout::Ayuv: {
      auto* px = reinterpret_cast<std::uint8_t*>(dst);
      for (std::size_t i = 0; i < count; ++i) {
        // Byte order in memory is Cr, Cb, Y, alpha, so a shader sees Cr in red, Cb in green and Y
        // in blue. Deeper samples are cut to their top 8 bits, and alpha is always opaque.
        px[4 * i] = static_cast<std::uint8_t>(cr[i] >> shift);
        px[4 * i + 1] = static_cast<std::uint8_t>(cb[i] >> shift);
        px[4 * i + 2] = static_cast<std::uint8_t>(y[i] >> shift);
        px[4 * i + 3] = std::uint8_t{255};
      }
      return;
    }
    case PictureLayout::Y410: {
      auto* px = reinterpret_cast<std::uint32_t*>(dst);
      // Cb fills bits 0 to 9, Y bits 10 to 19, Cr bits 20 to 29, and alpha is 3. The masks stop a
      // large sample from spilling into its neighbour. Y = 64 with Cb = Cr = 512 gives 0xE0010200.
      for (std::size_t i = 0; i < count; ++i)
        px[i] = (cb[i] & 0x3ffu) | (y[i] & 0x3ffu) << 10 | (cr[i] & 0x3ffu) << 20 | 3u << 30;
      return;
    }
  }
}

}  // namespace

std::expected<void, PresentError> convert_picture(const brindlet_player_decode::MemoryPicture& picture,
                                                  PictureLayout layout, bool ten_bit, std::uint32_t max_texture_size,
                                                  PicturePlanes& out) {
  // Checked before `out` is touched, so a failed call leaves its earlier contents as they were.
  const auto checked = check_picture(picture, layout, ten_bit, max_texture_size);
  if (!checked) return std::unexpected(checked.error());
  out.layout = layout;
  out.ten_bit = ten_bit;
  // A packed layout gives the second plane a size of zero, so a reused `out` does not keep chroma
  // from an earlier picture. The converter then runs with a count of 0 and writes nothing.
  const PlaneShape none{checked->planes[0].format, 0, 0};
  PlanePixels* planes[2] = {&out.plane0, &out.plane1};
  for (int i = 0; i < 2; ++i) {
    const PlaneShape& plane = i < checked->count ? checked->planes[i] : none;
    shape(*planes[i], plane.format, plane.width, plane.height);
    convert_texels(picture, layout, ten_bit, i, 0, std::size_t{plane.width} * plane.height, planes[i]->bytes.data());
  }
  return {};
}

// Deleting textures needs their GL context to be current, so the object has to be destroyed before
// that context goes away.
PictureImport::~PictureImport() {
  for (PlaneSlot& slot : slots_) release(slot);
}

// Finds or makes a slot for the picture, then uploads every plane again, even when the slot was
// reused. The result points into slots_, and a later call may give that slot to another picture,
// so use it before importing again. A rejected picture changes no slot.
std::expected<const PlaneSlot*, PresentError> PictureImport::import(const brindlet_player_decode::MemoryPicture& picture,
                                                                    PictureLayout layout, bool ten_bit,
                                                                    std::uint64_t frame) {
  GLint max_size = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_size);
  // If GL reports no usable limit, the maximum becomes 0 and every non-empty picture is refused as
  // too large.
  const auto checked = check_picture(picture, layout, ten_bit, static_cast<std::uint32_t>(std::max(max_size, 0)));
  if (!checked) return std::unexpected(checked.error());

  const bool planar = bi_planar(layout);
  const auto matches = [&](const PlaneSlot& slot) {
    if (slot.coded_width != picture.width || slot.coded_height != picture.height) return false;
    // Bit depth counts only here: it selects the bi-planar texture formats, whereas a packed
    // layout has a single format.
    if (planar) return slot.layout == layout && slot.ten_bit == ten_bit;
    return slot.layout == layout;
  };
  auto found = std::ranges::find_if(slots_, matches);
  if (found == slots_.end()) {
    const PlaneShape& p0 = checked->planes[0];
    const PlaneShape& p1 = planar ? checked->planes[1] : p0;
    PlaneSlot slot;
    slot.layout = layout;
    slot.ten_bit = ten_bit;
    slot.coded_width = picture.width;
    slot.coded_height = picture.height;
    slot.texture0 = make_texture(p0.format, p0.width, p0.height);
    // Packed layouts share one texture between both fields, and release depends on that equality.
    slot.texture1 = planar ? make_texture(p1.format, p1.width, p1.height) : slot.texture0;
    slot.w0 = p0.width;
    slot.h0 = p0.height;
    slot.w1 = p1.width;
    slot.h1 = p1.height;
    // GL may hand out a deleted texture name again; the fresh serial still tells this slot from
    // the one it replaced.
    slot.serial = ++serial_;
    if (slots_.size() < kSlots) {
      slots_.push_back(slot);
      found = slots_.end() - 1;
    } else {
      // The slot with the smallest last_use goes. Its textures must be released before the
      // assignment overwrites their names, or nothing could delete them.
      found = std::ranges::min_element(slots_, {}, &PlaneSlot::last_use);
      release(*found);
      *found = slot;
    }
  }
  // Set for found and new slots alike. Eviction compares these values, so callers should pass
  // frame numbers that do not go backwards.
  found->last_use = frame;

  // Converted and uploaded a band of rows at a time, so the converted texels
  // are still in the cache when the upload reads them.
  constexpr std::size_t kBandBytes = 256 * 1024;
  for (int i = 0; i < checked->count; ++i) {
    const PlaneShape& plane = checked->planes[i];
    const std::size_t row_bytes = std::size_t{plane.width} * plane_texel_bytes(plane.format);
    // An R8 plane 1920 wide fits 262144 / 1920 = 136 rows per band, so 1080 rows take seven full
    // bands and one of 128. A row larger than the band gives 0, raised to 1 so that the loop
    // advances. The check above guarantees a nonzero width and height, which the division and the
    // clamp both need.
    const auto band = static_cast<std::uint32_t>(std::clamp<std::size_t>(kBandBytes / row_bytes, 1, plane.height));
    staging_.resize(band * row_bytes);
    const GLuint texture = i == 0 ? found->texture0 : found->texture1;
    for (std::uint32_t row = 0; row < plane.height; row += band) {
      const std::uint32_t rows = std::min(band, plane.height - row);
      convert_texels(picture, layout, ten_bit, i, std::size_t{row} * plane.width, std::size_t{rows} * plane.width,
                     staging_.data());
      upload_rows(texture, plane.format, plane.width, row, rows, staging_.data());
    }
  }
  return &*found;
}

}  // namespace brindlet_player_present
