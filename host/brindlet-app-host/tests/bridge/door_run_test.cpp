// The bridge joined for real: a native door on loopback whose admitted
// sessions run through the door link and the media driver, a track table with
// the pipeline's video family drawing and encoding the test pattern, and a
// test client that subscribes to the main tier in its Hello and receives the
// pictures as video datagrams, until it leaves and everything winds down.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "brindlet_app_host/bridge/media_run.hpp"
#include "brindlet_msp/track_config.hpp"
#include "brindlet_msp_quic/join.hpp"
#include "brindlet_pipeline/runner_events.hpp"
#include "brindlet_pipeline/video_chain.hpp"
#include "brindlet_pipeline/video_family.hpp"
#include "brindlet_pipeline/worker_loop.hpp"
#include "support/door_client.hpp"
#include "support/loopback_runtimes.hpp"
#include "support/quic_fixture.hpp"

namespace brindlet_app_host::bridge {
namespace {

namespace bp = brindlet_pipeline;
namespace mh = brindlet_media_host;
namespace mq = brindlet_msp_quic;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Admits every join as the owner, offering the main picture tier: enters the
// session into the track table with a fresh door link, as the program's
// acceptor does, and keeps the link until the session task takes it.
class AdmitOwner final : public mq::Acceptor {
 public:
  explicit AdmitOwner(std::shared_ptr<mh::TrackTable> table) : table_(std::move(table)) {}

  mq::JoinOutcome admit(const mq::JoinRequest&) override {
    const std::uint16_t number = ++last_;
    auto link = std::make_shared<DoorLink>();
    links[number] = link;
    table_->with([&](bp::Tracks& t) {
      t.add_session(bp::SessionId{number}, link);
      return t.apply(bp::SessionId{number}, bp::session_event::Admit{bp::Role::owner, bp::permission::watch, nullptr});
    });
    mq::Admitted admitted;
    brindlet_msp::TrackOffer main;
    main.name = "video.main";
    main.track_class = brindlet_msp::TrackClass::video;
    main.reliability = brindlet_msp::Reliability::lossy_fec;
    admitted.tracks = std::vector<brindlet_msp::TrackOffer>{main};
    admitted.session_number = number;
    admitted.role = brindlet_msp::Role::owner;
    return admitted;
  }

  std::map<std::uint16_t, std::shared_ptr<DoorLink>> links;

 private:
  std::shared_ptr<mh::TrackTable> table_;
  std::uint16_t last_ = 0;
};

// Small test-pattern tiers, so that encoding stays light on a loaded machine.
bp::VideoTiers pattern_tiers() {
  bp::VideoTiers t;
  t.codecs = {bp::TierCodec::h264};
  t.codec_order = {bp::TierCodec::h264};
  t.codec_limits = {{bp::TierCodec::h264, 4096, 2160}};
  t.source = "vt";
  t.source_width = 640;
  t.source_height = 360;
  t.apply_rate(30, 0, false);
  return t;
}

// One media packet's header fields (plain session, no datagram prefix).
struct Packet {
  std::uint16_t track = 0;
  std::uint8_t kind = 0;
  std::uint8_t flags = 0;
  std::uint32_t frame = 0;
  std::vector<std::uint8_t> payload;
};
std::optional<Packet> packet(const std::vector<std::uint8_t>& d) {
  if (d.size() < 22) return std::nullopt;
  auto u16 = [&](std::size_t at) { return static_cast<std::uint16_t>(d[at] | d[at + 1] << 8); };
  auto u32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(d[at] | d[at + 1] << 8 | d[at + 2] << 16 | std::uint32_t{d[at + 3]} << 24);
  };
  return Packet{u16(0), d[2], d[3], u32(10), {d.begin() + 22, d.end()}};
}

class DoorRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tiers_ = std::make_shared<bp::SharedTiers>(pattern_tiers());
    bp::MediaFamilyParts parts;
    parts.launcher = bp::thread_launcher(bp::video_chain_kind());
    auto family = std::make_unique<bp::VideoFamily>(tiers_, std::move(parts));
    video_ = family.get();
    ASSERT_TRUE(table_->with([&](bp::Tracks& t) { return t.add_family(std::move(family)); }));

