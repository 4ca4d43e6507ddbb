// The door link: outlets before and after the session is attached, the
// open-track registry, track configurations and permissions notices, and the
// mapping of ring items, flags and errors onto the doors' senders.
#include <gtest/gtest.h>

#include "bridge/door_session.hpp"
#include "brindlet_app_host/bridge/door_link.hpp"
#include "brindlet_app_host/bridge/table_closes.hpp"
#include "brindlet_media/pool.hpp"
#include "brindlet_msp/notice.hpp"
#include "brindlet_msp/track_config.hpp"
#include "support/null_session.hpp"

namespace brindlet_app_host::bridge {
namespace {

namespace bp = brindlet_pipeline;
namespace mq = brindlet_msp_quic;
using brindlet_msp::TrackClass;
using test_door::DoorSession;
using test_door::offer;

bp::TrackName name(std::string_view text) { return *bp::TrackName::parse(text); }

DoorSession offering_three() {
  return DoorSession({offer("video.main", TrackClass::video), offer("audio", TrackClass::audio),
                      offer("cursor", TrackClass::records)});
}

enum class Kind { video, audio, records };

std::expected<bp::Outlet, bp::OutletError> outlet(DoorLink& link, Kind kind, const bp::TrackName& track) {
  switch (kind) {
    case Kind::video:
      return link.video_outlet(track);
    case Kind::audio:
      return link.audio_outlet(track);
    case Kind::records:
      break;
  }
  return link.records_outlet(track);
}

struct OutletCase {
  Kind kind;
  const char* track;
  bp::OutletClass expected;
};
const OutletCase outlet_cases[] = {
    {Kind::video, "video.main", bp::OutletClass::video},
    {Kind::audio, "audio", bp::OutletClass::audio},
    {Kind::records, "cursor", bp::OutletClass::records},
};

TEST(DoorLink, BeforeTheSessionIsAttachedEveryOutletIsPeerGone) {
  DoorLink link;
  EXPECT_FALSE(link.attached());
  for (const auto& c : outlet_cases) {
    auto made = outlet(link, c.kind, name(c.track));
    ASSERT_FALSE(made) << c.track;
    EXPECT_EQ(made.error(), bp::OutletError::peer_gone()) << c.track;
    EXPECT_FALSE(link.control()->track_id(c.track)) << c.track;
  }
}

TEST(DoorLink, AttachedOutletsAreOfTheirClassAndEnterTheTrackInTheRegistry) {
  DoorSession door = offering_three();
  DoorLink link;
  link.attach(door.handle(), door.parts.io.get_executor());
  ASSERT_TRUE(link.attached());
  for (const auto& c : outlet_cases) {
    auto made = outlet(link, c.kind, name(c.track));
    ASSERT_TRUE(made) << c.track << ": " << made.error().display();
    EXPECT_EQ(made->outlet_class(), c.expected) << c.track;
    const std::uint16_t number = door.live_number(c.track);
    ASSERT_NE(number, 0) << c.track;
    EXPECT_EQ(link.control()->track_id(c.track), number) << c.track;
  }
  EXPECT_EQ(link.control()->open_tracks(), (std::vector<std::string>{"video.main", "audio", "cursor"}));
  EXPECT_NE(link.sender_rate("video.main"), nullptr);
  EXPECT_EQ(link.sender_rate("audio"), nullptr);
  // A track the session does not offer is refused with the doors' own text.
  auto refused = link.records_outlet(name("marks"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, bp::OutletError::Kind::Other);
  EXPECT_EQ(refused.error().text, "track not offered: marks");
  EXPECT_FALSE(link.control()->track_id("marks"));
}

TEST(DoorLink, OpenedSendsTheTrackConfigOfItsMediaAndRightsSendThePermissionsNotice) {
  DoorSession door = offering_three();
  DoorLink link;
  link.attach(door.handle(), door.parts.io.get_executor());
  auto outlet = link.video_outlet(name("video.main"));  // held, as a family holds it
  ASSERT_TRUE(outlet);
  (void)door.frames();

  bp::VideoMedia video;
  video.format.codec = bp::Codec::Hevc;
  video.format.chroma = bp::Chroma::Yuv444;
  video.format.bit_depth = bp::BitDepth::Ten;
  video.size = {1920, 1080};
  video.fps = {60000, 1001};
  video.bitrate_kbps = 8000;
  video.codec_config = std::vector<std::uint8_t>{0x01, 0xab};
  link.opened(name("video.main"), bp::TrackMedia{video});
  link.rights(bp::Role::player, bp::permission::watch | bp::permission::controller | bp::permission::keyboard);

  auto frames = door.frames();
  ASSERT_EQ(frames.size(), 2u);
  ASSERT_EQ(frames[0].kind, static_cast<std::uint8_t>(brindlet_msp::ControlKind::track_config));
  auto config = brindlet_msp::TrackConfig::deserialize(frames[0].body);
  ASSERT_TRUE(config) << frames[0].body;
  EXPECT_EQ(config->track, "video.main");
  EXPECT_EQ(config->id, door.live_number("video.main"));
  ASSERT_TRUE(config->video);
  EXPECT_EQ(config->video->codec, "hevc");
  EXPECT_EQ(config->video->profile, "main444_10");
  EXPECT_EQ(config->video->fps, 59u);
  EXPECT_EQ(config->video->width, 1920u);
  EXPECT_EQ(config->video->height, 1080u);
  EXPECT_EQ(config->video->bitrate_kbps, 8000u);
  EXPECT_EQ(config->video->codec_config_hex, "01ab");

  brindlet_msp::NoticePermissions permissions;
  permissions.permissions.gamepad = true;
  permissions.permissions.keyboard = true;
  permissions.role = brindlet_msp::Role::player;
  EXPECT_EQ(frames[1].kind, static_cast<std::uint8_t>(brindlet_msp::ControlKind::notice));
  EXPECT_EQ(frames[1].body, brindlet_msp::Notice{permissions}.to_json_text());
}

TEST(DoorLink, TheJoinsMediaModeDecidesHowPicturesTravel) {
  for (const auto mode : {brindlet_msp::MediaMode::datagram, brindlet_msp::MediaMode::stream}) {
    DoorSession door({offer("video.main", TrackClass::video)});
    auto handle = door.handle();
    handle.welcome.media = mode;
    DoorLink link;
    link.attach(handle, door.parts.io.get_executor());
    auto outlet = link.video_outlet(name("video.main"));
    ASSERT_TRUE(outlet) << outlet.error().display();
    auto track = handle.control.video_track("video.main");
    ASSERT_TRUE(track);
    // Stream mode hands whole frames to the session's unit streams; datagram
    // mode paces packets and has no unit channel.
    EXPECT_EQ((*track)->stream_sender != nullptr, mode == brindlet_msp::MediaMode::stream);
  }
}

TEST(DoorLink, TheJoinSettlesForwardErrorCorrectionOnlyWhenBothSidesOfferIt) {
  DoorSession door({});
  struct Case {
    bool host, client, expected;
  };
  for (const Case c : {Case{true, true, true}, Case{true, false, false}, Case{false, true, false}}) {
    auto handle = door.handle();
    handle.welcome.caps.fec = c.host;
    handle.hello.caps.fec = c.client;
    handle.hello.caps.audio.redundancy = 2;
    handle.welcome.max_datagram = 1100;
    DoorLinkSettings settings;
    settings.bitrate_cap_kbps = 3000;
    const auto join = join_media(handle, settings);
    EXPECT_EQ(join.fec, c.expected) << c.host << c.client;
    EXPECT_EQ(join.max_datagram, 1100);
    EXPECT_EQ(join.audio_redundancy, 2);
    EXPECT_EQ(join.bitrate_cap_kbps, 3000u);
  }
}

TEST(DoorLink, TheFirstEndReasonIsKeptForTheMediaDriver) {
  DoorLink link;
  EXPECT_EQ(link.state()->end_reason, 255);
  link.ended(bp::EndReason::Kicked);
  link.ended(bp::EndReason::HostStopped);
  EXPECT_EQ(link.state()->end_reason, static_cast<std::uint8_t>(bp::EndReason::Kicked));
}

// A doors video sender that keeps what it was handed, or refuses with `answer`.
struct KeptPiece {
  mq::sink::FramePiece piece;
  std::vector<std::uint8_t> bytes;
  std::uint32_t flags = 0;
};
class RecordingSender final : public mq::sink::VideoSender {
 public:
  RecordingSender(std::vector<KeptPiece>& kept, std::optional<mq::sink::SendError> answer)
      : kept_(kept), answer_(std::move(answer)) {}
  std::expected<void, mq::sink::SendError> send(const mq::sink::FramePiece& piece, std::uint32_t flags) override {
    kept_.push_back({piece, {piece.bytes.begin(), piece.bytes.end()}, flags});
    if (answer_) return std::unexpected(*answer_);
    return {};
  }

 private:
  std::vector<KeptPiece>& kept_;
  std::optional<mq::sink::SendError> answer_;
};

TEST(DoorLink, TracksTheTableClosesByItselfAreClosedAtTheDoors) {
  DoorSession door = offering_three();
  auto link = std::make_shared<DoorLink>();
  link->attach(door.handle(), door.parts.io.get_executor());
  bp::Tracks tracks(std::make_shared<bp::TrackGate>());
  tracks.add_session(bp::SessionId{3}, link);
  std::vector<bp::Outlet> held;  // as the families hold them
  for (const auto& c : outlet_cases) {
    auto made = outlet(*link, c.kind, name(c.track));
    ASSERT_TRUE(made) << c.track;
    held.push_back(std::move(*made));
  }
  const std::uint16_t video = door.live_number("video.main");
  const std::uint16_t audio = door.live_number("audio");
  (void)door.frames();

  struct Case {
    const char* what;
    std::vector<bp::TrackEvent> events;
    std::vector<brindlet_msp::TrackClosed> heard;
  };
  const std::vector<Case> cases{
      {"the session's end closes no single track",
       {bp::track_event::Unsubscribed{bp::SessionId{3}, name("video.main"), "session ended"}},
       {}},
      {"another session's track", {bp::track_event::Unsubscribed{bp::SessionId{4}, name("video.main"), "lost"}}, {}},
      {"a family lost its subscriber",
       {bp::track_event::Unsubscribed{bp::SessionId{3}, name("video.main"), "lost"}},
       {{"video.main", video, "lost"}}},
      {"closed already: told once",
       {bp::track_event::Unsubscribed{bp::SessionId{3}, name("video.main"), "lost"}},
       {}},
      {"rights dropped a track",
       {bp::track_event::RightsChanged{bp::SessionId{3}, bp::Role::viewer, 2, {name("audio")}}},
       {{"audio", audio, "rights"}}},
  };
  for (const auto& c : cases) {
    close_at_doors(tracks, c.events);
    std::vector<brindlet_msp::TrackClosed> heard;
    for (const auto& f : door.frames()) {
      if (f.kind != static_cast<std::uint8_t>(brindlet_msp::ControlKind::track_closed)) continue;
      auto closed = brindlet_msp::TrackClosed::deserialize(f.body);
      ASSERT_TRUE(closed) << c.what;
      heard.push_back(*closed);
    }
    EXPECT_EQ(heard, c.heard) << c.what;
  }
  EXPECT_EQ(link->control()->open_tracks(), std::vector<std::string>{"cursor"});
  EXPECT_EQ(door.live_number("video.main"), 0) << "the doors let the closed track go";
}

// A track table with one family whose session 3, an admitted owner, is served
// by a door link over `door`. `ready` says whether the family was added and
// the owner admitted.
struct OwnerAtDoors {
  OwnerAtDoors(DoorSession& door, std::unique_ptr<bp::TrackFamily> family,
               std::shared_ptr<bp::TrackGate> gate = std::make_shared<bp::TrackGate>())
      : tracks(std::move(gate)) {
    link->attach(door.handle(), door.parts.io.get_executor());
    const bool added = tracks.add_family(std::move(family)).has_value();
    tracks.add_session(session, link);
    ready = added && tracks.apply(session, bp::session_event::Admit{bp::Role::owner, 0x1e, nullptr}).has_value();
  }
  std::shared_ptr<DoorLink> link = std::make_shared<DoorLink>();
  bp::Tracks tracks;
  const bp::SessionId session{3};
  bool ready = false;
};

// A viewer that gives a track up and takes it again at once holds the new
// subscription by the time the table's events are drained: the event of the
// one that ended leaves the new track open, and the doors keep serving it.
TEST(DoorLink, TheCloseOfAnEndedSubscriptionLeavesTheTrackTakenAgainOpen) {
  DoorSession door = offering_three();
  OwnerAtDoors owner(door, std::make_unique<bp::test_support::RecordsFamily>(bp::infos::cursor));
  ASSERT_TRUE(owner.ready);
  auto& [link, tracks, session, ready] = owner;
  ASSERT_TRUE(tracks.subscribe(session, "cursor"));
  const std::uint16_t first = door.live_number("cursor");
  ASSERT_NE(first, 0);

  // Given up: the table lets it go and the doors close it at once.
  ASSERT_TRUE(tracks.unsubscribe(session, name("cursor"), "unsubscribed", true));
  ASSERT_TRUE(link->control()->close_track("cursor", "unsubscribed"));
  ASSERT_TRUE(tracks.subscribe(session, "cursor"));
  const std::uint16_t second = door.live_number("cursor");
  ASSERT_NE(second, 0);
  ASSERT_NE(second, first);
  (void)door.frames();

  close_at_doors(tracks, tracks.drain_events());
  for (const auto& f : door.frames()) {
    EXPECT_NE(f.kind, static_cast<std::uint8_t>(brindlet_msp::ControlKind::track_closed)) << f.body;
  }
  EXPECT_EQ(door.live_number("cursor"), second);

  // Given up for good, the drained event closes it.
  ASSERT_TRUE(tracks.unsubscribe(session, name("cursor"), "lost", true));
  close_at_doors(tracks, tracks.drain_events());
  EXPECT_EQ(door.live_number("cursor"), 0);
}

// A picture family whose live opens hold the sender, as a pipeline does, and
// which refuses what it is told to: the past always (it keeps nothing, as a
// tier the rewind keeper does not keep), live opens while `refuse_live` is set.
class PictureFamily final : public bp::TrackFamily {
 public:
  bp::TrackInfo info() const override { return bp::infos::video; }
  std::expected<bp::TrackMedia, bp::Refusal> open(const bp::SessionRights&, const bp::TrackName&,
                                                  bp::Outlet outlet) override {
    if (refuse_live) return std::unexpected(bp::Refusal{"busy", "all subscriber slots are in use", {}});
    held.push_back(outlet.take_video());
    bp::VideoMedia media;
    media.size = {1280, 720};
    media.fps = {60, 1};
    media.bitrate_kbps = 4000;
    return bp::TrackMedia{media};
  }
  std::expected<bp::PastOpen, bp::Refusal> open_past(const bp::SessionRights&, const bp::TrackName& track,
                                                     bp::Outlet, std::uint64_t, bp::PastAllowance) override {
    return std::unexpected(bp::Refusal{"nothing_kept", std::string(track.text()) + " is not kept", {}});
  }
  void close(bp::SessionId, const bp::TrackName&) override {}

  bool refuse_live = false;
  std::vector<std::unique_ptr<bp::VideoSender>> held;
};

// The control frames of `kind` among `frames`.
std::vector<test_door::Frame> of_kind(const std::vector<test_door::Frame>& frames, brindlet_msp::ControlKind kind) {
  std::vector<test_door::Frame> out;
  for (const auto& f : frames) {
    if (f.kind == static_cast<std::uint8_t>(kind)) out.push_back(f);
  }
  return out;
}

// A viewer on a rung of the picture that the rewind keeper does not keep asks
// to go back: its driver closes the live track and asks the table for the past,
// which the family refuses, and then for the live track again. The doors
// numbered the track when the table made the outlet for the past; with the
// refusal they let it go, unheard by the viewer, so the live track opens again
// under its name and the viewer is sent its configuration.
TEST(DoorLink, APastTheFamilyRefusesLeavesTheTrackFreeForItsLiveSubscription) {
  DoorSession door({offer("video.guests_720", TrackClass::video)});
  auto gate = std::make_shared<bp::TrackGate>();
  auto family = std::make_unique<PictureFamily>();
  PictureFamily& pictures = *family;
  OwnerAtDoors owner(door, std::move(family), gate);
  ASSERT_TRUE(owner.ready);
  auto& [link, tracks, session, ready] = owner;
  // Rewind is on and this session may go back.
  gate->set_keeping(true, 0);
  gate->set_past_record(session, bp::PastRecord{0, 1, false});
  const std::string track = "video.guests_720";

  ASSERT_TRUE(tracks.subscribe(session, track));
  const std::uint16_t first = door.live_number(track);
  ASSERT_NE(first, 0);
  ASSERT_TRUE(tracks.unsubscribe(session, name(track), "shifted", true));
  ASSERT_TRUE(link->control()->close_track(track, "shifted"));
  ASSERT_EQ(door.live_number(track), 0);
  (void)door.frames();

  auto past = tracks.subscribe(session, track, 5'000'000);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().code, "nothing_kept") << past.error().display();
  EXPECT_EQ(door.live_number(track), 0) << "the doors let the refused track go";
  EXPECT_FALSE(link->control()->track_id(track)) << "the registry let it go too";
  EXPECT_TRUE(door.frames().empty()) << "the viewer never heard of the refused track";

  auto live = tracks.subscribe(session, track);
  ASSERT_TRUE(live) << live.error().display();
  const std::uint16_t again = door.live_number(track);
  ASSERT_NE(again, 0);
  EXPECT_EQ(link->control()->track_id(track), again);
  EXPECT_EQ(pictures.held.size(), 2u);
  const auto configs = of_kind(door.frames(), brindlet_msp::ControlKind::track_config);
  ASSERT_EQ(configs.size(), 1u);
  auto config = brindlet_msp::TrackConfig::deserialize(configs[0].body);
  ASSERT_TRUE(config) << configs[0].body;
  EXPECT_EQ(config->track, track);
  EXPECT_EQ(config->id, again);
}

// A live open the family refuses gives its track back in the same way: the
// doors and the registry forget it, nothing is said of it but the refusal, and
// a later open of the name goes through.
TEST(DoorLink, ALiveOpenTheFamilyRefusesGivesItsTrackBackAtTheDoors) {
  DoorSession door = offering_three();
  auto family = std::make_unique<PictureFamily>();
  PictureFamily& pictures = *family;
  OwnerAtDoors owner(door, std::move(family));
  ASSERT_TRUE(owner.ready);
  auto& [link, tracks, session, ready] = owner;

  pictures.refuse_live = true;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto refused = tracks.subscribe(session, "video.main");
    ASSERT_FALSE(refused) << attempt;
    EXPECT_EQ(refused.error().code, "busy") << refused.error().display();
    EXPECT_EQ(door.live_number("video.main"), 0) << attempt;
    EXPECT_FALSE(link->control()->track_id("video.main")) << attempt;
  }
  EXPECT_TRUE(link->control()->open_tracks().empty());
  EXPECT_TRUE(of_kind(door.frames(), brindlet_msp::ControlKind::track_closed).empty());

