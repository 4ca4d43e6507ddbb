// The door peer: the media driver's control messages as the doors' control
// frames, the close, and the readings of the session's picture tracks.
#include <gtest/gtest.h>

#include <cmath>

#include "bridge/door_session.hpp"
#include "brindlet_app_host/bridge/door_link.hpp"
#include "brindlet_msp/notice.hpp"
#include "brindlet_msp/track_config.hpp"

namespace brindlet_app_host::bridge {
namespace {

namespace bp = brindlet_pipeline;
namespace mh = brindlet_media_host;
namespace mq = brindlet_msp_quic;
using brindlet_msp::ControlKind;
using brindlet_msp::TrackClass;
using test_door::DoorSession;
using test_door::offer;

// The parse result is dereferenced unchecked, so the text passed in must be a valid track name.
bp::TrackName door_peer_name(std::string_view text) { return *bp::TrackName::parse(text); }

TEST(DoorPeer, BeforeAttachSendsFailPeerGoneAndReadingsAreEmpty) {
  DoorPeer peer;
  const mh::ControlMessage messages[] = {mh::TrackClosed{"video.main", 1, "live"},
                                         mh::TrackRefused{"video.main", 404, "no_such_track", "not offered"},
                                         mh::NoticeBehind{"video.main", 1, 5}};
  // The loop covers three message kinds, so a refusal, a notice and a close of a track must all
  // fail the same way without a session.
  for (const auto& m : messages) {
    auto sent = peer.send(m);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().text, "peer gone");
  }
  // Neither call returns anything to check; what counts is that both come back without an attached
  // session.
  peer.close(2);
  peer.resend_video_config("video.main");
  EXPECT_EQ(peer.video_track().encoder_kbps, 0u);
  const mh::SessionSnapshot snap = peer.snapshot();
  // Infinity stands for a round trip not measured, which a reader cannot confuse with the very
  // fast link that 0 would suggest.
  EXPECT_TRUE(std::isinf(snap.rtt_seconds));
  EXPECT_EQ(snap.bytes_sent, 0u);
  EXPECT_FALSE(snap.rate);
}

TEST(DoorPeer, ControlMessagesBecomeTheirControlFrames) {
  DoorSession door({offer("video.main", TrackClass::video)});
  DoorPeer peer;
  peer.attach(door.handle().control);

  ASSERT_TRUE(peer.send(mh::TrackRefused{"video.low", 404, "no_such_track", "not offered to this session"}));
  ASSERT_TRUE(peer.send(mh::NoticeBehind{"video.main", 4, 123456}));
  ASSERT_TRUE(peer.send(mh::TrackClosed{"video.main", 9, "unsubscribed"}));  // not live: told as it is
  // Taking the frames empties the queue, so all three sends come first and the indexes below
  // follow the order of sending.
  auto frames = door.frames();
  ASSERT_EQ(frames.size(), 3u);

  EXPECT_EQ(frames[0].kind, static_cast<std::uint8_t>(ControlKind::track_refused));
  EXPECT_EQ(brindlet_msp::TrackRefused::deserialize(frames[0].body),
            (brindlet_msp::TrackRefused{"video.low", 404, "no_such_track", "not offered to this session"}));
  EXPECT_EQ(frames[1].kind, static_cast<std::uint8_t>(ControlKind::notice));
  // The notice is compared as text, so its body must match the serialized form character for
  // character; the other two are compared after parsing.
  EXPECT_EQ(frames[1].body, (brindlet_msp::Notice{brindlet_msp::NoticeBehind{"video.main", 4, 123456}}.to_json_text()));
  EXPECT_EQ(frames[2].kind, static_cast<std::uint8_t>(ControlKind::track_closed));
  EXPECT_EQ(brindlet_msp::TrackClosed::deserialize(frames[2].body),
            (brindlet_msp::TrackClosed{"video.main", 9, "unsubscribed"}));
}

TEST(DoorPeer, ClosingALiveTrackFreesItsNameForTheNextOpen) {
  DoorSession door({offer("video.main", TrackClass::video)});
  DoorLink link;
  link.attach(door.handle(), door.parts.io.get_executor());
  auto first = link.video_outlet(door_peer_name("video.main"));
  ASSERT_TRUE(first);
  // The number is read while the track is live, because live_number() answers 0 once it is closed.
  // The frames queued so far are then dropped, so that the later count of one covers the close
  // alone.
  const std::uint16_t number = door.live_number("video.main");
  (void)door.frames();

  // The driver's close of the track, through the registry, as a tier move or
  // a seek closes it.
  auto closed = link.control()->close_track("video.main", "shifted");
  // Two things are checked: that the call succeeded, and that the boolean it returned is true.
  ASSERT_TRUE(closed && *closed);
  EXPECT_EQ(door.live_number("video.main"), 0);
  auto frames = door.frames();
  ASSERT_EQ(frames.size(), 1u);
  // The frame must still carry the number the track had while live, although the registry no
  // longer lists the track.
  EXPECT_EQ(brindlet_msp::TrackClosed::deserialize(frames[0].body),
            (brindlet_msp::TrackClosed{"video.main", number, "shifted"}));

  auto again = link.video_outlet(door_peer_name("video.main"));
  ASSERT_TRUE(again) << again.error().display();
  // The new number is not compared with the old one: it only has to be nonzero and the same
  // through the control sender and the registry.
  EXPECT_NE(door.live_number("video.main"), 0);
  EXPECT_EQ(link.control()->track_id("video.main"), door.live_number("video.main"));
}

TEST(DoorPeer, ReadsThePictureTracksDecisionCountersAndTheLatestRateState) {
  DoorSession door({offer("video.main", TrackClass::video), offer("video.low", TrackClass::video)});
  DoorLink link;
  link.attach(door.handle(), door.parts.io.get_executor());
  auto main = link.video_outlet(door_peer_name("video.main"));
  auto low = link.video_outlet(door_peer_name("video.low"));
  ASSERT_TRUE(main && low);
  auto main_state = door.handle().control.video_track("video.main");
  auto low_state = door.handle().control.video_track("video.low");
  ASSERT_TRUE(main_state && low_state);

  // The lowest-numbered picture track is the one the session watches.
  (*main_state)->decision.publish(mq::session::Decision{3.0, 4500, 20, 0b111});
  (*low_state)->decision.publish(mq::session::Decision{3.0, 900, 5, 0});
  // The reading must come from video.main alone: 4500 and 20, not the 900 and 5 published for
  // video.low. The flags 0b111 turn on all three booleans.
  const mh::VideoTrackState video = link.peer()->video_track();
  EXPECT_EQ(video.encoder_kbps, 4500u);
  EXPECT_EQ(video.fec, 20);
  EXPECT_TRUE(video.smooth);
  EXPECT_TRUE(video.trial);
  EXPECT_TRUE(video.congested);
  (*main_state)->decision.publish(mq::session::Decision{3.0, 4500, 20, 0b010});
  // With 0b010 only the trial flag stays on, which ties the middle bit to it. The outer two bits
  // change together in both steps, so this test does not tell them apart.
  EXPECT_FALSE(link.peer()->video_track().smooth);
  EXPECT_TRUE(link.peer()->video_track().trial);
  EXPECT_FALSE(link.peer()->video_track().congested);

  (*main_state)->stats.bytes_sent = 1000;
  (*main_state)->stats.frames = 10;
  (*main_state)->stats.dropped = 1;
  (*low_state)->stats.bytes_sent = 234;
  (*low_state)->stats.frames = 2;
  (*low_state)->stats.dropped = 3;
  // Unlike video_track(), the snapshot adds up both tracks: 1000 + 234 bytes, 10 + 2 frames and 1
  // + 3 dropped.
  mh::SessionSnapshot snap = link.peer()->snapshot();
  EXPECT_EQ(snap.bytes_sent, 1234u);
  EXPECT_EQ(snap.frames_sent, 12u);
  EXPECT_EQ(snap.dropped_parts, 4u);
  EXPECT_TRUE(std::isinf(snap.rtt_seconds));  // the scripted link measures no round trip
  EXPECT_FALSE(snap.rate);

  mq::session::RateReport report;
  report.rtt_ms = 12.5;
  // The rate state is filled from two calls: the report brings the round trip and the state byte
  // 7, the decision brings the smooth flag. The snapshot is a value, so it has to be taken again
  // to show them.
  link.peer()->note_stats("video.main", report, 7);
  mq::session::RateDecision decision;
  decision.smooth = true;
  link.peer()->note_decision("video.main", decision);
  snap = link.peer()->snapshot();
  ASSERT_TRUE(snap.rate);
  EXPECT_EQ(snap.rate->own_rtt_ms, 12.5);
  EXPECT_TRUE(snap.rate->smooth);
  EXPECT_EQ(snap.rate->state_byte, 7);
}

TEST(DoorPeer, CloseSendsTheCloseFrameWithItsCodeAndMarksTheSessionClosing) {
  DoorSession door({});
  DoorPeer peer;
  peer.attach(door.handle().control);
  peer.close(3);
  // Closing does two things: it sets this flag in the shared session state and queues the frame
  // checked below.
  EXPECT_TRUE(door.parts.shared->closing.load());
  auto frames = door.frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].kind, static_cast<std::uint8_t>(ControlKind::close));
  // The body is the code as one raw byte, not JSON or a digit: close(3) gives a single byte of
  // value 3.
  EXPECT_EQ(frames[0].body, std::string(1, '\x03'));
}

}  // namespace
}  // namespace brindlet_app_host::bridge
