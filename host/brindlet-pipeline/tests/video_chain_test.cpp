// The video chain: durations, pacing, repeats of a still screen, refreshes, bitrate
// changes, multi-unit pictures, transient capture errors, and a running tier whose
// first picture is key.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "brindlet_pipeline/cursor.hpp"
#include "brindlet_pipeline/video_chain.hpp"
#include "brindlet_pipeline/video_family.hpp"
#include "support/chain_doubles.hpp"
#include "support/eventually.hpp"
#include "support/media_doubles.hpp"

namespace brindlet_pipeline {
namespace {

using namespace std::chrono_literals;
using testing::EncoderLog;
using testing::FakeEncoder;
using testing::FakePictures;

// Shared starting point of the tests, 1280x720 at 60 fps. The defaults matter to the callers: 8000
// kbps is the rate the bitrate test counts as already set, and still_mfps 0 leaves the repeat
// interval to be derived from fps.
VideoTierConfig tier(std::uint32_t fps = 60, std::uint32_t still_mfps = 0) {
  VideoTierConfig t;
  t.source = "display";
  t.width = 1280;
  t.height = 720;
  t.fps = fps;
  t.bitrate_kbps = 8000;
  t.settings.still_mfps = still_mfps;
  return t;
}

// Drives one chain by hand on the test's own thread, against slot 0 of a real runner and a fake
// encoder that writes into the shared log. The chain is built on *runner and token and is declared
// last, so it is destroyed before both.
struct VideoChainFixture {
  std::shared_ptr<Runner> runner = Runner::create(RunnerConfig::video());
  WorkerToken token;
  std::shared_ptr<EncoderLog> log = std::make_shared<EncoderLog>();
  // Optional so that it can be built in the constructor body, after the slot's state has been set;
  // an ordinary member would be built before that.
  std::optional<VideoChain> chain;

