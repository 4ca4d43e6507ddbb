/*
 * Runs the presenter against a fake surface, HDR layer, clock, reporter and glass probe, and
 * checks what it configures, draws, presents and reports. Fixture tests set up the rig, call
 * make() to attach a presenter, and pass pictures through frame(), which acquires, presents and
 * hands failures to note_outcome(). The fakes record calls in lists, so a test can check their
 * order and number. The clock moves only on paper, which makes pacing and elapsed times exact.
 * Plain tests cover metadata, the choice of format, pacing and the glass handler without a
 * presenter.
 */
#include <brindlet_player_present/presenter.hpp>
#include <brindlet_player_present/render_shared.hpp>

#include "support/present_fakes.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

namespace bpp = brindlet_player_present;

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using brindlet_player_decode::DecodedFrame;
using brindlet_player_decode::HdrMetadata;

// The sequence number also shifts the decode end time, so frames with different numbers differ in
// both fields. The transfer value decides between SDR and HDR output: the tests use 16 for PQ, 18
// for HLG and 1 for SDR.
DecodedFrame present_frame(std::uint8_t transfer, std::uint32_t seq) {
  DecodedFrame frame;
  frame.transfer = transfer;
  frame.frame_seq = seq;
  frame.decode_end_us = 5000 + seq;
  return frame;
}

/// Within 1 µs: the periods are planned in double precision.
void present_expect_about(nanoseconds got, double want_ms) {
  const double got_ms = std::chrono::duration<double, std::milli>(got).count();
  EXPECT_NEAR(got_ms, want_ms, 0.001);
}

class PresenterWithFakes : public ::testing::Test {
 protected:
  // Call it after changing what the surface or the probe offers, since configuring and attaching
  // happen here. A second call replaces the presenter but keeps the rig and its records.
  void make(bpp::PresentMode choice = bpp::PresentMode::balanced) {
    auto target = bpp::WindowTarget::configure(rig_.surface, rig_.hdr, 640, 360, choice);
    ASSERT_TRUE(target.has_value());
    bpp::FrameDrawer drawer = [this](unsigned framebuffer, bpp::SurfaceFormat format, std::uint32_t, std::uint32_t,
                                     const bpp::FrameParams& params) -> std::expected<void, bpp::PresentError> {
      // Recorded before the failure is returned, so a draw that fails also leaves an entry in
      // drawn_.
      drawn_.push_back(framebuffer);
      formats_.push_back(format);
      pq_.push_back(params.pq_output);
      if (draw_failure_) return std::unexpected(*draw_failure_);
      return {};
    };
    // The clock reading passed last is the start from which the first picture's elapsed time is
    // counted.
    presenter_.emplace(bpp::Glass::attach(std::move(*target), frames_, rig_.hdr, std::move(drawer), rig_.reporter, rig_.probe,
                                          rig_.shared, {}, rig_.clock.at));
    // Waits for smooth pacing then advance the fake clock instead of stopping the test.
    presenter_->use_clock(rig_.clock);
  }

  /// One frame as the presenting thread runs it: acquire, present, account.
  std::optional<bpp::PresentTimes> frame(const DecodedFrame* picture, double fps = 30) {
    auto acquired = presenter_->acquire(true);
    if (!acquired) {
      bpp::present::note_outcome(*presenter_, *rig_.shared, acquired.error());
      return std::nullopt;
    }
    auto times = presenter_->present(std::move(*acquired), picture, fps);
    if (!times) {
      bpp::present::note_outcome(*presenter_, *rig_.shared, times.error());
      return std::nullopt;
    }
    // Runs after each presented frame, redraws included; the presenter's start value lets only the
    // first one announce anything.
    bpp::FirstPicture::emit(presenter_->first_picture_start, false, rig_.reporter, rig_.clock);
    return *times;
  }

  bpp::testing::FakeFrames frames_;
  bpp::testing::PresentRig rig_;
  std::optional<bpp::PresentError> draw_failure_;
  std::vector<unsigned> drawn_;
  std::vector<bpp::SurfaceFormat> formats_;
  std::vector<bool> pq_;
  std::optional<bpp::Presenter> presenter_;
};

