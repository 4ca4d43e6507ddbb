/*
 * Follows a notice from the host's JSON bytes to what the player does with it, then checks the
 * subscriptions built in reply. The bytes are parsed into a typed notice, which is turned either
 * into a log line or into changes to permissions and the input gate. The session-level handler
 * does the parsing itself, passes events to a callback and may hand back a subscription for the
 * caller to send. The remaining tests pin the exact JSON of subscriptions, built directly, from
 * stream options, or for watching back and returning to live, along with the host clock arithmetic
 * that watching back relies on.
 */
#include "brindlet_player/net/notices.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brindlet_player/hello_parts.hpp"
#include "brindlet_player/net/subscriptions.hpp"

namespace brindlet_player::net {
namespace {

namespace msp = brindlet_msp;

// The span only borrows the characters, so the string must outlive it. A temporary string passed
// in the same expression as the parse lives long enough.
std::span<const std::uint8_t> notices_bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Drops the reader's error and keeps only the value, so that a case can be compared directly with
// the notice it wants.
std::optional<msp::Notice> notices_read(const std::string& text) {
  auto read = control::read_notice(notices_bytes(text));
  if (!read) return std::nullopt;
  return *read;
}

TEST(NetReadNotice, TheKindsAreReadWithTheirTypeAnywhere) {
  struct Case {
    std::string text;
    msp::Notice want;
  };
  // Permissions come as an object or as an array in the order gamepad, keyboard, mouse and a
  // fourth value, which reads as false when an object leaves it out. A null role equals a missing
  // one. Unknown fields such as "later" are skipped, and from_us covers the full unsigned 64-bit
  // range.
  const std::vector<Case> cases = {
      {R"({"paused":true,"type":"host_paused"})", {msp::NoticeHostPaused{true}}},
      {R"({"type":"permissions","permissions":{"gamepad":false,"keyboard":true,"mouse":true}})",
       {msp::NoticePermissions{{false, true, true, false}, std::nullopt}}},
      {R"({"type":"permissions","role":null,"permissions":[true,false,false,true]})",
       {msp::NoticePermissions{{true, false, false, true}, std::nullopt}}},
      {R"({"permissions":{"gamepad":true,"keyboard":true,"mouse":true},"role":"viewer","type":"permissions"})",
       {msp::NoticePermissions{{true, true, true, false}, msp::Role::viewer}}},
      {R"({"type":"pending","timeout_s":30,"later":[1,{"x":2}]})", {msp::NoticePending{30}}},
      {R"( {"type":"input_gate","blocked":false} )"
       "\n",
       {msp::NoticeInputGate{false}}},
      {R"({"text":"wait \"here\"","type":"message"})", {msp::NoticeMessage{"wait \"here\""}}},
      {R"({"type":"behind","track":"video.main","id":3,"from_us":18446744073709551615})",
       {msp::NoticeBehind{"video.main", 3, 18446744073709551615ULL}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(notices_read(c.text), c.want);
  }
}

// Each text breaks one rule: an unknown role or type, a missing field, a number out of range
// (70000 does not fit a 16-bit id), a repeated key, or text that is not exactly one complete
// object. No partly filled notice comes back.
TEST(NetReadNotice, WhatDoesNotReadIsRefusedAsAWhole) {
  for (const std::string text : {
           R"({"type":"permissions","permissions":{"gamepad":true,"keyboard":true,"mouse":true},"role":"guest"})",
           R"({"type":"pending"})",
           R"({"type":"behind","track":"video.main","id":3,"from_us":-1})",
           R"({"type":"behind","track":"video.main","id":70000,"from_us":1})",
           R"({"type":"permissions","permissions":{"gamepad":true,"keyboard":true}})",
           R"({"paused":true})",
           R"({"type":"resumed","paused":true})",
           R"({"type":"host_paused","type":"host_paused","paused":true})",
           R"({"type":"host_paused","paused":true,"paused":false})",
           R"({"type":"host_paused","paused":true} {})",
           R"(["host_paused",true])",
           R"({"type":"message","text":"hi")",
           "",
       }) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(control::read_notice(notices_bytes(text)));
  }
  // The brackets balance and the field is an unknown one, which would otherwise be skipped, so it
  // is the 200 levels of nesting that get this message refused.
  std::string deep = R"({"type":"message","text":"x","deep":)";
  deep += std::string(200, '[') + std::string(200, ']') + "}";
  EXPECT_FALSE(control::read_notice(notices_bytes(deep)));
}

