/*
 * Draws small decoded pictures and overlay layers through a renderer on a software GL context,
 * reads the pixels back and checks colours together with the renderer's counters. Helpers build
 * flat frames, layers and overlay items. A test hands layers and items to `set_overlay`, points
 * `FrameParams` at a frame and draws; the frame must outlive that draw, since the params hold only
 * its address. The fixture makes a new renderer for each test, so the counters start over and then
 * add up across the draws of one test. The last test compares a full picture with a reference
 * computed on the CPU.
 */
#include <brindlet_player_present/renderer.hpp>

#include "support/gl_context.hpp"
#include "support/gl_target.hpp"
#include "support/reference.hpp"

#include <brindlet_pipeline/pattern.hpp>
#include <brindlet_player_decode/vt.hpp>

// Has to stand before the GL header, which declares prototypes such as `glGetError` only when this
// is defined.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/glcorearb.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace bpp = brindlet_player_present;
using brindlet_player_decode::DecodedFrame;
using brindlet_player_decode::MemoryPicture;

namespace {

constexpr bpp::SurfaceFormat kDrawFormat = bpp::SurfaceFormat::Rgba8Unorm;

/// An off-screen RGBA8 target read back top row first.
using bpp::testing::DrawTarget;

// Rows are tight, four bytes a pixel: at width 64, pixel (2, 1) starts at (64 + 2) * 4 = 264.
// There is no bounds check, so x and y must lie inside the picture.
std::array<int, 4> draw_pixel(const std::vector<std::uint8_t>& pixels, std::uint32_t width, std::uint32_t x,
                              std::uint32_t y) {
  const std::size_t at = (std::size_t{y} * width + x) * 4;
  return {pixels[at], pixels[at + 1], pixels[at + 2], pixels[at + 3]};
}

/// A frame of one flat colour at `depth` bits, 4:4:4 or 4:2:0.
DecodedFrame draw_frame(std::uint32_t w, std::uint32_t h, bool yuv444, std::uint8_t depth, std::uint16_t y,
                        std::uint16_t cb, std::uint16_t cr) {
  auto picture = std::make_shared<MemoryPicture>();
  picture->width = w;
  picture->height = h;
  picture->yuv444 = yuv444;
  picture->bit_depth = depth;
  // The chroma planes are sized by the library's own helper, so their lengths fit the picture.
  // `AFailedImportRecordsNothing` relies on this and shortens one plane afterwards.
  const auto [cw, ch] = bpp::chroma_size(w, h, yuv444);
  picture->y.assign(std::size_t{w} * h, y);
  picture->cb.assign(std::size_t{cw} * ch, cb);
  picture->cr.assign(std::size_t{cw} * ch, cr);
  DecodedFrame frame;
  // The frame shares ownership of the picture, so copies of the frame stay valid after this
  // function returns.
  frame.image.memory = picture;
  // Display and buffer size are equal, so no part of the picture is cropped away.
  frame.display_width = frame.buffer_width = w;
  frame.display_height = frame.buffer_height = h;
  frame.yuv444 = yuv444;
  frame.ten_bit = depth > 8;
  return frame;
}

/// An 8-bit 4:2:0 frame of one flat colour.
DecodedFrame draw_flat_frame(std::uint32_t w, std::uint32_t h, std::uint16_t y, std::uint16_t cb, std::uint16_t cr) {
  return draw_frame(w, h, false, 8, y, cb, cr);
}

// The colour is taken as already multiplied by its alpha, so no colour channel should exceed the
// fourth value. The buffer ends up with exactly w * h * 4 bytes.
bpp::DrawLayer draw_layer(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> premultiplied) {
  bpp::DrawLayer layer;
  layer.width = w;
  layer.height = h;
  for (std::uint32_t i = 0; i < w * h; ++i) layer.pixels.insert(layer.pixels.end(), premultiplied.begin(), premultiplied.end());
  return layer;
}

// `layer` is an index into the layers given to the same `set_overlay` call. It is not checked
// here, which lets a test name a layer that does not exist.
bpp::DrawItem draw_item(std::size_t layer, bpp::PixelRect placement, float opacity, bool glass) {
  bpp::DrawItem item;
  item.layer = layer;
  item.placement = placement;
  item.opacity = opacity;
  // The backdrop rectangle starts at 0, 0 with the placement's size, wherever the placement itself
  // lies.
  if (glass) item.glass = bpp::GlassBackdrop{{0, 0, placement.w, placement.h}, 0, 4, 1};
  return item;
}

// What a pixel reads when nothing was drawn over it. Red, green and blue differ, so swapped
// channels would fail the comparison.
const std::array<int, 4> kDrawClear = {5, 3, 8, 255};

class DrawOnLlvmpipe : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    renderer_ = bpp::testing::software_renderer(why);
    // Skipping returns from `SetUp` at once and leaves `target_` null. `TearDown` still runs, and
    // resetting null pointers does nothing.
    if (!renderer_) GTEST_SKIP() << why;
    target_ = std::make_unique<DrawTarget>(64, 48);
  }
  void TearDown() override {
    // The target's framebuffer belongs to the context reached through the renderer, so the target
    // has to go while the renderer still exists.
    target_.reset();
    renderer_.reset();
  }

  // Draws with the fixture's format and size and returns the pixels. A failed draw is recorded
  // without ending the test, so tests that expect a refusal call the renderer directly.
  std::vector<std::uint8_t> draw(const bpp::FrameParams& params) {
    const auto done = renderer_->draw(target_->framebuffer(), kDrawFormat, target_->width(), target_->height(), params);
    // The streamed text is evaluated only when the check fails, so `error()` is not touched after
    // a successful draw.
    EXPECT_TRUE(done.has_value()) << done.error().text();
    // Checked before the read-back, so that an error left by the draw is not blamed on `read`.
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    return target_->read();
  }
  std::array<int, 4> at(const std::vector<std::uint8_t>& pixels, std::uint32_t x, std::uint32_t y) const {
    return draw_pixel(pixels, target_->width(), x, y);
  }

  std::unique_ptr<bpp::Renderer> renderer_;
  std::unique_ptr<DrawTarget> target_;
};

