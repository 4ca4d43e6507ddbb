// A viewer joins the host's native door for real: the door asks the program's
// acceptor, which asks the admission gate with the shell's proof made from
// the gate's key (the launch file's secret); the admitted session runs as the
// program's session task runs it, through its door link and media driver, and
// the viewer receives the test pattern's pictures on the main tier. When it
// leaves, the session is undone.
#include "brindlet_app_host/program/session_hooks.hpp"

#include "brindlet_admission/base64url.hpp"
#include "brindlet_admission/shell.hpp"
#include "brindlet_app_host/program/live_displays.hpp"
#include "brindlet_app_host/program/model_service.hpp"
#include "brindlet_msp/track_config.hpp"
#include "brindlet_msp_quic/join.hpp"
#include "brindlet_pipeline/rights.hpp"
#include "brindlet_pipeline/video_chain.hpp"
#include "brindlet_pipeline/video_family.hpp"
#include "brindlet_pipeline/worker_loop.hpp"
#include "support/door_client.hpp"
#include "support/loopback_runtimes.hpp"
#include "support/owner_watch.hpp"
#include "support/quic_fixture.hpp"
#include "session/acceptor_doubles.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <set>
#include <shared_mutex>
#include <thread>

namespace brindlet_app_host {
namespace {

namespace bp = brindlet_pipeline;
namespace ba = brindlet_admission;
namespace mh = brindlet_media_host;
namespace mq = brindlet_msp_quic;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr auto kSessionJoinGrace = std::chrono::seconds(2);
constexpr std::string_view kCertHash = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

bp::VideoTiers session_join_pattern_tiers() {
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

class SessionJoinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tiers = std::make_shared<bp::SharedTiers>(session_join_pattern_tiers());
    bp::MediaFamilyParts family_parts;
    family_parts.launcher = bp::thread_launcher(bp::video_chain_kind());
    auto family = std::make_unique<bp::VideoFamily>(tiers, std::move(family_parts));
    video_ = family.get();
    ASSERT_TRUE(table_->with([&](bp::Tracks& t) { return t.add_family(std::move(family)); }));

    parts_ = std::make_shared<StartParts>();
    parts_->plan->plan.tiers = session_join_pattern_tiers();
    parts_->shared_tiers = tiers;
    ba::GateConfig config;
    config.instance = "instance-1";
    config.cert_sha256 = std::string(kCertHash);
    config.scope = ba::Scope::OnlyMe;
    parts_->gate = std::make_shared<ba::SharedGate>(config);

    parts_->model_service = std::make_shared<HostModelService>();
  }

