/*
 * Covers the way from a decoded picture in memory to GL textures. convert_picture checks a picture
 * and lays its samples out as plane bytes, and needs no context. PictureImport uploads pictures
 * into slots that it keeps by size and format, reusing a slot when the same kind of picture
 * returns and evicting the least recently used one when sixteen are taken. The import tests read
 * the textures back and compare them with values computed by hand or with the output of
 * convert_picture.
 */
#include <brindlet_player_present/gpu.hpp>
#include <brindlet_player_present/import.hpp>

#include "support/gl_context.hpp"

#include <brindlet_player_decode/vt.hpp>

#define GL_GLEXT_PROTOTYPES 1
#include <GL/glcorearb.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace bpp = brindlet_player_present;
using brindlet_player_decode::MemoryPicture;

namespace {

/// A picture of `w` × `h` whose samples are all `y`, `cb`, `cr`.
MemoryPicture import_picture(std::uint32_t w, std::uint32_t h, bool yuv444, std::uint8_t depth, std::uint16_t y,
                             std::uint16_t cb, std::uint16_t cr) {
  MemoryPicture p;
  p.width = w;
  p.height = h;
  p.yuv444 = yuv444;
  p.bit_depth = depth;
  // Chroma dimensions come from the function under test's own library, so odd sizes round up here
  // as well: a 3 by 3 picture in 4:2:0 gets 2 by 2 chroma samples. The planes are packed, with no
  // padding between rows.
  const auto [cw, ch] = bpp::chroma_size(w, h, yuv444);
  // Widening w first makes the product 64-bit, so it cannot wrap at 32 bits.
  p.y.assign(std::size_t{w} * h, y);
  p.cb.assign(std::size_t{cw} * ch, cb);
  p.cr.assign(std::size_t{cw} * ch, cr);
  return p;
}

// The count is in elements of T, not in texels: a 3 by 2 two-channel texture read as 16-bit values
// needs 12. glGetTexImage does not know the size of the vector, so too small a count would write
// past its end.
template <typename T>
std::vector<T> import_read_texture(unsigned texture, GLenum format, GLenum type, std::size_t count) {
  std::vector<T> texels(count);
  glBindTexture(GL_TEXTURE_2D, texture);
  // The default alignment of 4 would pad rows of six bytes to eight and overrun a buffer sized for
  // packed rows.
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glGetTexImage(GL_TEXTURE_2D, 0, format, type, texels.data());
  return texels;
}

// Gives each test its own context and an empty PictureImport, so slot counts and serials start
// afresh. A machine that cannot create the context skips these tests.
class ImportOnLlvmpipe : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    auto gpu = bpp::start_offscreen_gpu();
    if (!gpu) GTEST_SKIP() << gpu.error().text();
    gpu_ = std::move(*gpu);
    bpp::testing::keep_mesa_loaded();
    // Created after the context, which it needs for its GL calls.
    import_ = std::make_unique<bpp::PictureImport>();
  }
  // The import goes first, while the context that owns its textures still exists. After a skipped
  // SetUp the pointer is null and the reset does nothing.
  void TearDown() override { import_.reset(); }

  std::unique_ptr<bpp::Gpu> gpu_;
  std::unique_ptr<bpp::PictureImport> import_;
};