void draw_expect_near(const std::array<int, 4>& got, const std::array<int, 4>& want, int tolerance) {
  for (int c = 0; c < 4; ++c) EXPECT_NEAR(got[c], want[c], tolerance) << "channel " << c;
}


TEST_F(DrawOnLlvmpipe, BeforeTheFirstPictureOnlyTheClearColourAndLayers) {
  // The 8 × 8 layer is stretched over pixels 8 to 23 in both directions, so (12, 12) lies inside
  // it and (2, 2) outside.
  renderer_->set_overlay({draw_layer(8, 8, {200, 100, 0, 255})}, {draw_item(0, {8, 8, 16, 16}, 1, true)});
  bpp::FrameParams params;
  params.draw_layers = true;
  const auto pixels = draw(params);
  EXPECT_EQ(at(pixels, 2, 2), kDrawClear);
  EXPECT_EQ(at(pixels, 12, 12), (std::array<int, 4>{200, 100, 0, 255}));
  // The glass item is a plain layer: no picture program was needed.
  EXPECT_EQ(renderer_->counters().pipelines_built, 1u);
  // Only the item counts as a draw call; filling the target with the clear colour does not.
  EXPECT_EQ(renderer_->counters().draw_calls, 1u);
}

TEST_F(DrawOnLlvmpipe, ItemsFromOneWithoutUsableLayerPixelsOnAreLeftOut) {
  bpp::DrawLayer short_layer = draw_layer(8, 8, {255, 0, 0, 255});
  // An 8 × 8 layer needs 8 * 8 * 4 = 256 bytes.
  short_layer.pixels.resize(10);  // claims 8 × 8 but holds less
  renderer_->set_overlay({draw_layer(8, 8, {0, 255, 0, 255}), short_layer},
                         {draw_item(0, {0, 0, 8, 8}, 1, false), draw_item(1, {16, 0, 8, 8}, 1, false),
                          draw_item(0, {32, 0, 8, 8}, 1, false), draw_item(7, {40, 0, 8, 8}, 1, false)});
  bpp::FrameParams params;
  params.draw_layers = true;
  const auto pixels = draw(params);
  EXPECT_EQ(at(pixels, 4, 4), (std::array<int, 4>{0, 255, 0, 255}));
  EXPECT_EQ(at(pixels, 20, 4), kDrawClear);
  // This item uses the good layer 0 and is still missing: the first unusable item ends the list
  // instead of being skipped. That leaves one draw call for four items.
  EXPECT_EQ(at(pixels, 36, 4), kDrawClear);
  EXPECT_EQ(renderer_->counters().draw_calls, 1u);
}

