/*
 * Draws overlay lists with a software renderer into a 64 × 48 off-screen target and checks the
 * pixels, the upload counter and the state that preparation leaves in the presenter. A test
 * changes the shared state, for item lists through publish(), which swaps the list under its mutex
 * and raises the generation. prepare_frame() then runs prepare, acquire and present in that order
 * and reads the target back. Tests that need no pixels call prepare() alone and look at
 * presenter_->prepared. The last test holds both shared mutexes in a second thread to show that
 * preparation does not wait for them.
 */
#include <brindlet_player_present/presenter.hpp>
#include <brindlet_player_present/render_shared.hpp>
#include <brindlet_player_present/renderer.hpp>

#include "support/gl_context.hpp"
#include "support/gl_target.hpp"
#include "support/present_fakes.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

namespace bpp = brindlet_player_present;

namespace {

using Rgba = std::array<int, 4>;

/// The off-screen target as the window's only texture.
class PrepareFrames final : public bpp::FrameSurface {
 public:
  unsigned framebuffer = 0;
  Texture acquire() override { return {Outcome::success, framebuffer}; }
  void present(unsigned) override {}
};

// Repeats one RGBA colour w × h times, so the buffer has the w × h × 4 bytes an upload needs: 256
// for 8 × 8. Each layer is stored once, which gives layers made here equal generations.
bpp::OverlayLayer prepare_layer(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> rgba) {
  std::vector<std::uint8_t> pixels;
  for (std::uint32_t i = 0; i < w * h; ++i) pixels.insert(pixels.end(), rgba.begin(), rgba.end());
  bpp::OverlayLayer layer;
  layer.store(w, h, pixels);
  return layer;
}

// Leaves the placement at its default, under which x, y, w and h decide where the layer is drawn.
bpp::OverlayItem prepare_item(const bpp::OverlayLayer& layer, std::int32_t x, std::int32_t y, std::uint32_t w,
                              std::uint32_t h) {
  bpp::OverlayItem item;
  item.layer = layer;
  item.x = x;
  item.y = y;
  item.w = w;
  item.h = h;
  return item;
}

class PrepareOnLlvmpipe : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    renderer_ = bpp::testing::software_renderer(why);
    // A skip in SetUp keeps the test body from running, but TearDown still runs; resetting the
    // empty pointers there does nothing.
    if (!renderer_) GTEST_SKIP() << why;
    target_ = std::make_unique<bpp::testing::DrawTarget>(64, 48);
    frames_.framebuffer = target_->framebuffer();
    // With a single format on offer the window has no other to choose, and at() can compare bytes
    // in red, green, blue, alpha order.
    rig_.surface.offered.formats = {bpp::SurfaceFormat::Rgba8Unorm};
    auto window = bpp::WindowTarget::configure(rig_.surface, rig_.hdr, 64, 48, bpp::PresentMode::balanced);
    ASSERT_TRUE(window.has_value());
    presenter_ = std::make_unique<bpp::Presenter>(bpp::Glass::attach(std::move(*window), frames_, rig_.hdr,
                                                                     bpp::draw_with(*renderer_), rig_.reporter, rig_.probe,
                                                                     rig_.shared, {}, rig_.clock.at));
    // Equal to the size of the target, so overlay coordinates and the pixels read back match one
    // to one.
    rig_.shared->set_window_size(64, 48);
  }
  void TearDown() override {
    // The presenter goes first because its drawer was built on the renderer and its surface hands
    // out the target's framebuffer.
    presenter_.reset();
    target_.reset();
    renderer_.reset();
  }

  void publish(std::vector<bpp::OverlayItem> items) {
    std::lock_guard lock(rig_.shared->item_mutex);
    rig_.shared->items = std::move(items);
    // Raised while the lock is still held and with release order: a reader that loads the new
    // number with acquire order also sees the new list.
    rig_.shared->item_generation.fetch_add(1, std::memory_order_release);
  }
  /// One frame: preparation, then a redraw presented into the target.
  std::vector<std::uint8_t> prepare_frame() {
    renderer_->prepare(*presenter_, *rig_.shared);
    auto acquired = presenter_->acquire(true);
    EXPECT_TRUE(acquired.has_value());
    if (!acquired) return {};
    // Without a picture only the overlay is drawn over the ground colour {5, 3, 8, 255}.
    const auto times = presenter_->present(std::move(*acquired), nullptr, 30);
    // The streamed text is evaluated only when the check fails, so error() is not called on a
    // result that holds a value.
    EXPECT_TRUE(times.has_value()) << times.error().text();
    return target_->read();
  }
  // Rows follow each other without padding, four bytes a pixel: (4, 4) in a target 64 wide starts
  // at byte (4 × 64 + 4) × 4 = 1040.
  Rgba at(const std::vector<std::uint8_t>& pixels, std::uint32_t x, std::uint32_t y) const {
    const std::size_t i = (std::size_t{y} * target_->width() + x) * 4;
    return {pixels[i], pixels[i + 1], pixels[i + 2], pixels[i + 3]};
  }
  std::uint64_t uploads() const { return renderer_->counters().overlay_uploads; }

  std::unique_ptr<bpp::Renderer> renderer_;
  std::unique_ptr<bpp::testing::DrawTarget> target_;
  PrepareFrames frames_;
  bpp::testing::PresentRig rig_;
  std::unique_ptr<bpp::Presenter> presenter_;
};

