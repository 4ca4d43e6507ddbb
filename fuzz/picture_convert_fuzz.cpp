// The conversion of a decoded picture in memory into its plane textures'
// bytes, over pictures whose planes hold any number of samples against any
// size they claim: it reads nothing past a plane, and what it accepts has
// exactly the bytes its plane formats and sizes need.
#include <brindlet_player_decode/vt.hpp>
#include <brindlet_player_present/import.hpp>

#include <cstdlib>
#include <cstring>

namespace bpp = brindlet_player_present;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size < 8) return 0;
  brindlet_player_decode::MemoryPicture picture;
  picture.width = bytes[0] | (bytes[1] & 0x01u) << 8;  // up to 511, so a run stays quick
  picture.height = bytes[2] | (bytes[3] & 0x01u) << 8;
  picture.yuv444 = (bytes[4] & 1) != 0;
  picture.bit_depth = static_cast<std::uint8_t>(bytes[5] % 17);
  const auto layout = static_cast<bpp::PictureLayout>(bytes[4] >> 1 & 3);
  const bool ten_bit = (bytes[4] & 8) != 0;
  const std::uint32_t max_size = (bytes[4] & 16) != 0 ? 64 : 16384;
  // The rest is the samples, cut into three planes at points the input picks.
  const std::size_t samples = (size - 8) / 2;
  const std::size_t cut1 = samples == 0 ? 0 : bytes[6] * samples / 255;
  const std::size_t cut2 = cut1 + (samples - cut1 == 0 ? 0 : bytes[7] * (samples - cut1) / 255);
  std::vector<std::uint16_t> all(samples);
  if (samples != 0) std::memcpy(all.data(), bytes + 8, samples * 2);
  picture.y.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(cut1));
  picture.cb.assign(all.begin() + static_cast<std::ptrdiff_t>(cut1), all.begin() + static_cast<std::ptrdiff_t>(cut2));
  picture.cr.assign(all.begin() + static_cast<std::ptrdiff_t>(cut2), all.end());

  bpp::PicturePlanes planes;
  const auto done = bpp::convert_picture(picture, layout, ten_bit, max_size, planes);
  if (!done) {
    if (done.error().kind != bpp::PresentError::Kind::Import) std::abort();
    return 0;
  }
  const std::size_t w = picture.width;
  const std::size_t h = picture.height;
  if (w == 0 || h == 0 || w > max_size || h > max_size) std::abort();
  if (planes.plane0.width != w || planes.plane0.height != h) std::abort();
  if (planes.plane0.bytes.size() != w * h * bpp::plane_texel_bytes(planes.plane0.format)) std::abort();
  if (layout == bpp::PictureLayout::BiPlanar420 || layout == bpp::PictureLayout::BiPlanar444) {
    const auto [cw, ch] = bpp::chroma_size(picture.width, picture.height, picture.yuv444);
    if (planes.plane1.width != cw || planes.plane1.height != ch) std::abort();
    if (planes.plane1.bytes.size() != std::size_t{cw} * ch * bpp::plane_texel_bytes(planes.plane1.format)) std::abort();
  }
  return 0;
}