TEST_F(PresenterWithFakes, AnHlgFrameOnAnHdrDisplaySwitchesToPqWithTheDefaultRecord) {
  // Must come before make(), which configures the window from what the surface offers.
  rig_.surface.make_hdr();
  make();
  const DecodedFrame hlg = present_frame(18, 1);
  const auto times = frame(&hlg);
  ASSERT_TRUE(times.has_value());
  EXPECT_TRUE(times->hdr);
  // The first PQ-capable entry of an HDR format, not the SDR one listed first.
  EXPECT_EQ(presenter_->target().configuration().format, bpp::SurfaceFormat::Rgba16Float);
  EXPECT_EQ(rig_.hdr.switches.back(), true);
  ASSERT_EQ(rig_.hdr.metadata.size(), 1u);
  const auto* blocks = std::get_if<bpp::LayerMetadata::Blocks>(&rig_.hdr.metadata[0].form);
  ASSERT_NE(blocks, nullptr);
  // G (8500, 39850), B (6550, 2300), R (35400, 14600), D65 (15635, 16450),
  // 10,000,000 and 50, big-endian.
  const std::array<std::uint8_t, 24> display = {0x21, 0x34, 0x9B, 0xAA, 0x19, 0x96, 0x08, 0xFC,
                                                0x8A, 0x48, 0x39, 0x08, 0x3D, 0x13, 0x40, 0x42,
                                                0x00, 0x98, 0x96, 0x80, 0x00, 0x00, 0x00, 0x32};
  EXPECT_EQ(blocks->display, display);
  EXPECT_FALSE(blocks->content.has_value());
  EXPECT_EQ(blocks->optical_output_scale, 203);
  // The texture taken in the old format was never presented.
  EXPECT_EQ(frames_.acquired, (std::vector<unsigned>{1, 2}));
  EXPECT_EQ(frames_.presented, (std::vector<unsigned>{2}));
  EXPECT_EQ(drawn_, (std::vector<unsigned>{2}));
  EXPECT_EQ(pq_, (std::vector<bool>{true}));
}

TEST_F(PresenterWithFakes, AnHdrFrameOnAnSdrDisplayStaysSdr) {
  // The surface lists a PQ format, but that is not enough: the display must be capable as well.
  rig_.surface.offered.pq_formats = {bpp::SurfaceFormat::Rgb10a2Unorm};  // the display says no
  make();
  const DecodedFrame pq = present_frame(16, 1);
  const auto times = frame(&pq);
  ASSERT_TRUE(times.has_value());
  EXPECT_FALSE(times->hdr);
  EXPECT_EQ(presenter_->target().configuration().format, bpp::SurfaceFormat::Bgra8Unorm);
  EXPECT_TRUE(rig_.hdr.metadata.empty());
  EXPECT_EQ(frames_.acquired.size(), 1u);
  // The one configuration comes from make(), so the HDR frame caused no second one.
  EXPECT_EQ(rig_.surface.configured.size(), 1u);
}

TEST_F(PresenterWithFakes, BackToSdrSwitchesTheLayerOffAndSendsNoMetadata) {
  rig_.surface.make_hdr();
  make();
  const DecodedFrame pq = present_frame(16, 1);
  const DecodedFrame sdr = present_frame(1, 2);
  ASSERT_TRUE(frame(&pq).has_value());
  ASSERT_TRUE(frame(&sdr).has_value());
  EXPECT_EQ(presenter_->target().configuration().format, bpp::SurfaceFormat::Bgra8Unorm);
  EXPECT_EQ(rig_.hdr.switches.back(), false);
  // Still the record sent for the PQ frame; the SDR frame added none.
  EXPECT_EQ(rig_.hdr.metadata.size(), 1u);
  // A redraw without a frame changes nothing of the output.
  ASSERT_TRUE(frame(nullptr).has_value());
  // Three in all: one from make(), one for the switch to PQ and one for the way back. The redraw
  // adds nothing.
  EXPECT_EQ(rig_.surface.configured.size(), 3u);
}