TEST_F(PrepareOnLlvmpipe, ChangedLayersAreUploadedOnceAndAShortBufferKeepsTheTexture) {
  bpp::OverlayLayer painter = prepare_layer(8, 8, {255, 0, 0, 255});
  publish({prepare_item(painter, 0, 0, 8, 8)});
  auto pixels = prepare_frame();
  EXPECT_EQ(at(pixels, 4, 4), (Rgba{255, 0, 0, 255}));
  // Outside the 8 × 8 item, so the ground shows.
  EXPECT_EQ(at(pixels, 20, 20), (Rgba{5, 3, 8, 255}));
  EXPECT_EQ(uploads(), 1u);
  // Nothing changed: nothing uploaded.
  prepare_frame();
  publish({prepare_item(painter, 0, 0, 8, 8)});  // the same layer in a new list
  prepare_frame();
  EXPECT_EQ(uploads(), 1u);
  // A buffer that does not hold 8 × 8 × 4 bytes: the texture keeps red.
  painter.store(8, 8, std::vector<std::uint8_t>(10, 0));
  publish({prepare_item(painter, 0, 0, 8, 8)});
  pixels = prepare_frame();
  EXPECT_EQ(uploads(), 1u);
  EXPECT_EQ(at(pixels, 4, 4), (Rgba{255, 0, 0, 255}));
  // New pixels stored into the layer the renderer holds: uploaded once more.
  painter.store(8, 8, prepare_layer(8, 8, {0, 0, 255, 255}).pixels());
  publish({prepare_item(painter, 0, 0, 8, 8)});
  pixels = prepare_frame();
  EXPECT_EQ(uploads(), 2u);
  EXPECT_EQ(at(pixels, 4, 4), (Rgba{0, 0, 255, 255}));
}

// Both layers were stored once and take the same slot one after the other. If the generation alone
// decided about an upload, the second frame would still show red.
TEST_F(PrepareOnLlvmpipe, TwoLayersOfOneGenerationInTurnAreBothUploaded) {
  const bpp::OverlayLayer red = prepare_layer(8, 8, {255, 0, 0, 255});
  const bpp::OverlayLayer green = prepare_layer(8, 8, {0, 255, 0, 255});
  publish({prepare_item(red, 0, 0, 8, 8)});
  prepare_frame();
  publish({prepare_item(green, 0, 0, 8, 8)});
  const auto pixels = prepare_frame();
  EXPECT_EQ(at(pixels, 4, 4), (Rgba{0, 255, 0, 255}));
}

