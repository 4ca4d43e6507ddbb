/*
 * Checks the welcome, refuse and notice messages, both as JSON text and as framed bytes. A frame
 * starts with four bytes: a little-endian length, then the message type with its low byte first.
 * The tests check the type byte, strip those four bytes and compare the rest with the expected
 * JSON. Reading tests edit a valid text and look at the value or the error kind that results.
 */
#include "brindlet_msp/welcome.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "brindlet_msp/notice.hpp"
#include "brindlet_msp/refuse.hpp"

namespace brindlet_msp {
namespace {

using Kind = JsonError::Kind;

// Skips the two length bytes and the two type bytes. The frame must hold at least four bytes, so
// callers first assert that serializing succeeded.
std::string welcome_body_of(const ControlFrameBytes& frame) {
  return std::string(frame.begin() + 4, frame.end());
}

std::vector<std::string> keys_in_order(const std::string& text) {
  std::vector<std::string> keys;
  // The ordered variant keeps keys as they stand in the text, where plain nlohmann::json would
  // sort them and hide a wrong order. The named variable also keeps the document alive while
  // items() refers to it in the loop.
  const auto parsed = nlohmann::ordered_json::parse(text);
  for (const auto& [k, v] : parsed.items()) keys.push_back(k);
  return keys;
}

// Leaves v and visit alone, so the tests see the default version 2 and no visit key.
Welcome sample_welcome() {
  Welcome w;
  w.session_id = "0123456789abcdef";
  w.host_name = "Studio Mac";
  w.host_version = "0.3.8";
  w.role = Role::player;
  w.permissions = {true, true, false, true};
  w.caps.media = {MediaMode::datagram};
  w.caps.audio.channels = {2};
  w.media = MediaMode::stream;
  w.max_datagram = 1350;
  // Needs more than 32 bits, so a narrower field would not keep the value.
  w.host_us = 123456789012ull;
  w.tracks = {{"video", TrackClass::video, Direction::host_to_client, Reliability::lossy_fec, 5, 0}};
  return w;
}

// Pins the key order from v to tracks. An empty track list is still written as [], whereas visit
// appears only when set and then comes last.
TEST(Welcome, KeysInOrderVisitOnlyWhenPresent) {
  Welcome w = sample_welcome();
  auto frame = w.serialize();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ((*frame)[2], 2);
  EXPECT_EQ((*frame)[3], 0);
  const std::string text = welcome_body_of(*frame);
  EXPECT_EQ(keys_in_order(text),
            (std::vector<std::string>{"v", "session_id", "host_name", "host_version", "role", "permissions",
                                      "caps", "media", "max_datagram", "host_us", "tracks"}));
  EXPECT_TRUE(text.starts_with(R"({"v":2,"session_id":"0123456789abcdef","host_name":"Studio Mac",)"
                               R"("host_version":"0.3.8","role":"player","permissions":{"gamepad":true,)"));
  EXPECT_TRUE(text.ends_with(R"("tracks":[{"name":"video","class":"video","direction":"host_to_client",)"
                             R"("reliability":"lossy_fec","priority":5,"schema_version":0}]})"));

  w.tracks.clear();
  EXPECT_TRUE(w.to_json_text().ends_with(R"("host_us":123456789012,"tracks":[]})"));
  w.visit = VisitToken{"visit-1", "s3cret"};
  EXPECT_TRUE(w.to_json_text().ends_with(R"("tracks":[],"visit":{"id":"visit-1","secret":"s3cret"}})"));
  // Reads back the variant with no tracks and a visit, the two parts that differ from the sample.
  auto back = Welcome::deserialize(w.to_json_text());
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, w);
}

TEST(Welcome, Reading) {
  const std::string text = sample_welcome().to_json_text();
  const nlohmann::ordered_json j = nlohmann::ordered_json::parse(text);
  // Works on a fresh copy for each call, so a key removed for one check is present again in the
  // next.
  auto without = [&](std::initializer_list<const char*> keys) {
    auto copy = j;
    for (const char* k : keys) copy.erase(k);
    return copy.dump();
  };
  auto no_tracks = Welcome::deserialize(without({"tracks"}));
  ASSERT_FALSE(no_tracks.has_value());
  EXPECT_EQ(no_tracks.error().kind, Kind::MissingField);
  EXPECT_NE(no_tracks.error().text().find("`tracks`"), std::string::npos);
  // With two keys missing, the error must name session_id, which comes before caps in the key
  // order.
  EXPECT_NE(Welcome::deserialize(without({"caps", "session_id"})).error().text().find("`session_id`"),
            std::string::npos);

  auto with_null_visit = j;
  with_null_visit["visit"] = nullptr;
  EXPECT_EQ(Welcome::deserialize(with_null_visit.dump())->visit, std::nullopt);
  auto other_v = j;
  // The reader keeps a version it does not write itself, so deciding whether 7 is acceptable is
  // left to the caller.
  other_v["v"] = 7;
  EXPECT_EQ(Welcome::deserialize(other_v.dump())->v, 7);
  auto bad_role = j;
  bad_role["role"] = "admin";
  EXPECT_EQ(Welcome::deserialize(bad_role.dump()).error().kind, Kind::UnknownVariant);
  auto bad_tracks = j;
  // An empty object is not taken for an empty list, so the kind is WrongType.
  bad_tracks["tracks"] = nlohmann::ordered_json::object();
  EXPECT_EQ(Welcome::deserialize(bad_tracks.dump()).error().kind, Kind::WrongType);
}

TEST(Refuse, WriterAndTable) {
  auto frame = Refuse::serialize(426, "too_old", "the versions do not meet");
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ((*frame)[2], 0x7e);
  EXPECT_EQ(welcome_body_of(*frame), R"({"status":426,"error":"too_old","message":"the versions do not meet"})");

  struct Case {
    Refuse refusal;
    std::uint16_t status;
    std::string error;
    std::string message;
  };
  // Both version mismatches share status 426 and one message, so only the error word tells them
  // apart. For admission the word selects the status: not_admitted gives 401 and removed_status
  // gives 403.
  const std::vector<Case> table = {
      {Refuse::bad_identity(), 401, "bad_identity", "the identity proof does not verify"},
      {Refuse::no_usable_media_mode(), 403, "incompatible", "client has no usable media mode"},
      {Refuse::nothing_in_common(), 403, "incompatible", "no common codec, media mode or audio"},
      {Refuse::admission_timeout(), 423, "timeout", "the host did not answer"},
      {Refuse::version_mismatch({VersionMismatch::Kind::TooOld, "input"}), 426, "too_old", "the versions do not meet"},
      {Refuse::version_mismatch({VersionMismatch::Kind::HostTooOld, "model"}), 426, "host_too_old", "the versions do not meet"},
      {Refuse::sealed_path(), 426, "sealed_path", "a relay leg must start with a key offer"},
      {Refuse::server_full(), 503, "server_full", "This computer is serving the most browsers it can."},
      {Refuse::starting(), 503, "starting", ""},
      {Refuse::admission("not_admitted", "nobody answered"), 401, "not_admitted", "nobody answered"},
      {Refuse::admission("removed_status", ""), 403, "removed_status", ""},
  };
  for (const Case& c : table) {
    EXPECT_EQ(c.refusal, (Refuse{c.status, c.error, c.message})) << c.error;
    // Also reads each refusal back, which shows that an empty message survives as an empty string.
    EXPECT_EQ(Refuse::deserialize(c.refusal.to_json_text()), c.refusal) << c.error;
  }
}

TEST(Refuse, Reading) {
  // Key order does not matter and the unknown `extra` is skipped, even though it holds an array.
  EXPECT_EQ(Refuse::deserialize(R"({"message":"m","extra":[1],"error":"e","status":503})"),
            (Refuse{503, "e", "m"}));
  // The array form takes status, error and message by position and needs all three; the table
  // below refuses one with two elements.
  EXPECT_EQ(Refuse::deserialize(R"([401,"e","m"])"), (Refuse{401, "e", "m"}));
  struct Case {
    std::string text;
    Kind kind;
    std::string names;
  };
  // 70000 does not fit the 16-bit status, so it is refused as out of range and not cut down.
  const std::vector<Case> cases = {
      {R"({"error":"e","message":"m"})", Kind::MissingField, "`status`"},
      {R"({"status":70000,"error":"e","message":"m"})", Kind::OutOfRange, "status"},
      {R"({"status":401,"error":"e"})", Kind::MissingField, "`message`"},
      {R"("refused")", Kind::WrongType, "struct Refuse"},
      {R"([401,"e"])", Kind::InvalidLength, "invalid length 2"},
  };
  for (const Case& c : cases) {
    auto r = Refuse::deserialize(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().kind, c.kind) << c.text;
    EXPECT_NE(r.error().text().find(c.names), std::string::npos) << r.error().text();
  }
}

// Tests both sides of the size limit. The larger body has 16383 bytes and is one over, so
// max_control_body is 16382.
TEST(Refuse, BodyOf16383BytesIsNotFramed) {
  const std::string shell = R"({"status":403,"error":"x","message":""})";
  // The shell is the body with an empty message, and each `m` adds exactly one byte because it
  // needs no escaping.
  const std::string fits(max_control_body - shell.size(), 'm');
  auto ok = Refuse::serialize(403, "x", fits);
  ASSERT_TRUE(ok.has_value());
  // The length field counts the two type bytes as well as the body: 16382 + 2 = 16384.
  EXPECT_EQ((*ok)[0] | ((*ok)[1] << 8), 16384);
  auto big = Refuse::serialize(403, "x", fits + "m");
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().message(), "message too large: 16383 bytes");
}