TEST_F(PresenterWithFakes, IdenticalMetadataIsSentOnceAndAgainAfterAResize) {
  rig_.surface.make_hdr();
  make();
  DecodedFrame pq = present_frame(16, 1);
  pq.hdr = bpp::default_hdr_metadata();
  pq.hdr->content_light = {1000, 400};
  ASSERT_TRUE(frame(&pq).has_value());
  ASSERT_TRUE(frame(&pq).has_value());
  EXPECT_EQ(rig_.hdr.metadata.size(), 1u);
  // The new size makes the presenter forget what it last sent, so the same record goes out a
  // second time.
  presenter_->target().keep_current({800, 600, 0, 0, false});
  ASSERT_TRUE(frame(&pq).has_value());
  ASSERT_EQ(rig_.hdr.metadata.size(), 2u);
  const auto& blocks = std::get<bpp::LayerMetadata::Blocks>(rig_.hdr.metadata[1].form);
  // Big-endian pairs: 1000 is 0x03E8 and 400 is 0x0190.
  EXPECT_EQ(blocks.content, (std::array<std::uint8_t, 4>{0x03, 0xE8, 0x01, 0x90}));
  // Other metadata is sent at once.
  pq.hdr->content_light = {};
  ASSERT_TRUE(frame(&pq).has_value());
  EXPECT_EQ(rig_.hdr.metadata.size(), 3u);
}

// The block form needs both a maximum luminance and primaries. If either is missing, only the
// luminance range is passed on, with 1000 nits in place of a maximum of 0.
TEST(PresenterMetadata, WithoutLuminanceOrPrimariesTheShortForm) {
  struct Case {
    const char* name;
    std::uint32_t max;
    bool primaries;
    double want_max;
  };
  for (const Case& c : {Case{"no maximum", 0, true, 1000.0}, Case{"no primaries", 6'000'000, false, 600.0}}) {
    HdrMetadata m = bpp::default_hdr_metadata();
    m.mastering.max_luminance = c.max;
    // Luminances count in steps of 0.0001 nits: 20 becomes 0.002 and 6,000,000 becomes 600.
    m.mastering.min_luminance = 20;
    if (!c.primaries) m.mastering.red = m.mastering.green = m.mastering.blue = {};
    const auto form = bpp::LayerMetadata::of(m).form;
    const auto* short_form = std::get_if<bpp::LayerMetadata::Luminance>(&form);
    ASSERT_NE(short_form, nullptr) << c.name;
    EXPECT_DOUBLE_EQ(short_form->min_nits, 0.002) << c.name;
    EXPECT_DOUBLE_EQ(short_form->max_nits, c.want_max) << c.name;
    EXPECT_EQ(short_form->optical_output_scale, 203) << c.name;
  }
}

TEST(PresenterOutput, ChoosesTheFirstPqCapableHdrFormat) {
  bpp::SurfaceCapabilities caps{{bpp::SurfaceFormat::Rgba8Unorm, bpp::SurfaceFormat::Rgb10a2Unorm}, {}, {}};
  // The 8-bit format stands first and claims PQ too, so taking the first PQ entry without asking
  // for an HDR format would fail here.
  caps.pq_formats = {bpp::SurfaceFormat::Rgba8Unorm, bpp::SurfaceFormat::Rgb10a2Unorm};
  struct Case {
    std::uint8_t transfer;
    bool capable;
    bpp::OutputChoice want;
  };
  const bpp::OutputChoice sdr{bpp::SurfaceFormat::Rgba8Unorm, false};
  const bpp::OutputChoice hdr{bpp::SurfaceFormat::Rgb10a2Unorm, true};
  // Transfers 16 and 18 select HDR on a capable display; 1 and 14 stay SDR, and so does 16 when
  // the display is not capable.
  for (const Case& c : {Case{16, true, hdr}, Case{18, true, hdr}, Case{1, true, sdr}, Case{14, true, sdr},
                        Case{16, false, sdr}}) {
    EXPECT_EQ(bpp::choose_output(c.transfer, c.capable, caps), c.want) << int(c.transfer) << c.capable;
  }
  caps.pq_formats = {bpp::SurfaceFormat::Rgba8Unorm};  // PQ only in an 8-bit format: not taken
  EXPECT_EQ(bpp::choose_output(16, true, caps), sdr);
}