    auto main = tiers_->snapshot().fit("main");
    ASSERT_TRUE(main);
    auto settings = std::make_shared<mh::MediaSettings>();
    settings->initial_settings = *main;
    settings->initial_track = "video.main";
    settings_ = settings;

    identity_ = mq::test_support::make_identity("host");
    acceptor_ = std::make_shared<AdmitOwner>(table_);
    mq::NativeDoorParams params;
    params.bind_address = boost::asio::ip::make_address("127.0.0.1");
    params.config_inputs.identity = &identity_;
    params.config_inputs.host_name = "studio";
    params.acceptor = acceptor_;
    // The door's join; the admitted session then runs as the viewer session
    // runs it: attached to its link, its media driven until it ends.
    params.join = [this](mq::JoinStart start) {
      boost::asio::co_spawn(
          io_,
          [this, start]() -> boost::asio::awaitable<void> {
            auto joined = co_await mq::server::join_connection(start);
            if (!joined) co_return;
            const std::uint16_t number = joined->session_number;
            auto handle = mq::session::start(std::move(*joined), io_.get_executor());
            // Taken, as the session task takes its pending admission: the link
            // then lives as long as the table's entry and the run hold it.
            auto link = std::move(acceptor_->links.at(number));
            acceptor_->links.erase(number);
            link->attach(handle, io_.get_executor());
            MediaRun run(handle);
            run.session = bp::SessionId{number};
            run.link = link;
            run.table = table_;
            run.settings = settings_;
            run.sink = [this](const mh::StatusObject& o) { driver_events_.push_back(o.dump()); };
            shared_ = handle.control.shared();
            co_await run_media(io_, std::move(run));
            run_ended_ = true;
          },
          boost::asio::detached);
    };
    auto door = mq::server::open_native_door(io_, params, 0);
    ASSERT_TRUE(door) << door.error().text();
    door_ = std::move(*door);
  }

  void TearDown() override {
    client_.reset();
    if (door_) door_->endpoint->close();
    test_support::poll_both(io_, client_io_);
  }

  // Runs both sides until `done` or `limit`.
  bool pump(const std::function<bool()>& done, milliseconds limit = seconds(60)) {
    return test_support::run_until(io_, client_io_, done, limit);
  }

  // What the table saw, for failure messages.
  std::string table_text() {
    std::string out;
    table_->with([&](bp::Tracks& t) {
      t.poll();
      for (const auto& e : t.drain_events()) {
        if (const auto* f = std::get_if<bp::track_event::Track>(&e)) {
          if (const auto* p = std::get_if<bp::family_event::Pipeline>(&f->event)) out += (p->event ? bp::event_text(*p->event) : std::string("-")) + "; ";
          if (const auto* x = std::get_if<bp::family_event::Failed>(&f->event)) out += "failed " + x->reason + "; ";
        }
      }
    });
    return out;
  }

  std::optional<mq::test_support::ReceivedFrame> next_frame(std::uint8_t kind) {
    return test_support::next_frame(io_, client_io_, *client_, seen_, kind);
  }

  boost::asio::io_context io_;
  boost::asio::io_context client_io_;
  std::shared_ptr<bp::SharedTiers> tiers_;
  std::shared_ptr<mh::TrackTable> table_ = std::make_shared<mh::TrackTable>(std::make_shared<bp::TrackGate>());
  bp::VideoFamily* video_ = nullptr;
  std::shared_ptr<const mh::MediaSettings> settings_;
  mq::Identity identity_;
  std::shared_ptr<AdmitOwner> acceptor_;
  std::optional<mq::NativeDoor> door_;
  std::unique_ptr<mq::test_support::DoorClient> client_;
  std::shared_ptr<mq::session::SessionShared> shared_;
  std::vector<std::string> driver_events_;
  std::vector<std::string> seen_;  ///< every control frame the client took: kind and text
  bool run_ended_ = false;
};