  explicit VideoChainFixture(std::unique_ptr<PictureSource> source, VideoTierConfig t = tier()) {
    // The slot is marked Running without any worker thread behind it; the test plays the worker by
    // calling tick itself, and the destructor sets the state back to 0.
    runner->slot(0).state.store(static_cast<std::uint8_t>(SlotState::Running));
    chain.emplace(*runner, token, runner->generation(), t, std::move(source), std::make_unique<FakeEncoder>(log));
  }
  ~VideoChainFixture() { runner->slot(0).state.store(0); }
  // Each call gets fresh timings that are thrown away, so the tests judge a tick only by its
  // result, the ring and the encoder log.
  TickResult tick(TickRequest r = {}) {
    TickTimings timings{};
    return chain->tick(r, timings);
  }
  // Plays the ring's consumer: empties slot 0 and returns the units in the order they were
  // published. A second call returns only what was published since the first.
  std::vector<RingItem> taken() {
    std::vector<RingItem> out;
    RingItem item;
    while (runner->slot(0).ring.take(item)) {
      // starts counts pictures, not units, so it goes down only for the unit that opens a picture.
      // A picture of three units lowers it once; without this it would go on counting pictures
      // that have already left the ring.
      if (item.first_unit) runner->slot(0).starts.fetch_sub(1);
      out.push_back(std::move(item));
      // The item was moved from, so it is reset before the next take fills it again.
      item = RingItem{};
    }
    return out;
  }
};

// Table test of how the two intervals are derived from the picture rate and the still rate,
// including the limits at low and zero rates.
TEST(VideoChain, DurationsFollowThePictureRateAndTheStillRate) {
  struct Case {
    std::uint32_t fps, still;
    Duration capture, repeat;
  };
  // At 60 fps the picture interval T is 16'666'666 ns and the repeat comes after 2 T, 33'333'332
  // ns. A still rate of 1000 thousandths is one picture a second, hence 1 s. At 2 fps T would be
  // 500 ms, but the capture wait stops at 100 ms; the still rate of 30000 alone would give about
  // 33 ms, yet the repeat is not shorter than that wait. A rate of 0 gives the results of 1 fps:
  // 100 ms and 2 s.
  const Case cases[] = {
      {60, 0, 16'666'666ns, 33'333'332ns},
      {60, 1000, 16'666'666ns, 1s},
      {2, 30000, 100ms, 100ms},
      {0, 0, 100ms, 2s},
  };
  for (const auto& c : cases) {
    const auto d = chain_durations(c.fps, c.still);
    EXPECT_EQ(d.capture_timeout, c.capture) << c.fps << " " << c.still;
    EXPECT_EQ(d.repeat_after, c.repeat) << c.fps << " " << c.still;
    // The wait for the encoder is the same in each case, whatever the rates are.
    EXPECT_EQ(d.receive_timeout, 200ms);
  }
}

// Checks the credit arithmetic at chosen times. Only t0 is read from the clock; the later moments
// are passed in as t0 plus an offset, so the test never sleeps.
TEST(VideoChain, PacingLetsTheCaptureRunTwoPercentAhead) {
  using C = std::chrono::steady_clock;
  PaceCredit credit(10ms);
  const auto t0 = C::now();
  EXPECT_EQ(credit.wait(t0), Duration::zero());
  // Spending takes one whole credit from a full 1.25, which is also why the wait before it was
  // zero.
  credit.spend(t0);  // 0.25 left
  const double waited_ms = std::chrono::duration<double, std::milli>(credit.wait(t0)).count();
  // The wait ends at 0.75 credit, not at a full one. From 0.25 that is 0.5 to gain at 1.02 credits
  // per 10 ms, so 10 * 0.5 / 1.02, about 4.9 ms.
  EXPECT_NEAR(waited_ms, 10 * 0.5 / 1.02, 0.01);
  // Half an interval earns half of 1.02, which is 0.51, giving 0.76.
  EXPECT_NEAR(credit.value(t0 + 5ms), 0.25 + 0.51, 1e-9);
  // A second would earn 102 credits; the cap of 1.25 keeps a long pause from being followed by a
  // burst of pictures.
  EXPECT_NEAR(credit.value(t0 + 1s), 1.25, 1e-9);  // capped
}

// The source has a single picture to give, so after the first tick whatever is published must be a
// repeat. This test runs in real time for 400 ms.
TEST(VideoChain, AStillScreenIsSentAgainAfterTheRepeatInterval) {
  VideoChainFixture f(std::make_unique<FakePictures>(1));
  ASSERT_TRUE(std::holds_alternative<Published>(f.tick()));
  std::vector<std::chrono::steady_clock::time_point> repeats;
  const auto began = std::chrono::steady_clock::now();
  auto last = began;
  // Ticks that publish nothing are expected between repeats and are passed over. At 2 T about
  // twelve repeats would fit into the 400 ms; the test asks for three, so a slow machine does not
  // fail it.
  while (std::chrono::steady_clock::now() - began < 400ms) {
    auto r = f.tick();
    if (std::holds_alternative<Published>(r)) repeats.push_back(std::chrono::steady_clock::now());
  }
  ASSERT_GE(repeats.size(), 3u);
  for (auto t : repeats) {
    // The bound is 33 ms, a little under the exact 33.33 ms, because the times are read after tick
    // returns and not inside the chain.
    EXPECT_GE(t - last, 33ms) << "a repeat before 2 T";
    last = t;
  }
  std::lock_guard lock(f.log->lock);
  // One more than the repeats, for the picture of the tick before the loop: the encoder was given
  // nothing that was not published.
  ASSERT_EQ(f.log->encoded.size(), repeats.size() + 1);
  EXPECT_FALSE(f.log->encoded[0].repeat);
  for (std::size_t i = 1; i < f.log->encoded.size(); ++i) {
    EXPECT_TRUE(f.log->encoded[i].repeat);
    EXPECT_GT(f.log->encoded[i].capture_us, f.log->encoded[i - 1].capture_us) << "a repeat carries its own time";
  }
}

// The request names frames 3 to 5 as lost and does not set the key wish itself. The chain answers
// with a whole key frame instead of passing the range on to the encoder, so the log shows key set
// and no invalidate value.
TEST(VideoChain, ARefreshRangeBecomesAKeyFrameWithTheRefreshBit) {
  VideoChainFixture f(std::make_unique<FakePictures>(-1));
  TickRequest r;
  r.range_pending = true;
  r.first = 3;
  r.last = 5;
  r.frame = 9;
  ASSERT_TRUE(std::holds_alternative<Published>(f.tick(r)));
  // A plain request right after it shows that the refresh is answered once and does not stick to
  // later pictures.
  ASSERT_TRUE(std::holds_alternative<Published>(f.tick(TickRequest{.frame = 10})));
  {
    std::lock_guard lock(f.log->lock);
    EXPECT_TRUE(f.log->encoded[0].key);
    EXPECT_FALSE(f.log->encoded[0].invalidate.has_value());
    EXPECT_FALSE(f.log->encoded[1].key);
  }
  auto items = f.taken();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].frame, 9u);
  EXPECT_EQ(items[0].refresh, 1);
  EXPECT_EQ(items[0].key, 1);
  EXPECT_EQ(items[1].refresh, 0);
}