TEST(PresenterPacing, ThirtyOnSixtyHoldsAboutTwentyFiveAndCatchesUpAfterSixLateAcquires) {
  bpp::SmoothPacing pacing;
  // The hold is one frame period less half a refresh period: 33.333 - 8.333 = 25 ms.
  present_expect_about(pacing.hold(30, 60, nanoseconds(0)), 25.0);
  // Half of 16.667 ms is 8.3333 ms, so 8334 µs lies just above the limit and counts as late.
  const nanoseconds late = microseconds(8334);  // at least half a 60 Hz period
  for (int i = 0; i < 5; ++i) present_expect_about(pacing.hold(30, 60, late), 25.0);
  // The sixth late acquisition in a row shortens the hold once, to the frame period less the usual
  // hold: 8.333 ms.
  present_expect_about(pacing.hold(30, 60, late), 33.3333 - 25.0);
  present_expect_about(pacing.hold(30, 60, late), 25.0);  // the count starts again
  // A short wait in between starts the count again too.
  for (int i = 0; i < 5; ++i) pacing.hold(30, 60, late);
  // Five late waits are on the count here. The short one clears them, so the late one that follows
  // is the first again and not the sixth.
  present_expect_about(pacing.hold(30, 60, microseconds(1)), 25.0);
  present_expect_about(pacing.hold(30, 60, late), 25.0);
  // The periods are kept until the state is emptied.
  present_expect_about(pacing.hold(60, 120, nanoseconds(0)), 25.0);
  pacing.reset();
  present_expect_about(pacing.hold(60, 120, nanoseconds(0)), 1000.0 / 60 - 1000.0 / 240);
  // A stream without a rate is never held.
  pacing.reset();
  // A rate of 0 has no frame period, so the hold is zero instead of a division by zero.
  EXPECT_EQ(pacing.hold(0, 60, nanoseconds(0)), nanoseconds(0));
}

