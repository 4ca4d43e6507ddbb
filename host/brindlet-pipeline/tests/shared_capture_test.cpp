// Shared capture: one capture per source and dynamic range, paced at the fastest
// attached tier, newest frame per reader, numbered per reader; the pacer, the
// mailbox and the failures of attaching.
#include <gtest/gtest.h>

#include <thread>

#include "brindlet_pipeline/shared_capture.hpp"
#include "brindlet_pipeline/video_chain.hpp"
#include "support/eventually.hpp"

namespace brindlet_pipeline {
namespace {

using namespace std::chrono_literals;
using brindlet_capture_mac::CaptureError;
using brindlet_capture_mac::Surface;
using testing::eventually;

// A source that has a new 64x32 picture every `every` (at once when zero).
class FakeSource final : public CaptureSource {
 public:
  explicit FakeSource(std::chrono::microseconds every, std::shared_ptr<std::atomic<int>> delivered)
      : every_(every),
        delivered_(std::move(delivered)),
        pool_(brindlet_media::Pool<Surface>::create(std::vector<Surface>(6, Surface::nv12(64, 32)))) {}
  std::expected<CapturedFrame, CaptureError> next_frame(std::chrono::microseconds timeout) override {
    // The wait is not carried over to the next call, so a source asked with timeouts shorter than
    // its interval never delivers.
    if (every_ > timeout) {
      std::this_thread::sleep_for(timeout);
      return std::unexpected(CaptureError{CaptureError::Timeout{}});
    }
    std::this_thread::sleep_for(every_);
    auto lease = pool_->take();
    // The pool has six surfaces, so this happens when six pictures are still held elsewhere.
    if (!lease) return std::unexpected(CaptureError{CaptureError::PoolEmpty{}});
    CapturedFrame f;
    // A running number and not a time: tests compare its order, and the first picture gets 1.
    f.capture_us = ++stamp_;
    f.picture = std::move(*lease);
    // Counts pictures handed over; timeouts and an empty pool leave it unchanged.
    delivered_->fetch_add(1);
    return f;
  }
  std::expected<void, CaptureError> reconfigure(const brindlet_capture_mac::SourceSettings&) override { return {}; }
  std::pair<std::uint32_t, std::uint32_t> size() const override { return {64, 32}; }
  std::uint64_t format() const override { return brindlet_capture_mac::pack_format(4, {0, 1, 1, 1}); }
  std::optional<brindlet_capture_mac::CursorImage> cursor() override { return std::nullopt; }

 private:
  std::chrono::microseconds every_;
  std::shared_ptr<std::atomic<int>> delivered_;
  std::shared_ptr<brindlet_media::Pool<Surface>> pool_;
  std::uint64_t stamp_ = 0;
};

const SourceSpec kDisplay{SourceSpec::Display{1}};

struct SharedCaptureFixture {
  std::shared_ptr<std::atomic<int>> delivered = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> opened = std::make_shared<std::atomic<int>>(0);
  std::chrono::microseconds every{1000};
  // Read when the opener runs, so a test may change it after building the fixture, as long as it
  // does so before attaching.
  std::chrono::milliseconds open_delay{0};
  // Being the last member, it is destroyed first, while the fields its opener uses through `this`
  // are still there.
  std::optional<SharedCaptures> hub;