// Covers the three ways a target can go: no change needed, a change that fails, and the same
// change tried again.
TEST(VideoChain, TheChainFollowsTheTargetBitrateAndRetriesAFailedChange) {
  VideoChainFixture f(std::make_unique<FakePictures>(-1));
  // A target of 0 asks for no change, so the configured rate stays in force.
  f.tick(TickRequest{.target_kbps = 0});
  f.tick(TickRequest{.target_kbps = 8000});  // the configured rate: no change
  EXPECT_TRUE(f.log->bitrates.empty());
  f.log->fail_changes = true;
  auto failed = f.tick(TickRequest{.target_kbps = 5000});
  ASSERT_TRUE(std::holds_alternative<StageError>(failed));
  // The current rate moves only after the encoder has accepted the new one. Since it still reads
  // 8000, the next tick with 5000 sees a difference and tries again; storing 5000 here would lose
  // the change.
  EXPECT_EQ(f.chain->current_kbps(), 8000u);
  f.log->fail_changes = false;
  f.tick(TickRequest{.target_kbps = 5000});
  // Exactly one entry: neither the two ticks without a change nor the failed attempt left one.
  EXPECT_EQ(f.log->bitrates, std::vector<std::uint32_t>{5000});
  EXPECT_EQ(f.chain->current_kbps(), 5000u);
}

// One tick gives one Published result even when the encoder returns several units, while the ring
// still holds each unit as an item of its own.
TEST(VideoChain, APictureOfSeveralUnitsIsPublishedAsOne) {
  VideoChainFixture f(std::make_unique<FakePictures>(-1));
  f.log->units_per_picture = 3;
  auto r = f.tick(TickRequest{.frame = 4, .key = true});
  ASSERT_TRUE(std::holds_alternative<Published>(r));
  // The bytes are summed over the picture: three units of 10 bytes each from the fake encoder.
  EXPECT_EQ(std::get<Published>(r).bytes, 30u);
  auto items = f.taken();
  ASSERT_EQ(items.size(), 3u);
  // The flags mark a unit's place in the picture: bit 0x1 is only on the first unit, 0x100 only on
  // the last, and 0x10000 is on all three.
  EXPECT_EQ(items[0].flags(), 0x10001u);
  EXPECT_EQ(items[1].flags(), 0x10000u);
  EXPECT_EQ(items[2].flags(), 0x10100u);
}

// A picture whose tick gave up waiting for the encoder comes out in the next
// tick. It goes out as a picture of its own (a viewer decodes one picture per
// unit), numbered before this tick's picture, which alone answers the refresh.
// Pictures of several units stay whole.
TEST(VideoChain, APictureThatArrivesLateGoesOutAsAPictureOfItsOwnBeforeTheNewOne) {
  for (const std::uint8_t units : {1, 2}) {
    SCOPED_TRACE(fmt::format("{} units per picture", units));
    VideoChainFixture f(std::make_unique<FakePictures>(-1));
    f.log->units_per_picture = units;
    // Makes the encoder keep the next picture back, so the first tick runs into its receive
    // timeout, returns an error and leaves the ring empty.
    f.log->hold_next = true;
    auto waited = f.tick(TickRequest{.frame = 7, .key = true});
    ASSERT_TRUE(std::holds_alternative<StageError>(waited));
    EXPECT_TRUE(f.taken().empty());
    // The worker gives the request back: the same frame number and key wish.
    auto r = f.tick(TickRequest{.frame = 7, .key = true});
    ASSERT_TRUE(std::holds_alternative<Published>(r));
    // The late picture takes the requested number 7 and the new one moves on to 8. The result
    // reports two pictures, so a caller that counted one per tick would hand out 8 again.
    EXPECT_EQ(std::get<Published>(r).pictures, 2u);
    auto items = f.taken();
    ASSERT_EQ(items.size(), 2u * units);
    for (std::size_t i = 0; i < items.size(); ++i) {
      SCOPED_TRACE(fmt::format("unit {}", i));
      // With two units per picture the ring holds four items: 0 and 1 are the late picture 7, 2
      // and 3 are picture 8. Items 0 and 2 open a picture, 1 and 3 complete one.
      const bool late = i < units;
      const bool starts = i % units == 0;
      const bool ends = i % units == units - 1u;
      EXPECT_EQ(items[i].frame, late ? 7u : 8u);
      EXPECT_EQ(items[i].first_unit, starts ? 1 : 0);
      EXPECT_EQ(items[i].completion, ends ? 1 : 0);
      // The late picture stays without the refresh mark although its own tick had asked for a key.
      EXPECT_EQ(items[i].refresh, late ? 0 : 1);
    }
  }
}

