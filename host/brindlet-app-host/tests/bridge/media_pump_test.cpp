// The event pump (the session's events as the media driver's requests) and
// the media run (the driver fed by the pump until the session ends).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "bridge/door_session.hpp"
#include "brindlet_app_host/bridge/media_run.hpp"
#include "brindlet_msp/track_config.hpp"

namespace brindlet_app_host::bridge {
namespace {

namespace bp = brindlet_pipeline;
namespace mh = brindlet_media_host;
namespace mq = brindlet_msp_quic;
namespace ev = brindlet_msp_quic::session::event;
using brindlet_msp::TrackClass;
using test_door::DoorSession;
using test_door::offer;

// One line per request, with every field the driver reads.
std::string line(const mh::MediaRequest& request) {
  // The branches are chosen at compile time from the request's type. The last else takes every
  // remaining type and reads its command member, so a new request type without one does not
  // compile until it gets a branch of its own.
  return std::visit(
      [](const auto& r) -> std::string {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, mh::request::Subscribe>) {
          // A missing start time prints as "-", so it cannot be mistaken for a start at 0.
          return fmt::format("subscribe {} at={} params={}", r.track, r.at_user ? std::to_string(*r.at_user) : "-",
                             r.params.serialize());
        } else if constexpr (std::is_same_v<T, mh::request::Unsubscribe>) {
          return "unsubscribe " + r.track;
        } else if constexpr (std::is_same_v<T, mh::request::Control>) {
          return fmt::format("control {} {}", r.track, r.action);
        } else if constexpr (std::is_same_v<T, mh::request::Recover>) {
          return fmt::format("recover {} key={} range={}", r.track, r.key_frame,
                             r.range ? fmt::format("{}-{}", r.range->first, r.range->second) : "-");
        } else if constexpr (std::is_same_v<T, mh::request::Fec>) {
          return fmt::format("fec {} {}", r.track, r.percent);
        } else if constexpr (std::is_same_v<T, mh::request::Bitrate>) {
          return fmt::format("bitrate {} {}", r.track, r.kbps);
        } else if constexpr (std::is_same_v<T, mh::request::Feedback>) {
          // Each byte prints as two hex digits with nothing between them, so byte n of the content
          // stands at characters 2n and 2n+1 of the text.
          return fmt::format("feedback {:02x}", fmt::join(r.content, ""));
        } else if constexpr (std::is_same_v<T, mh::request::Records>) {
          std::string out = fmt::format("records {} t={}", r.track, r.time_us);
          for (const auto& rec : r.records) out += fmt::format(" k={} f={} [{}]", rec.kind, rec.flags, fmt::join(rec.body, ","));
          return out;
        } else if constexpr (std::is_same_v<T, mh::request::Audio>) {
          return fmt::format("audio {} seq={} t={} sent={} [{}]", r.track, r.sequence, r.time_us, r.sent_us,
                             fmt::join(r.packet, ","));
        } else {
          return std::visit(
              [](const auto& c) -> std::string {
                using C = std::decay_t<decltype(c)>;
                // Commands without a branch here fall through to "other", which none of the cases
                // below expects; a wrongly mapped command therefore shows up as a mismatch.
                if constexpr (std::is_same_v<C, mh::command::Pause>) return "pause";
                if constexpr (std::is_same_v<C, mh::command::Resume>) return "resume";
                if constexpr (std::is_same_v<C, mh::command::End>) return "end " + std::string(bp::end_reason_name(c.reason));
                return "other";
              },
              r.command);
        }
      },
      request);
}

// Keeps the order of the requests, which the tests compare too. No requests give an empty list.
std::vector<std::string> lines(const std::vector<mh::MediaRequest>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests) out.push_back(line(r));
  return out;
}

// The start time 5000 has to appear twice in the request: as its own field, and inside the
// serialized parameters. Of the video parameters only the height is set here.
mq::session::SessionEvent subscribe_event() {
  brindlet_msp::Subscribe s;
  s.track = "video.main";
  s.video = brindlet_msp::VideoParams{};
  s.video->height = 720;
  s.at_us = 5000;
  return ev::Subscribe{s};
}

