/*
 * Checks the JSON forms of Caps, Subscribe, TrackControl and Unsubscribe, along with the version
 * check between track lists. Most tests are tables: a text goes through deserialize(), then the
 * value, or the error's kind and a piece of its wording, is compared. Together they pin down which
 * fields may be missing, which may be null, and how the array form treats short input. Some tests
 * also fix the exact text written, including the order of its fields.
 */
#include "brindlet_msp/caps.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "brindlet_msp/json_record.hpp"
#include "brindlet_msp/json_writer.hpp"
#include "brindlet_msp/subscribe.hpp"

namespace brindlet_msp {
namespace {

using Kind = JsonError::Kind;

// The smallest object that is accepted: `codecs`, `media` and `audio` must be present, and `audio`
// in turn needs `channels`, though the lists may be empty.
const std::string kMinimal = R"({"codecs":[],"media":[],"audio":{"channels":[]}})";

TEST(Caps, MinimalObjectTakesTheDefaults) {
  auto caps = Caps::deserialize(kMinimal);
  ASSERT_TRUE(caps.has_value()) << caps.error().text();
  EXPECT_EQ(caps->max_datagram, 1200);
  EXPECT_EQ(caps->temporal_layers, 1);
  EXPECT_FALSE(caps->fec || caps->subframe || caps->mic || caps->frame_timing || caps->frame_acks ||
               caps->hdr);
  EXPECT_EQ(caps->input, InputCaps{});
  EXPECT_EQ(caps->audio.redundancy, 0);
  EXPECT_TRUE(caps->tracks.empty());
  EXPECT_TRUE(caps->ext.empty());
  // The same from the positional form with the required values in place.
  EXPECT_EQ(Caps::deserialize(R"([[],[],900,false,false,1,{"channels":[]}])")->max_datagram, 900);
}

TEST(Caps, RefusedForms) {
  struct Case {
    std::string text;
    Kind kind;
    std::string names;
  };
  // For a short array the length reported is the index of the first required element that is
  // missing, not the count given. [[]] lacks `media` at index 1 and reports 1; [[],[]] and
  // [[],[],900] both lack `audio` at index 6 and report 6.
  const std::vector<Case> cases = {
      {R"({"codecs":[],"media":[]})", Kind::MissingField, "`audio`"},
      {R"({"codecs":[],"media":[],"audio":{"channels":[]},"fec":null})", Kind::WrongType, "fec"},
      {R"({"codecs":[],"media":[],"audio":{"channels":[]},"max_datagram":65536})", Kind::OutOfRange, "max_datagram"},
      {R"({"codecs":[],"media":[],"audio":{"channels":[]},"max_datagram":-1})", Kind::OutOfRange, "max_datagram"},
      {R"({"codecs":[],"media":[],"audio":{"channels":[]},"temporal_layers":2.0})", Kind::WrongType, "temporal_layers"},
      {R"({"codecs":[],"media":["udp"],"audio":{"channels":[]}})", Kind::UnknownVariant, "media[0]: unknown variant \"udp\", expected one of `datagram`, `stream`, `tcp`"},
      {R"({"codecs":[],"media":[{"tcp":null,"stream":null}],"audio":{"channels":[]}})", Kind::WrongType, "media[0]"},
      {R"({"codecs":[],"media":[],"audio":{"channels":[256]}})", Kind::OutOfRange, "audio.channels[0]"},
      {R"({"codecs":[{"codec":"h264","max_width":1,"max_height":1}],"media":[],"audio":{"channels":[]}})", Kind::MissingField, "codecs[0]: missing field `max_fps`"},
      {R"({"codecs":[],"codecs":[],"media":[],"audio":{"channels":[]}})", Kind::DuplicateField, "`codecs`"},
      {R"([[]])", Kind::InvalidLength, "invalid length 1, expected struct Caps with 14 elements"},
      {R"([[],[]])", Kind::InvalidLength, "invalid length 6, expected struct Caps with 14 elements"},
      {R"([[],[],900])", Kind::InvalidLength, "invalid length 6"},
      {R"("caps")", Kind::WrongType, "struct Caps"},
  };
  for (const Case& c : cases) {
    auto caps = Caps::deserialize(c.text);
    // The lines below read the error, which exists only if reading failed, so the test stops here
    // otherwise.
    ASSERT_FALSE(caps.has_value()) << c.text;
    EXPECT_EQ(caps.error().kind, c.kind) << c.text << ": " << caps.error().text();
    EXPECT_NE(caps.error().text().find(c.names), std::string::npos) << c.text << ": " << caps.error().text();
  }
}

// An unknown key is skipped together with its nested value. A media mode may be a word or an
// object with null under that word, and repeated modes are kept as they came.
TEST(Caps, AcceptedForms) {
  auto modes = Caps::deserialize(
      R"({"codecs":[],"media":["tcp",{"tcp":null},"datagram"],"audio":{"channels":[]},"skip":{"a":[{}]}})");
  ASSERT_TRUE(modes.has_value()) << modes.error().text();
  EXPECT_EQ(modes->media, (std::vector<MediaMode>{MediaMode::tcp, MediaMode::tcp, MediaMode::datagram}));

  auto tracks = Caps::deserialize(
      R"({"codecs":[],"media":[],"audio":{"channels":[]},"tracks":[{"family":"a","oldest":null},{"family":"b"}]})");
  ASSERT_TRUE(tracks.has_value());
  // A null `oldest` reads the same as an absent one, and a missing `version` becomes 0. The writer
  // differs: it leaves out an absent `oldest` but does write a version of 0.
  const TrackCap without_oldest{"a", 0, std::nullopt};
  EXPECT_EQ(tracks->tracks[0], without_oldest);
  EXPECT_EQ(tracks->tracks[1].oldest, std::nullopt);
  EXPECT_EQ(to_json(TrackCap{"a", 0, std::nullopt}), R"({"family":"a","version":0})");
  EXPECT_EQ(to_json(TrackCap{"a", 3, 2}), R"({"family":"a","version":3,"oldest":2})");
}

// Many values differ from the defaults, such as 1452 against 1200 for max_datagram and 3 against 1
// for temporal_layers. If the writer lost one of them, reading would fill in the default and the
// comparison would fail.
TEST(Caps, WrittenCapsReadBackUnchanged) {
  Caps caps;
  caps.codecs = {{"av1", {"main"}, 7680, 4320, 60}, {"h264", {}, 1920, 1080, 30}};
  caps.media = {MediaMode::stream, MediaMode::datagram};
  caps.max_datagram = 1452;
  caps.subframe = caps.frame_acks = caps.hdr = true;
  caps.temporal_layers = 3;
  caps.audio = {{2, 8}, 3};
  caps.input = {2, 65535, false, true};
  caps.tracks = {{"model", 1, 1}};
  caps.ext = {"a", "b"};
  auto back = Caps::deserialize(caps.serialize());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, caps);
}

// The same two forms as in Caps, but starting from an already parsed nlohmann value instead of
// text.
TEST(Caps, MediaModeFromAParsedValue) {
  EXPECT_EQ(media_mode_from_value(nlohmann::json("stream")), MediaMode::stream);
  EXPECT_EQ(media_mode_from_value(nlohmann::json::parse(R"({"tcp":null})")), MediaMode::tcp);
  for (const char* bad : {R"("udp")", R"({"tcp":1})", R"({"tcp":null,"stream":null})", "1", "null"}) {
    EXPECT_FALSE(media_mode_from_value(nlohmann::json::parse(bad)).has_value()) << bad;
  }
}

// Each side's version is held against the other's `oldest`. A client at 1 facing a host whose
// oldest is 2 is TooOld, and a host at 1 facing a client whose oldest is 2 is HostTooOld. Equal is
// enough, so 2 against 2 passes. The host's order decides which mismatch is reported: `model`
// comes before `input` in the host list, so it wins even though the client names `input` first.
TEST(TrackCap, FirstTooOld) {
  using M = VersionMismatch;
  struct Case {
    std::vector<TrackCap> host;
    std::vector<TrackCap> client;
    std::optional<M> expected;
  };
  const std::vector<Case> cases = {
      {{{"input", 3, 2}}, {{"input", 1, {}}}, M{M::Kind::TooOld, "input"}},
      {{{"input", 3, 2}}, {{"input", 2, {}}}, std::nullopt},
      {{{"input", 3, 9}}, {{"input", 2, {}}}, M{M::Kind::TooOld, "input"}},
      {{{"model", 1, {}}}, {{"model", 4, 2}}, M{M::Kind::HostTooOld, "model"}},
      {{{"model", 2, {}}}, {{"model", 4, 2}}, std::nullopt},
      // Only the first client entry of a family counts.
      {{{"input", 3, 2}}, {{"input", 2, {}}, {"input", 0, {}}}, std::nullopt},
      {{{"input", 3, 2}}, {{"input", 0, {}}, {"input", 2, {}}}, M{M::Kind::TooOld, "input"}},
      // A family only one side lists is skipped; host entries in order.
      {{{"audio", 1, 1}, {"model", 1, {}}, {"input", 3, 3}},
       {{"input", 0, {}}, {"model", 5, 5}},
       M{M::Kind::HostTooOld, "model"}},
      {{}, {{"model", 5, 5}}, std::nullopt},
      {{{"model", 5, 5}}, {}, std::nullopt},
      // Family names match byte for byte.
      {{{"Model", 5, 5}}, {{"model", 0, {}}}, std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The index is printed because these cases have no name or text of their own.
    EXPECT_EQ(TrackCap::first_too_old(cases[i].host, cases[i].client), cases[i].expected) << "case " << i;
  }
}

TEST(Subscribe, Reading) {
  struct Case {
    std::string text;
    std::optional<Subscribe> expected;  // nothing: refused
    // Has a default so that accepted cases can leave it out; it is looked at only when reading is
    // refused.
    std::string names = {};
  };
  // The shared starting point, with just a track name. The variants below each change one thing,
  // so a mismatch shows which field was misread.
  Subscribe track_only{"video", {}, {}, {}, {}};
  Subscribe fill = track_only;
  fill.video = VideoParams{};
  fill.video->view = View::fill;
  Subscribe empty_video = track_only;
  // A `video` that is present but empty is not the same as an absent one, and the cases below rely
  // on the two comparing unequal.
  empty_video.video = VideoParams{};
  Subscribe empty_audio = track_only;
  empty_audio.audio = AudioParams{};
  Subscribe max_at = track_only;
  // This is 2^63 - 1, the largest signed 64-bit value. One more is refused, even though the
  // unsigned literal here could hold it.
  max_at.at_us = 9223372036854775807ull;
  Subscribe zero_at = track_only;
  zero_at.at_us = 0;
  // Null counts as absent for optional fields such as `width` and `region`, but is refused for
  // `data_saver`, which is a plain flag, and for `track`, which is required. max_record stops
  // below 4294967296, or 2^32. Text after the closing brace is an error too.
  const std::vector<Case> cases = {
      {R"({"track":"video"})", track_only},
      {R"({"track":"video","video":null,"audio":null,"records":null,"at_us":null})", track_only},
      {R"(["video"])", track_only},
      {R"({"video":{}})", std::nullopt, "missing field `track`"},
      {R"({"track":null})", std::nullopt, "track"},
      {R"([])", std::nullopt, "invalid length 0"},
      // A moment before the host clock's start stands for the start.
      {R"({"track":"video","at_us":-1})", zero_at},
      {R"({"track":"video","at_us":-9223372036854775808})", zero_at},
      {R"({"track":"video","at_us":1.5})", std::nullopt, "at_us"},
      {R"({"track":"video","at_us":9223372036854775807})", max_at},
      {R"({"track":"video","at_us":9223372036854775808})", std::nullopt, "at_us"},
      {R"({"track":"video","at_us":18446744073709551615})", std::nullopt, "at_us"},
      {R"({"track":"video","video":{}})", empty_video},
      {R"({"track":"video","video":{"width":null}})", empty_video},
      {R"({"track":"video","video":{"data_saver":null}})", std::nullopt, "video.data_saver"},
      {R"({"track":"video","video":{"view":"fill"}})", fill},
      {R"({"track":"video","video":{"view":{"fill":null}}})", fill},
      {R"({"track":"video","video":{"view":"stretch"}})", std::nullopt, "video.view"},
      {R"({"track":"video","video":{"region":{"x":0,"y":0,"width":1}}})", std::nullopt, "video.region: missing field `height`"},
      {R"({"track":"video","video":{"region":null}})", empty_video},
      {R"({"track":"video","audio":{}})", empty_audio},
      {R"({"track":"video","records":{"max_record":4294967296}})", std::nullopt, "records.max_record"},
      {R"({"track":"video","track":"audio"})", std::nullopt, "duplicate field `track`"},
      {R"({"track":"video"} x)", std::nullopt, "trailing"},
  };
  for (const Case& c : cases) {
    auto s = Subscribe::deserialize(c.text);
    if (c.expected) {
      ASSERT_TRUE(s.has_value()) << c.text << ": " << s.error().text();
      EXPECT_EQ(*s, *c.expected) << c.text;
    } else {
      ASSERT_FALSE(s.has_value()) << c.text;
      EXPECT_NE(s.error().text().find(c.names), std::string::npos) << c.text << ": " << s.error().text();
    }
  }
}

// `data_saver` and `hdr` are written even when false, while unset optional fields are left out. A
// present but empty `audio` or `records` still appears as {}, which keeps it distinct from an
// absent one when read back.
TEST(Subscribe, Writing) {
  Subscribe s{"video", VideoParams{}, AudioParams{}, RecordsParams{}, std::nullopt};
  EXPECT_EQ(s.serialize(),
            R"({"track":"video","video":{"data_saver":false,"hdr":false},"audio":{},"records":{}})");
  s.video->width = 1280;
  s.video->codec = "av1";
  s.video->view = View::fit;
  s.video->region = Region{0, 0, 640, 360};
  // Resetting the whole block removes the `audio` key from the text, where the empty block above
  // gave {}.
  s.audio.reset();
  s.records->max_record = 4096;
  s.at_us = 7;
  EXPECT_EQ(s.serialize(),
            R"({"track":"video","video":{"width":1280,"codec":"av1","view":"fit",)"
            R"("region":{"x":0,"y":0,"width":640,"height":360},"data_saver":false,"hdr":false},)"
            R"("records":{"max_record":4096},"at_us":7})");
  EXPECT_EQ(Subscribe::deserialize(s.serialize()), s);
}

// `track` may be absent or null, but `action` is required and is case-sensitive like the other
// words.
TEST(TrackControlAndUnsubscribe, Reading) {
  auto keyframe = TrackControl::deserialize(R"({"action":"keyframe"})");
  ASSERT_TRUE(keyframe.has_value());
  EXPECT_EQ(*keyframe, (TrackControl{std::nullopt, TrackAction::keyframe}));
  // In the array form the track comes first, and the action may use its object form there as well.
  EXPECT_EQ(TrackControl::deserialize(R"(["video",{"pause":null}])"),
            (TrackControl{"video", TrackAction::pause}));
  EXPECT_EQ(TrackControl::deserialize(R"({"track":null,"action":"resume"})"),
            (TrackControl{std::nullopt, TrackAction::resume}));

  auto no_action = TrackControl::deserialize(R"({"track":"video"})");
  ASSERT_FALSE(no_action.has_value());
  EXPECT_EQ(no_action.error().kind, Kind::MissingField);
  // The action is missing at index 1, so the array form reports a length, whereas the object form
  // above reports a missing field.
  auto short_array = TrackControl::deserialize(R"(["video"])");
  ASSERT_FALSE(short_array.has_value());
  EXPECT_NE(short_array.error().text().find("invalid length 1"), std::string::npos);
  EXPECT_EQ(TrackControl::deserialize(R"({"action":"Pause"})").error().kind, Kind::UnknownVariant);

  EXPECT_EQ(Unsubscribe::deserialize(R"({"track":"audio","why":{"x":[1]}})"), Unsubscribe{"audio"});
  EXPECT_FALSE(Unsubscribe::deserialize(R"({})").has_value());

  // Without a track the key is left out instead of being written as null.
  EXPECT_EQ((TrackControl{std::nullopt, TrackAction::keyframe}).serialize(), R"({"action":"keyframe"})");
  EXPECT_EQ((TrackControl{"video", TrackAction::pause}).serialize(), R"({"track":"video","action":"pause"})");
}

}  // namespace
}  // namespace brindlet_msp