// Nothing new came for this tick, but a late picture did: it went out under the
// tick's number, so the tick counts as published (the new one comes late next).
TEST(VideoChain, ALatePictureAloneMakesThePublishedTick) {
  VideoChainFixture f(std::make_unique<FakePictures>(-1));
  f.log->hold_next = true;
  ASSERT_TRUE(std::holds_alternative<StageError>(f.tick(TickRequest{.frame = 3})));
  // Held back a second time: this tick's own picture stays in the encoder, and only the one from
  // the tick before comes out.
  f.log->hold_next = true;
  auto r = f.tick(TickRequest{.frame = 3});
  ASSERT_TRUE(std::holds_alternative<Published>(r));
  EXPECT_EQ(std::get<Published>(r).pictures, 1u);
  auto items = f.taken();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].frame, 3u);
  EXPECT_EQ(items[0].completion, 1);
}

// The fake source reports its queued errors in order, one per tick. A full pool can empty again,
// so it is transient; a window that is gone must get some other severity, and the test leaves open
// which.
TEST(VideoChain, AFullCapturePoolIsATransientCaptureError) {
  VideoChainFixture f(std::make_unique<FakePictures>(-1, std::deque<CaptureError>{CaptureError{CaptureError::PoolEmpty{}},
                                                                         CaptureError{CaptureError::Gone{"window gone"}}}));
  auto first = f.tick();
  ASSERT_TRUE(std::holds_alternative<StageError>(first));
  // into_failure uses the error up, so it is moved out of the result first.
  auto failure = std::get<StageError>(std::move(first)).into_failure();
  EXPECT_EQ(failure.severity, Severity::Transient);
  EXPECT_EQ(failure.message, "capture: texture pool empty: all frames in use");
  auto second = f.tick();
  ASSERT_TRUE(std::holds_alternative<StageError>(second));
  EXPECT_NE(std::get<StageError>(std::move(second)).into_failure().severity, Severity::Transient);
}

// Follows the pool's free slots through the chain to show that pictures are passed on without a
// copy and are not kept longer than needed.
TEST(VideoChain, TheEncoderReadsTheCapturesOwnPicturesAndTheyGoBackToItsPool) {
  auto capture = std::make_unique<testing::FakeCapture>(64, 32, 3);
  // The capture is about to be moved into the chain; these shared handles let the test watch its
  // pool and its record of delivered pictures afterwards, even once the chain is gone.
  auto pool = capture->pool;
  auto delivered = capture->delivered;
  auto t = tier();
  t.width = 64;
  t.height = 32;
  {
    VideoChainFixture f(captured_pictures(std::move(capture), 64, 32), t);
    // More pictures than the pool has slots: each must come back once the next one
    // is encoded (the chain keeps only the last for repeats).
    for (std::uint32_t i = 0; i < 7; ++i) {
      ASSERT_TRUE(std::holds_alternative<Published>(f.tick(TickRequest{.frame = i, .key = i == 0}))) << i;
      f.taken();
      // Three slots less the one picture the chain keeps for repeats. Keeping one more per tick
      // would use up the pool well before the seventh picture.
      EXPECT_EQ(pool->free_count(), 2u) << i;
    }
    std::lock_guard lock(f.log->lock);
    EXPECT_EQ(f.log->luma, *delivered) << "the encoder read the capture's own planes";
  }
  // Destroying the chain gives back the last picture too, so the pool is whole again.
  EXPECT_EQ(pool->free_count(), 3u);
}