mq::session::SessionEvent record_event() {
  ev::Record r;
  r.track = "marks";
  r.number = 4;
  r.header.kind = 2;
  r.header.flags = 1;
  r.header.time_us = 777;  // the client's stamp: the driver stamps the arrival itself
  r.body = {9, 8, 7};
  return r;
}

// Each field gets different byte values, so the expected hex shows both its place and its byte
// order. The number 0x0102 comes out as 02 01 at the start, at4 as 06 05 04 03 from byte 4, and
// at28 as 0c 0b 00 00 from byte 28. The 02 at byte 3 comes from flag1.
mq::session::SessionEvent ack_event() {
  ev::FrameAck a;
  a.track = "video.main";
  a.number = 0x0102;
  a.at4 = 0x03040506;
  a.at8 = 0x0708;
  a.at16 = 0x09;
  a.at24 = 0x0a;
  a.at28 = 0x0b0c;
  a.flag1 = true;
  return a;
}

TEST(EventPump, EachSessionEventBecomesTheDriversRequest) {
  using mq::session::SessionSignal;
  // An empty list means the event asks nothing of the driver: a key frame wish that names no
  // track, and a rate report. An end without a reason must become TransportLost, so that the
  // driver still gets one.
  const std::pair<mq::session::SessionEvent, std::vector<std::string>> cases[] = {
      {subscribe_event(),
       {R"(subscribe video.main at=5000 params={"track":"video.main","video":{"height":720,"data_saver":false,"hdr":false},"at_us":5000})"}},
      {ev::Unsubscribe{"audio"}, {"unsubscribe audio"}},
      {ev::TrackControl{"video.main", brindlet_msp::TrackAction::pause}, {"control video.main pause"}},
      {ev::TrackControl{"video.main", brindlet_msp::TrackAction::resume}, {"control video.main resume"}},
      {ev::TrackControl{"video.main", brindlet_msp::TrackAction::keyframe}, {"control video.main keyframe"}},
      {ev::TrackControl{std::nullopt, brindlet_msp::TrackAction::keyframe}, {}},
      {ev::Recovery{"video.main", mq::session::Keyframe{}}, {"recover video.main key=true range=-"}},
      {ev::Recovery{"video.main", mq::session::Range{3, 9}}, {"recover video.main key=false range=3-9"}},
      {record_event(), {"records marks t=0 k=2 f=1 [9,8,7]"}},
      {ev::Voice{"voice", {1, 2}, 99, 7}, {"audio voice seq=7 t=0 sent=99 [1,2]"}},  // 99 is the client's stamp
      {ack_event(), {"feedback 0201000206050403080700000000000009000000000000000a0000000c0b0000"}},
      {ev::Signal{{SessionSignal::Kind::Paused, std::nullopt}}, {"pause"}},
      {ev::Signal{{SessionSignal::Kind::Resumed, std::nullopt}}, {"resume"}},
      {ev::Signal{{SessionSignal::Kind::Ended, mq::session::EndReason::Kicked}}, {"end Kicked"}},
      {ev::Signal{{SessionSignal::Kind::Ended, mq::session::EndReason::Idle}}, {"end Idle"}},
      {ev::Signal{{SessionSignal::Kind::Ended, std::nullopt}}, {"end TransportLost"}},
      {ev::Stats{"video.main", {}, 3}, {}},
  };
  for (const auto& [event, expected] : cases) {
    // Each case gets a new pump, so nothing remembered from one event can change the next. The
    // link is not attached: these translations need no running session.
    EventPump pump(std::make_shared<DoorLink>());
    // The failure message checks for an empty list first, because expected[0] would be out of
    // range for events without requests.
    EXPECT_EQ(lines(pump.requests(event)), expected) << (expected.empty() ? "(none)" : expected[0]);
  }
}