TEST_F(DrawOnLlvmpipe, AnItemOfOpacityZeroIsNeitherDrawnNorKeyed) {
  renderer_->set_overlay({draw_layer(8, 8, {255, 255, 255, 255})},
                         {draw_item(0, {0, 0, 8, 8}, 1, false), draw_item(0, {32, 32, 8, 8}, 0, false)});
  bpp::FrameParams params;
  params.draw_layers = true;
  const auto pixels = draw(params);
  EXPECT_EQ(at(pixels, 4, 4), (std::array<int, 4>{255, 255, 255, 255}));
  EXPECT_EQ(at(pixels, 36, 36), kDrawClear);
  // The item of opacity 0 costs no draw call.
  EXPECT_EQ(renderer_->counters().draw_calls, 1u);
  // A negative opacity is the same set: the recorded bundle is reused.
  renderer_->set_overlay({draw_layer(8, 8, {255, 255, 255, 255})},
                         {draw_item(0, {0, 0, 8, 8}, 1, false), draw_item(0, {32, 32, 8, 8}, -1, false)});
  draw(params);
  // Both counters are needed: one recording in total and one reuse show that the second draw found
  // the first draw's bundle, although the items given to `set_overlay` differ in opacity.
  EXPECT_EQ(renderer_->counters().bundles_recorded, 1u);
  EXPECT_EQ(renderer_->counters().bundles_reused, 1u);
}

TEST_F(DrawOnLlvmpipe, VisibilityHidesOrFadesThePicture) {
  // The frame has the target's size, so it covers every pixel, and neutral chroma of 128 makes it
  // grey.
  const DecodedFrame frame = draw_flat_frame(64, 48, 180, 128, 128);
  bpp::FrameParams params;
  params.picture = &frame;
  const auto plain = draw(params);
  const auto grey = at(plain, 20, 20);
  EXPECT_GT(grey[0], 150);

  // Hidden: the clear colour, but the glass item still shows the picture blurred.
  renderer_->set_overlay({draw_layer(8, 8, {0, 0, 0, 0})}, {draw_item(0, {16, 16, 24, 24}, 1, true)});
  params.draw_layers = true;
  params.effect.visibility = 0;
  const auto hidden = draw(params);
  EXPECT_EQ(at(hidden, 4, 4), kDrawClear);
  // The layer's own pixels are fully transparent, so what shows here is the backdrop alone.
  // Blurring a flat colour gives that colour again, hence the tolerance of 1.
  draw_expect_near(at(hidden, 28, 28), grey, 1);

  // Half: the picture at half over the clear colour.
  params.draw_layers = false;
  params.effect.visibility = 0.5f;
  const auto half = draw(params);
  const auto got = at(half, 20, 20);
  // A grey of 190 over the clear red of 5 gives 97.5, so 97 and 98 both pass. Alpha is left out of
  // the comparison.
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], (grey[c] + kDrawClear[c]) / 2.0, 1.0) << c;
}

TEST_F(DrawOnLlvmpipe, ATinyZoomIsNoEffect) {
  const DecodedFrame frame = draw_flat_frame(64, 48, 100, 128, 128);
  bpp::FrameParams params;
  params.picture = &frame;
  draw(params);
  // The two zooms sit on either side of the threshold: 0.00005 away from 1 keeps the bundle and
  // program of the plain picture, 0.0002 away needs new ones.
  params.effect.zoom = 1.00005f;
  draw(params);
  EXPECT_EQ(renderer_->counters().bundles_recorded, 1u);
  EXPECT_EQ(renderer_->counters().pipelines_built, 1u);
  params.effect.zoom = 1.0002f;
  draw(params);
  EXPECT_EQ(renderer_->counters().bundles_recorded, 2u);
  EXPECT_EQ(renderer_->counters().pipelines_built, 2u);  // the glass program
}