// The same pool rule with a real encoder, which may hold references to its input that the fake one
// does not.
TEST(VideoChain, LibavcodecLetsGoOfTheCapturedPictureOnceEncoded) {
  auto capture = std::make_unique<testing::FakeCapture>(128, 64, 3);
  auto pool = capture->pool;
  auto t = tier(30);
  t.width = 128;
  t.height = 64;
  t.bitrate_kbps = 500;
  auto encoder = brindlet_enc_vt::create_encoder(encoder_config(t));
  ASSERT_TRUE(encoder) << brindlet_enc_vt::encoder_error_text(encoder.error());
  auto runner = Runner::create(RunnerConfig::video());
  WorkerToken token;
  VideoChain chain(*runner, token, runner->generation(), t, captured_pictures(std::move(capture), 128, 64),
                   std::move(*encoder));
  for (std::uint32_t i = 0; i < 8; ++i) {
    TickTimings timings{};
    auto r = chain.tick(TickRequest{.frame = i, .key = i == 0}, timings);
    ASSERT_TRUE(std::holds_alternative<Published>(r)) << i;
    // Polled and not checked at once, since the encoder may let go of the picture shortly after
    // the tick has returned. One slot of three stays taken by the picture kept for repeats.
    EXPECT_TRUE(testing::eventually([&] { return pool->free_count() == 2; })) << i;
  }
}

// The odd width 1281 comes out as the even 1280. The tier has both hdr and hdr_possible set and
// gets ten bits and its own colour description, unlike the default tier in the last line.
TEST(VideoChain, EncoderConfigurationOfATier) {
  auto t = tier(30);
  t.width = 1281;
  t.hdr = true;
  t.hdr_possible = true;
  const auto c = encoder_config(t);
  EXPECT_EQ(c.width, 1280u);
  EXPECT_EQ(c.colour, (std::array<std::uint8_t, 4>{0, 9, 16, 9}));
  EXPECT_EQ(c.input_format, 5);
  EXPECT_TRUE(c.ten_bit);
  EXPECT_EQ(c.chain_rate, std::optional<std::uint16_t>(30));
  EXPECT_EQ(encoder_config(tier()).colour, (std::array<std::uint8_t, 4>{0, 1, 1, 1}));
}

// A display without a number equals the default Display, while a window needs its number. Missing,
// non-numeric and negative numbers, unknown words and empty text give no value and no fallback
// source.
TEST(VideoChain, SourceTexts) {
  EXPECT_EQ(parse_source("display"), (SourceSpec{SourceSpec::Display{}}));
  EXPECT_EQ(parse_source("display:3"), (SourceSpec{SourceSpec::Display{3}}));
  EXPECT_EQ(parse_source("window:77"), (SourceSpec{SourceSpec::Window{77}}));
  EXPECT_EQ(parse_source("annexb:a/b.h264"), (SourceSpec{SourceSpec::AnnexB{"a/b.h264"}}));
  EXPECT_EQ(parse_source("vt"), (SourceSpec{SourceSpec::Vt{}}));
  for (auto bad : {"window:", "window:x", "display:-1", "pattern", ""}) EXPECT_FALSE(parse_source(bad)) << bad;
}

// Runs the whole path, with the family launching the chain on a worker thread and a viewer's
// outlet collecting the units. The test asks for no key; the first picture must be one anyway, as
// a viewer can't start decoding without it.
TEST(VideoChain, ARunningTiersFirstPictureIsKey) {
  auto log = std::make_shared<EncoderLog>();
  ChainHandle handle;
  handle.open_capture = [](const SourceSpec&, std::uint32_t w, std::uint32_t h, std::uint32_t,
                           bool) -> std::expected<std::unique_ptr<CaptureSource>, StageError> {
    return std::make_unique<testing::FakeCapture>(w, h, 4);
  };
  handle.create_encoder = [log](const brindlet_enc_vt::EncoderConfig&)
      -> std::expected<std::unique_ptr<brindlet_enc_vt::VideoEncoder>, brindlet_enc_vt::EncoderError> {
    return std::make_unique<FakeEncoder>(log);
  };
  MediaFamilyParts parts;
  parts.launcher = thread_launcher(video_chain_kind(handle));
  auto tiers = std::make_shared<SharedTiers>(testing::display_tiers(1280, 720, "display"));
  VideoFamily family(tiers, std::move(parts));
  auto got = std::make_shared<testing::Collected>();
  const auto track = *TrackName::parse("video.main");
  ASSERT_TRUE(family.open(SessionRights{std::nullopt, SessionId{1}, 2, Role::viewer}, track,
                          Outlet(std::make_unique<testing::CollectingSender<VideoSender>>(got))));
  ASSERT_TRUE(testing::eventually([&] { return got->units.load() >= 5; }));
  family.close(SessionId{1}, track);
  // The log is filled from the worker's thread, so it is read under its lock.
  std::lock_guard lock(log->lock);
  ASSERT_FALSE(log->encoded.empty());
  EXPECT_TRUE(log->encoded[0].key);
  std::lock_guard got_lock(got->lock);
  // Masked because other bits may be set as well: a picture of a single unit also carries the mark
  // of a last unit.
  EXPECT_EQ(got->flags[0] & 0x10001u, 0x10001u) << "the first unit delivered answers the key wish";
}