// Only an end the viewer announced with its goodbye marks the session's state:
// a close of the connection alone reads as ClientQuit too, and must not.
TEST(EventPump, OnlyAGoodbyeEndMarksTheSessionsState) {
  using mq::session::SessionSignal;
  const std::pair<SessionSignal, bool> cases[] = {
      {{SessionSignal::Kind::Ended, mq::session::EndReason::ClientQuit, true}, true},
      {{SessionSignal::Kind::Ended, mq::session::EndReason::ClientQuit, false}, false},
      {{SessionSignal::Kind::Ended, mq::session::EndReason::TransportLost, false}, false},
  };
  for (const auto& [signal, goodbye] : cases) {
    // The mark is kept in the link's state, so a link shared between cases would carry the first
    // case's goodbye into the later ones.
    auto link = std::make_shared<DoorLink>();
    EventPump pump(link);
    // With or without a goodbye, the driver gets exactly one request for the end; only the mark
    // differs.
    EXPECT_EQ(lines(pump.requests(ev::Signal{signal})).size(), 1u);
    EXPECT_EQ(link->state()->goodbye, goodbye) << signal.goodbye;
  }
}

TEST(EventPump, DecisionsAskOnlyForWhatChangedAndSetTheTracksRate) {
  DoorSession door({offer("video.main", TrackClass::video)});
  auto link = std::make_shared<DoorLink>();
  link->attach(door.handle(), door.parts.io.get_executor());
  auto outlet = link->video_outlet(*bp::TrackName::parse("video.main"));
  ASSERT_TRUE(outlet);
  // One pump serves all the steps, since it compares each decision with the last one it saw for
  // that track.
  EventPump pump(link);

  // The smooth flag is set in every decision but leads to no request; it is looked for in the
  // snapshot at the end.
  auto decision = [](std::uint32_t kbps, std::uint8_t fec) {
    mq::session::RateDecision d;
    d.bitrate_kbps = kbps;
    d.fec_percent = fec;
    d.smooth = true;
    return ev::Decision{"video.main", d};
  };
  // The first decision is all new and asks for both values, and its repeat asks for nothing. Going
  // from 4000 to 5000 asks for the bitrate only, and going from 20 to 10 for the error correction
  // only.
  const std::pair<ev::Decision, std::vector<std::string>> steps[] = {
      {decision(4000, 20), {"bitrate video.main 4000", "fec video.main 20"}},
      {decision(4000, 20), {}},
      {decision(5000, 20), {"bitrate video.main 5000"}},
      {decision(5000, 10), {"fec video.main 10"}},
  };
  for (const auto& [event, expected] : steps) {
    EXPECT_EQ(lines(pump.requests(event)), expected);
    // The track's rate must hold the latest pair after every step, also after the repeated
    // decision that made no request. After the last step it reads 5000 and 10.
    EXPECT_EQ(link->sender_rate("video.main")->read(),
              (std::pair<std::uint32_t, std::uint8_t>{event.decision.bitrate_kbps, event.decision.fec_percent}));
  }
  // Another track's decisions are its own.
  EXPECT_EQ(lines(pump.requests(ev::Decision{"video.low", steps[2].first.decision})),
            (std::vector<std::string>{"bitrate video.low 5000", "fec video.low 20"}));

  mq::session::RateReport report;
  report.rtt_ms = 30.0;
  // A report makes no request, but the pump still has to pass it to the link's peer, where the
  // snapshot below finds it.
  EXPECT_TRUE(pump.requests(ev::Stats{"video.main", report, 4}).empty());
  const mh::SessionSnapshot snap = link->peer()->snapshot();
  ASSERT_TRUE(snap.rate);
  // This flag comes from the earlier decisions; the round trip of 30 and the state byte 4 come
  // from the report.
  EXPECT_TRUE(snap.rate->smooth);
  EXPECT_EQ(snap.rate->own_rtt_ms, 30.0);
  EXPECT_EQ(snap.rate->state_byte, 4);
}