TEST(Notice, Variants) {
  struct Case {
    Notice notice;
    std::string text;
  };
  // Pending time becomes whole seconds: 45 s is held to 30, 12999 ms is cut to 12, and -5 ms gives
  // 0. A permissions notice has a role key only when a role is set.
  const std::vector<Case> cases = {
      {Notice::pending(std::chrono::seconds(45)), R"({"type":"pending","timeout_s":30})"},
      {Notice::pending(std::chrono::milliseconds(12999)), R"({"type":"pending","timeout_s":12})"},
      {Notice::pending(std::chrono::milliseconds(-5)), R"({"type":"pending","timeout_s":0})"},
      {Notice{NoticePermissions{{true, false, true, false}, std::nullopt}},
       R"({"type":"permissions","permissions":{"gamepad":true,"keyboard":false,"mouse":true,"keyboard_as_controller":false}})"},
      {Notice{NoticePermissions{{}, Role::viewer}},
       R"({"type":"permissions","permissions":{"gamepad":false,"keyboard":false,"mouse":false,"keyboard_as_controller":false},"role":"viewer"})"},
      {Notice{NoticeInputGate{true}}, R"({"type":"input_gate","blocked":true})"},
      {Notice{NoticeMessage{"Hi \"there\"\n"}}, R"({"type":"message","text":"Hi \"there\"\n"})"},
      {Notice{NoticeHostPaused{false}}, R"({"type":"host_paused","paused":false})"},
      {Notice{NoticeBehind{"video", 4, 99}}, R"({"type":"behind","track":"video","id":4,"from_us":99})"},
  };
  for (const Case& c : cases) {
    auto frame = c.notice.serialize();
    ASSERT_TRUE(frame.has_value());
    // All variants share message type 14, so a receiver tells them apart by the `type` key in the
    // body.
    EXPECT_EQ((*frame)[2], 14);
    EXPECT_EQ(welcome_body_of(*frame), c.text);
  }
}

}  // namespace
}  // namespace brindlet_msp