TEST_F(PrepareOnLlvmpipe, PlacementZeroCoversTheWindow) {
  // The rectangle is one pixel at (50, 40); the four corners and the centre turn green only if the
  // placement overrides it.
  bpp::OverlayItem item = prepare_item(prepare_layer(2, 2, {0, 200, 0, 255}), 50, 40, 1, 1);
  item.placement = bpp::OverlayItem::whole_window;
  publish({item});
  const auto pixels = prepare_frame();
  for (const auto& [x, y] : {std::pair{0u, 0u}, {63u, 0u}, {0u, 47u}, {63u, 47u}, {32u, 24u}})
    EXPECT_EQ(at(pixels, x, y), (Rgba{0, 200, 0, 255})) << x << "," << y;
}

TEST_F(PrepareOnLlvmpipe, StatisticsOffRebuildsTheListWithoutTheBandInThatFrame) {
  rig_.shared->statistics_on = 1;
  {
    std::lock_guard lock(rig_.shared->text_mutex);
    rig_.shared->statistics_text = "decode 1.00 ms \xC2\xB7 present 2.00 ms";
  }
  auto pixels = prepare_frame();
  EXPECT_TRUE(presenter_->prepared.draw_layers);
  // No items were published, so the band is the only entry.
  EXPECT_EQ(presenter_->prepared.drawn_slots, 1u);
  EXPECT_EQ(presenter_->prepared.stats.generation(), 1u);
  // The band is squeezed into the 64 × 48 window: black at 160 over the ground.
  const Rgba band = at(pixels, 0, 47);
  // Ground red is 5; under black at 160 of 255 about 5 × 95 / 255 ≈ 2 remains.
  EXPECT_LT(band[0], 5);
  // No generation is raised here: the switch alone must make the next preparation rebuild the
  // list.
  rig_.shared->statistics_on = 0;
  pixels = prepare_frame();
  EXPECT_FALSE(presenter_->prepared.draw_layers);
  EXPECT_EQ(presenter_->prepared.drawn_slots, 0u);
  EXPECT_EQ(at(pixels, 0, 47), (Rgba{5, 3, 8, 255}));
}

TEST_F(PrepareOnLlvmpipe, TheBandFollowsTheWindowUpTo1552By112) {
  rig_.shared->statistics_on = 1;
  struct Case {
    std::uint32_t w, h, want_w, want_h;
  };
  // Each side is the smaller of the window's and the band's, but at least 1: 800 × 600 gives 800 ×
  // 112, 2000 × 50 gives 1552 × 50, and an empty window gives 1 × 1.
  for (const Case& c : {Case{800, 600, 800, 112}, Case{2000, 50, 1552, 50}, Case{0, 0, 1, 1}}) {
    rig_.shared->set_window_size(c.w, c.h);
    renderer_->prepare(*presenter_, *rig_.shared);
    const bpp::OverlayItem& band = presenter_->prepared.list.back();
    EXPECT_EQ(band.w, c.want_w) << c.w;
    EXPECT_EQ(band.h, c.want_h) << c.w;
    // Only the item's rectangle shrinks. The layer keeps its full width, so a resize needs no new
    // pixels.
    EXPECT_EQ(band.layer.width(), 1552u);
  }
  // The band's pixels were uploaded once, however often it moved.
  EXPECT_EQ(uploads(), 1u);
}