TEST_F(PresenterWithFakes, SmoothHoldsEachFrameAfterThePreviousPresentAndARefreshChangeEmptiesTheState) {
  make(bpp::PresentMode::smooth);
  const DecodedFrame f = present_frame(1, 1);
  const auto first = frame(&f);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->held, nanoseconds(0));  // nothing presented before
  const auto start = rig_.clock.at;
  // Stands for work done between two frames. The hold is measured from the previous present, so
  // these 5 ms count towards the 25 ms and only 20 ms are waited.
  rig_.clock.at += milliseconds(5);
  const auto second = frame(&f);
  ASSERT_TRUE(second.has_value());
  present_expect_about(rig_.clock.at - start, 25.0);
  present_expect_about(second->held, 20.0);
  // 120 Hz from the display: the state is filled again from it.
  presenter_->target().keep_current({640, 360, 1, 120'000, false});
  const auto before = rig_.clock.at;
  ASSERT_TRUE(frame(&f).has_value());
  // The refresh rate is given in millihertz: 120,000 is 120 Hz. The hold becomes 33.333 - 4.167 =
  // 29.167 ms, where the old state would have kept 25 ms.
  present_expect_about(rig_.clock.at - before, 1000.0 / 30 - 1000.0 / 240);
}

TEST_F(PresenterWithFakes, AHundredOccludedFramesMakeOneLineAndNoEvent) {
  make();
  // The script gives one outcome to each acquisition, so all hundred frames below meet an occluded
  // window.
  for (int i = 0; i < 100; ++i) frames_.script.push_back(bpp::FrameSurface::Outcome::occluded);
  const DecodedFrame f = present_frame(1, 1);
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(frame(&f).has_value());
  EXPECT_EQ(rig_.shared->occluded_frames.load(), 100u);
  EXPECT_EQ(rig_.reporter.lines, (std::vector<std::string>{"brindlet-player: window occluded: frames are not presented"}));
  EXPECT_TRUE(rig_.reporter.errors.empty());
  // Marks the occlusion as already noted, while each further frame only raises the counter.
  EXPECT_TRUE(presenter_->occluded_since.has_value());
  EXPECT_TRUE(rig_.reporter.firsts.empty());
}

TEST_F(PresenterWithFakes, SurfaceFailuresAreDroppedAndAnOutdatedSurfaceIsConfiguredAgain) {
  make();
  using Outcome = bpp::FrameSurface::Outcome;
  // Used up in this order: the loop takes the first three, and the frame at the end meets the
  // suboptimal one.
  frames_.script = {Outcome::timeout, Outcome::validation, Outcome::outdated, Outcome::suboptimal};
  const std::size_t configured = rig_.surface.configured.size();
  std::vector<std::string> texts;
  for (int i = 0; i < 3; ++i) {
    auto acquired = presenter_->acquire(false);
    ASSERT_FALSE(acquired.has_value());
    texts.push_back(acquired.error().text());
    bpp::present::note_outcome(*presenter_, *rig_.shared, acquired.error());
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"surface: acquire timed out", "surface: validation",
                                             "surface: surface outdated; reconfigured"}));
  // Only the outdated surface is configured again; the timeout and the validation failure just
  // drop their frame.
  EXPECT_EQ(rig_.surface.configured.size(), configured + 1);
  EXPECT_TRUE(rig_.reporter.errors.empty() && rig_.reporter.lines.empty());
  // Surface failures are passing events, so neither the error flag nor the reporter hears of them.
  // An import failure does set the flag.
  EXPECT_EQ(rig_.shared->render_error.load(), 0);
  // A suboptimal texture is used as it is.
  EXPECT_TRUE(frame(nullptr).has_value());
}

TEST_F(PresenterWithFakes, AnImportFailureIsReportedAndNothingIsPresented) {
  make();
  draw_failure_ = bpp::PresentError{bpp::PresentError::Kind::Import, "plane 0 is short"};
  const DecodedFrame f = present_frame(1, 1);
  EXPECT_FALSE(frame(&f).has_value());
  ASSERT_EQ(rig_.reporter.errors.size(), 1u);
  EXPECT_EQ(rig_.reporter.errors[0].code, "render");
  // The text for the error kind comes first, followed by the detail given by the drawer.
  EXPECT_EQ(rig_.reporter.errors[0].message, "cannot import the decoded picture: plane 0 is short");
  EXPECT_EQ(rig_.shared->render_error.load(), 1);
  EXPECT_TRUE(frames_.presented.empty());
  // A picture that was not drawn must not be kept as the last frame.
  EXPECT_FALSE(presenter_->last_frame().has_value());
  // The presenter stays usable.
  draw_failure_.reset();
  EXPECT_TRUE(frame(&f).has_value());
}