TEST_F(DrawOnLlvmpipe, IdenticalFramesWriteNoUniformsAndReuseTheBundle) {
  const DecodedFrame frame = draw_flat_frame(64, 48, 100, 90, 160);
  renderer_->set_overlay({draw_layer(8, 8, {10, 20, 30, 255})}, {draw_item(0, {0, 0, 8, 8}, 1, true)});
  bpp::FrameParams params;
  params.picture = &frame;
  params.draw_layers = true;
  const auto first = draw(params);
  const auto written = renderer_->counters().uniform_bytes_written;
  // 400 bytes for the first draw. The 80 are the item's own block, as the next test shows by
  // moving an item.
  EXPECT_EQ(written, 224u + 80u + 96u);
  const auto second = draw(params);
  // The counter is a running total, so an unchanged value means that the second draw wrote
  // nothing.
  EXPECT_EQ(renderer_->counters().uniform_bytes_written, written);
  EXPECT_EQ(renderer_->counters().bundles_recorded, 1u);
  EXPECT_EQ(renderer_->counters().bundles_reused, 1u);
  EXPECT_EQ(first, second);
}

TEST_F(DrawOnLlvmpipe, MovingAnItemWritesOnlyItsOwnBlockAndKeepsTheBundle) {
  const DecodedFrame frame = draw_flat_frame(64, 48, 100, 90, 160);
  // The same layer goes into both `set_overlay` calls, so the placement is the only difference
  // between the two draws.
  const bpp::DrawLayer layer = draw_layer(8, 8, {10, 20, 30, 255});
  renderer_->set_overlay({layer}, {draw_item(0, {0, 0, 8, 8}, 1, false)});
  bpp::FrameParams params;
  params.picture = &frame;
  params.draw_layers = true;
  draw(params);
  const auto written = renderer_->counters().uniform_bytes_written;
  renderer_->set_overlay({layer}, {draw_item(0, {20, 20, 8, 8}, 1, false)});
  const auto moved = draw(params);
  EXPECT_EQ(renderer_->counters().uniform_bytes_written, written + 80);
  EXPECT_EQ(renderer_->counters().bundles_reused, 1u);
  EXPECT_EQ(at(moved, 24, 24), (std::array<int, 4>{10, 20, 30, 255}));
  // The old place must show the picture again and not the layer's colour.
  EXPECT_NE(at(moved, 4, 4), (std::array<int, 4>{10, 20, 30, 255}));
}

TEST_F(DrawOnLlvmpipe, SeventeenSizesKeepAtMostSixteenBundles) {
  std::vector<DecodedFrame> frames;
  // Widths 16, 18 and so on up to 48 make seventeen different sizes. The vector is complete before
  // the loop below takes addresses of its elements, so none of them moves.
  for (std::uint32_t i = 0; i < 17; ++i) frames.push_back(draw_flat_frame(16 + 2 * i, 16, 100, 128, 128));
  bpp::FrameParams params;
  for (const DecodedFrame& frame : frames) {
    params.picture = &frame;
    draw(params);
    EXPECT_LE(renderer_->bundle_count(), 16u);
  }
  EXPECT_EQ(renderer_->counters().bundles_recorded, 17u);
  // The seventeenth size pushes out exactly one bundle, and the import slots stop at the same
  // bound of 16.
  EXPECT_EQ(renderer_->counters().bundles_dropped, 1u);
  EXPECT_EQ(renderer_->picture_import().slots().size(), 16u);
}