// Keeps the body of every record it is given.
class BodySender final : public RecordsSender {
 public:
  explicit BodySender(std::shared_ptr<std::vector<std::vector<std::uint8_t>>> bodies) : bodies_(std::move(bodies)) {}
  std::expected<void, OutletError> send(const TrackRecord& r) override {
    bodies_->emplace_back(r.body.begin(), r.body.end());
    return {};
  }

 private:
  std::shared_ptr<std::vector<std::vector<std::uint8_t>>> bodies_;
};

// Runs each case through the real build step. The cursor is published only when the handle carries
// the state and the chain opens the capture itself; whether the source is a display or a window
// makes no difference.
TEST(VideoChain, ASourceTheChainOpensPublishesTheCursorWhenTheHandleCarriesTheState) {
  struct Case {
    const char* source;
    bool with_state;
    bool with_hub;
    bool publishes;
  };
  const Case cases[] = {
      {"display", true, false, true},
      {"window:5", true, false, true},
      {"display", false, false, false},
      // Through the hub the capture is opened by the shared capture's own opener.
      {"display", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} state {} hub {}", c.source, c.with_state, c.with_hub));
    auto state = std::make_shared<CursorState>();
    auto bodies = std::make_shared<std::vector<std::vector<std::uint8_t>>>();
    state->add(false, *TrackName::parse("cursor"), std::make_unique<BodySender>(bodies), SessionId{1});
    // Without this the starting record would be counted as one published by the chain, and the
    // cases that expect none would fail.
    bodies->clear();  // the record every new subscriber starts with
    ChainHandle handle;
    if (c.with_state) handle.cursor = state;
    auto opener = [](const SourceSpec&, std::uint32_t w, std::uint32_t h, std::uint32_t,
                     bool) -> std::expected<std::unique_ptr<CaptureSource>, StageError> {
      auto capture = std::make_unique<testing::FakeCapture>(w, h);
      // In a 64x32 picture this is x 32/64 = 0.5 and y 8/32 = 0.25, the fractions expected in the
      // record below.
      capture->cursor_x = 32;
      capture->cursor_y = 8;
      return capture;
    };
    handle.open_capture = opener;
    if (c.with_hub) handle.hub = std::make_shared<SharedCaptures>(RunnerConfig::video(), opener, 64, 32, 30);
    auto log = std::make_shared<EncoderLog>();
    handle.create_encoder = [log](const brindlet_enc_vt::EncoderConfig&)
        -> std::expected<std::unique_ptr<brindlet_enc_vt::VideoEncoder>, brindlet_enc_vt::EncoderError> {
      return std::make_unique<FakeEncoder>(log);
    };
    auto t = tier();
    t.source = c.source;
    t.width = 64;
    t.height = 32;
    auto runner = Runner::create(RunnerConfig::video());
    WorkerToken token;
    BuildContext ctx{*runner, token, runner->generation()};
    auto chain = video_chain_kind(handle)->build(std::any(t), ctx);
    ASSERT_TRUE(chain);
    TickTimings timings{};
    // A shared capture delivers its first picture after its own start.
    const auto until = std::chrono::steady_clock::now() + 10s;
    // Ticks before the first picture may come back with nothing, so their results are ignored. The
    // loop ends with the first encoded picture, which is why exactly one is expected below; the 10
    // s limit turns a capture that never delivers into a failure and not a hang.
    while (log->encoded.empty() && std::chrono::steady_clock::now() < until) {
      (*chain)->tick(TickRequest{.key = true}, timings);
    }
    ASSERT_EQ(log->encoded.size(), 1u);
    if (c.publishes) {
      const auto expected = cursor_record({0, 0.5f, 0.25f, kCursorVisible});
      ASSERT_EQ(bodies->size(), 1u);
      EXPECT_EQ((*bodies)[0], std::vector<std::uint8_t>(expected.begin(), expected.end()));
    } else {
      EXPECT_TRUE(bodies->empty());
    }
  }
}