  pictures.refuse_live = false;
  auto opened = tracks.subscribe(session, "video.main");
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_NE(door.live_number("video.main"), 0);
  EXPECT_EQ(link->control()->open_tracks(), std::vector<std::string>{"video.main"});
}

// Only the outlet the table made and the family refused is given back: a
// withdrawal that comes after the track was closed and its name taken again
// leaves the new track alone.
TEST(DoorLink, AWithdrawalLeavesATrackOpenedAgainUnderItsNameAlone) {
  DoorSession door = offering_three();
  DoorLink link;
  link.attach(door.handle(), door.parts.io.get_executor());
  auto early = link.video_outlet(name("video.main"));
  ASSERT_TRUE(early);
  auto withdrawal = early->take_withdrawal();
  ASSERT_TRUE(withdrawal) << "a door outlet comes with its withdrawal";
  EXPECT_FALSE(early->take_withdrawal()) << "taken once";
  ASSERT_TRUE(link.control()->close_track("video.main", "unsubscribed"));
  auto later = link.video_outlet(name("video.main"));
  ASSERT_TRUE(later) << later.error().display();
  const std::uint16_t number = door.live_number("video.main");
  ASSERT_NE(number, 0);

  withdrawal();
  EXPECT_EQ(door.live_number("video.main"), number);
  EXPECT_EQ(link.control()->track_id("video.main"), number);
}

TEST(DoorLinkVideoSender, HandsTheUnitsBytesInPlaceWithItsFlagsUnchanged) {
  auto pool = brindlet_media::Pool<bp::UnitBuffer>::create({bp::UnitBuffer{1, 2, 3, 4, 5, 6, 7, 8}});
  bp::RingItem item;
  item.unit = *pool->take();
  item.capture_us = 1000;
  item.publish_us = 1700;
  item.frame = 42;
  item.key = 1;
  item.first_unit = 1;
  item.completion = 1;
  item.refresh = 1;

  struct Case {
    std::uint32_t length;
    std::size_t expected;
  };
  for (const Case c : {Case{5, 5}, Case{8, 8}, Case{100, 8}}) {
    std::vector<KeptPiece> kept;
    auto sender = video_sender(std::make_unique<RecordingSender>(kept, std::nullopt));
    item.length = c.length;
    ASSERT_TRUE(sender->send(item, item.flags()));
    ASSERT_EQ(kept.size(), 1u);
    const KeptPiece& k = kept[0];
    // No copy: the piece is a view of the pool slot itself.
    EXPECT_EQ(k.piece.bytes.data(), item.unit.get().data()) << c.length;
    EXPECT_EQ(k.bytes.size(), c.expected) << c.length;
    EXPECT_EQ(k.flags, mq::sink::frame_start | mq::sink::frame_end | mq::sink::keyframe_mark);
    EXPECT_EQ(k.piece.frame, 42u);
    EXPECT_TRUE(k.piece.keyframe);
    EXPECT_EQ(k.piece.captured_us, 1000u);
    EXPECT_EQ(k.piece.handed_us, 1000u);
    EXPECT_EQ(k.piece.encoded_us, 1700u);
  }
  // A middle unit of a picture that is not a refresh.
  std::vector<KeptPiece> kept;
  auto sender = video_sender(std::make_unique<RecordingSender>(kept, std::nullopt));
  item.first_unit = 0;
  item.completion = 0;
  item.refresh = 0;
  item.key = 0;
  ASSERT_TRUE(sender->send(item, item.flags()));
  EXPECT_EQ(kept.at(0).flags, 0u);
  EXPECT_FALSE(kept.at(0).piece.keyframe);
}

TEST(DoorLinkVideoSender, EveryDoorsRefusalBecomesTheSameOutletError) {
  const std::pair<mq::sink::SendError, bp::OutletError> cases[] = {
      {mq::sink::SendError::peer_gone(), bp::OutletError::peer_gone()},
      {mq::sink::SendError::queue_full(), bp::OutletError::queue_full()},
      {{mq::sink::SendError::Kind::Unsupported, "client→host track"}, bp::OutletError::unsupported("client→host track")},
      {{mq::sink::SendError::Kind::Other, "sealing failed"}, bp::OutletError::other("sealing failed")},
  };
  bp::RingItem item;
  for (const auto& [door, expected] : cases) {
    std::vector<KeptPiece> kept;
    auto sender = video_sender(std::make_unique<RecordingSender>(kept, door));
    auto sent = sender->send(item, 0);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), expected) << door.display();
    EXPECT_EQ(sent.error().display(), door.display());
    EXPECT_TRUE(kept.at(0).bytes.empty());
  }
}

