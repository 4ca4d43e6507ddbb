#include "brindlet_player/video.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "brindlet_player/frame_mailbox.hpp"
#include "brindlet_player/presenter.hpp"

#include "support/video_fakes.hpp"

namespace brindlet_player::video {
namespace {

using testing::key;
using testing::recovery;
using testing::UnitFields;
using testing::VideoHarness;
using VideoKind = brindlet_player_decode::DecodeError::Kind;
using Codec = brindlet_player_decode::Codec;

const RecoveryRequest key_request{RecoveryRequest::Kind::KeyFrame, 0, 0};
RecoveryRequest range(std::uint32_t lo, std::uint32_t hi) { return {RecoveryRequest::Kind::Range, lo, hi}; }

TEST(Patience, ThreeRoundTripsWithinEightyToFiveHundredMilliseconds) {
  struct Case {
    std::uint64_t rtt_us;
    std::uint64_t patience_us;
  };
  for (const auto& c : {Case{10'000, 80'000}, Case{100'000, 300'000}, Case{0, 500'000}, Case{400'000, 500'000},
                        Case{1, 80'000}, Case{~std::uint64_t{0} / 2, 500'000}}) {
    EXPECT_EQ(patience_us(c.rtt_us), c.patience_us) << c.rtt_us;
  }
}

TEST(VideoFrameHeader, ReadsFieldsAndRefusesWhatCannotBeTrusted) {
  auto bytes = testing::unit_bytes({.number = 1, .codec = 3, .flags = key | recovery, .capture_time = 0x0102030405060708,
                                    .host_time = 0xA0B0C0D0, .header_length = 28});
  const auto header = VideoFrameHeader::read(bytes);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->header_length, 28);
  EXPECT_EQ(header->codec, 3);
  EXPECT_TRUE(header->key_frame());
  EXPECT_TRUE(header->recovery_frame());
  EXPECT_EQ(header->width, 64);
  EXPECT_EQ(header->height, 36);
  EXPECT_EQ(header->capture_time, 0x0102030405060708U);
  EXPECT_EQ(header->host_time, 0xA0B0C0D0U);

  struct Case {
    const char* name;
    std::vector<std::uint8_t> data;
  };
  auto with = [](std::size_t at, std::uint8_t value) {
    auto b = testing::unit_bytes({.number = 1});
    b[at] = value;
    return b;
  };
  auto beyond = testing::unit_bytes({.number = 1, .payload = 0});
  beyond[0] = 25;
  for (const auto& c : {Case{"empty", {}}, Case{"length 23", with(0, 23)}, Case{"codec 0", with(1, 0)},
                        Case{"codec 4", with(1, 4)}, Case{"length beyond the data", beyond},
                        Case{"shorter than a header", std::vector<std::uint8_t>(10, 24)}}) {
    EXPECT_FALSE(VideoFrameHeader::read(c.data)) << c.name;
  }
}

TEST(VideoThread, UnreadableUnitsAreDroppedAndCounted) {
  VideoHarness h;
  auto bytes = testing::unit_bytes({.number = 1, .flags = key});
  for (auto [at, value] : {std::pair{0, 23}, std::pair{1, 0}, std::pair{1, 4}}) {
    auto b = bytes;
    b[at] = static_cast<std::uint8_t>(value);
    h.send(VideoMessage{VideoMessage::Unit{h.stream_unit(1, b, 1'000'000)}});
  }
  h.send(VideoMessage{VideoMessage::Unit{h.stream_unit(1, {}, 1'000'000)}});
  h.run();
  EXPECT_EQ(h.stats->dropped_pictures.load(), 4U);
  EXPECT_TRUE(h.script->created.empty());
  EXPECT_EQ(h.pool->free_count(), h.pool->size());
}

TEST(VideoThread, NonKeyStartIsWithheldAndAsksForAKeyFrameEachPatience) {
  VideoHarness h;
  h.stats->rtt_us.store(100'000);  // patience 300 ms
  for (std::uint64_t ms : {0, 100, 299, 300, 500, 600}) h.unit({.number = 1, .arrival = 1'000'000 + ms * 1000});
  h.unit({.number = 7, .flags = key, .arrival = 1'700'000});
  h.unit({.number = 8, .arrival = 1'710'000});
  h.run();
  EXPECT_EQ(*h.requests, (std::vector<RecoveryRequest>{key_request, key_request, key_request}));
  EXPECT_EQ(h.stats->dropped_pictures.load(), 6U);
  EXPECT_EQ(h.script->decoded_units, (std::vector<std::uint32_t>{7, 8}));
  EXPECT_EQ(h.stats->decode_count.load(), 2U);
}

TEST(VideoThread, LossWhileHealthyAsksForTheRangeThenARecoveryOrKeyFrameDecodes) {
  for (std::uint8_t resumes : {recovery, key}) {
    VideoHarness h;
    h.unit({.number = 1, .flags = key});
    h.send(VideoMessage{VideoMessage::Lost{2, 3}});
    h.unit({.number = 4, .arrival = 1'010'000});  // withheld
    h.unit({.number = 5, .flags = resumes, .arrival = 1'020'000});
    h.unit({.number = 6, .arrival = 1'030'000});
    h.run();
    EXPECT_EQ(*h.requests, std::vector<RecoveryRequest>{range(2, 3)});
    EXPECT_EQ(h.script->decoded_units, (std::vector<std::uint32_t>{1, 5, 6}));
    EXPECT_EQ(h.stats->dropped_pictures.load(), 1U);
  }
}

// Pictures on streams of their own can finish out of order: one that comes
// after a later one was decoded is not decoded in its place but counts as
// lost, and the pictures after it wait for the recovery. A key frame is taken
// whatever its number.
TEST(VideoThread, AUnitOlderThanOneDecodedIsLostAndAKeyFrameStartsAfresh) {
  VideoHarness h;
  h.unit({.number = 10, .flags = key});
  h.unit({.number = 12});
  h.unit({.number = 11});  // late
  h.unit({.number = 13});  // withheld while recovering
  h.unit({.number = 14, .flags = recovery});
  h.unit({.number = 14});  // again
  h.unit({.number = 3, .flags = key});  // the host numbered anew
  h.unit({.number = 4});
  h.run();
  EXPECT_EQ(*h.requests, (std::vector<RecoveryRequest>{range(11, 11), range(14, 14)}));
  EXPECT_EQ(h.script->decoded_units, (std::vector<std::uint32_t>{10, 12, 14, 3, 4}));
  EXPECT_EQ(h.stats->dropped_pictures.load(), 3U);
}

// A unit far from the last one decoded belongs to another numbering. The key
// frame that starts a new numbering was lost: its units are not taken for late
// pictures (which would hold every unit, recovery frames too, until the new
// numbers passed the old). A straggler of the old numbering after the new key
// frame is not decoded into the new pictures. Either way the thread asks for a
// key frame at once and starts again from it.
TEST(VideoThread, AUnitFarFromTheLastIsAnotherNumberingAndWaitsForAKeyFrame) {
  VideoHarness h;
  h.stats->rtt_us.store(100'000);  // patience 300 ms: one request for each wait below
  h.unit({.number = 500, .flags = key});
  h.unit({.number = 501});
  h.unit({.number = 2, .arrival = 1'010'000});  // the new numbering's key frame (1) was lost
  h.unit({.number = 3, .flags = recovery, .arrival = 1'020'000});
  h.unit({.number = 4, .flags = key, .arrival = 1'030'000});
  h.unit({.number = 5, .arrival = 1'040'000});
  h.unit({.number = 450, .arrival = 1'050'000});  // a straggler of the old numbering
  h.unit({.number = 6, .arrival = 1'060'000});
  h.unit({.number = 7, .flags = key, .arrival = 1'070'000});
  h.unit({.number = 8, .arrival = 1'080'000});
  h.unit({.number = 60 + 8, .arrival = 1'090'000});  // a second of pictures lost: still this numbering
  h.run();
  EXPECT_EQ(*h.requests, (std::vector<RecoveryRequest>{key_request, key_request}));
  EXPECT_EQ(h.script->decoded_units, (std::vector<std::uint32_t>{500, 501, 4, 5, 7, 8, 68}));
}

TEST(Recovery, LaterLossAsksAgainAtOnceEarlierWaitsForThePatience) {
  std::vector<RecoveryRequest> sent;
  Recovery r([&](const RecoveryRequest& q) { sent.push_back(q); });
  const std::uint64_t rtt = 10'000;  // patience 80 ms
  ASSERT_TRUE(r.admit(true, false, 0, rtt));
  r.decoded();
  r.lost(10, 12, 1'000, rtt);
  r.lost(13, 15, 2'000, rtt);  // later hi: at once
  r.lost(8, 9, 3'000, rtt);    // earlier hi: not yet
  r.lost(8, 9, 81'999, rtt);   // still within the patience
  r.lost(8, 9, 82'000, rtt);   // patience passed: asks, keeps the later unit
  EXPECT_EQ(sent, (std::vector<RecoveryRequest>{range(10, 12), range(13, 15), range(8, 9)}));
  const auto& state = std::get<Recovering>(r.state());
  EXPECT_TRUE(state.after_loss);
  EXPECT_EQ(state.unit, 15U);
  EXPECT_EQ(state.request_time, 82'000U);
  // Wrapping order: 0 comes after 0xFFFFFFFF.
  Recovery w([&](const RecoveryRequest& q) { sent.push_back(q); });
  w.decoded();
  w.lost(0xFFFFFFF0, 0xFFFFFFFF, 0, rtt);
  w.lost(0, 1, 1, rtt);
  EXPECT_EQ(sent.back(), range(0, 1));
}

TEST(Recovery, WithheldUnitsWhileRecoveringAskForAKeyFrameAfterThePatience) {
  std::vector<RecoveryRequest> sent;
  Recovery r([&](const RecoveryRequest& q) { sent.push_back(q); });
  r.decoded();
  r.lost(5, 5, 0, 10'000);
  EXPECT_FALSE(r.admit(false, false, 79'999, 10'000));
  EXPECT_FALSE(r.admit(false, false, 80'000, 10'000));  // asks for a key frame now
  EXPECT_FALSE(r.admit(false, true, 90'000, 10'000));   // a recovery frame no longer does
  EXPECT_TRUE(r.admit(true, false, 95'000, 10'000));
  EXPECT_EQ(sent, (std::vector<RecoveryRequest>{range(5, 5), key_request}));
  r.lost(6, 6, 200'000, 10'000);  // a key frame was asked for: asks for one again
  EXPECT_EQ(sent.back(), key_request);
  EXPECT_EQ(std::get<Recovering>(r.state()).unit, 6U);
}

TEST(VideoThread, TwentyBadBitstreamsInARowResetTheDecoder) {
  struct Case {
    int before;        // failures before one success (none when 0)
    int after;         // failures after it
    int resets;
  };
  for (const auto& c : {Case{0, 20, 1}, Case{0, 19, 0}, Case{19, 19, 0}, Case{19, 20, 1}, Case{0, 40, 2}}) {
    VideoHarness h;
    h.script->fail(VideoKind::BadBitstream, c.before);
    if (c.before > 0) h.script->answers.push_back(testing::picture(0));
    h.script->fail(VideoKind::BadBitstream, c.after);
    const int units = c.before + (c.before > 0 ? 1 : 0) + c.after;
    for (int n = 1; n <= units; ++n) h.unit({.number = static_cast<std::uint32_t>(n), .flags = key});
    h.run();
    EXPECT_EQ(h.script->resets, c.resets) << c.before << "+" << c.after;
    EXPECT_EQ(h.requests->size(), static_cast<std::size_t>(c.before + c.after));
    EXPECT_EQ(h.stats->dropped_pictures.load(), static_cast<std::uint32_t>(c.before + c.after));
  }
}

TEST(VideoThread, DeviceLostResetsAndAsksForAKeyFrame) {
  VideoHarness h;
  h.script->answers.push_back(testing::picture(0));
  h.script->fail(VideoKind::DeviceLost);
  h.unit({.number = 1, .flags = key});
  h.unit({.number = 2});
  h.unit({.number = 3, .arrival = 1'001'000});  // withheld: recovering
  h.run();
  EXPECT_EQ(h.script->resets, 1);
  EXPECT_EQ(*h.requests, std::vector<RecoveryRequest>{key_request});
  EXPECT_EQ(h.script->decoded_units, (std::vector<std::uint32_t>{1, 2}));
}

TEST(VideoThread, UnsupportedStreamIsFatal) {
  VideoHarness h;
  h.script->fail(VideoKind::Unsupported);
  h.unit({.number = 1, .flags = key});
  h.unit({.number = 2, .flags = key});
  h.run();
  ASSERT_EQ(h.events->size(), 1U);
  EXPECT_EQ(h.events->front(),
            R"({"event":"error","code":"decoder","message":"unsupported stream: scripted"})");
  EXPECT_TRUE(h.stats->finish.load());
  ASSERT_EQ(h.posts->size(), 1U);
  const auto* quit = std::get_if<loop::Quit>(&h.posts->front().kind);
  ASSERT_NE(quit, nullptr);
  EXPECT_TRUE(quit->decoder_failed);
  EXPECT_EQ(h.script->decoded_units, std::vector<std::uint32_t>{1});
}

TEST(VideoThread, CodecChangeMakesANewDecoderWaitingForAKeyFrame) {
  VideoHarness h;
  h.unit({.number = 1, .codec = 2, .flags = key});
  h.unit({.number = 2, .codec = 3});
  h.unit({.number = 3, .codec = 3, .flags = key});
  h.run();
  EXPECT_EQ(h.script->created, (std::vector<Codec>{Codec::hevc, Codec::av1}));
  EXPECT_EQ(*h.requests, std::vector<RecoveryRequest>{key_request});
  EXPECT_EQ(h.script->decoded_units, (std::vector<std::uint32_t>{1, 3}));
}

TEST(VideoThread, ResetWaitsForAKeyFrameAndClearsThePresentationFlags) {
  VideoHarness h;
  h.stats->presentation_flags.store(3);
  h.unit({.number = 1, .flags = key});
  // The thread has decoded the key frame when the reset comes (a reset takes
  // the units still queued before it out of the queue).
  auto in = h.inputs();
  std::thread thread([&in] { video::run(std::move(in)); });
  const auto shown = h.mailbox->wait_take(std::chrono::seconds(10));
  // No assertion may leave before the join.
  EXPECT_EQ(shown ? shown->timing.unit : 0u, 1u) << "the key frame was not decoded";
  h.send(VideoMessage{VideoMessage::Reset{}});
  h.unit({.number = 2});
  h.tx = VideoQueueSender();  // the thread ends once it has taken everything
  thread.join();
  EXPECT_EQ(h.script->resets, 1);
  EXPECT_EQ(h.stats->presentation_flags.load(), 0);
  EXPECT_EQ(*h.requests, std::vector<RecoveryRequest>{key_request});
}

TEST(VideoThread, DecodeInputCarriesColourCaptureTimeAndArrival) {
  VideoHarness h;
  h.stats->clock_offset_us.store(500);
  h.stats->clock_known.store(true);
  h.unit({.number = 1, .flags = key, .arrival = 0, .capture_time = 400});
  h.send(VideoMessage{VideoMessage::Colour{std::nullopt, {1, 9, 16, 9}}});
  h.unit({.number = 2, .arrival = 77, .capture_time = 10'500});
  h.run();
  ASSERT_EQ(h.script->inputs.size(), 2U);
  const auto& first = h.script->inputs[0];
  EXPECT_EQ(first.host_capture_us, 1U);  // never below 1
  EXPECT_EQ(first.received_us, 1U);
  EXPECT_EQ(first.track_color, (brindlet_player_decode::TrackColor{0, 1, 1, 1}));
  const auto& second = h.script->inputs[1];
  EXPECT_EQ(second.host_capture_us, 10'000U);
  EXPECT_EQ(second.received_us, 77U);
  EXPECT_EQ(second.track_color, (brindlet_player_decode::TrackColor{1, 9, 16, 9}));
  EXPECT_EQ(h.stats->latest_capture_us.load(), 10'500U);
}

TEST(VideoThread, TwoPicturesBeforeTheRenderThreadTakesOneSupersedeTheFirst) {
  VideoHarness h;
  h.unit({.number = 1, .flags = key, .host_time = 3});
  h.unit({.number = 2, .host_time = 4});
  h.run();
  EXPECT_EQ(h.stats->superseded_pictures.load(), 1U);
  auto taken = h.mailbox->try_take();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->timing.unit, 2U);
  EXPECT_EQ(taken->timing.host_time, 4U);
  EXPECT_EQ(taken->frame.frame_seq, 2U);
}

// A window presenter as mode `lowest` uses it on the video thread: it notes
// which pictures it presented, each present as slow as a window's can be.
class WindowPresenter final : public Presenter {
 public:
  bool offscreen() const override { return false; }
  bool reports_glass_times() const override { return false; }
  bool extended_range() const override { return false; }
  void prepare(StatsCounters&) override {}
  void draw_offscreen() override {}
  std::expected<Surface, PresentError> acquire(bool) override { return Surface{1}; }
  std::expected<PresentTimes, PresentError> present(Surface, const brindlet_player_decode::DecodedFrame* picture,
                                                    double) override {
    if (picture != nullptr) presented.push_back(picture->frame_seq);
    return PresentTimes{1, 2};
  }
  void note_outcome(StatsCounters&, const PresentError&) override {}
  void first_picture() override {}
  std::vector<std::uint32_t> presented;
};

// Units that queued up while a present took its time are all decoded, and only
// the newest picture is presented: presenting each in turn would keep every
// later unit waiting for all the presents before it.
TEST(VideoThread, PresentingAtOnceSkipsToTheNewestPictureWhenUnitsWait) {
  VideoHarness h;
  auto presenter = std::make_shared<WindowPresenter>();
  for (std::uint32_t n = 1; n <= 5; ++n) h.unit({.number = n, .flags = n == 1 ? key : std::uint8_t{0}});
  auto in = h.inputs();
  in.output = PresentAtOnce{presenter, make_present_context(h.stats, {})};
  h.tx = VideoQueueSender();
  run(std::move(in));
  EXPECT_EQ(h.script->decoded_units, (std::vector<std::uint32_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(presenter->presented, std::vector<std::uint32_t>{5});
  EXPECT_EQ(h.stats->superseded_pictures.load(), 4U);
  EXPECT_EQ(h.stats->last_presented_unit.load(), 5U);
}

// A decoder slower than the stream always has a unit waiting: its pictures are
// superseded only for a frame interval at a time, so some still reach the
// glass before the last.
TEST(VideoThread, PresentingAtOnceStillPresentsWhileTheDecoderFallsBehind) {
  VideoHarness h;
  auto presenter = std::make_shared<WindowPresenter>();
  for (std::uint32_t n = 1; n <= 12; ++n) h.unit({.number = n, .flags = n == 1 ? key : std::uint8_t{0}});
  h.stats->stream_fps.store(60);
  auto in = h.inputs();
  in.output = PresentAtOnce{presenter, make_present_context(h.stats, {})};
  // Every reading of the thread's clock is 4 ms later: a unit's decoding
  // takes several, which is more than a frame interval.
  in.clock = [&h] { return h.clock_now += 4'000; };
  h.tx = VideoQueueSender();
  run(std::move(in));
  EXPECT_EQ(h.script->decoded_units.size(), 12U);
  ASSERT_GE(presenter->presented.size(), 3U) << ::testing::PrintToString(presenter->presented);
  EXPECT_LT(presenter->presented.size(), 12U) << ::testing::PrintToString(presenter->presented);
  EXPECT_EQ(presenter->presented.back(), 12U);
}

// A unit that comes once the last one was presented is presented in turn:
// only a unit already waiting supersedes a picture.
TEST(VideoThread, PresentingAtOnceShowsEveryPictureOfUnitsThatDoNotWait) {
  VideoHarness h;
  auto presenter = std::make_shared<WindowPresenter>();
  auto in = h.inputs();
  in.output = PresentAtOnce{presenter, make_present_context(h.stats, {})};
  auto tx = std::move(h.tx);
  std::thread video([in = std::move(in)]() mutable { run(std::move(in)); });
  for (std::uint32_t n = 1; n <= 3; ++n) {
    ASSERT_EQ(tx.try_send(VideoMessage{VideoMessage::Unit{h.stream_unit(
                  n, testing::unit_bytes({.number = n, .flags = n == 1 ? key : std::uint8_t{0}}), 1'000'000)}}),
              Offered::Sent);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (h.stats->last_presented_unit.load() != n && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  tx = VideoQueueSender();
  video.join();
  EXPECT_EQ(presenter->presented, (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(h.stats->superseded_pictures.load(), 0U);
}

TEST(VideoThread, JoinsTheGroupsOfAReassembledUnitAndDropsOneWithoutALastGroup) {
  namespace ra = brindlet_msp::reassembly;
  std::vector<ra::Slot> slots(2);
  auto pool = ra::SlotPool::create(std::move(slots));
  const auto bytes = testing::unit_bytes({.number = 9, .flags = key, .payload = 100});
  auto make = [&](bool last_known) {
    auto lease = *pool->take();
    auto* slot = lease.get_mut();
    slot->reset(9, 5'000);
    // Three groups of 40, 40 and the rest, laid out apart in the buffer.
    std::size_t at = 0;
    for (std::uint8_t g = 0; g < 3; ++g) {
      const std::size_t n = g < 2 ? 40 : bytes.size() - 80;
      auto& group = slot->groups[g];
      group.offset = 1000U * g;
      group.group_length = static_cast<std::uint32_t>(n);
      group.state = ra::GroupState::Complete;
      std::memcpy(slot->buffer.get() + group.offset, bytes.data() + at, n);
      at += n;
    }
    slot->total = bytes.size();
    slot->groups_seen = 3;
    slot->last_group_known = last_known;
    slot->last_group = 2;
    return ra::VideoUnit{ra::Unit(std::move(lease))};
  };
  VideoHarness h;
  h.send(VideoMessage{VideoMessage::Unit{make(false)}});
  h.send(VideoMessage{VideoMessage::Unit{make(true)}});
  h.run();
  EXPECT_EQ(h.stats->dropped_pictures.load(), 1U);
  EXPECT_EQ(h.script->decoded_units, std::vector<std::uint32_t>{9});
  EXPECT_EQ(pool->free_count(), 2U);
}

TEST(VideoThread, EvidenceKeepsTheFirstPictures) {
  VideoHarness h;
  h.evidence = std::filesystem::path(::testing::TempDir()) / "video-evidence";
  std::filesystem::remove_all(*h.evidence);
  h.evidence_frames = 2;
  for (std::uint32_t n = 1; n <= 3; ++n) h.unit({.number = n, .flags = key, .host_time = 100 * n, .payload = 10});
  h.run();
  std::ifstream lines(*h.evidence / "decoded" / "frames.jsonl");
  std::vector<std::string> got;
  for (std::string line; std::getline(lines, line);) got.push_back(line);
  ASSERT_EQ(got.size(), 2U);
  EXPECT_NE(got[0].find(R"("encode_us":100,"encoded_bytes":10,"file":"000000.yuv","frame":1)"), std::string::npos)
      << got[0];
  EXPECT_TRUE(std::filesystem::exists(*h.evidence / "decoded" / "000001.yuv"));
  EXPECT_FALSE(std::filesystem::exists(*h.evidence / "decoded" / "000002.yuv"));
  EXPECT_TRUE(h.events->empty());
}

TEST(VideoThread, EvidenceFolderThatCannotBeMadeIsFatalBeforeAnyUnit) {
  VideoHarness h;
  h.evidence = "/proc/no-evidence-here";
  h.unit({.number = 1, .flags = key});
  h.run();
  ASSERT_EQ(h.events->size(), 1U);
  EXPECT_TRUE(h.events->front().starts_with(R"({"event":"error","code":"decoder","message":"decoded evidence: )"))
      << h.events->front();
  EXPECT_TRUE(h.script->decoded_units.empty());
  EXPECT_TRUE(h.stats->finish.load());
}

TEST(UnitQueue, FullQueueDropsCountsAndNotesTheUnitLost) {
  VideoHarness h;
  auto [tx, rx] = make_video_queue(1);
  brindlet_msp::reassembly::LostRange lost;
  auto bytes = testing::unit_bytes({.number = 1, .flags = key});
  UnitQueue::offer(tx, lost, h.stream_unit(1, bytes, 1), *h.stats);
  UnitQueue::offer(tx, lost, h.stream_unit(2, bytes, 1), *h.stats);  // full
  EXPECT_EQ(h.stats->dropped_pictures.load(), 1U);
  EXPECT_EQ(lost.peek(), (brindlet_msp::reassembly::Span{2, 2}));
  EXPECT_EQ(h.pool->free_count(), h.pool->size() - 1);  // the dropped unit's buffer is back

  // The held range cannot go while the queue is full: the next unit goes too,
  // counted and noted with it.
  UnitQueue::offer(tx, lost, h.stream_unit(3, bytes, 1), *h.stats);
  EXPECT_EQ(h.stats->dropped_pictures.load(), 2U);
  EXPECT_EQ(lost.peek(), (brindlet_msp::reassembly::Span{2, 3}));
  EXPECT_EQ(h.pool->free_count(), h.pool->size() - 1);

  // With room, the held range goes first, then the unit.
  auto first = rx.recv_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(std::holds_alternative<VideoMessage>(first));
  auto [tx2, rx2] = make_video_queue(4);
  UnitQueue::offer(tx2, lost, h.stream_unit(4, bytes, 1), *h.stats);
  auto a = rx2.recv_for(std::chrono::milliseconds(1));
  auto b = rx2.recv_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(std::holds_alternative<VideoMessage>(a));
  ASSERT_TRUE(std::holds_alternative<VideoMessage>(b));
  EXPECT_EQ(std::get<VideoMessage>(a).kind(), 2);
  const auto& range = std::get<VideoMessage::Lost>(std::get<VideoMessage>(a).what);
  EXPECT_EQ(range.lo, 2U);
  EXPECT_EQ(range.hi, 3U);
  EXPECT_EQ(std::get<VideoMessage>(b).kind(), 1);
  EXPECT_FALSE(lost.peek());
}

TEST(UnitQueue, ClosedQueueDropsWithoutCounting) {
  VideoHarness h;
  auto [tx, rx] = make_video_queue(4);
  { auto gone = std::move(rx); }
  brindlet_msp::reassembly::LostRange lost;
  UnitQueue::offer(tx, lost, h.stream_unit(1, testing::unit_bytes({.number = 1}), 1), *h.stats);
  EXPECT_EQ(h.stats->dropped_pictures.load(), 0U);
  EXPECT_FALSE(lost.peek());
  EXPECT_EQ(h.pool->free_count(), h.pool->size());
}

TEST(VideoQueue, ReceiverSeesTimeoutThenDisconnected) {
  auto [tx, rx] = make_video_queue(2);
  EXPECT_TRUE(std::holds_alternative<VideoQueueReceiver::Timeout>(rx.recv_for(std::chrono::milliseconds(5))));
  EXPECT_EQ(tx.try_send(VideoMessage{VideoMessage::Redraw{}}), Offered::Sent);
  EXPECT_EQ(tx.try_send(VideoMessage{VideoMessage::Redraw{}}), Offered::Sent);
  EXPECT_EQ(tx.try_send(VideoMessage{VideoMessage::Redraw{}}), Offered::Full);
  tx = VideoQueueSender();
  EXPECT_TRUE(std::holds_alternative<VideoMessage>(rx.recv_for(std::chrono::milliseconds(5))));
  EXPECT_TRUE(std::holds_alternative<VideoMessage>(rx.recv_for(std::chrono::milliseconds(5))));
  EXPECT_TRUE(std::holds_alternative<VideoQueueReceiver::Disconnected>(rx.recv_for(std::chrono::milliseconds(5))));
}

// A reset takes the units and lost ranges queued before it out of the queue
// (they are of the stream it replaces), their buffers going back; the other
// messages stay in their order, and what comes after the reset stays.
TEST(VideoQueue, AResetTakesTheUnitsAndLossesQueuedBeforeIt) {
  for (const bool waiting_send : {false, true}) {
    SCOPED_TRACE(waiting_send ? "send" : "try_send");
    VideoHarness h;
    auto [tx, rx] = make_video_queue(5);
    const auto unit = [&](std::uint32_t n) {
      return VideoMessage{VideoMessage::Unit{h.stream_unit(n, testing::unit_bytes({.number = n}), 1)}};
    };
    ASSERT_EQ(tx.try_send(unit(1)), Offered::Sent);
    ASSERT_EQ(tx.try_send(VideoMessage{VideoMessage::Lost{2, 3}}), Offered::Sent);
    ASSERT_EQ(tx.try_send(VideoMessage{VideoMessage::Colour{}}), Offered::Sent);
    ASSERT_EQ(tx.try_send(unit(4)), Offered::Sent);
    ASSERT_EQ(tx.try_send(VideoMessage{VideoMessage::Redraw{}}), Offered::Sent);  // full now
    const auto reset = [] { return VideoMessage{VideoMessage::Reset{}}; };
    EXPECT_EQ(waiting_send ? tx.send(reset()) : tx.try_send(reset()), Offered::Sent) << "the stale ones made room";
    EXPECT_EQ(h.pool->free_count(), h.pool->size()) << "the stale units' buffers are back";
    ASSERT_EQ(tx.try_send(unit(5)), Offered::Sent);
    std::vector<int> kinds;
    while (true) {
      auto got = rx.recv_for(std::chrono::milliseconds(1));
      if (!std::holds_alternative<VideoMessage>(got)) break;
      kinds.push_back(std::get<VideoMessage>(got).kind());
    }
    EXPECT_EQ(kinds, (std::vector<int>{4, 5, 3, 1}));
  }
}

TEST(VideoQueue, GoneReceiverClosesTheQueueAndReturnsWhatItHeld) {
  VideoHarness h;
  auto [tx, rx] = make_video_queue(4);
  EXPECT_EQ(tx.try_send(VideoMessage{VideoMessage::Unit{h.stream_unit(1, testing::unit_bytes({}), 1)}}),
            Offered::Sent);
  rx = make_video_queue(1).second;  // the first queue's receiver is let go here
  EXPECT_EQ(h.pool->free_count(), h.pool->size());
  EXPECT_EQ(tx.try_send(VideoMessage{VideoMessage::Redraw{}}), Offered::Closed);
}

}  // namespace
}  // namespace brindlet_player::video