TEST_F(DoorRunTest, AViewerSubscribedToTheMainTierReceivesThePatternsPicturesAsVideoDatagrams) {
  client_ = std::make_unique<mq::test_support::DoorClient>(client_io_, door_->endpoint->local_port(),
                                                           identity_.fingerprint());
  ASSERT_TRUE(pump([&] { return client_->up(); }));
  client_->open();
  auto hello = mq::test_support::test_hello({brindlet_msp::MediaMode::datagram});
  hello.caps.tracks = {{"video", 1, std::nullopt}};
  brindlet_msp::Subscribe main;
  main.track = "video.main";
  hello.subscribe = {main};
  client_->send_frame(0x01, hello.serialize());

  auto welcome = next_frame(static_cast<std::uint8_t>(brindlet_msp::ControlKind::welcome));
  ASSERT_TRUE(welcome);
  auto config_frame = next_frame(static_cast<std::uint8_t>(brindlet_msp::ControlKind::track_config));
  ASSERT_TRUE(config_frame) << "no TrackConfig; driver events: " << ::testing::PrintToString(driver_events_)
                            << "; frames: " << ::testing::PrintToString(seen_);
  auto config = brindlet_msp::TrackConfig::deserialize(config_frame->text());
  ASSERT_TRUE(config) << config_frame->text();
  EXPECT_EQ(config->track, "video.main");
  ASSERT_TRUE(config->video);
  EXPECT_EQ(config->video->codec, "h264");
  EXPECT_EQ(config->video->width, settings_->initial_settings.width);
  EXPECT_EQ(config->video->height, settings_->initial_settings.height);
  EXPECT_EQ(config->video->fps, settings_->initial_settings.fps);

  // Pictures arrive as the track's data packets; the first starts a key frame
  // whose bytes carry the encoder's H.264 start codes.
  std::set<std::uint32_t> frames;
  std::size_t datagrams = 0;
  std::optional<Packet> first;
  std::vector<std::uint8_t> first_frame;
  ASSERT_TRUE(pump([&] {
    while (auto d = client_->connection().take_datagram()) {
      ++datagrams;
      auto p = packet(*d);
      if (!p || p->track != config->id || p->kind != 1) continue;
      if (!first) first = p;
      if (p->frame == first->frame) first_frame.insert(first_frame.end(), p->payload.begin(), p->payload.end());
      frames.insert(p->frame);
    }
    return frames.size() >= 10;
  })) << "frames received: " << frames.size() << " in " << datagrams << " datagrams; table: " << table_text();
  EXPECT_EQ(first->flags & 0x03, 0x03) << "key frame, first group";
  const std::array<std::uint8_t, 4> start_code{0, 0, 0, 1};
  EXPECT_NE(std::search(first_frame.begin(), first_frame.end(), start_code.begin(), start_code.end()),
            first_frame.end());

  // The viewer leaves: the session ends, the driver ends it in the table and
  // the pipeline of the tier stops with its last subscriber.
  client_->connection().close(0, "bye");
  ASSERT_TRUE(pump([&] { return run_ended_; }));
  EXPECT_TRUE(table_->with([](bp::Tracks& t) { return t.session(bp::SessionId{1}) == nullptr; }));
  EXPECT_EQ(video_->find(*bp::TrackName::parse("video.main")), nullptr);
  EXPECT_NE(std::find(driver_events_.begin(), driver_events_.end(), R"({"event":"ended","reason":"ClientQuit"})"),
            driver_events_.end())
      << ::testing::PrintToString(driver_events_);
  ASSERT_TRUE(pump([&] {
    table_->with([](bp::Tracks& t) { t.poll(); });
    return video_->retiring_count() == 0;
  }));
}

}  // namespace
}  // namespace brindlet_app_host::bridge