// The same planes object is passed to every conversion, so each call must replace the format,
// sizes and bytes of the one before.
TEST(ImportConvert, SamplesLandInTheirPlaneFormats) {
  bpp::PicturePlanes planes;
  ASSERT_TRUE(bpp::convert_picture(import_picture(4, 2, false, 10, 1023, 64, 940), bpp::PictureLayout::BiPlanar420,
                                   true, 16384, planes));
  EXPECT_EQ(planes.plane0.format, bpp::PlaneFormat::R16);
  EXPECT_EQ(planes.plane1.format, bpp::PlaneFormat::Rg16);
  std::uint16_t first[2] = {};
  std::memcpy(first, planes.plane0.bytes.data(), 2);
  // A 10-bit code sits in the upper bits of its 16-bit texel: 1023 * 64 = 65472.
  EXPECT_EQ(first[0], 65472);
  std::memcpy(first, planes.plane1.bytes.data(), 4);
  EXPECT_EQ(first[0], 64 * 64);  // Cb first, then Cr
  EXPECT_EQ(first[1], 940 * 64);
  // Out-of-range samples saturate at the top code instead of wrapping dark.
  ASSERT_TRUE(bpp::convert_picture(import_picture(2, 2, false, 10, 1024, 4095, 65535), bpp::PictureLayout::BiPlanar420,
                                   true, 16384, planes));
  std::memcpy(first, planes.plane0.bytes.data(), 2);
  EXPECT_EQ(first[0], 65472);
  // Four bytes are one interleaved chroma texel, the Cb and Cr of the first sample.
  std::memcpy(first, planes.plane1.bytes.data(), 4);
  EXPECT_EQ(first[0], 65472);
  EXPECT_EQ(first[1], 65472);

  ASSERT_TRUE(bpp::convert_picture(import_picture(3, 3, false, 8, 235, 16, 240), bpp::PictureLayout::BiPlanar420,
                                   false, 16384, planes));
  // Nine samples take nine bytes, so rows of three are not padded to a multiple of four.
  EXPECT_EQ(planes.plane0.bytes.size(), 9u);
  EXPECT_EQ(std::to_integer<int>(planes.plane0.bytes[0]), 235);
  EXPECT_EQ(planes.plane1.width, 2u);
  EXPECT_EQ(planes.plane1.height, 2u);
  EXPECT_EQ(std::to_integer<int>(planes.plane1.bytes[0]), 16);
  EXPECT_EQ(std::to_integer<int>(planes.plane1.bytes[1]), 240);

  // Flag and depth disagreeing: codes are rescaled to the texel, never misread.
  ASSERT_TRUE(bpp::convert_picture(import_picture(2, 2, false, 8, 235, 16, 240), bpp::PictureLayout::BiPlanar420,
                                   true, 16384, planes));
  std::memcpy(first, planes.plane0.bytes.data(), 2);
  // An 8-bit code in a 16-bit texel moves up by eight bits, not six: 235 * 256 = 60160.
  EXPECT_EQ(first[0], 235 * 256);
  ASSERT_TRUE(bpp::convert_picture(import_picture(2, 2, false, 10, 940, 64, 960), bpp::PictureLayout::BiPlanar420,
                                   false, 16384, planes));
  // In the other direction the two low bits are dropped: 940 / 4 = 235.
  EXPECT_EQ(std::to_integer<int>(planes.plane0.bytes[0]), 235);

  ASSERT_TRUE(bpp::convert_picture(import_picture(2, 1, true, 8, 200, 100, 50), bpp::PictureLayout::Ayuv, false, 16384,
                                   planes));
  // Two pixels of four bytes each, since this layout packs all channels into one plane.
  ASSERT_EQ(planes.plane0.bytes.size(), 8u);
  EXPECT_EQ(std::to_integer<int>(planes.plane0.bytes[0]), 50);   // V
  EXPECT_EQ(std::to_integer<int>(planes.plane0.bytes[1]), 100);  // U
  EXPECT_EQ(std::to_integer<int>(planes.plane0.bytes[2]), 200);  // Y
  EXPECT_EQ(std::to_integer<int>(planes.plane0.bytes[3]), 255);  // A
}