TEST_F(DrawOnLlvmpipe, ResizingALayerDropsTheBundlesOfTheOldLayerSet) {
  const DecodedFrame a = draw_flat_frame(64, 48, 100, 128, 128);
  const DecodedFrame b = draw_flat_frame(32, 24, 100, 128, 128);
  renderer_->set_overlay({draw_layer(8, 8, {10, 20, 30, 255})}, {draw_item(0, {0, 0, 8, 8}, 1, false)});
  bpp::FrameParams params;
  params.draw_layers = true;
  params.picture = &a;
  draw(params);
  params.picture = &b;
  draw(params);
  // One bundle for each picture size, both recorded with the same layer set.
  EXPECT_EQ(renderer_->bundle_count(), 2u);
  // Only the layer's width changes, from 8 to 10; the placement stays the same. Both bundles of
  // the old set are gone after the next draw, and only the one for `b` is recorded again.
  renderer_->set_overlay({draw_layer(10, 8, {10, 20, 30, 255})}, {draw_item(0, {0, 0, 8, 8}, 1, false)});
  draw(params);
  EXPECT_EQ(renderer_->bundle_count(), 1u);
  EXPECT_EQ(renderer_->counters().bundles_dropped, 2u);
  // The same size again keeps the set.
  renderer_->set_overlay({draw_layer(10, 8, {40, 20, 30, 255})}, {draw_item(0, {0, 0, 8, 8}, 1, false)});
  draw(params);
  // New pixels in a layer of the same size do not invalidate the bundle. This is the first reuse
  // in the test, since the three draws before it each recorded one.
  EXPECT_EQ(renderer_->counters().bundles_reused, 1u);
}

TEST_F(DrawOnLlvmpipe, AFullyTransparentLayerLeavesThePictureBitExact) {
  auto frame = draw_flat_frame(64, 48, 16, 128, 128);
  // The cast is allowed because `draw_frame` created the picture as a non-const object.
  auto& y = const_cast<MemoryPicture&>(*frame.image.memory).y;
  // Luma runs through 16 to 235: sample 31 gets 16 + 217 = 233, and sample 32 wraps to 16 + 4 =
  // 20. The varied values let a change of a single step show somewhere.
  for (std::size_t i = 0; i < y.size(); ++i) y[i] = static_cast<std::uint16_t>(16 + (i * 7) % 220);
  bpp::FrameParams params;
  params.picture = &frame;
  const auto bare = draw(params);
  renderer_->set_overlay({draw_layer(64, 48, {0, 0, 0, 0})}, {draw_item(0, {0, 0, 64, 48}, 1, false)});
  params.draw_layers = true;
  // Compared without tolerance: a premultiplied zero with alpha 0 must add nothing and take
  // nothing away.
  EXPECT_EQ(draw(params), bare);
}

TEST_F(DrawOnLlvmpipe, PackedPicturesDrawLikeTheirBiPlanarTwins) {
  struct Case {
    bpp::PictureLayout layout;
    std::uint8_t depth;
    std::array<std::uint16_t, 3> samples;
    std::uint64_t new_programs;  // Y410 has its own; AYUV shares the bi-planar picture's
  };
  // The order matters because both cases share one renderer. The first builds the bi-planar
  // program and the Y410 one, so it counts 2; the AYUV case then finds its program already built
  // and counts 0.
  const Case cases[] = {
      {bpp::PictureLayout::Y410, 10, {700, 400, 600}, 2},
      {bpp::PictureLayout::Ayuv, 8, {150, 90, 170}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.layout));
    const std::uint64_t before = renderer_->counters().pipelines_built;
    const DecodedFrame frame = draw_frame(64, 48, true, c.depth, c.samples[0], c.samples[1], c.samples[2]);
    bpp::FrameParams params;
    params.picture = &frame;
    const auto bi_planar = draw(params);
    params.packed_layout = c.layout;
    const auto packed = draw(params);
    EXPECT_EQ(renderer_->counters().pipelines_built, before + c.new_programs);
    const auto kind = c.layout == bpp::PictureLayout::Y410 ? bpp::shader::Pipeline::PictureY410
                                                            : bpp::shader::Pipeline::Picture;
    // Asking for the pipeline by kind would build it if the draw had used another one, and the
    // unchanged counter below rules that out.
    ASSERT_TRUE(renderer_->pipeline(kDrawFormat, kind).has_value());
    EXPECT_EQ(renderer_->counters().pipelines_built, before + c.new_programs);  // already built by the draw
    draw_expect_near(at(packed, 30, 20), at(bi_planar, 30, 20), 1);
    // Two draws that both showed nothing would also agree with each other, so the pixel must
    // differ from the clear colour.
    EXPECT_NE(at(packed, 30, 20), kDrawClear);
  }
}