// The host picks a tier's size from the screen and the viewers' wishes (450x360
// is the 360 rung of a 5:4 screen): the test pattern builds at each of them;
// only a size no picture can have fails, as an unsupported capture.
TEST(VideoChain, TheTestPatternBuildsAtEverySizeTheHostMayPick) {
  struct Case {
    std::uint32_t width, height;
    bool builds;
  };
  // 450 is even but not a multiple of 4, so the pattern may not insist on coarser alignment. 64
  // and 62 lie on either side of the smallest width that is accepted.
  for (const Case c : {Case{450, 360, true}, Case{1280, 1024, true}, Case{640, 360, true}, Case{64, 36, true},
                       Case{62, 36, false}}) {
    ChainHandle handle;
    handle.create_encoder = [](const brindlet_enc_vt::EncoderConfig&)
        -> std::expected<std::unique_ptr<brindlet_enc_vt::VideoEncoder>, brindlet_enc_vt::EncoderError> {
      return std::make_unique<FakeEncoder>(std::make_shared<EncoderLog>());
    };
    VideoTierConfig t = tier();
    t.source = "vt";
    t.width = c.width;
    t.height = c.height;
    auto runner = Runner::create(RunnerConfig::video());
    WorkerToken token;
    BuildContext ctx{*runner, token, runner->generation()};
    auto chain = video_chain_kind(handle)->build(std::any(t), ctx);
    EXPECT_EQ(chain.has_value(), c.builds) << c.width << "x" << c.height;
    if (!chain) {
      // The message names the size that was asked for, so the refused tier can be told from the
      // log.
      EXPECT_EQ(StageError(chain.error()).into_failure().message,
                fmt::format("capture: unsupported capture configuration: pattern size {}x{}", c.width, c.height));
    }
  }
}

// A stage may be reported only once it has been reached: when the encoder fails to open, the build
// fails and the trace stays empty, even though the capture opener would have succeeded.
TEST(VideoChain, TheJoinTraceHearsOfTheEncoderOnlyOnceItIsOpen) {
  struct Case {
    bool encoder_opens;
    std::vector<std::string> stages;
  };
  const Case cases[] = {{true, {"encoder_open"}}, {false, {}}};
  for (const auto& c : cases) {
    std::vector<std::string> stages;
    ChainHandle handle;
    handle.open_capture = [](const SourceSpec&, std::uint32_t w, std::uint32_t h, std::uint32_t,
                             bool) -> std::expected<std::unique_ptr<CaptureSource>, StageError> {
      return std::make_unique<testing::FakeCapture>(w, h);
    };
    const bool opens = c.encoder_opens;
    handle.create_encoder = [opens](const brindlet_enc_vt::EncoderConfig&)
        -> std::expected<std::unique_ptr<brindlet_enc_vt::VideoEncoder>, brindlet_enc_vt::EncoderError> {
      if (!opens) return std::unexpected(brindlet_enc_vt::EncoderError{brindlet_enc_vt::EncoderError::Unsupported{"no"}});
      return std::make_unique<FakeEncoder>(std::make_shared<EncoderLog>());
    };
    // Holds stages by reference, so stages is declared before the handle and the chain and
    // outlives both.
    handle.join_trace = [&](std::string_view stage) { stages.emplace_back(stage); };
    auto runner = Runner::create(RunnerConfig::video());
    WorkerToken token;
    BuildContext ctx{*runner, token, runner->generation()};
    auto chain = video_chain_kind(handle)->build(std::any(tier()), ctx);
    EXPECT_EQ(chain.has_value(), c.encoder_opens);
    EXPECT_EQ(stages, c.stages);
  }
}

}  // namespace
}  // namespace brindlet_pipeline