// Most cases start as a consistent picture that is then broken in one place through cases.back(),
// so each reaches the check it is named for.
TEST(ImportConvert, UnsafePicturesFailWithAFixedReason) {
  struct Case {
    MemoryPicture picture;
    bpp::PictureLayout layout;
    const char* reason;
  };
  std::vector<Case> cases;
  cases.push_back({import_picture(0, 4, false, 8, 0, 0, 0), bpp::PictureLayout::BiPlanar420, bpp::kImportEmpty});
  cases.push_back({import_picture(64, 64, false, 8, 0, 0, 0), bpp::PictureLayout::BiPlanar420, bpp::kImportShortPlanes});
  // One luma sample short of 4096 is enough to refuse the picture.
  cases.back().picture.y.pop_back();
  cases.push_back({import_picture(64, 64, false, 8, 0, 0, 0), bpp::PictureLayout::BiPlanar420, bpp::kImportShortPlanes});
  // Cr needs 32 * 32 = 1024 samples here; Cb is still complete, so both chroma planes have to be
  // checked.
  cases.back().picture.cr.resize(10);
  cases.push_back({import_picture(8, 8, false, 8, 0, 0, 0), bpp::PictureLayout::BiPlanar444, bpp::kImportShortPlanes});
  // The picture was built with 4 by 4 chroma, 16 samples, while the flag now calls for 64.
  cases.back().picture.yuv444 = true;  // claims full-size chroma it does not hold
  // This layout needs 4:4:4 samples, and the picture is 4:2:0.
  cases.push_back({import_picture(8, 8, false, 10, 0, 0, 0), bpp::PictureLayout::Y410, bpp::kImportLayout});
  cases.push_back({import_picture(8, 8, true, 8, 0, 0, 0), bpp::PictureLayout::BiPlanar444, bpp::kImportTooLarge});
  // The planes are now too short as well, yet the expected reason is the size: the limit of 16384
  // is checked before the plane lengths.
  cases.back().picture.width = 20000;
  for (const Case& c : cases) {
    bpp::PicturePlanes planes;
    const auto done = bpp::convert_picture(c.picture, c.layout, c.picture.bit_depth > 8, 16384, planes);
    // Has to be an ASSERT, because the lines below read the error, which exists only if the
    // conversion failed.
    ASSERT_FALSE(done.has_value()) << c.reason;
    EXPECT_EQ(done.error().kind, bpp::PresentError::Kind::Import);
    EXPECT_EQ(done.error().text(), std::string("cannot import the decoded picture: ") + c.reason);
  }
}

TEST_F(ImportOnLlvmpipe, TenAndEightBitSamplesLandInTheirTextures) {
  auto ten = import_->import(import_picture(6, 4, false, 10, 1023, 512, 64), bpp::PictureLayout::BiPlanar420, true, 1);
  ASSERT_TRUE(ten.has_value()) << ten.error().text();
  // Six by four samples make 24 values; checking the first and the last shows that the upload
  // covers the whole plane.
  const auto luma = import_read_texture<std::uint16_t>((*ten)->texture0, GL_RED, GL_UNSIGNED_SHORT, 24);
  EXPECT_EQ(luma.front(), 65472);
  EXPECT_EQ(luma.back(), 65472);
  // Chroma is 3 by 2 texels with two channels, so 12 values, with Cb before Cr.
  const auto chroma = import_read_texture<std::uint16_t>((*ten)->texture1, GL_RG, GL_UNSIGNED_SHORT, 12);
  EXPECT_EQ(chroma[0], 512 * 64);
  EXPECT_EQ(chroma[1], 64 * 64);

  auto eight = import_->import(import_picture(6, 4, false, 8, 235, 16, 240), bpp::PictureLayout::BiPlanar420, false, 2);
  ASSERT_TRUE(eight.has_value());
  const auto bytes = import_read_texture<std::uint8_t>((*eight)->texture0, GL_RED, GL_UNSIGNED_BYTE, 24);
  EXPECT_EQ(bytes[5], 235);
  EXPECT_EQ(import_->slots().size(), 2u);  // another 10-bit flag: another slot
}