TEST_F(DrawOnLlvmpipe, AnotherTargetFormatBuildsItsOwnPipelinesOnce) {
  const DecodedFrame frame = draw_flat_frame(64, 48, 100, 128, 128);
  bpp::FrameParams params;
  params.picture = &frame;
  // The same framebuffer is drawn each time and only the format passed in changes. The third round
  // returns to the first format and finds its pipeline still there.
  for (const auto format : {bpp::SurfaceFormat::Rgba8Unorm, bpp::SurfaceFormat::Rgb10a2Unorm,
                            bpp::SurfaceFormat::Rgba8Unorm}) {
    ASSERT_TRUE(renderer_->draw(target_->framebuffer(), format, 64, 48, params).has_value());
  }
  EXPECT_EQ(renderer_->counters().pipelines_built, 2u);
  // The format is part of the bundle's layer key: the switch back records anew.
  EXPECT_EQ(renderer_->counters().bundles_recorded, 3u);
}

TEST_F(DrawOnLlvmpipe, BindingSetsAreBoundedAtThirtyTwo) {
  bpp::FrameParams params;
  for (std::uint32_t i = 0; i < 40; ++i) {
    // Widths run from 8 to 86. Each frame dies at the end of its round, so the pointer in `params`
    // has to be set again before every draw.
    const DecodedFrame frame = draw_flat_frame(8 + 2 * i, 8, 100, 128, 128);
    params.picture = &frame;
    ASSERT_TRUE(renderer_->draw(target_->framebuffer(), kDrawFormat, 64, 48, params).has_value());
    EXPECT_LE(renderer_->binding_set_count(), 32u);
  }
  // Equality shows that the bound was really reached and that forty sizes did not simply share
  // fewer sets.
  EXPECT_EQ(renderer_->binding_set_count(), 32u);
}

TEST_F(DrawOnLlvmpipe, ThePresentingThreadDrawsOnceTheContextIsHandedOver) {
  const DecodedFrame frame = draw_flat_frame(64, 48, 180, 128, 128);
  bpp::FrameParams params;
  params.picture = &frame;
  // A GL context can be current on only one thread at a time, so this thread has to let go before
  // the other one can take it.
  renderer_->gpu().release_current();
  std::vector<std::uint8_t> pixels;
  std::string why;
  std::thread presenting([&] {
    // A failure leaves `pixels` empty and the reason in `why`. Both are read only after `join`, so
    // they need no lock.
    if (!renderer_->gpu().make_current(why)) return;
    if (renderer_->draw(target_->framebuffer(), kDrawFormat, 64, 48, params)) pixels = target_->read();
    // Without this the main thread could not take the context back, and `TearDown` needs it there.
    renderer_->gpu().release_current();
  });
  presenting.join();
  ASSERT_TRUE(renderer_->gpu().make_current(why)) << why;
  ASSERT_EQ(pixels.size(), 64u * 48u * 4u) << why;
  EXPECT_GT(at(pixels, 20, 20)[0], 150);
}

TEST_F(DrawOnLlvmpipe, AFailedImportRecordsNothing) {
  auto frame = draw_flat_frame(64, 48, 100, 128, 128);
  // At 4:2:0 a 64 × 48 picture needs 32 * 24 = 768 samples in this plane, so 3 are too few.
  const_cast<MemoryPicture&>(*frame.image.memory).cb.resize(3);
  bpp::FrameParams params;
  params.picture = &frame;
  const auto refused = renderer_->draw(target_->framebuffer(), kDrawFormat, 64, 48, params);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), std::string("cannot import the decoded picture: ") + bpp::kImportShortPlanes);
  // Both counters stay at zero because the import is refused before anything is recorded or any
  // uniform is written.
  EXPECT_EQ(renderer_->counters().bundles_recorded, 0u);
  EXPECT_EQ(renderer_->counters().uniform_bytes_written, 0u);
}