TEST(NetNoticeDebug, TheLoggedKindsInTheirDebugForm) {
  struct Case {
    msp::Notice notice;
    std::string line;
  };
  // The message text holds nine characters including a closing NUL, so its length is passed
  // explicitly; built from the literal alone, the string would stop before the NUL.
  const std::vector<Case> cases = {
      {{msp::NoticeHostPaused{true}}, "HostPaused { paused: true }"},
      {{msp::NoticePending{30}}, "Pending { timeout_s: 30 }"},
      {{msp::NoticeMessage{std::string("a \"b\"\\\n\x01\0", 9)}}, R"(Message { text: "a \"b\"\\\n\u{1}\0" })"},
      {{msp::NoticeBehind{"video.main", 3, 1500}}, R"(Behind { track: "video.main", id: 3, from_us: 1500 })"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(notice_debug(c.notice), c.line);
    // These kinds produce a log line and nothing else. Even the behind notice leaves every effect
    // field unset, since its shift is made in on_notice.
    const NoticeEffect effect = notice_effect(c.notice);
    EXPECT_EQ(effect.line, "host notice " + c.line);
    EXPECT_FALSE(effect.permissions || effect.gate_blocked || effect.release_input || effect.flush_input);
  }
}

TEST(NetNoticeEffect, PermissionsAndTheInputGate) {
  // Keyboard and mouse are both off here while the gamepad stays on, and that is enough to set the
  // first flag. With the mouse alone allowed, as below, the flag stays clear.
  const msp::PermissionsJson none{true, false, false, true};
  EXPECT_EQ(notice_effect({msp::NoticePermissions{none, msp::Role::owner}}),
            (NoticeEffect{none, true, std::nullopt, false, std::nullopt}));
  const msp::PermissionsJson mouse{false, false, true, false};
  EXPECT_EQ(notice_effect({msp::NoticePermissions{mouse, std::nullopt}}),
            (NoticeEffect{mouse, false, std::nullopt, false, std::nullopt}));
  // Blocking sets the gate value and the last flag together. Unblocking still carries an explicit
  // false, which differs from an empty gate value meaning no change.
  EXPECT_EQ(notice_effect({msp::NoticeInputGate{true}}), (NoticeEffect{std::nullopt, false, true, true, std::nullopt}));
  EXPECT_EQ(notice_effect({msp::NoticeInputGate{false}}),
            (NoticeEffect{std::nullopt, false, false, false, std::nullopt}));
}

SessionTracks notices_tracks(bool audio) {
  SessionTracks t;
  t.video = 3;
  t.video_name = "video.main";
  if (audio) {
    t.audio = 5;
    t.audio_name = "audio";
  }
  return t;
}

TEST(NetOnNotice, ABehindPictureMovesTheSoundAndEveryNoticeIsForwarded) {
  std::vector<NetEvent> events;
  const auto to_loop = [&](NetEvent e) { events.push_back(std::move(e)); };
  const std::string behind = R"({"type":"behind","track":"video.main","id":3,"from_us":9000})";

  // The sound is asked for from the same 9000 us at which the picture resumes, so the two stay
  // together. The shift reaches the loop before the notice that caused it.
  auto subscribe = on_notice(notices_bytes(behind), notices_tracks(true), to_loop);
  ASSERT_TRUE(subscribe);
  EXPECT_EQ(subscribe->serialize(), R"({"track":"audio","at_us":9000})");
  ASSERT_EQ(events.size(), 2U);
  EXPECT_EQ(std::get<loop::Shift>(events[0].kind).start_us, 9000U);
  EXPECT_TRUE(std::holds_alternative<loop::HostNotice>(events[1].kind));

  events.clear();
  EXPECT_FALSE(on_notice(notices_bytes(behind), notices_tracks(false), to_loop)) << "no sound track";
  ASSERT_EQ(events.size(), 2U);
  EXPECT_TRUE(std::holds_alternative<loop::Shift>(events[0].kind));

  // Both the name and the id differ from the session's video track, so neither a shift nor a sound
  // subscription follows.
  events.clear();
  const std::string other = R"({"type":"behind","track":"video.side","id":4,"from_us":9000})";
  EXPECT_FALSE(on_notice(notices_bytes(other), notices_tracks(true), to_loop));
  ASSERT_EQ(events.size(), 1U) << "another track: only the notice";
  EXPECT_TRUE(std::holds_alternative<loop::HostNotice>(events[0].kind));

  events.clear();
  EXPECT_FALSE(on_notice(notices_bytes(R"({"type":"pending"})"), notices_tracks(true), to_loop));
  EXPECT_TRUE(events.empty()) << "unreadable: no trace";
}

