// The tray's pictures: PNG files of the interface folder decoded to RGBA.
#include <png.h>

#include <csetjmp>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include "brindlet_shell/tray.hpp"

namespace brindlet_shell::tray {

namespace {

/// What the decoder works on. It lives on the heap and is reached through a
/// pointer fixed before `setjmp`, so a jump out of libpng finds it intact.
struct Decoding {
  std::span<const std::uint8_t> bytes;
  std::size_t at = 0;
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::vector<png_bytep> rows;
  Picture picture;

  ~Decoding() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

void read_bytes(png_structp png, png_bytep out, png_size_t length) {
  auto* d = static_cast<Decoding*>(png_get_io_ptr(png));
  if (length > d->bytes.size() - d->at) png_error(png, "truncated");
  std::memcpy(out, d->bytes.data() + d->at, length);
  d->at += length;
}

void on_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void on_warning(png_structp, png_const_charp) {}

/// The decoding proper; false when libpng gave up. Only plain data lives in
/// this frame across the jump.
bool run(Decoding* const d) {
  if (setjmp(png_jmpbuf(d->png))) return false;
  png_set_read_fn(d->png, d, read_bytes);
  png_set_user_limits(d->png, kMaxPictureSide, kMaxPictureSide);
  png_read_info(d->png, d->info);
  const png_byte colour = png_get_color_type(d->png, d->info);
  // Palette and low-bit-depth grey become 8-bit channels, transparency an alpha.
  png_set_expand(d->png);
  png_set_strip_16(d->png);
  if (colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(d->png);
  png_set_add_alpha(d->png, 0xff, PNG_FILLER_AFTER);
  const int passes = png_set_interlace_handling(d->png);
  (void)passes;
  png_read_update_info(d->png, d->info);
  const png_uint_32 width = png_get_image_width(d->png, d->info);
  const png_uint_32 height = png_get_image_height(d->png, d->info);
  const png_size_t row_bytes = png_get_rowbytes(d->png, d->info);
  if (width == 0 || height == 0 || row_bytes != std::size_t{width} * 4 ||
      png_get_channels(d->png, d->info) != 4 || png_get_bit_depth(d->png, d->info) != 8) {
    return false;
  }
  d->picture.width = width;
  d->picture.height = height;
  d->picture.rgba.resize(row_bytes * height);
  d->rows.resize(height);
  for (png_uint_32 y = 0; y < height; ++y) d->rows[y] = d->picture.rgba.data() + std::size_t{y} * row_bytes;
  png_read_image(d->png, d->rows.data());
  return true;
}

}  // namespace

std::optional<Picture> decode_icon(std::span<const std::uint8_t> png) {
  if (png.size() < 8 || png_sig_cmp(png.data(), 0, 8) != 0) return std::nullopt;
  auto d = std::make_unique<Decoding>();
  d->bytes = png;
  d->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, on_error, on_warning);
  if (!d->png) return std::nullopt;
  d->info = png_create_info_struct(d->png);
  if (!d->info) return std::nullopt;
  if (!run(d.get())) return std::nullopt;
  Picture& p = d->picture;
  if (p.rgba.size() != std::size_t{p.width} * p.height * 4) return std::nullopt;
  return std::move(p);
}

std::filesystem::path icon_path(const std::filesystem::path& ui_folder, TrayIcon icon) {
  return ui_folder / "brand" / ("brindlet-tray-" + std::string(icon_word(icon)) + ".png");
}

std::optional<Picture> load_icon(const std::filesystem::path& ui_folder, TrayIcon icon) {
  std::ifstream in(icon_path(ui_folder, icon), std::ios::binary);
  if (!in) return std::nullopt;
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::nullopt;
  return decode_icon(bytes);
}

}  // namespace brindlet_shell::tray