// A media run against a table without families: the requests reach the driver
// through the pump, the driver answers the viewer, and the run ends when the
// session does.
struct MediaRig {
  // Members are initialized in the order they are declared, so the door exists by the time the run
  // takes its handle. The run and the link get separate handles onto the same shared session
  // state.
  MediaRig() : door({offer("video.main", TrackClass::video)}), run(door.handle()) {
    link->attach(door.handle(), door.parts.io.get_executor());
    table->with([&](bp::Tracks& t) {
      // The session has to be in the table before the admission is applied to it. The id 7 is used
      // for the table's entry and for the run alike, so both mean the same session.
      t.add_session(bp::SessionId{7}, link);
      return t.apply(bp::SessionId{7}, bp::session_event::Admit{bp::Role::viewer, bp::permission::watch, nullptr});
    });
    auto settings = std::make_shared<mh::MediaSettings>();
    settings->initial_track = "video.main";
    run.session = bp::SessionId{7};
    run.link = link;
    run.table = table;
    run.settings = settings;
    // The sink and the completion handlers keep a pointer to this rig, so it must stay in place
    // for as long as the run lasts.
    run.sink = [this](const mh::StatusObject& o) { events.push_back(o.dump()); };
  }

  // Starts the run on the session's runtime; `ended` is set when it completes.
  void start() {
    // The handler sets the flag however the run completes and drops the exception, so the flag
    // alone does not prove an orderly end; the tests check frames and state as well.
    boost::asio::co_spawn(door.parts.io, run_media(door.parts.io, run), [this](std::exception_ptr) { ended = true; });
  }
  // The same, started from the runtime's executor, as the viewer session has it.
  void start_on_executor() {
    boost::asio::co_spawn(door.parts.io, run_media(boost::asio::any_io_executor(door.parts.io.get_executor()), run),
                          [this](std::exception_ptr) { ended = true; });
  }
  // Runs the runtime until the run ended or 20 s passed.
  void run_until_ended() {
    // Reaching the limit is not reported here: the function simply returns, so each caller has to
    // check the flag itself.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!ended && std::chrono::steady_clock::now() < limit) door.parts.run_for(std::chrono::milliseconds(20));
  }

  // Must stay declared before the run, whose constructor argument is taken from it.
  DoorSession door;
  std::shared_ptr<DoorLink> link = std::make_shared<DoorLink>();
  std::shared_ptr<mh::TrackTable> table =
      std::make_shared<mh::TrackTable>(std::make_shared<bp::TrackGate>());
  MediaRun run;
  std::vector<std::string> events;
  bool ended = false;
};

TEST(MediaRun, RequestsReachTheDriverAndTheRunEndsWithTheSessionClosedWithItsCode) {
  MediaRig r;
  r.start();
  brindlet_msp::Subscribe wish;
  wish.track = "video.low";  // not offered to this session
  // The event waits in the session's channel until the runtime runs, so the run's start and the
  // wish are both handled in the slice that follows.
  ASSERT_TRUE(r.door.parts.shared->events->try_send(ev::Subscribe{wish}));
  r.door.parts.run_for(std::chrono::milliseconds(200));
  // A refused subscription must not end the run.
  EXPECT_FALSE(r.ended);

  ASSERT_TRUE(r.door.parts.shared->events->try_send(
      ev::Signal{{mq::session::SessionSignal::Kind::Ended, mq::session::EndReason::Kicked}}));
  r.run_until_ended();
  ASSERT_TRUE(r.ended);

  std::vector<test_door::Frame> frames = r.door.frames();
  // Only the refusal and the close are expected, in that order: the earlier wish is answered
  // before the session closes.
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].kind, static_cast<std::uint8_t>(brindlet_msp::ControlKind::track_refused));
  EXPECT_EQ(brindlet_msp::TrackRefused::deserialize(frames[0].body),
            (brindlet_msp::TrackRefused{"video.low", 404, "no_such_track", "not offered to this session"}));
  EXPECT_EQ(frames[1].kind, static_cast<std::uint8_t>(brindlet_msp::ControlKind::close));
  EXPECT_EQ(frames[1].body, std::string(1, '\x03'));  // Kicked's close code

  // The run also removes the session from the table, so no separate cleanup is needed after it.
  EXPECT_TRUE(r.table->with([](bp::Tracks& t) { return t.session(bp::SessionId{7}) == nullptr; }));
  // The state keeps the reason as a plain byte, hence the cast of the table's own enumeration.
  EXPECT_EQ(r.link->state()->end_reason, static_cast<std::uint8_t>(bp::EndReason::Kicked));
  // The pump has ended with the run: the session's channel takes nothing more.
  EXPECT_FALSE(r.door.parts.shared->events->try_send(ev::Unsubscribe{"video.main"}));
  // The sink collects each status object as JSON text, so the whole string has to match, including
  // the order of its keys.
  EXPECT_NE(std::find(r.events.begin(), r.events.end(), R"({"event":"ended","reason":"Kicked"})"), r.events.end());
}

