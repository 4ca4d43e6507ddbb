/*
 * Checks how JSON bodies of control messages are turned into subscribe, unsubscribe and
 * track-control values, and which error text a refused body gives. A table of subscribe bodies
 * runs through one parameterized test that looks only at acceptance or the exact error, while
 * separate tests look at the values that were read. Another test puts the same moments into a
 * serialized `Hello` and into a subscribe body and requires both readers to agree. The tests share
 * no state, so they can run in any order.
 */
#include "brindlet_msp_quic/control_bodies.hpp"

#include <gtest/gtest.h>

#include <string>

#include "brindlet_msp/hello.hpp"

namespace brindlet_msp_quic::session {
namespace {

using brindlet_msp::TrackAction;

struct SubscribeCase {
  std::string body;
  std::string error;  // empty: accepted
};

class SubscribeBodies : public ::testing::TestWithParam<SubscribeCase> {};

// The error string picks the branch: an empty one demands success, and any other must equal the
// reader's text word for word, so rewording a message in the reader breaks its row here.
TEST_P(SubscribeBodies, ReadOrRefused) {
  const auto& c = GetParam();
  SCOPED_TRACE(c.body);
  auto got = read_subscribe(c.body);
  if (c.error.empty()) {
    // The streamed part runs only when the expectation fails, so `error()` is not touched on a
    // result that holds a value.
    EXPECT_TRUE(got.has_value()) << got.error().text();
  } else {
    // This must be an ASSERT: the next line calls `error()`, which is only valid when there is no
    // value.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), c.error);
  }
}

// Rows come in pairs around each limit: 255 fits a u8 and 256 does not, and `at_us` is taken over
// the whole i64 range and refused one step beyond either end. Null is fine for the whole `video`
// object but not for `data_saver` or `hdr` inside it. The byte in "trailing characters at byte 18"
// counts from 0: the object fills bytes 0 to 16, the space is 17 and the x is 18.
INSTANTIATE_TEST_SUITE_P(
    Table, SubscribeBodies,
    ::testing::Values(
        SubscribeCase{R"({"track":"video.main"})", ""}, SubscribeCase{R"({"track":"video","video":null})", ""},
        SubscribeCase{R"({"track":"video","video":{"data_saver":null}})",
                      "video.data_saver: invalid type: null, expected a boolean"},
        SubscribeCase{R"({"track":"video","video":{"hdr":null}})", "video.hdr: invalid type: null, expected a boolean"},
        SubscribeCase{R"({"track":"video","video":{"temporal_layers":255}})", ""},
        SubscribeCase{R"({"track":"video","video":{"temporal_layers":256}})",
                      "video.temporal_layers: invalid value: integer out of range, expected u8"},
        SubscribeCase{R"({"track":"video","at_us":-1})", ""},
        SubscribeCase{R"({"track":"video","at_us":-9223372036854775808})", ""},
        SubscribeCase{R"({"track":"video","at_us":9223372036854775807})", ""},
        SubscribeCase{R"({"track":"video","at_us":9223372036854775808})",
                      "at_us: invalid value: integer out of range, expected i64"},
        SubscribeCase{R"({"track":"video","at_us":-9223372036854775809})",
                      "at_us: invalid value: integer out of range, expected i64"},
        SubscribeCase{R"({"track":"video","at_us":-1.5})", "at_us: invalid type: floating point, expected i64"},
        SubscribeCase{R"({"track":"video","at_us":"1"})", "at_us: invalid type: string, expected i64"},
        SubscribeCase{"{\"track\":\"video\"}\n", ""}, SubscribeCase{" \t\r\n{\"track\":\"video\"} \t\r\n", ""},
        SubscribeCase{R"({"track":"video"} x)", "trailing characters at byte 18"},
        SubscribeCase{R"({"track":"video","track":"audio"})", "duplicate field `track`"},
        SubscribeCase{R"({"track":null})", "track: invalid type: null, expected string"},
        SubscribeCase{R"({"video":{}})", "missing field `track`"}, SubscribeCase{R"(["video"])", ""},
        SubscribeCase{R"([])", "invalid length 0, expected struct Subscribe with 5 elements (field `track` missing)"},
        SubscribeCase{R"({"track":"video","video":{"view":{"fill":null}},"other":[1,{"a":2}]})", ""},
        SubscribeCase{R"({"track":"video","video":{"view":"stretch"}})",
                      "video.view: unknown variant \"stretch\", expected one of `fit`, `fill`"},
        SubscribeCase{R"({"track":"video","video":{"region":{"x":1,"y":2,"width":3}}})",
                      "video.region: missing field `height`"},
        SubscribeCase{R"({"track":"video","audio":{"channels":-1}})",
                      "audio.channels: invalid value: negative integer, expected u8"},
        SubscribeCase{R"({"track":"video","records":{"max_record":4294967296}})",
                      "records.max_record: invalid value: integer out of range, expected u32"}));

// Covers what the table cannot show: the values that come out, for the keyed form and for the
// array form.
TEST(SubscribeBody, FieldsAsRead) {
  auto empty_video = read_subscribe(R"({"track":"video.main","video":{},"at_us":-5})");
  ASSERT_TRUE(empty_video.has_value());
  EXPECT_EQ(empty_video->track, "video.main");
  // An empty object still counts as present, with every parameter at its default, unlike a `video`
  // that was left out.
  ASSERT_TRUE(empty_video->video.has_value());
  EXPECT_EQ(*empty_video->video, brindlet_msp::VideoParams{});
  EXPECT_FALSE(empty_video->video->data_saver);
  // A moment before the clock's start stands for its start.
  EXPECT_EQ(empty_video->at_us, std::optional<std::uint64_t>(0));

  // In the array form the position names the field: track, video, audio, records, at_us. `video`
  // may itself be an array, so its second element 480 is the height and its sixth, 2, the temporal
  // layers; null in the fourth outer place leaves `records` unset.
  auto positional = read_subscribe(R"(["video",[640,480,30,"h264",null,2],{"channels":2},null,42])");
  ASSERT_TRUE(positional.has_value());
  ASSERT_TRUE(positional->video.has_value());
  EXPECT_EQ(positional->video->height, 480u);
  EXPECT_EQ(positional->video->temporal_layers, 2u);
  EXPECT_EQ(positional->audio->channels, 2u);
  EXPECT_FALSE(positional->records.has_value());
  EXPECT_EQ(positional->at_us, 42u);
}

// A `Hello`'s subscribe entries and a kind-3 frame are read by the same rules:
// the door never takes from one what it refuses from the other.
TEST(SubscribeBody, HelloEntriesReadMomentsLikeFrames) {
  brindlet_msp::Hello hello;
  hello.client = {"test", "player", "1.0", "linux", std::nullopt};
  hello.auth.value = brindlet_msp::AuthGuest{"guest", "s"};
  hello.display = {1920, 1080, 60.0f, false};
  // This moment is a marker that the loop below swaps for others in the serialized text. That
  // allows moments such as -1 or 1.5, which the field could not hold.
  hello.subscribe.push_back(brindlet_msp::Subscribe{"video", {}, {}, {}, 123456789});
  const std::string text = hello.serialize();
  const std::string marker = "123456789";
  // Without the marker in the text, `replace` below would get npos as its position and throw.
  ASSERT_NE(text.find(marker), std::string::npos);
  for (const char* moment : {"-1", "-9223372036854775808", "0", "9223372036854775807", "9223372036854775808",
                             "18446744073709551615", "1.5"}) {
    SCOPED_TRACE(moment);
    // Each round starts from a fresh copy, since the replacement uses up the marker.
    std::string with = text;
    with.replace(with.find(marker), marker.size(), moment);
    auto in_hello = brindlet_msp::Hello::deserialize(with);
    auto in_frame = read_subscribe(std::string(R"({"track":"video","at_us":)") + moment + "}");
    // Only agreement is asked for, not a particular verdict. With -1 both must accept and give the
    // same moment; with 9223372036854775808, one past the i64 maximum, the frame reader refuses,
    // so the `Hello` must fail too.
    ASSERT_EQ(in_hello.has_value(), in_frame.has_value());
    if (in_frame) {
      ASSERT_EQ(in_hello->subscribe.size(), 1u);
      EXPECT_EQ(in_hello->subscribe[0].at_us, in_frame->at_us);
    }
  }
}

TEST(UnsubscribeBody, TrackRequiredAndOnce) {
  EXPECT_EQ(read_unsubscribe(R"({"track":"video"})")->track, "video");
  // A repeated key is an error even for a plain string field; neither the first nor the last value
  // wins.
  EXPECT_EQ(read_unsubscribe(R"({"track":"a","track":"b"})").error().text(), "duplicate field `track`");
  EXPECT_EQ(read_unsubscribe(R"({})").error().text(), "missing field `track`");
}

TEST(TrackControlBody, WholeSessionAndWordForms) {
  // A missing track is accepted and left unset, whereas the action is required, as the "missing
  // field" check further down shows.
  auto keyframe = read_track_control(R"({"action":"keyframe"})");
  ASSERT_TRUE(keyframe.has_value());
  EXPECT_FALSE(keyframe->track.has_value());
  EXPECT_EQ(keyframe->action, TrackAction::keyframe);

  // A null track reads the same as a missing one, and `{"pause":null}` the same as the plain word
  // "pause".
  auto pause = read_track_control(R"({"track":null,"action":{"pause":null}})");
  ASSERT_TRUE(pause.has_value());
  EXPECT_FALSE(pause->track.has_value());
  EXPECT_EQ(pause->action, TrackAction::pause);

  // The array form takes the track first and the action second.
  auto named = read_track_control(R"(["video.main","resume"])");
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(named->track, std::optional<std::string>("video.main"));
  EXPECT_EQ(named->action, TrackAction::resume);

  EXPECT_EQ(read_track_control(R"({"track":"video"})").error().text(), "missing field `action`");
  EXPECT_FALSE(read_track_control(R"({"action":"stop"})").has_value());
  // The object form of an action carries no data: with 1 in place of null it is refused.
  EXPECT_FALSE(read_track_control(R"({"action":{"pause":1}})").has_value());
}

}  // namespace
}  // namespace brindlet_msp_quic::session
