// The session link: outlets, track opening, and what a track's sender does to
// the connection's send rate, through a real sink and pacer over a recording
// link.
#include "brindlet_msp_quic/link.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "support/quiet_link.hpp"

namespace brindlet_msp_quic::link {
namespace {

using namespace std::chrono_literals;
using brindlet_msp::TrackClass;

// A link that records the sizes of the datagrams it is given.
class RecordingLink final : public test_support::QuietLink {
 public:
  // QuietLink gets the Quic kind and the datagram limit, so a test can size the link on its own,
  // apart from what the client announces in its welcome.
  explicit RecordingLink(std::size_t max) : QuietLink(Kind::Quic, max) {}
  // Keeps the size and drops the bytes. Each datagram is reported as queued, so the sending side
  // never meets a refusal from this link.
  binding::DatagramSent send_datagram(std::span<const std::uint8_t> datagram) override {
    std::lock_guard lock(mutex);
    sizes.push_back(datagram.size());
    return binding::DatagramSent::Queued;
  }

  // Guards sizes, which the pacer's sends append to while a test may be reading it. Hold it for
  // reads as well.
  std::mutex mutex;
  std::vector<std::size_t> sizes;
};

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shared_ = std::make_shared<session::SessionShared>(io_.get_executor(), DoorLimits::none());
    shared_->rate = std::make_shared<brindlet_netctl::SharedSendRate>();
    shared_->offers = {{"video.main", TrackClass::video}, {"video.side", TrackClass::video},
                       {"input", TrackClass::records}};
    bind(1452);
  }

  // Replaces both the recorder and the session's binding. A test that wants another datagram size
  // calls this before it attaches, so that the outlet is made against the new binding.
  void bind(std::size_t binding_max) {
    recording_ = std::make_shared<RecordingLink>(binding_max);
    shared_->binding = std::make_shared<Binding>(recording_, nullptr, DatagramPrefix{}, binding_max);
  }

  // welcome_max is the client's limit and stands apart from the binding's, which stays 1452 unless
  // bind() is called again. The 20 percent FEC set here, with join.fec on, is what the configs,
  // decisions and rate shares below are checked against.
  Attachment attachment(std::uint16_t welcome_max = 1200) {
    Attachment a;
    a.session = shared_;
    a.control = std::make_shared<session::ControlSender>(shared_, io_.get_executor());
    a.executor = io_.get_executor();
    a.session_number = 7;
    a.settings.video_fec_percent = 20;
    a.settings.pacing = 2;
    a.join.fec = true;
    a.join.max_datagram = welcome_max;
    return a;
  }

  // Drains the session's control queue, so a second call returns what was queued since the first.
  // Frames of other kinds are thrown away on the way.
  std::vector<brindlet_msp::TrackConfig> sent_configs() {
    std::vector<brindlet_msp::TrackConfig> out;
    while (auto f = shared_->control->take()) {
      // The third byte tells the kind of message, 4 being a track config. The body handed to the
      // parser starts after a four-byte header.
      if ((*f)[2] != 4) continue;
      auto c = brindlet_msp::TrackConfig::deserialize(
          std::string_view(reinterpret_cast<const char*>(f->data() + 4), f->size() - 4));
      EXPECT_TRUE(c.has_value());
      if (c) out.push_back(*c);
    }
    return out;
  }

  static VideoSetup hevc(std::uint32_t kbps = 8000) {
    VideoSetup s;
    s.codec = 2;
    s.width = 1920;
    s.height = 1080;
    s.bitrate_kbps = kbps;
    s.codec_config = {0xAB, 0x01};
    return s;
  }

  // Declared first so that it is destroyed last: the session below is built on its executor.
  boost::asio::io_context io_;
  std::shared_ptr<session::SessionShared> shared_;
  std::shared_ptr<RecordingLink> recording_;
};