TEST_F(ImportOnLlvmpipe, LargePicturesUploadEveryRowInPlace) {
  // Large enough that the upload goes in several bands of rows.
  for (const bool ten_bit : {true, false}) {
    auto picture = import_picture(1920, 1081, false, ten_bit ? 10 : 8, 0, 0, 0);
    // The pattern makes rows distinguishable: row r starts at 1923 * r modulo 1024, so the first
    // rows begin with 0, 899 and 774. A band uploaded at the wrong row, or a skipped row, changes
    // the bytes read back.
    for (std::size_t i = 0; i < picture.y.size(); ++i) picture.y[i] = static_cast<std::uint16_t>((i / 1920 * 3 + i) % 1024);
    for (std::size_t i = 0; i < picture.cb.size(); ++i) {
      // Cb and Cr follow different patterns, so swapped channels show up too.
      picture.cb[i] = static_cast<std::uint16_t>((i / 960 * 5 + i) % 1000);
      picture.cr[i] = static_cast<std::uint16_t>((i / 960 * 7 + 3 * i) % 1000);
    }
    // The patterns run up to 1023, beyond what an 8-bit picture can hold. Masking keeps them
    // varied within 0 to 255.
    if (!ten_bit)
      for (auto* plane : {&picture.y, &picture.cb, &picture.cr})
        for (auto& sample : *plane) sample &= 0xff;
    bpp::PicturePlanes planes;
    // The converted bytes serve as the expected result, so this test checks the upload alone; the
    // conversion has its own tests above.
    ASSERT_TRUE(bpp::convert_picture(picture, bpp::PictureLayout::BiPlanar420, ten_bit, 16384, planes));
    auto slot = import_->import(picture, bpp::PictureLayout::BiPlanar420, ten_bit, 1);
    ASSERT_TRUE(slot.has_value());
    // The read type matches the stored width, so GL hands back the texels without rescaling them.
    const GLenum type = ten_bit ? GL_UNSIGNED_SHORT : GL_UNSIGNED_BYTE;
    // Read as bytes, so the element count is the byte size of the plane.
    const auto luma = import_read_texture<std::byte>((*slot)->texture0, GL_RED, type, planes.plane0.bytes.size());
    const auto chroma = import_read_texture<std::byte>((*slot)->texture1, GL_RG, type, planes.plane1.bytes.size());
    EXPECT_TRUE(luma == planes.plane0.bytes) << "ten bit " << ten_bit;
    EXPECT_TRUE(chroma == planes.plane1.bytes) << "ten bit " << ten_bit;
  }
}

TEST_F(ImportOnLlvmpipe, OddSizedPictureHasRoundedUpChroma) {
  auto slot = import_->import(import_picture(1919, 1079, false, 8, 128, 128, 128), bpp::PictureLayout::BiPlanar420,
                              false, 1);
  ASSERT_TRUE(slot.has_value());
  EXPECT_EQ((*slot)->w0, 1919u);
  EXPECT_EQ((*slot)->h0, 1079u);
  EXPECT_EQ((*slot)->w1, 960u);
  EXPECT_EQ((*slot)->h1, 540u);
  GLint width = 0;
  GLint height = 0;
  // The size is also asked of GL, because the slot's own fields could be right while the texture
  // was allocated differently.
  glBindTexture(GL_TEXTURE_2D, (*slot)->texture1);
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &width);
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &height);
  EXPECT_EQ(width, 960);
  EXPECT_EQ(height, 540);
}