  explicit SharedCaptureFixture(Duration start_limit = 5s) {
    auto cfg = RunnerConfig::video();
    // The limit for a stalled build also bounds how long an attach waits for the capture to open.
    cfg.build_stall_after = start_limit;
    hub.emplace(cfg,
                [this](const SourceSpec&, std::uint32_t, std::uint32_t, std::uint32_t,
                       bool) -> std::expected<std::unique_ptr<CaptureSource>, StageError> {
                  opened->fetch_add(1);
                  std::this_thread::sleep_for(open_delay);
                  return std::make_unique<FakeSource>(every, delivered);
                },
                64, 32, 60);
  }
};

TEST(SharedCapture, TiersOfOneDisplayShareOneCapturePacedAtTheFastest) {
  SharedCaptureFixture f;
  auto at30 = f.hub->attach(kDisplay, 30, false);
  ASSERT_TRUE(at30);
  auto at60 = f.hub->attach(kDisplay, 60, false);
  ASSERT_TRUE(at60);
  EXPECT_EQ((*at30)->capture(), (*at60)->capture());
  EXPECT_EQ((*at30)->capture()->runner()->config().name, "capture0");
  // The rate follows the fastest tier attached at the moment: 60 with both, 30 again once the
  // faster one is dropped below.
  EXPECT_EQ((*at30)->capture()->rate(), 60u);
  EXPECT_EQ(f.opened->load(), 1);
  EXPECT_EQ((*at30)->size(), (std::pair<std::uint32_t, std::uint32_t>{64, 32}));
  at60->reset();
  EXPECT_EQ((*at30)->capture()->rate(), 30u);
  EXPECT_EQ(f.hub->live_captures(), 1u);
  // Keeps the runner alive past the last tier. The capture leaves the hub at once, but its worker
  // ends on its own time, so the exit gate is polled.
  const auto runner = (*at30)->capture()->runner();
  at30->reset();
  EXPECT_EQ(f.hub->live_captures(), 0u);
  EXPECT_TRUE(eventually([&] { return runner->exit_gate().is_open(); }));
}

// Source and dynamic range together choose the capture, so display 1 gets two and window 9 a
// third. Names are numbered in the order of creation.
TEST(SharedCapture, StandardAndHighDynamicRangeTiersGetSeparateCaptures) {
  SharedCaptureFixture f;
  auto sdr = f.hub->attach(kDisplay, 30, false);
  auto hdr = f.hub->attach(kDisplay, 30, true);
  ASSERT_TRUE(sdr && hdr);
  EXPECT_NE((*sdr)->capture(), (*hdr)->capture());
  EXPECT_EQ((*hdr)->capture()->runner()->config().name, "capture1");
  auto other = f.hub->attach(SourceSpec{SourceSpec::Window{9}}, 30, false);
  ASSERT_TRUE(other);
  EXPECT_EQ(f.hub->live_captures(), 3u);
}

TEST(SharedCapture, AReaderSeesTheNewestFramesNumberedFromOne) {
  SharedCaptureFixture f;
  auto source = f.hub->attach(kDisplay, 30, false);
  ASSERT_TRUE(source);
  std::uint64_t last_capture = 0;
  for (std::uint32_t n = 1; n <= 3; ++n) {
    std::this_thread::sleep_for(100ms);  // about three frames pass meanwhile
    auto frame = (*source)->next_frame(2s);
    ASSERT_TRUE(frame) << brindlet_capture_mac::capture_error_text(frame.error());
    // Numbers go up by one per frame read, even though the capture stamps skip those replaced
    // meanwhile.
    EXPECT_EQ(frame->frame_number, n);
    EXPECT_GT(frame->capture_us, last_capture);
    last_capture = frame->capture_us;
    ASSERT_TRUE(frame->picture);
    EXPECT_EQ(frame->picture.get().width, 64u);
  }
  EXPECT_GT((*source)->mailbox()->replaced(), 0u) << "frames the reader skipped were replaced, not queued";
  // A reader may not reconfigure what other tiers also use, so the call is refused with an error.
  auto refused = (*source)->reconfigure({});
  ASSERT_FALSE(refused);
  EXPECT_EQ(brindlet_capture_mac::capture_error_text(refused.error()),
            "unsupported capture configuration: a shared capture is configured through its own pipeline");
}

// Opening takes 2 s against a limit of 300 ms. The attach must return before 1.5 s, which shows
// that it gives up without waiting for the opener. The failure is a Rebuild, the kind that a
// supervisor answers with a restart.
TEST(SharedCapture, ACaptureThatDoesNotOpenInTimeFailsTheAttach) {
  SharedCaptureFixture f(300ms);
  f.open_delay = 2s;
  const auto began = std::chrono::steady_clock::now();
  auto source = f.hub->attach(kDisplay, 30, false);
  ASSERT_FALSE(source);
  auto failure = std::move(source.error()).into_failure();
  EXPECT_EQ(failure.message, "build: shared capture did not start in time");
  EXPECT_EQ(failure.severity, Severity::Rebuild);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1500ms);
}

TEST(SharedCapture, TheSeventeenthTierFindsNoSlot) {
  SharedCaptureFixture f;
  // Holds the sources, because dropping one detaches its tier and the slots would not fill up.
  std::vector<std::unique_ptr<SharedSource>> tiers;
  for (int i = 0; i < 16; ++i) {
    auto s = f.hub->attach(kDisplay, 30, false);
    ASSERT_TRUE(s) << i;
    tiers.push_back(std::move(*s));
  }
  auto s = f.hub->attach(kDisplay, 30, false);
  ASSERT_FALSE(s);
  EXPECT_EQ(std::move(s.error()).into_failure().message, "build: shared capture: all 16 subscriber slots are in use");
}

TEST(SharedCapture, TheMailboxKeepsOnlyTheNewestFrame) {
  auto pool = brindlet_media::Pool<Surface>::create(std::vector<Surface>(4, Surface::nv12(2, 2)));
  CaptureMailbox box(2, 2, 0);
  for (std::uint32_t i = 1; i <= 3; ++i) {
    RingItem item;
    item.frame = i;
    // Taking without a check works because the box holds one lease at most while the next is
    // taken, from a pool of four.
    item.surface = *pool->take();
    ASSERT_TRUE(box.deliver(item));
  }
  // Frames 2 and 3 each pushed out their predecessor. One surface is still in the box, so 4 - 1 =
  // 3 are free.
  EXPECT_EQ(box.replaced(), 2u);
  EXPECT_EQ(pool->free_count(), 3u);  // the first two leases were released
  auto taken = box.take(0us);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->frame, 3u);
  // The take above emptied the box, so this one waits its 1 ms and returns nothing.
  EXPECT_FALSE(box.take(1ms));
  box.close();
  RingItem late;
  // A closed box refuses the frame, and a refused frame does not count as replaced.
  EXPECT_FALSE(box.deliver(late));
  EXPECT_EQ(box.replaced(), 2u);
}