TEST_F(PrepareOnLlvmpipe, TwelveItemsLeaveNoSlotForTheStatistics) {
  rig_.shared->statistics_on = 1;
  const bpp::OverlayLayer layer = prepare_layer(4, 4, {10, 20, 30, 255});
  publish(std::vector<bpp::OverlayItem>(12, prepare_item(layer, 0, 0, 4, 4)));
  renderer_->prepare(*presenter_, *rig_.shared);
  // The band is appended after the items. With 12 slots the thirteenth entry stays in the list but
  // is not drawn.
  EXPECT_EQ(presenter_->prepared.list.size(), 13u);
  EXPECT_EQ(presenter_->prepared.drawn_slots, 12u);
  // One upload per slot, although all twelve items share one layer.
  EXPECT_EQ(uploads(), 12u);  // the band never reached a slot
  // One item fewer: the band is drawn.
  publish(std::vector<bpp::OverlayItem>(11, prepare_item(layer, 0, 0, 4, 4)));
  renderer_->prepare(*presenter_, *rig_.shared);
  EXPECT_EQ(presenter_->prepared.drawn_slots, 12u);
  // The first eleven slots keep their textures; the twelfth changes from the item to the band,
  // which makes 12 + 1 uploads.
  EXPECT_EQ(uploads(), 13u);
}

TEST_F(PrepareOnLlvmpipe, FillAndEffectComeFromTheSharedState) {
  rig_.shared->fill = 1;
  {
    std::lock_guard lock(rig_.shared->item_mutex);
    rig_.shared->effect.visibility = 0.5f;
    // The effect is guarded by the item mutex and announced by the item generation, just like the
    // list. The fill setting below changes without either.
    rig_.shared->item_generation.fetch_add(1, std::memory_order_release);
  }
  renderer_->prepare(*presenter_, *rig_.shared);
  EXPECT_EQ(presenter_->prepared.view, bpp::View::Fill);
  EXPECT_EQ(presenter_->prepared.effect.visibility, 0.5f);
  rig_.shared->fill = 2;  // anything but 1 is fit
  renderer_->prepare(*presenter_, *rig_.shared);
  EXPECT_EQ(presenter_->prepared.view, bpp::View::Fit);
}

TEST_F(PrepareOnLlvmpipe, FramesGoOnWhileTheMainThreadHoldsBothMutexes) {
  rig_.shared->statistics_on = 1;
  const bpp::OverlayLayer layer = prepare_layer(4, 4, {10, 20, 30, 255});
  std::atomic<bool> held{false};
  std::atomic<bool> released{false};
  std::thread main_thread([&] {
    std::scoped_lock lock(rig_.shared->item_mutex, rig_.shared->text_mutex);
    rig_.shared->items = {prepare_item(layer, 0, 0, 4, 4)};
    rig_.shared->statistics_text = "held";
    rig_.shared->item_generation.fetch_add(1, std::memory_order_release);
    // Set after both locks are taken and all changes are written, so the loop below starts with
    // the mutexes held.
    held = true;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // Set before the locks are released at the end of the lambda. While it reads false, both
    // mutexes are still held.
    released = true;
  });
  while (!held) std::this_thread::yield();
  int frames = 0;
  auto slowest = std::chrono::steady_clock::duration::zero();
  while (!released) {
    const auto start = std::chrono::steady_clock::now();
    renderer_->prepare(*presenter_, *rig_.shared);
    slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
    // Checked again because the flag may turn during the preparation. If it is still false, the
    // locks were held throughout and the old, empty state must remain.
    if (!released) {
      EXPECT_TRUE(presenter_->prepared.items.empty());
      EXPECT_EQ(presenter_->prepared.stats.text(), "");
    }
    ++frames;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  main_thread.join();
  // A 10 ms pause allows up to about 100 frames in the second, so 20 leaves room for a slow
  // machine. A preparation that waited for a mutex would break the 250 ms limit below.
  EXPECT_GT(frames, 20);
  EXPECT_LT(slowest, std::chrono::milliseconds(250));
  // Once free, the waiting change is taken.
  renderer_->prepare(*presenter_, *rig_.shared);
  EXPECT_EQ(presenter_->prepared.items.size(), 1u);
  EXPECT_EQ(presenter_->prepared.stats.text(), "held");
}

}  // namespace