TEST_F(PresenterWithFakes, TheFirstPictureIsAnnouncedOncePerRun) {
  make();
  // The start was taken in make(), so the first picture comes 1234 ms after it.
  rig_.clock.at += milliseconds(1234);
  const DecodedFrame f = present_frame(1, 9);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(frame(&f).has_value());
  ASSERT_EQ(rig_.reporter.firsts.size(), 1u);
  EXPECT_EQ(rig_.reporter.firsts[0].elapsed_ms, 1234u);
  EXPECT_FALSE(rig_.reporter.firsts[0].offscreen);
  // Wall-clock time in microseconds, not the fake clock; a value in seconds or milliseconds would
  // be far below this bound.
  EXPECT_GT(rig_.reporter.firsts[0].unix_us, 1'600'000'000'000'000u);
  EXPECT_EQ(rig_.reporter.milestones, (std::vector<std::string>{"first_frame_presented"}));
  std::optional<bpp::PresentClock::Instant> start = rig_.clock.at + milliseconds(5);  // the clock went backwards
  bpp::FirstPicture::emit(start, true, rig_.reporter, rig_.clock);
  // A start 5 ms ahead of the clock gives 0; an unsigned difference would otherwise wrap to a huge
  // number.
  EXPECT_EQ(rig_.reporter.firsts.back().elapsed_ms, 0u);
  EXPECT_EQ(rig_.reporter.milestones.back(), "first_frame_offscreen");
}

TEST_F(PresenterWithFakes, TimesNameTheFrameAndTheLastFrameIsKept) {
  make();
  DecodedFrame f = present_frame(1, 42);
  // The frame time is the decode end, here earlier than the start of rendering.
  f.decode_end_us = 1;  // ready long before the acquisition
  const auto times = frame(&f);
  ASSERT_TRUE(times.has_value());
  EXPECT_EQ(times->frame_id, 42u);
  EXPECT_EQ(times->frame_us, 1u);
  EXPECT_GE(times->render_start_us, times->frame_us);
  EXPECT_GE(times->presented_us, times->acquired_us);
  ASSERT_TRUE(presenter_->last_frame().has_value());
  EXPECT_EQ(presenter_->last_frame()->frame_seq, 42u);
  const auto redraw = frame(nullptr);
  ASSERT_TRUE(redraw.has_value());
  EXPECT_EQ(redraw->frame_id, 0u);
  // A redraw has no decode end, so its frame time is the start of rendering and its identifier is
  // 0.
  EXPECT_EQ(redraw->frame_us, redraw->render_start_us);
}

// On-glass timing with a probe standing for the layer.

TEST_F(PresenterWithFakes, APresentedFrameCarriesItsIdentifierToTheHandler) {
  make();
  ASSERT_TRUE(presenter_->glass_times_available());
  EXPECT_TRUE(rig_.reporter.lines.empty());
  const DecodedFrame f = present_frame(1, 7);
  // The capture time must be entered before the report arrives, because the handler looks it up by
  // frame number.
  rig_.shared->glass.enter(7, 100'000);
  ASSERT_TRUE(frame(&f).has_value());
  ASSERT_EQ(frames_.requests.size(), 1u);
  ASSERT_TRUE(frames_.requests[0].has_value());
  const bpp::GlassRequest& request = *frames_.requests[0];
  EXPECT_EQ(request.slot.load(), 7);
  // The request waits in a pending place only during the acquisition. If it stayed, a later
  // acquisition could pick up frame 7's slot.
  EXPECT_FALSE(bpp::Glass::take_pending().has_value());  // cleared after the acquisition
  // Shown 12 ms before the handler runs.
  bpp::GlassProbeLayer::on_presented(request.slot, *request.callback, 50.000, 50.012, 150'000);
  EXPECT_EQ(rig_.shared->capture_to_glass_count.load(), 1u);
  // The age on the media clock, 50.012 - 50.000 s, is taken off the current time: 150,000 - 12,000
  // = 138,000 µs on glass, 38,000 µs after capture.
  EXPECT_EQ(rig_.shared->capture_to_glass_sum_us.load(), 150'000u - 12'000u - 100'000u);
  // A second report for the same frame finds its entry claimed.
  bpp::GlassProbeLayer::on_presented(request.slot, *request.callback, 50.000, 50.012, 150'000);
  EXPECT_EQ(rig_.shared->capture_to_glass_count.load(), 1u);
}

// The two clocks have no common origin, so only the age, media now less presented, is carried over
// to the microsecond clock. The age does not go below 0 and the result not below 1; a presented
// time of 0 means never shown.
TEST(PresenterGlass, TheHandlerJoinsTheClocksByTheAge) {
  struct Case {
    const char* name;
    double presented_s;
    double media_now_s;
    std::uint64_t now_us;
    bool want_presented;
    std::uint64_t want_time;
  };
  // In order: 90,000 - 12,000 = 78,000; a negative age counts as 0 and leaves 90,000; an age of 8
  // s exceeds the 5,000 µs on the clock and gives 1; the last was not shown and reports time 0.
  for (const Case& c : {Case{"shown 12 ms ago", 7.0, 7.012, 90'000, true, 78'000},
                        Case{"shown in the future", 7.5, 7.0, 90'000, true, 90'000},
                        Case{"older than the clock", 1.0, 9.0, 5'000, true, 1},
                        Case{"never shown", 0.0, 7.0, 90'000, false, 0}}) {
    std::vector<std::tuple<std::int32_t, bool, std::uint64_t>> reports;
    const bpp::GlassCallback callback(std::make_shared<bpp::RenderShared>(),
                                      [&](std::int32_t id, bool shown, std::uint64_t t) { reports.emplace_back(id, shown, t); });
    bpp::GlassSlot slot;
    bpp::GlassProbeLayer::on_presented(slot, callback, c.presented_s, c.media_now_s, c.now_us);
    EXPECT_TRUE(reports.empty()) << c.name << ": a slot without a frame reports nothing";
    slot.store(3);
    bpp::GlassProbeLayer::on_presented(slot, callback, c.presented_s, c.media_now_s, c.now_us);
    ASSERT_EQ(reports.size(), 1u) << c.name;
    EXPECT_EQ(reports[0], std::make_tuple(3, c.want_presented, c.want_time)) << c.name;
  }
}

TEST(PresenterGlass, AReportOlderThanThirtyTwoFramesIsIgnored) {
  auto shared = std::make_shared<bpp::RenderShared>();
  const bpp::GlassCallback callback(shared);
  // Thirty-two entries are reused in turn: 35 - 32 = 3, so frame 35 overwrites frame 3. After 40
  // frames only 8 to 39 can still be found.
  for (std::int32_t id = 0; id < 40; ++id) shared->glass.enter(id, 1000);
  callback(3, true, 9000);  // entry 3 now holds frame 35
  EXPECT_EQ(shared->capture_to_glass_count.load(), 0u);
  callback(35, true, 9000);
  EXPECT_EQ(shared->capture_to_glass_count.load(), 1u);
  // Shown at 9000 and captured at 1000.
  EXPECT_EQ(shared->capture_to_glass_max_us.load(), 8000u);
  // A frame shown before it was captured counts as 0.
  shared->glass.enter(36, 10'000);
  callback(36, true, 9000);
  // The capture time lies 1000 µs after the showing. The sum stays as it was, but the frame is
  // still counted.
  EXPECT_EQ(shared->capture_to_glass_sum_us.load(), 8000u);
  EXPECT_EQ(shared->capture_to_glass_count.load(), 2u);
}

TEST_F(PresenterWithFakes, ASecondAttachKeepsGlassTimes) {
  make();
  make();
  EXPECT_TRUE(presenter_->glass_times_available());
  // The probe was turned on by the first attach only; the second finds it in place and must not
  // take that for a failure.
  EXPECT_EQ(rig_.probe.turned, 1);
  EXPECT_TRUE(rig_.reporter.lines.empty());
}

TEST_F(PresenterWithFakes, WithoutAProbeOneLineAndNoGlassSlots) {
  // Set before make(), because attaching asks the probe.
  rig_.probe.can = false;
  make();
  EXPECT_FALSE(presenter_->glass_times_available());
  EXPECT_EQ(rig_.reporter.lines, (std::vector<std::string>{bpp::kNoGlassLine}));
  const DecodedFrame f = present_frame(1, 1);
  ASSERT_TRUE(frame(&f).has_value());
  ASSERT_EQ(frames_.requests.size(), 1u);
  // The frame is presented as usual, only without a request for its time on glass.
  EXPECT_FALSE(frames_.requests[0].has_value());
}

TEST_F(PresenterWithFakes, ARedrawLeavesTheSlotWithoutAFrame) {
  make();
  ASSERT_TRUE(frame(nullptr).has_value());
  ASSERT_TRUE(frames_.requests[0].has_value());
  // A request is made for a redraw too, but its slot names no frame, and the handler reports
  // nothing for such a slot.
  EXPECT_EQ(frames_.requests[0]->slot.load(), bpp::GlassSlot::kNoFrame);
}

}  // namespace