TEST_F(ImportOnLlvmpipe, SeventeenSizesEvictTheLeastRecentlyUsedSlot) {
  std::uint64_t frame = 0;
  // Sixteen widths from 16 to 46 fill the slots. The frame number rises with each import and is
  // what decides which slot was used least recently.
  for (std::uint32_t i = 0; i < 16; ++i)
    ASSERT_TRUE(import_->import(import_picture(16 + 2 * i, 16, false, 8, 1, 2, 3), bpp::PictureLayout::BiPlanar420,
                                false, ++frame));
  // The first size is used again, so the second is now the oldest.
  auto again = import_->import(import_picture(16, 16, false, 8, 1, 2, 3), bpp::PictureLayout::BiPlanar420, false, ++frame);
  ASSERT_TRUE(again.has_value());
  // Serials count from 1 in order of creation, so serial 1 shows that the first slot was found
  // again and not rebuilt.
  EXPECT_EQ((*again)->serial, 1u);
  EXPECT_EQ(import_->slots_made(), 16u);

  ASSERT_TRUE(import_->import(import_picture(100, 16, false, 8, 1, 2, 3), bpp::PictureLayout::BiPlanar420, false, ++frame));
  // The seventeenth size replaces a slot: the number held stays at 16 while the number ever made
  // goes up to 17.
  EXPECT_EQ(import_->slots().size(), 16u);
  EXPECT_EQ(import_->slots_made(), 17u);
  bool second_kept = false;
  bool first_kept = false;
  for (const bpp::PlaneSlot& slot : import_->slots()) {
    // Width 18 was the second size imported and width 16 the first, which the repeated import had
    // refreshed.
    second_kept = second_kept || slot.coded_width == 18;
    first_kept = first_kept || slot.coded_width == 16;
  }
  EXPECT_FALSE(second_kept);
  EXPECT_TRUE(first_kept);
  // The evicted size comes back in a new slot.
  auto back = import_->import(import_picture(18, 16, false, 8, 1, 2, 3), bpp::PictureLayout::BiPlanar420, false, ++frame);
  ASSERT_TRUE(back.has_value());
  // A returning size gets a fresh serial, not its former 2, so a serial never refers to two
  // different slots.
  EXPECT_EQ((*back)->serial, 18u);
}

TEST_F(ImportOnLlvmpipe, MemoryPicturesAreReuploadedIntoTheirSlot) {
  auto first = import_->import(import_picture(8, 8, false, 8, 10, 20, 30), bpp::PictureLayout::BiPlanar420, false, 1);
  ASSERT_TRUE(first.has_value());
  const std::uint64_t serial = (*first)->serial;
  auto second = import_->import(import_picture(8, 8, false, 8, 99, 20, 30), bpp::PictureLayout::BiPlanar420, false, 2);
  ASSERT_TRUE(second.has_value());
  // An equal serial means the same slot, not the same picture: the samples were replaced
  // underneath it, as the last luma sample shows.
  EXPECT_EQ((*second)->serial, serial);
  EXPECT_EQ(import_read_texture<std::uint8_t>((*second)->texture0, GL_RED, GL_UNSIGNED_BYTE, 64)[63], 99);
}

TEST_F(ImportOnLlvmpipe, Y410PacksUYVIntoOneIntegerPlane) {
  auto slot = import_->import(import_picture(4, 2, true, 10, 940, 64, 1000), bpp::PictureLayout::Y410, true, 1);
  ASSERT_TRUE(slot.has_value()) << slot.error().text();
  // A packed layout has a single plane, so both texture names refer to the same texture.
  EXPECT_EQ((*slot)->texture1, (*slot)->texture0);
  const auto texels =
      import_read_texture<std::uint32_t>((*slot)->texture0, GL_RGBA_INTEGER, GL_UNSIGNED_INT_2_10_10_10_REV, 8);
  // U fills bits 0 to 9, Y bits 10 to 19 and V bits 20 to 29; the top two bits are alpha at its
  // maximum of 3.
  EXPECT_EQ(texels[7], 64u | 940u << 10 | 1000u << 20 | 3u << 30);
}

TEST_F(ImportOnLlvmpipe, AFailedImportLeavesTheSlotsAlone) {
  ASSERT_TRUE(import_->import(import_picture(8, 8, false, 8, 1, 2, 3), bpp::PictureLayout::BiPlanar420, false, 1));
  auto huge = import_picture(8, 8, false, 8, 1, 2, 3);
  huge.width = 1u << 20;  // beyond GL_MAX_TEXTURE_SIZE, and its planes are short anyway
  const auto refused = import_->import(huge, bpp::PictureLayout::BiPlanar420, false, 2);
  ASSERT_FALSE(refused.has_value());
  // The planes are too short as well, so the reason also shows that the size limit is tested
  // first.
  EXPECT_EQ(refused.error().detail, bpp::kImportTooLarge);
  // The refusal comes before any slot is created or evicted, so both counters still describe the
  // first import only.
  EXPECT_EQ(import_->slots().size(), 1u);
  EXPECT_EQ(import_->slots_made(), 1u);
}

}  // namespace