TEST(SharedCapture, ThePacerDeliversNoFasterThanTheRateTarget) {
  auto delivered = std::make_shared<std::atomic<int>>(0);
  auto rate = std::make_shared<std::atomic<std::uint32_t>>(50);
  // The source answers at once, so the time measured below is the pacer's own. The rate is shared
  // and may change between calls.
  FramePacer pacer(std::make_unique<FakeSource>(0us, delivered), rate);
  const auto began = std::chrono::steady_clock::now();
  int frames = 0;
  while (frames < 11) {
    if (pacer.next_frame(100ms)) ++frames;
  }
  // Eleven frames have ten gaps between them, at 50 per second 20 ms each; 2 ms are allowed for
  // timer tolerance.
  EXPECT_GE(std::chrono::steady_clock::now() - began, 200ms - 2ms);  // 10 intervals of 20 ms
  // A due time beyond the timeout is a timeout, without asking the source.
  rate->store(1);
  const int before = delivered->load();
  auto none = pacer.next_frame(10ms);
  ASSERT_FALSE(none);
  EXPECT_TRUE(std::holds_alternative<CaptureError::Timeout>(none.error().value));
  EXPECT_EQ(delivered->load(), before);
  // Zero switches pacing off: the frame comes at once, though it was not due at the former rate.
  rate->store(0);
  EXPECT_TRUE(pacer.next_frame(10ms));
}

TEST(SharedCapture, ATierSmallerThanTheCaptureGetsScaledPictures) {
  SharedCaptureFixture f;
  auto source = f.hub->attach(kDisplay, 30, false);
  ASSERT_TRUE(source);
  auto pictures = captured_pictures(std::move(*source), 32, 16);
  StageTiming convert{};
  auto got = pictures->next_picture(2s, convert);
  ASSERT_TRUE(got) << brindlet_capture_mac::capture_error_text(got.error());
  EXPECT_EQ(got->picture.width, 32u);
  EXPECT_EQ(got->picture.height, 16u);
  // One byte per pixel with no padding between rows, 512 in all.
  EXPECT_EQ(got->picture.luma.size(), 32u * 16u);
  // The fake source never draws into its surfaces, so the scaled picture is expected to be 0 here
  // as well.
  EXPECT_EQ(got->picture.luma[0], 0);
  EXPECT_TRUE(convert.ran);
}

}  // namespace
}  // namespace brindlet_pipeline