TEST(DoorLinkSetup, SoundRecordsAndHighDynamicRangePicturesMapFieldByField) {
  bp::AudioMedia audio;
  audio.format = {48000, 2, 480};
  audio.bitrate_bps = 96000;
  auto a = std::get<mq::link::AudioSetup>(track_setup(bp::TrackMedia{audio}));
  EXPECT_EQ(a.rate, 48000u);
  EXPECT_EQ(a.channels, 2);
  EXPECT_EQ(a.block_samples, 480u);
  EXPECT_EQ(a.bitrate_bps, 96000u);

  EXPECT_TRUE(std::holds_alternative<mq::link::RecordsSetup>(track_setup(bp::TrackMedia{bp::RecordsMedia{1}})));

  bp::VideoMedia video;
  video.format.codec = bp::Codec::Av1;
  video.format.color = {bp::Range::Full, 9, 16, 9};
  bp::HdrMetadata hdr;
  hdr.mastering = bp::MasteringDisplay{{1, 2}, {3, 4}, {5, 6}, {7, 8}, 1000, 50};
  hdr.content_light = bp::ContentLight{400, 100};
  video.format.hdr = hdr;
  auto v = std::get<mq::link::VideoSetup>(track_setup(bp::TrackMedia{video}));
  EXPECT_EQ(v.codec, 3);
  EXPECT_TRUE(v.hdr);
  EXPECT_FALSE(v.yuv444);
  EXPECT_EQ(v.depth_code, 0);
  EXPECT_TRUE(v.codec_config.empty());
  EXPECT_EQ(v.color, (brindlet_msp::Color{9, 16, 9, brindlet_msp::ColorRange::full}));
  ASSERT_TRUE(v.hdr_metadata && v.hdr_metadata->mastering && v.hdr_metadata->content_light);
  EXPECT_EQ(v.hdr_metadata->mastering->green, (std::array<std::uint16_t, 2>{3, 4}));
  EXPECT_EQ(v.hdr_metadata->mastering->white, (std::array<std::uint16_t, 2>{7, 8}));
  EXPECT_EQ(v.hdr_metadata->mastering->min_luminance, 50u);
  EXPECT_EQ(v.hdr_metadata->content_light->max_fall, 100);

  video.format.hdr.reset();
  v = std::get<mq::link::VideoSetup>(track_setup(bp::TrackMedia{video}));
  EXPECT_FALSE(v.hdr);
  EXPECT_FALSE(v.hdr_metadata);
}

}  // namespace
}  // namespace brindlet_app_host::bridge