TEST_F(DrawOnLlvmpipe, TheTestPatternMatchesTheReferenceWithLetterboxRows) {
  brindlet_pipeline::Nv12Picture nv12;
  nv12.width = 1280;
  nv12.height = 720;
  nv12.luma.resize(1280 * 720);
  // One chroma row holds 640 interleaved pairs, which makes 1280 bytes, and there are half as many
  // rows as in luma.
  nv12.chroma.resize(1280 * 360);
  std::uint64_t noise = 1;
  brindlet_pipeline::draw_pattern(nv12, 42, false, noise);

  auto picture = std::make_shared<MemoryPicture>();
  picture->width = 1280;
  picture->height = 720;
  picture->bit_depth = 8;
  picture->y.assign(nv12.luma.begin(), nv12.luma.end());
  // Splits the interleaved pairs into the two separate planes that `MemoryPicture` holds: even
  // bytes go to `cb`, odd ones to `cr`.
  for (std::size_t i = 0; i < nv12.chroma.size(); i += 2) {
    picture->cb.push_back(nv12.chroma[i]);
    picture->cr.push_back(nv12.chroma[i + 1]);
  }
  DecodedFrame frame;
  frame.image.memory = picture;
  frame.display_width = frame.buffer_width = 1280;
  frame.display_height = frame.buffer_height = 720;

  DrawTarget target(1280, 800);
  bpp::FrameParams params;
  params.picture = &frame;
  ASSERT_TRUE(renderer_->draw(target.framebuffer(), kDrawFormat, 1280, 800, params).has_value());
  const auto pixels = target.read();

  // The reference: the same uniform, evaluated on the CPU.
  bpp::PictureGeometry g;
  g.target_width = 1280;
  g.target_height = 800;
  g.picture_width = g.plane0_width = 1280;
  g.picture_height = g.plane0_height = 720;
  g.plane1_width = 640;
  g.plane1_height = 360;
  // The uniform comes from the library's own functions, so this test checks what the shaders and
  // the draw make of it, not the uniform's values.
  const bpp::shader::Video v = bpp::video_uniform(bpp::ColorPlan::uniform(bpp::PictureColor::of(frame), 203.0, false),
                                                  bpp::GeometryFields::plan(g));
  bpp::testing::RefPicture ref;
  ref.plane0 = {1280, 720, 1, {}};
  for (const std::uint8_t s : nv12.luma) ref.plane0.values.push_back(s / 255.0f);
  ref.plane1 = {640, 360, 2, {}};
  for (const std::uint8_t s : nv12.chroma) ref.plane1.values.push_back(s / 255.0f);

  int worst = 0;
  int letterbox = 0;
  for (std::uint32_t y = 0; y < 800; y += 3) {
    for (std::uint32_t x = 0; x < 1280; x += 5) {
      const auto got = draw_pixel(pixels, 1280, x, y);
      // Pixels are evaluated at their centres, hence the added half.
      const auto cover = bpp::testing::ref_cover(v.dst, 1280, 800, x + 0.5f, y + 0.5f);
      if (!cover.inside) {
        ++letterbox;
        ASSERT_EQ(got, kDrawClear) << x << "," << y;
        continue;
      }
      // The position inside the destination rectangle, from 0 to 1, is mapped linearly onto the
      // source rectangle: `fx` 0 gives `v.src[0]` and 1 gives `v.src[2]`.
      const auto want = bpp::testing::ref_picture_at(v, ref, v.src[0] + (v.src[2] - v.src[0]) * cover.fx,
                                                     v.src[1] + (v.src[3] - v.src[1]) * cover.fy);
      for (int c = 0; c < 3; ++c) {
        // The reference stays unrounded and only the distance is rounded, so a difference of 1.4
        // steps counts as 1 and one of 1.5 as 2.
        const int lsb = static_cast<int>(std::lround(std::abs(got[c] - std::clamp(want[c], 0.0f, 1.0f) * 255.0f)));
        worst = std::max(worst, lsb);
      }
    }
  }
  EXPECT_LE(worst, 1);
  // Makes sure the letterbox branch above ran at all.
  EXPECT_GT(letterbox, 0);
  // Fit puts 1280 × 720 in the middle of 1280 × 800: 40 rows above and below.
  EXPECT_EQ(draw_pixel(pixels, 1280, 640, 39), kDrawClear);
  EXPECT_NE(draw_pixel(pixels, 1280, 640, 41), kDrawClear);
  // The picture covers rows 40 to 759, so 760 is the first row below it.
  EXPECT_EQ(draw_pixel(pixels, 1280, 640, 760), kDrawClear);
}

}  // namespace