// Optional members that are unset are left out, such as the width here, while view, data_saver and
// hdr are written even at their defaults. An audio or records member that is set but empty is
// written as {}.
TEST(NetSubscriptions, TheBuildersWriteThePlayersForm) {
  EXPECT_EQ(msp::Subscribe::track_named("input").serialize(), R"({"track":"input"})");
  EXPECT_EQ(msp::Subscribe::track_at("audio", 123456).serialize(), R"({"track":"audio","at_us":123456})");
  msp::VideoParams p;
  p.height = 1080;
  p.view = msp::View::fit;
  EXPECT_EQ(msp::Subscribe::video_main(p).serialize(),
            R"({"track":"video.main","video":{"height":1080,"view":"fit","data_saver":false,"hdr":false}})");
  auto empty = msp::Subscribe::track_named("audio");
  empty.audio = msp::AudioParams{};
  empty.records = msp::RecordsParams{};
  EXPECT_EQ(empty.serialize(), R"({"track":"audio","audio":{},"records":{}})");
}

TEST(NetSubscriptions, TheJoinsPictureFromTheStreamOptions) {
  StreamArgs defaults;
  EXPECT_EQ(msp::Subscribe::video_main(video_params::from_options(defaults)).serialize(),
            R"({"track":"video.main","video":{"view":"fit","data_saver":false,"hdr":false}})");
  // An explicit resolution wins over the tier: 1920x1080 is written and 720 appears nowhere. A
  // frame rate of 0 adds no field.
  StreamArgs both;
  both.resolution = Size{1920, 1080};
  both.tier = 720;
  both.fps = 0;
  EXPECT_EQ(msp::Subscribe::video_main(video_params::from_options(both)).serialize(),
            R"({"track":"video.main","video":{"width":1920,"height":1080,"view":"fit",)"
            R"("data_saver":false,"hdr":false}})");
}

// Zero seconds back means live, so no at_us is written and the host clock is not needed. Otherwise
// the seconds become microseconds and are taken from the host time: 50,000,000 - 30,000,000 =
// 20,000,000. A result below zero becomes 0.
TEST(NetSubscriptions, WatchingBack) {
  const auto tracks = notices_tracks(true);
  EXPECT_FALSE(watch_back(SessionTracks{}, 0, 1)) << "no video track yet";
  EXPECT_EQ(watch_back(tracks, 0, std::nullopt)->serialize(), R"({"track":"video.main"})");
  EXPECT_FALSE(watch_back(tracks, 30, std::nullopt)) << "host clock unknown";
  EXPECT_EQ(watch_back(tracks, 30, 50'000'000)->serialize(), R"({"track":"video.main","at_us":20000000})");
  EXPECT_EQ(watch_back(tracks, 30, 29'000'000)->at_us, 0U) << "past the host clock's start";
  EXPECT_EQ(watch_back(tracks, 4294967295U, 1)->at_us, 0U);
}

TEST(NetSubscriptions, TheHostClockNeedsItsOffset) {
  auto shared = StatsCounters::create(StreamArgs{});
  EXPECT_FALSE(net::host_now_us(*shared, 1000));
  shared->clock_offset_us = 500;
  shared->clock_known = true;
  EXPECT_EQ(net::host_now_us(*shared, 1000), 1500U);
  shared->clock_offset_us = -2000;
  EXPECT_EQ(net::host_now_us(*shared, 1000), 0U);
  // The smallest 64-bit offset has no positive counterpart, so a plain negation of it would
  // overflow; the result still has to be 0.
  shared->clock_offset_us = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(net::host_now_us(*shared, 1000), 0U);
}

// Going live asks for the sound without at_us and sends a shift without a start time, unlike a
// behind notice, which gives both. The shift is made even when there is no sound track to
// subscribe to.
TEST(NetSubscriptions, BackToLive) {
  auto live = back_to_live(notices_tracks(true));
  ASSERT_TRUE(live.subscribe);
  EXPECT_EQ(live.subscribe->serialize(), R"({"track":"audio"})");
  ASSERT_TRUE(live.shift);
  const auto& shift = std::get<loop::Shift>(live.shift->kind);
  EXPECT_FALSE(shift.start_us || shift.refused);
  auto silent = back_to_live(notices_tracks(false));
  EXPECT_FALSE(silent.subscribe);
  EXPECT_TRUE(silent.shift);
}

}  // namespace
}  // namespace brindlet_player::net