TEST(LinkRules, Profiles) {
  struct Case {
    std::uint8_t codec;
    bool yuv444;
    std::uint8_t depth;
    std::optional<std::string> profile;
  };
  // Codec 1 has no profile at depth code 1, while codecs 2 and 3 have one for both chroma formats.
  // Depth code 2 and codec 4 stand for values outside the table and must give no profile, not a
  // nearby one.
  const Case cases[] = {{1, false, 0, "high"},      {1, false, 1, std::nullopt}, {1, true, 0, "high444"},
                        {1, true, 1, std::nullopt}, {2, false, 0, "main"},       {2, false, 1, "main10"},
                        {2, true, 0, "main444"},    {2, true, 1, "main444_10"},  {3, false, 0, "main"},
                        {3, false, 1, "main10"},    {3, true, 0, "high444"},     {3, true, 1, "high444_10"},
                        {2, false, 2, std::nullopt}, {4, false, 0, std::nullopt}};
  for (const auto& c : cases)
    EXPECT_EQ(profile_of(c.codec, c.yuv444, c.depth), c.profile) << int(c.codec) << c.yuv444 << int(c.depth);
}

TEST(LinkRules, RatesAndLimits) {
  // 60,000 / 1001 is 59.94 and is cut to 59, not rounded to 60. A zero denominator counts as 1,
  // and a zero rate is raised to 1, so later divisions by the rate stay defined.
  EXPECT_EQ(fps_of(60'000, 1001), 59u);
  EXPECT_EQ(fps_of(30, 0), 30u);
  EXPECT_EQ(fps_of(0, 1), 1u);
  // The cap of 8,000 wins over the wanted 40,000. The second figure never passes the first in
  // these cases: 500 gives 500, and a wanted rate of 0 becomes 1 for both.
  EXPECT_EQ(bitrate_of(40'000, 8'000), (Bitrate{8'000, 1'000}));
  EXPECT_EQ(bitrate_of(40'000, std::nullopt), (Bitrate{40'000, 2'000}));
  EXPECT_EQ(bitrate_of(500, std::nullopt), (Bitrate{500, 500}));
  EXPECT_EQ(bitrate_of(0, std::nullopt), (Bitrate{1, 1}));
  // Record sizes are held between 16 and 16,777,216 (2^24): 4 is raised, 100,000,000 is lowered,
  // and 65,536 passes unchanged.
  EXPECT_EQ(records_max_record(4), 16u);
  EXPECT_EQ(records_max_record(100'000'000), 16'777'216u);
  EXPECT_EQ(records_max_record(65'536), 65'536u);
}

TEST_F(LinkTest, WithoutAnAttachmentOutletsArePeerGoneAndOpeningDoesNothing) {
  SessionLink link;
  EXPECT_EQ(link.video_outlet("video.main").error(), sink::SendError::peer_gone());
  // Opening reports success with no session, so a caller need not treat a missing peer as an
  // error. The empty config list proves that nothing was sent.
  EXPECT_TRUE(link.try_open_track("video.main", hevc()));
  EXPECT_TRUE(sent_configs().empty());
  // Flags and blobs are kept by the link itself, so they can be set and read back with no session
  // attached.
  link.set_flag(3);
  EXPECT_EQ(link.flag_cell()->value, 3);
  const std::uint8_t bytes[] = {1, 2};
  link.set_blob(bytes, 5, 6);
  ASSERT_TRUE(link.blob());
  EXPECT_EQ(link.blob()->bytes.size(), 2u);
}

TEST_F(LinkTest, OpeningAVideoTrackPublishesItAndSendsItsConfig) {
  SessionLink link;
  link.attach(attachment());
  // Taking the outlet is what makes the track live. The sender must stay in scope, because
  // dropping it removes the track from shared_->video.
  auto sender = link.video_outlet("video.main");
  ASSERT_TRUE(sender) << sender.error().display();
  auto setup = hevc(40'000);
  setup.yuv444 = true;
  setup.depth_code = 1;
  setup.rate_num = 60'000;
  setup.rate_den = 1001;
  ASSERT_TRUE(link.try_open_track("video.main", setup));
  const auto configs = sent_configs();
  ASSERT_EQ(configs.size(), 1u);
  ASSERT_TRUE(configs[0].video);
  const auto& v = *configs[0].video;
  EXPECT_EQ(v.profile, "main444_10");
  EXPECT_EQ(v.chroma, brindlet_msp::VideoChroma::yuv444);
  EXPECT_EQ(v.bit_depth, 10);
  EXPECT_EQ(v.fps, 59u);
  EXPECT_EQ(v.bitrate_kbps, 40'000u);
  EXPECT_EQ(v.fec_percent, 20);
  EXPECT_EQ(v.codec_config_hex, "ab01");

  auto track = shared_->video.begin()->second;
  // 1,000,000,000 / 59 cut to whole nanoseconds. The interval comes from the whole frame rate, not
  // from 60,000/1001, which would give about 16,683,333.
  EXPECT_EQ(track->frame_interval_ns.load(), 16'949'152u);
  EXPECT_EQ(track->decision.read(), (session::Decision{3.0, 40'000, 20, 1}));
  EXPECT_EQ(track->picture_version.load(), 1u);
  EXPECT_EQ(track->picture.width, 1920);
  EXPECT_TRUE(track->controller);

  shared_->control.reset();  // never used again below
}

TEST_F(LinkTest, OpeningAnUnknownTrackSaysWhy) {
  SessionLink link;
  link.attach(attachment());
  // The track is offered, but no outlet was taken for it, and an offer alone does not make it
  // open.
  EXPECT_EQ(link.try_open_track("video.side", hevc()).error(), "video track not open: video.side");
  auto bad = hevc();
  bad.codec = 9;
  // No outlet was taken for video.main either, so this message also shows that the codec is
  // checked before the track is looked up.
  EXPECT_EQ(link.try_open_track("video.main", bad).error(), "unknown codec 9");
}

TEST_F(LinkTest, TheClientsBitrateCapLowersTheTrack) {
  SessionLink link;
  auto a = attachment();
  a.join.bitrate_cap_kbps = 8000;
  link.attach(a);
  auto sender = link.video_outlet("video.main");
  ASSERT_TRUE(sender);
  ASSERT_TRUE(link.try_open_track("video.main", hevc(40'000)));
  EXPECT_EQ(shared_->video.begin()->second->decision.read().bitrate_kbps, 8'000u);
}

// The binding takes 1452-byte datagrams but the client announced 1200: no
// packet may exceed 1200.
TEST_F(LinkTest, PacketsKeepToTheSmallerOfTheBindingsAndTheWelcomesDatagrams) {
  SessionLink link;
  link.attach(attachment(1200));
  auto sender = link.video_outlet("video.main");
  ASSERT_TRUE(sender);
  ASSERT_TRUE(link.try_open_track("video.main", hevc()));
  std::vector<std::uint8_t> frame(50'000, 0x5A);
  sink::FramePiece piece;
  piece.bytes = frame;
  piece.keyframe = true;
  // Both flags on one piece make it a whole frame.
  ASSERT_TRUE((*sender)->send(piece, sink::frame_start | sink::frame_end));
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  std::size_t seen = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    // run_for leaves the context stopped once it runs out of work, and without a restart the next
    // call would return at once.
    io_.restart();
    io_.run_for(10ms);
    std::lock_guard lock(recording_->mutex);
    seen = recording_->sizes.size();
    if (seen >= 52) break;  // 43 data packets and 9 parity packets
  }
  std::lock_guard lock(recording_->mutex);
  // Must stop the test on failure: the check below dereferences max_element, which needs at least
  // one recorded size. 20 percent of 43 is 8.6, rounded up to 9 parity packets.
  ASSERT_EQ(recording_->sizes.size(), 52u);
  // At 1452 bytes the frame would have gone as 1452-byte packets.
  EXPECT_LE(*std::max_element(recording_->sizes.begin(), recording_->sizes.end()), 1200u);
}

TEST_F(LinkTest, DatagramsTooSmallForAHeaderAreRefusedNotWrapped) {
  // Set before the outlet is asked for, since the minimum of 47 is checked there. An unsigned 40 -
  // 47 would wrap to a huge payload size.
  shared_->sealed = true;
  bind(40);
  SessionLink link;
  link.attach(attachment(40));
  auto sender = link.video_outlet("video.main");
  ASSERT_FALSE(sender);
  EXPECT_EQ(sender.error().display(), "video needs datagrams of at least 47 bytes, the session has 40");
  EXPECT_TRUE(shared_->live.entries.empty()) << "a refused outlet leaves no live track";
}

TEST_F(LinkTest, ATracksShareOfTheSendRateGoesWithItsSender) {
  SessionLink link;
  link.attach(attachment());
  auto sender = link.video_outlet("video.main");
  ASSERT_TRUE(sender);
  ASSERT_TRUE(link.try_open_track("video.main", hevc(8000)));
  const auto share = brindlet_netctl::SharedSendRate::share_of(8000, 20);
  EXPECT_EQ(shared_->rate->bytes_per_second.load(), share);
  // Opening it again (a new size, say) replaces the share.
  ASSERT_TRUE(link.try_open_track("video.main", hevc(8000)));
  // Adding a second share without taking back the first would read twice this value.
  EXPECT_EQ(shared_->rate->bytes_per_second.load(), share);
  // The arrow reaches the smart pointer inside the expected, so this destroys the sender and not
  // the expected.
  sender->reset();
  EXPECT_EQ(shared_->rate->bytes_per_second.load(), 0u);
  EXPECT_TRUE(shared_->video.empty()) << "the rate tick no longer counts it";
}

TEST_F(LinkTest, TheSubscriptionsLayerCountLimitsTheTrack) {
  brindlet_msp::Subscribe s;
  s.track = "video.main";
  s.video = brindlet_msp::VideoParams{};
  s.video->temporal_layers = 2;
  shared_->subscriptions["video.main"] = s;
  SessionLink link;
  auto a = attachment();
  // video.side has no subscription and falls back to this default. Zero is raised to 1, as the
  // last check shows.
  a.default_temporal_layers = 0;
  link.attach(a);
  auto main = link.video_outlet("video.main");
  auto side = link.video_outlet("video.side");
  ASSERT_TRUE(main && side);
  // Tracks are numbered from 1 in the order their outlets were taken.
  EXPECT_EQ(shared_->video.at(1)->max_temporal_layer.load(), 2);
  EXPECT_EQ(shared_->video.at(2)->max_temporal_layer.load(), 1);
}

// A track's sender given up while its pacer is still sending: by the time it is
// gone the pacer has ended and let go of the session's binding, so the runtime
// that owns the connection may end at once.
TEST_F(LinkTest, AGivenUpSenderHasEndedItsPacerAndLetGoOfTheBinding) {
  SessionLink link;
  link.attach(attachment());
  auto sender = link.video_outlet("video.main");
  ASSERT_TRUE(sender);
  // One frame a second at 100 kbps: each frame is spread over 0.75 s, so the
  // frames below keep the pacer busy for seconds.
  auto setup = hevc(100);
  setup.rate_num = 1;
  ASSERT_TRUE(link.try_open_track("video.main", setup));
  // Held so that the counters can still be read after the sender is gone.
  auto track = shared_->video.at(1);

  // Keeps run() from returning whenever the queue is empty between sends.
  auto guard = boost::asio::make_work_guard(io_);
  std::thread runtime([this] { io_.run(); });
  std::vector<std::uint8_t> frame(50'000, 0x5A);
  for (std::uint32_t f = 0; f < 6; ++f) {
    sink::FramePiece piece;
    piece.bytes = frame;
    piece.frame = f;
    piece.keyframe = f == 0;
    ASSERT_TRUE((*sender)->send(piece, sink::frame_start | sink::frame_end));
  }
  const auto limit = std::chrono::steady_clock::now() + 20s;
  // The sender has to go in the middle of sending, so wait for the first packet.
  while (track->stats.packets_sent.load() == 0 && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(1ms);
  ASSERT_GT(track->stats.packets_sent.load(), 0u) << "the pacer is sending";

  const auto started = std::chrono::steady_clock::now();
  sender->reset();
  const auto took = std::chrono::steady_clock::now() - started;
  const auto sent = track->stats.packets_sent.load();
  guard.reset();
  io_.stop();
  // The thread must be joined before the context is restarted and polled here. Handlers left in
  // the queue could still hold the binding and would spoil the count below.
  runtime.join();
  io_.restart();
  io_.poll();  // the sends still posted to the runtime

  EXPECT_EQ(shared_->binding.use_count(), 1) << "only the session holds its binding";
  // Six frames are at least 6 × 43 data packets; what the pacer still held
  // when its sender went was dropped, not sent.
  EXPECT_LT(sent, 258u);
  // Six frames at 0.75 s each would take about 4.5 s to send out, so a sender that drained its
  // queue would miss this limit.
  EXPECT_LT(took, 2s) << "the pacer's waits end when its sender goes";
}

}  // namespace
}  // namespace brindlet_msp_quic::link