TEST(MediaRun, ASessionThatEndsInTheTableEndsItsRun) {
  MediaRig r;
  r.start_on_executor();
  // Gives the run time to start, so that the end below meets a running driver and not one that has
  // yet to begin.
  r.door.parts.run_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(r.ended);
  // The program ends the session (a kick from the executor, a lost person).
  r.table->with([](bp::Tracks& t) { return t.end_session(bp::SessionId{7}, bp::EndReason::NotHosting); });
  // No event was put in the session's channel this time; the run has to learn of the end from the
  // table.
  r.run_until_ended();
  ASSERT_TRUE(r.ended);
  std::vector<test_door::Frame> frames = r.door.frames();
  // The viewer is told by the close frame alone, with no separate message for the offered track.
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].kind, static_cast<std::uint8_t>(brindlet_msp::ControlKind::close));
  EXPECT_EQ(frames[0].body, std::string(1, '\x02'));  // NotHosting's close code
}

// A strand of the runtime is not the runtime's plain executor: the session is
// closed at once, and the run ends.
TEST(MediaRun, AnotherExecutorClosesTheSessionAtOnce) {
  MediaRig r;
  // The strand runs its work on the same runtime but is an executor of a different type, so it
  // does not compare equal to the runtime's own.
  const auto strand = boost::asio::make_strand(r.door.parts.io);
  boost::asio::co_spawn(strand, run_media(boost::asio::any_io_executor(strand), r.run),
                        [&r](std::exception_ptr) { r.ended = true; });
  // Neither an event nor the table ends this session, so the run can only complete by refusing the
  // executor itself.
  r.run_until_ended();
  ASSERT_TRUE(r.ended);
  std::vector<test_door::Frame> frames = r.door.frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].kind, static_cast<std::uint8_t>(brindlet_msp::ControlKind::close));
  // The code is 2, the same byte that NotHosting gives in the test above.
  EXPECT_EQ(frames[0].body, std::string(1, '\x02'));
}

TEST(MediaRun, TheHandoverCarriesTheSessionAsItsDoorHandedItOn) {
  MediaRig r;
  // The address and the port are both set, but the handover keeps only the address, as the last
  // check shows.
  r.run.handle.peer = boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("192.168.1.10"), 4433);
  brindlet_msp::Subscribe s;
  s.track = "video.main";
  r.run.handle.hello.subscribe = {s};
  r.run.relay_cap_kbps = 6000;
  // The rig and the door's handle both use 7, so a different id shows which one the handover
  // takes.
  r.run.session = bp::SessionId{12};  // the table's id, not the door's
  // The handover is built directly from the run's fields; the run itself is never started here.
  const mh::Handover h = make_handover(r.run);
  EXPECT_EQ(h.session, bp::SessionId{12});
  // The sender and the state have to be the link's own, so that the driver and the door link work
  // on one session and not on copies.
  EXPECT_EQ(h.sender, r.link->control());
  EXPECT_EQ(h.state, r.link->state());
  EXPECT_EQ(h.table, r.table);
  // The offers come from the handle's Welcome, which the door session filled with its single
  // track.
  ASSERT_EQ(h.offered.size(), 1u);
  EXPECT_EQ(h.offered[0].name, "video.main");
  EXPECT_EQ(h.subscribe_params, r.run.handle.hello.subscribe);
  EXPECT_EQ(h.relay_cap_kbps, 6000u);
  EXPECT_EQ(h.peer_ip, "192.168.1.10");
}

}  // namespace
}  // namespace brindlet_app_host::bridge