  // Opens the native door over the program's hooks; `gate`, when given, decides
  // the joins in place of the parts' gate.
  void open_door(std::shared_ptr<session::AdmissionGate> gate = nullptr) {
    SessionContext context{parts_, io_.get_executor(), [] {}, table_};
    context.visit_grace = kSessionJoinGrace;
    context.gate = std::move(gate);
    context.tables = tables_;
    context.follow_fastest_display = follow_;
    hooks_ = make_session_hooks(std::move(context));

    identity_ = mq::test_support::make_identity("host");
    mq::NativeDoorParams params;
    params.bind_address = boost::asio::ip::make_address("127.0.0.1");
    params.config_inputs.identity = &identity_;
    params.config_inputs.host_name = "studio";
    params.acceptor = hooks_.acceptor;
    params.join = [this](mq::JoinStart start) {
      boost::asio::co_spawn(
          io_,
          [this, start]() -> boost::asio::awaitable<void> {
            auto joined = co_await mq::server::join_connection(start);
            if (!joined) co_return;
            DoorSession session{"native", mq::session::start(std::move(*joined), io_.get_executor())};
            ++sessions_running_;
            auto task = hooks_.session_task(std::move(session));
            co_await std::move(task);
            --sessions_running_;
            task_ended_ = true;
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
    // Every session task runs to its end before the runtimes go: a session's
    // end waits until the video pipeline has let go of its sinks, and with
    // them the session's connection, whose timers live on these runtimes.
    EXPECT_TRUE(pump([&] { return sessions_running_ == 0; }, seconds(30)));
  }

  // Runs both sides until `done` or `limit`.
  bool pump(const std::function<bool()>& done, milliseconds limit = seconds(60)) {
    return test_support::run_until(io_, client_io_, done, limit);
  }

  // A viewer connects to the door and sends `hello`; false when it cannot connect.
  bool join(const brindlet_msp::Hello& hello) {
    client_ = std::make_unique<mq::test_support::DoorClient>(client_io_, door_->endpoint->local_port(),
                                                             identity_.fingerprint());
    if (!pump([&] { return client_->up(); })) return false;
    client_->open();
    client_->send_frame(0x01, hello.serialize());
    return true;
  }

  // A Hello asking for the video tracks; with the shell's proof and the main
  // tier subscribed when `as_shell`.
  brindlet_msp::Hello video_hello(bool as_shell) {
    auto hello = mq::test_support::test_hello({brindlet_msp::MediaMode::datagram});
    hello.caps.tracks = {{"video", 1, std::nullopt}};
    if (as_shell) {
      hello.auth.value = shell_auth();
      brindlet_msp::Subscribe main;
      main.track = "video.main";
      hello.subscribe = {main};
    }
    return hello;
  }

  std::optional<mq::test_support::ReceivedFrame> next_frame(std::uint8_t kind) {
    return test_support::next_frame(io_, client_io_, *client_, seen_, kind);
  }

  // The shell's proof, made as the shell makes it from the launch file.
  brindlet_msp::AuthShell shell_auth() {
    std::array<std::uint8_t, 16> raw{};
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i * 7 + 1);
    const std::string nonce = ba::base64url_encode(raw);
    std::array<std::uint8_t, 32> key{};
    {
      std::lock_guard lock(parts_->gate->mutex);
      key = parts_->gate->gate.gate_key();
    }
    const auto tag = ba::shell::tag(key, "instance-1", nonce, kCertHash);
    return brindlet_msp::AuthShell{"instance-1", nonce, ba::base64url_encode(tag)};
  }

  boost::asio::io_context io_;
  boost::asio::io_context client_io_;
  std::shared_ptr<mh::TrackTable> table_ = std::make_shared<mh::TrackTable>(std::make_shared<bp::TrackGate>());
  bp::VideoFamily* video_ = nullptr;
  std::shared_ptr<StartParts> parts_;
  SessionHooks hooks_;
  mq::Identity identity_;
  std::optional<mq::NativeDoor> door_;
  std::unique_ptr<mq::test_support::DoorClient> client_;
  std::vector<std::string> seen_;
  bool task_ended_ = false;
  int sessions_running_ = 0;
  std::shared_ptr<session::SessionTables> tables_ = std::make_shared<session::SessionTables>();
  std::function<void()> follow_;
};

TEST_F(SessionJoinTest, TheShellJoinsAsTheOwnerAndReceivesTheMainTiersPictures) {
  open_door();
  ASSERT_TRUE(join(video_hello(true)));

  auto welcome_frame = next_frame(static_cast<std::uint8_t>(brindlet_msp::ControlKind::welcome));
  ASSERT_TRUE(welcome_frame) << ::testing::PrintToString(seen_);
  auto welcome = brindlet_msp::Welcome::deserialize(welcome_frame->text());
  ASSERT_TRUE(welcome) << welcome_frame->text();
  EXPECT_EQ(welcome->role, brindlet_msp::Role::owner);
  ASSERT_TRUE(welcome->visit.has_value());

  auto config_frame = next_frame(static_cast<std::uint8_t>(brindlet_msp::ControlKind::track_config));
  ASSERT_TRUE(config_frame) << ::testing::PrintToString(seen_);
  auto config = brindlet_msp::TrackConfig::deserialize(config_frame->text());
  ASSERT_TRUE(config) << config_frame->text();
  EXPECT_EQ(config->track, "video.main");

  std::set<std::uint32_t> frames;
  ASSERT_TRUE(pump([&] {
    while (auto d = client_->connection().take_datagram()) {
      if (d->size() < 22) continue;
      const auto track = static_cast<std::uint16_t>((*d)[0] | (*d)[1] << 8);
      if (track != config->id || (*d)[2] != 1) continue;
      frames.insert(static_cast<std::uint32_t>((*d)[10] | (*d)[11] << 8 | (*d)[12] << 16 |
                                               std::uint32_t{(*d)[13]} << 24));
    }
    return frames.size() >= 5;
  })) << "frames received: " << frames.size();

  // The viewer leaves: the task ends and the gate forgets the shell's visit.
  client_->connection().close(0, "bye");
  ASSERT_TRUE(pump([&] { return task_ended_; }));
  EXPECT_TRUE(table_->with([](bp::Tracks& t) { return t.session(bp::SessionId{1}) == nullptr; }));
  std::lock_guard lock(parts_->gate->mutex);
  EXPECT_EQ(parts_->gate->gate.visit_count(), 0u);
}

// A viewer that asks for a smaller picture than the main tier's gets the tier
// that fits its wish, from the program's own picture plan.
TEST_F(SessionJoinTest, AViewerAskingForASmallerPictureGetsTheTierThatFitsIt) {
  // A full-HD source, so that the main tier has a 720-line tier below it.
  auto tiers = session_join_pattern_tiers();
  tiers.source_width = 1920;
  tiers.source_height = 1080;
  tiers.apply_rate(30, 0, false);
  parts_->plan->plan.tiers = tiers;
  parts_->shared_tiers->replace(tiers);
  open_door();
  auto hello = video_hello(true);
  brindlet_msp::VideoParams wish;
  wish.height = 720;
  hello.subscribe[0].video = wish;
  ASSERT_TRUE(join(hello));

  std::optional<brindlet_msp::TrackConfig> fitted;
  for (int i = 0; i < 4 && !fitted; ++i) {
    auto frame = next_frame(static_cast<std::uint8_t>(brindlet_msp::ControlKind::track_config));
    ASSERT_TRUE(frame) << ::testing::PrintToString(seen_);
    auto config = brindlet_msp::TrackConfig::deserialize(frame->text());
    ASSERT_TRUE(config && config->video) << frame->text();
    if (config->video->height <= 720) fitted = *config;
  }
  ASSERT_TRUE(fitted) << ::testing::PrintToString(seen_);
  EXPECT_EQ(fitted->track, "video.main_720");
  EXPECT_EQ(fitted->video->width, 1280u);
  EXPECT_EQ(fitted->video->height, 720u);
}

// The picture rate follows the fastest display watching: on a 120 Hz source a
// viewer whose display shows 120 pictures a second raises the plan from 60 to
// 120, and its leaving lowers it back; each change refreshes the picture facts
// and hands the video family the plan's tiers.
TEST_F(SessionJoinTest, ThePictureRateFollowsTheFastestDisplayWatching) {
  const auto plan_fps = [this] {
    std::shared_lock lock(parts_->plan->mutex);
    return std::pair{parts_->plan->plan.watching_hz, parts_->plan->plan.fps()};
  };
  {
    std::unique_lock lock(parts_->plan->mutex);
    auto& plan = parts_->plan->plan;
    plan.source_hz = 120;
    plan.probe_pending = false;
    plan.compute_fps();
  }
  ASSERT_EQ(plan_fps(), (std::pair{0u, 60u})) << "nobody watching counts as 60";
  int refreshed = 0;
  follow_ = display_follower(DisplayFollowing{tables_, parts_->plan, parts_->shared_tiers, table_,
                                              [&refreshed] { ++refreshed; }});
  open_door();

  auto hello = video_hello(true);
  hello.display.refresh_hz = 120.0f;
  ASSERT_TRUE(join(hello));
  ASSERT_TRUE(next_frame(static_cast<std::uint8_t>(brindlet_msp::ControlKind::welcome)))
      << ::testing::PrintToString(seen_);

  ASSERT_TRUE(pump([&] { return plan_fps().second == 120u; })) << "the plan stayed at " << plan_fps().second;
  EXPECT_EQ(plan_fps().first, 120u);
  EXPECT_EQ(refreshed, 1);
  EXPECT_EQ(parts_->shared_tiers->snapshot().fps, 120u) << "the video family was not handed the new rate";

  client_->connection().close(0, "bye");
  ASSERT_TRUE(pump([&] { return task_ended_; }));
  EXPECT_EQ(plan_fps(), (std::pair{0u, 60u}));
  EXPECT_EQ(refreshed, 2);
  EXPECT_EQ(parts_->shared_tiers->snapshot().fps, 60u);
}

// A friend's own device, admitted with a person, as the gate gives it.
ba::AdmissionResult own_device_admission() {
  ba::AdmissionResult r;
  r.admission.kind = ba::PassKind{"pass-1", "key-1", 1};
  r.admission.grant.standing = ba::Grant::Standing::full;
  r.admission.level = ba::Level::Controller;
  r.admission.person = ba::AdmissionPerson{"p7", "Ada", std::nullopt};
  r.admission.came_by = brindlet_model::CameBy::OwnDevice;
  r.visit_id = "visit-p7";
  r.visit_secret = "secret-p7";
  r.person_key = "d:p7";
  return r;
}

// What the model service shows of a person: its row, and the moments queued for
// the owner's participant.
struct Shown {
  bool row = false;
  std::vector<std::pair<std::string, brindlet_model::Value>> moments;
};

TEST_F(SessionJoinTest, APersonsArrivalAndLeavingReachTheModelServiceAfterTheGrace) {
  auto gate = std::make_shared<session::testing::GateDouble>();
  gate->answer = own_device_admission();
  open_door(gate);
  auto& service = *parts_->model_service;
  // The owner's side watches the model under a session key no door hands out.
  test_support::OwnerWatch owner(service, std::uint64_t{1} << 40);
  const auto shown = [&] {
    std::lock_guard lock(service.mutex());
    Shown out;
    out.row = service.host().find_person("p7") != nullptr;
    for (const auto& m : owner.moments_locked()) out.moments.emplace_back(m.kind, m.data);
    return out;
  };

  auto hello = video_hello(false);
  hello.client.name = "laptop";
  ASSERT_TRUE(join(hello));
  auto welcome_frame = next_frame(static_cast<std::uint8_t>(brindlet_msp::ControlKind::welcome));
  ASSERT_TRUE(welcome_frame) << ::testing::PrintToString(seen_);

  ASSERT_TRUE(pump([&] { return shown().row; })) << "the person never arrived in the model";
  brindlet_model::Map joined;
  joined.emplace("id", brindlet_model::Value(std::string("p7")));
  joined.emplace("name", brindlet_model::Value(std::string("Ada")));
  joined.emplace("came_by", brindlet_model::Value(std::string("own_device")));
  ASSERT_EQ(shown().moments.size(), 1u);
  EXPECT_EQ(shown().moments[0].first, "person.joined");
  EXPECT_EQ(shown().moments[0].second, brindlet_model::Value(joined));

  // The person's rights change: their session follows in the track table.
  const auto permissions = [&] {
    return table_->with([](bp::Tracks& t) {
      const auto* entry = t.session(bp::SessionId{1});
      return entry == nullptr ? 0u : entry->permissions;
    });
  };
  EXPECT_EQ(permissions(), bp::level_bits(brindlet_model::Level::Controller, false));
  hooks_.rights_changed("p7", brindlet_model::Level::WatchOnly, false);
  EXPECT_EQ(permissions(), bp::level_bits(brindlet_model::Level::WatchOnly, false));

  // The viewer's connection drops: the person stays for the grace, then leaves.
  const auto dropped = Clock::now();
  client_->connection().close(0, "bye");
  ASSERT_TRUE(pump([&] { return task_ended_; }));
  EXPECT_TRUE(shown().row) << "the person left before the grace was over";
  EXPECT_EQ(shown().moments.size(), 1u);
  ASSERT_TRUE(pump([&] { return !shown().row; })) << "the person never left";
  EXPECT_GE(Clock::now() - dropped, kSessionJoinGrace);
  const auto moments = shown().moments;
  ASSERT_EQ(moments.size(), 2u);
  brindlet_model::Map left;
  left.emplace("id", brindlet_model::Value(std::string("p7")));
  left.emplace("name", brindlet_model::Value(std::string("Ada")));
  left.emplace("why", brindlet_model::Value(std::string("left")));
  EXPECT_EQ(moments[1].first, "person.left");
  EXPECT_EQ(moments[1].second, brindlet_model::Value(left));
  EXPECT_EQ(gate->forgotten, std::vector<std::string>{"visit-p7"});
}

// Everybody but the owner is offered only the guests' picture tiers, so the
// picture a guest's session takes is one the gate lets it open: a guest that
// asks for the main picture watches the guests' one.
TEST_F(SessionJoinTest, AGuestIsOfferedOnlyTheGuestsTiersAndWatchesOne) {
  auto gate = std::make_shared<session::testing::GateDouble>();
  ba::AdmissionResult link_guest;
  link_guest.admission.kind = ba::LinkKind{"link-1"};
  link_guest.admission.grant.standing = ba::Grant::Standing::guest;
  link_guest.visit_id = "visit-l1";
  link_guest.visit_secret = "secret-l1";
  link_guest.person_key = "l:link-1";
  gate->answer = link_guest;
  open_door(gate);
  auto hello = video_hello(false);
  brindlet_msp::Subscribe main;
  main.track = "video.main";
  hello.subscribe = {main};
  ASSERT_TRUE(join(hello));

  auto welcome_frame = next_frame(static_cast<std::uint8_t>(brindlet_msp::ControlKind::welcome));
  ASSERT_TRUE(welcome_frame) << ::testing::PrintToString(seen_);
  auto welcome = brindlet_msp::Welcome::deserialize(welcome_frame->text());
  ASSERT_TRUE(welcome) << welcome_frame->text();
  EXPECT_NE(welcome->role, brindlet_msp::Role::owner);
  bool guests_offered = false;
  for (const auto& offer : welcome->tracks) {
    EXPECT_FALSE(offer.name.starts_with("video.main")) << offer.name;
    guests_offered = guests_offered || offer.name.starts_with("video.guests");
  }
  EXPECT_TRUE(guests_offered) << welcome_frame->text();

  std::optional<brindlet_msp::TrackConfig> picture;
  for (int i = 0; i < 4 && !picture; ++i) {
    auto frame = next_frame(static_cast<std::uint8_t>(brindlet_msp::ControlKind::track_config));
    ASSERT_TRUE(frame) << ::testing::PrintToString(seen_);
    auto config = brindlet_msp::TrackConfig::deserialize(frame->text());
    ASSERT_TRUE(config) << frame->text();
    if (config->video) picture = *config;
  }
  ASSERT_TRUE(picture) << ::testing::PrintToString(seen_);
  EXPECT_TRUE(picture->track.starts_with("video.guests")) << picture->track;
}

}  // namespace
}  // namespace brindlet_app_host
