/*
 * Hands serialized track configurations to a `TrackSession` and checks where their content ends
 * up. The session files a track's number by its name, publishes numbers in the shared counters,
 * and sends events to the main loop and messages to the video queue. Its state lasts through a
 * test, so the order of the feeds matters: a repeated number, a changed one and one that returns
 * after a closing give different results. Further tests check the conversion of HDR metadata and
 * the reading of refusal and closing messages without a session.
 */
#include "brindlet_player/net/tracks.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "brindlet_player/stream_args.hpp"

namespace brindlet_player::net {
namespace {

namespace msp = brindlet_msp;
namespace reassembly = brindlet_msp::reassembly;

// The span only refers to `text`, so the string has to outlive its use; in `feed` it does, as the
// caller's argument lives until the call returns.
std::span<const std::uint8_t> tracks_bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Leaves the video, audio and records parts unset. Tests use it bare to see what a session does
// with a name and class alone.
msp::TrackConfig tracks_config(std::string name, std::uint16_t id, msp::TrackClass cls) {
  msp::TrackConfig c;
  c.track = std::move(name);
  c.id = id;
  c.track_class = cls;
  return c;
}

msp::TrackConfig tracks_video(std::uint16_t id) {
  auto c = tracks_config("video.main", id, msp::TrackClass::video);
  msp::VideoConfig v;
  v.width = 1280;
  v.height = 720;
  v.fps = 60;
  v.codec = "h264";
  // The transfer differs from the other two numbers, so a mix-up of it with its neighbours shows
  // in the colour test.
  v.color.primaries = 9;
  v.color.transfer = 16;
  v.color.matrix = 9;
  v.color.range = msp::ColorRange::full;
  c.video = v;
  return c;
}

msp::TrackConfig tracks_audio(std::string name, std::uint16_t id, std::uint8_t channels, std::uint8_t streams = 0) {
  auto c = tracks_config(std::move(name), id, msp::TrackClass::audio);
  msp::AudioConfig a;
  a.sample_rate = 48000;
  a.channels = channels;
  a.streams = streams;
  c.audio = a;
  return c;
}

// One session's track handling with its ports: the video queue's far end, a
// reassembler, the lost range, and what reached the main loop and stderr.
class NetTracksTest : public ::testing::Test {
 protected:
  // Both ends of the video queue stay in the fixture: the sender goes out through the ports, and
  // the receiver is read by `video_kinds`.
  NetTracksTest() : shared_(StatsCounters::create(StreamArgs{})) {
    auto [tx, rx] = video::make_video_queue(16);
    video_tx_ = std::move(tx);
    video_rx_ = std::move(rx);
  }

  // The ports are made anew for each call around the same members, while `session_` keeps its
  // state, so several feeds act like the messages of one connection.
  RecordSenders feed(const std::string& body) {
    const TrackConfigPorts ports{*shared_,
                                 video_tx_,
                                 reassembler_,
                                 lost_,
                                 [this](NetEvent e) { events_.push_back(std::move(e)); },
                                 [this](std::string_view l) { lines_.emplace_back(l); },
                                 [this](std::string_view l) { traces_.emplace_back(l); }};
    return session_.on_track_config(tracks_bytes(body), ports);
  }
  // Goes through the text form, so that the session's own parsing is part of each test.
  RecordSenders feed(const msp::TrackConfig& config) { return feed(config.serialize()); }

  // The kinds of the video messages sent since the last call.
  std::vector<std::uint8_t> video_kinds() {
    std::vector<std::uint8_t> kinds;
    for (;;) {
      auto got = video_rx_.recv_for(std::chrono::nanoseconds(0));
      auto* message = std::get_if<video::VideoMessage>(&got);
      if (message == nullptr) return kinds;
      kinds.push_back(message->kind());
      // Moved only after `kind()` was read. Later messages replace earlier ones, so just the last
      // one can be looked at after the call.
      last_video_ = std::move(*message);
    }
  }

  std::shared_ptr<StatsCounters> shared_;
  video::VideoQueueSender video_tx_;
  video::VideoQueueReceiver video_rx_;
  reassembly::Reassembler reassembler_;
  reassembly::LostRange lost_;
  TrackSession session_;
  std::vector<NetEvent> events_;
  std::vector<std::string> lines_;
  std::vector<std::string> traces_;
  std::optional<video::VideoMessage> last_video_;
};

TEST_F(NetTracksTest, AVideoTrackWithoutItsVideoPartIsFiledButTellsNobody) {
  // The number is filed from the name and class, but without a video part there is no size or
  // colour to tell, so no event, queue message or trace follows.
  auto c = tracks_config("video.main", 3, msp::TrackClass::video);
  feed(c);
  EXPECT_EQ(session_.tracks().video, 3);
  EXPECT_EQ(session_.tracks().video_name, "video.main");
  EXPECT_TRUE(events_.empty());
  EXPECT_TRUE(video_kinds().empty());
  EXPECT_TRUE(traces_.empty());
}

TEST_F(NetTracksTest, AVideoPartGoesToTheMainLoopTheVideoThreadAndTheTrace) {
  feed(tracks_video(3));
  ASSERT_EQ(events_.size(), 1U);
  const auto* configured = std::get_if<loop::VideoConfigured>(&events_[0].kind);
  ASSERT_NE(configured, nullptr);
  EXPECT_EQ(configured->config, (VideoConfig{1280, 720, 60, "h264"}));
  EXPECT_EQ(shared_->stream_fps.load(), 60U);
  // The first number a session gets brings the colour message, kind 4, and no reset, as there is
  // no earlier track to forget.
  EXPECT_EQ(video_kinds(), std::vector<std::uint8_t>{4});
  const auto& colour = std::get<video::VideoMessage::Colour>(last_video_->what);
  EXPECT_EQ(colour.track_color, (brindlet_player_decode::TrackColor{1, 9, 16, 9}));
  // The helper leaves `hdr` as it is by default, so the message carries colour numbers without
  // metadata.
  EXPECT_FALSE(colour.track_hdr);
  EXPECT_EQ(traces_, std::vector<std::string>{"config track=video.main id=3 size=1280x720 codec=h264"});
}

TEST_F(NetTracksTest, ANewVideoNumberResetsOnceAndTheSameNumberNever) {
  feed(tracks_video(3));
  (void)video_kinds();
  // A unit in the making and a pending lost range, both to be forgotten.
  lost_.note(5, 6);
  std::vector<std::uint8_t> packet(24, 0);
  packet[2] = 1;   // a data packet
  packet[6] = 2;   // k = 2: half of unit 9's one group
  packet[10] = 9;  // unit
  packet[18] = 4;  // group length
  (void)reassembler_.push(packet, 1);
  // Checks the setup: with one of two data packets in, unit 9 must still be open, or the later
  // check that it was forgotten would prove nothing.
  ASSERT_EQ(reassembler_.active_unit(0), 9U);

  // The same number again sends the colour once more but no kind 3, and the lost range stays
  // pending.
  feed(tracks_video(3));
  EXPECT_EQ(video_kinds(), std::vector<std::uint8_t>{4});
  EXPECT_TRUE(lost_.peek());

  EXPECT_EQ(shared_->track_video.load(), 3U);

  // A changed number sends the colour first and then the reset, kind 3, and empties both the lost
  // range and the reassembler.
  feed(tracks_video(4));
  EXPECT_EQ(video_kinds(), (std::vector<std::uint8_t>{4, 3}));
  EXPECT_FALSE(lost_.peek());
  EXPECT_FALSE(reassembler_.active_unit(0));
  // The stream readers hand on units of the new number alone from here.
  EXPECT_EQ(shared_->track_video.load(), 4U);
  // A configuration of another track must leave the video number and the video queue alone.
  feed(tracks_config("audio", 5, msp::TrackClass::audio));
  EXPECT_TRUE(video_kinds().empty());
  EXPECT_EQ(shared_->track_video.load(), 4U);
}

TEST_F(NetTracksTest, UnreadableConfigurationsAreDroppedWithoutATrace) {
  // The head ends in a comma and the list of video fields stops short of its `view`, so that each
  // case can add, repeat or leave out just the part it is about.
  const std::string head = R"({"track":"video.main","id":3,"class":"video","direction":"host_to_client",)"
                           R"("reliability":"lossy_latest","priority":1,)";
  const std::string video = R"("width":1280,"height":720,"fps":60,"codec":"h264","bitrate_kbps":1,)"
                            R"("temporal_layers":1,"slices":1,"fec_percent":0,"hdr":false)";
  const std::string good = head + R"("video":{)" + video + R"(,"view":"fit"}})";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"no view", head + R"("video":{)" + video + "}}"},
      {"an array video part", head + R"("video":[1280,720,60,"h264",1,false,1,1,0,"fit"]})"},
      {"a repeated key", head + R"("id":4,"video":{)" + video + R"(,"view":"fit"}})"},
      {"trailing text", good + " x"},
      {"an unknown enum word", R"({"track":"cursor","id":3,"class":"pictures","direction":"host_to_client",)"
                               R"("reliability":"lossy_latest","priority":1})"},
      {"nothing", ""},
  };
  for (const auto& [what, body] : cases) {
    SCOPED_TRACE(what);
    // The cases share one session, so a rejected text that left something behind would also fail
    // the checks of the cases after it.
    feed(body);
    EXPECT_FALSE(session_.tracks().video);
    EXPECT_FALSE(session_.current());
    EXPECT_TRUE(events_.empty());
    EXPECT_TRUE(video_kinds().empty());
    EXPECT_EQ(shared_->stream_fps.load(), 0U);
  }
  // The same text with its view, followed by white space only, is read.
  feed(good + " \r\n\t");
  EXPECT_EQ(session_.tracks().video, 3);
  ASSERT_TRUE(session_.current());
  // The text has no `shared` field; leaving it out is allowed, unlike leaving out `view`, and
  // reads as false or unset.
  EXPECT_FALSE(session_.current()->video->shared);
}

TEST_F(NetTracksTest, TheSoundRouteChangesOnlyWithItsLayout) {
  feed(tracks_audio("audio", 5, 2));
  ASSERT_EQ(events_.size(), 1U);
  // A reference into `events_`: it has to be used before a later event is appended, since the
  // vector may then move its elements.
  auto& first = std::get<loop::SoundConfigured>(events_[0].kind);
  EXPECT_EQ(first.audio.channels, 2);
  ASSERT_TRUE(first.packets);
  // The ring's far end is the one the session pushes into.
  audio::AudioPacket packet;
  packet.seq = 77;
  // Pushing on the session's side and popping 77 from the event's side proves that the two ends
  // belong to the same ring.
  ASSERT_TRUE(session_.audio().packets().push(packet));
  EXPECT_EQ(first.packets->pop()->seq, 77);

  feed(tracks_audio("audio", 5, 2));
  EXPECT_EQ(events_.size(), 1U) << "the same layout again";
  // An invalid layout is passed over without an event. The valid one after it still counts as a
  // change from 2 channels to 1.
  feed(tracks_audio("audio", 5, 6, 0));
  EXPECT_EQ(events_.size(), 1U) << "6 channels in no stream is no layout";
  feed(tracks_audio("audio", 5, 1));
  EXPECT_EQ(events_.size(), 2U) << "a new layout, a new ring";
  EXPECT_EQ(session_.tracks().audio_name, "audio");
}

TEST_F(NetTracksTest, TheVoiceTrackIsFiledButNeverGetsARing) {
  // The class is audio as well, so the name alone keeps this track out of the audio fields and
  // away from a sound layout.
  feed(tracks_audio("voice", 6, 1));
  EXPECT_EQ(session_.tracks().voice, 6);
  EXPECT_FALSE(session_.tracks().audio);
  EXPECT_FALSE(session_.tracks().audio_name);
  EXPECT_TRUE(events_.empty());
  EXPECT_FALSE(session_.audio().layout());
}

TEST_F(NetTracksTest, RecordTracksByNameAndTheNumbersOthersSendOn) {
  auto input = tracks_config("input", 8, msp::TrackClass::records);
  // Without a records part the limit is the default of 65536; the second feed of the same track
  // replaces it with the 1024 from its configuration.
  feed(input);
  EXPECT_EQ(session_.tracks().input_limit, 65536U);
  input.records = msp::RecordsConfig{1024, 64};
  feed(input);
  EXPECT_EQ(session_.tracks().input_limit, 1024U);
  EXPECT_EQ(shared_->track_input.load(), 8);

  struct Case {
    const char* name;
    std::uint16_t id;
    // The first flag is raised by the two model tracks, the second by `marks` and `pointers`. The
    // remaining names, the unknown one included, raise neither.
    RecordSenders senders;
  };
  for (const Case& c : {Case{"model.state", 10, {true, false}}, Case{"model.commands", 11, {true, false}},
                        Case{"marks", 12, {false, true}}, Case{"pointers", 13, {false, true}},
                        Case{"shapes", 14, {}}, Case{"facts", 15, {}}, Case{"mystery", 16, {}}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(feed(tracks_config(c.name, c.id, msp::TrackClass::records)), c.senders);
  }
  EXPECT_EQ(shared_->track_model_state.load(), 10);
  EXPECT_EQ(shared_->track_model_commands.load(), 11);
  EXPECT_EQ(shared_->track_marks.load(), 12);
  EXPECT_EQ(shared_->track_shapes.load(), 14);
  EXPECT_EQ(session_.tracks().pointers, 13);
  EXPECT_EQ(session_.tracks().facts, 15);
  EXPECT_TRUE(events_.empty());
  // The numbers follow the name, whatever the class.
  feed(tracks_config("clipboard", 17, msp::TrackClass::video));
  // With the wrong class the number is published all the same, but the track is not filed and no
  // event is sent. That is why one event in all is expected after the feed with the records class.
  EXPECT_EQ(shared_->track_clipboard.load(), 17);
  EXPECT_FALSE(session_.tracks().clipboard);
  feed(tracks_config("clipboard", 18, msp::TrackClass::records));
  ASSERT_EQ(events_.size(), 1U);
  EXPECT_TRUE(std::holds_alternative<loop::ClipboardTrackOpen>(events_[0].kind));
}

TEST_F(NetTracksTest, AParkedCursorStateIsDeliveredOnceWhenItsTrackComes) {
  auto& tracks = session_.tracks();
  // A cursor state can come before the configuration that names its track, so it is parked under
  // the track's number. The second call for 20 replaces the first and takes no further place.
  EXPECT_TRUE(tracks.park_cursor(20, loop::Cursor{1, 4, 0.25F, 0.5F}));
  EXPECT_TRUE(tracks.park_cursor(20, loop::Cursor{1, 5, 0.75F, 0.5F}));  // the latest counts
  // Numbers 100 to 130 are 31 more, which with 20 makes 32 and fills the store; 200 is then
  // refused.
  for (std::uint16_t n = 100; n < 131; ++n) EXPECT_TRUE(tracks.park_cursor(n, loop::Cursor{}));
  EXPECT_FALSE(tracks.park_cursor(200, loop::Cursor{})) << "a 33rd number";

  feed(tracks_config("cursor", 20, msp::TrackClass::records));
  ASSERT_EQ(events_.size(), 1U);
  const auto& cursor = std::get<loop::Cursor>(events_[0].kind);
  EXPECT_EQ(cursor.shape, 5U);
  EXPECT_FLOAT_EQ(cursor.x, 0.75F);
  feed(tracks_config("cursor", 20, msp::TrackClass::records));
  EXPECT_EQ(events_.size(), 1U) << "delivered once";
  // Delivery took number 20 out of the store, so there is room again and 200, refused before, is
  // now accepted.
  EXPECT_TRUE(tracks.park_cursor(200, loop::Cursor{}));
}

TEST_F(NetTracksTest, AModelTrackTheHostClosedIsReportedBack) {
  feed(tracks_config("model.state", 7, msp::TrackClass::records));
  // A first opening is nothing to report; the line and the event need a closing before them.
  EXPECT_TRUE(lines_.empty());
  // Clears the filed number but remembers that the track was closed, which the next configuration
  // of that name uses up. A third feed therefore adds no line.
  session_.on_track_closed(msp::TrackClosed{"model.state", 7, "limit"});
  EXPECT_FALSE(session_.tracks().model_state);
  EXPECT_EQ(feed(tracks_config("model.state", 7, msp::TrackClass::records)), (RecordSenders{true, false}));
  EXPECT_EQ(lines_, std::vector<std::string>{"model.state is back on track 7"});
  ASSERT_EQ(events_.size(), 1U);
  EXPECT_EQ(std::get<loop::ModelRenewed>(events_[0].kind).commands, false);
  feed(tracks_config("model.state", 7, msp::TrackClass::records));
  EXPECT_EQ(lines_.size(), 1U) << "reported once";

  // This track was not opened in the test before its closing, and its coming is reported all the
  // same. `commands` tells the main loop which of the two model tracks is back.
  session_.on_track_closed(msp::TrackClosed{"model.commands", 9, "limit"});
  feed(tracks_config("model.commands", 9, msp::TrackClass::records));
  ASSERT_EQ(events_.size(), 2U);
  EXPECT_EQ(std::get<loop::ModelRenewed>(events_[1].kind).commands, true);
}

TEST(NetColourMessage, HdrMetadataOnlyWithHdrAndMissingPartsAsZeros) {
  msp::VideoConfig v;
  // The metadata is filled in while `hdr` keeps its default, to show that the flag decides and not
  // the presence of numbers.
  v.hdr_metadata = msp::HdrMetadataJson{msp::Mastering{{1, 2}, {3, 4}, {5, 6}, {7, 8}, 1000, 5},
                                        msp::LightLevel{400, 100}};
  EXPECT_FALSE(ColourMessage::from_video_config(v).track_hdr) << "hdr false";

  v.hdr = true;
  auto full = ColourMessage::from_video_config(v).track_hdr;
  ASSERT_TRUE(full);
  EXPECT_EQ(full->mastering.green, (brindlet_player_decode::Chromaticity{3, 4}));
  EXPECT_EQ(full->mastering.max_luminance, 1000U);
  EXPECT_EQ(full->content_light.max_cll, 400);

  // A missing half does not discard the other: mastering becomes all zeros, and the light levels
  // 400 and 100 are kept.
  v.hdr_metadata->mastering.reset();
  auto light_only = ColourMessage::from_video_config(v).track_hdr;
  ASSERT_TRUE(light_only);
  EXPECT_EQ(light_only->mastering, brindlet_player_decode::MasteringDisplay{});
  EXPECT_EQ(light_only->content_light, (brindlet_player_decode::LightLevel{400, 100}));

  // `hdr` is still true here, so the flag alone gives no metadata either; both are needed.
  v.hdr_metadata.reset();
  EXPECT_FALSE(ColourMessage::from_video_config(v).track_hdr) << "hdr without metadata";
}

}  // namespace
}  // namespace brindlet_player::net

namespace brindlet_player::net {
namespace {

TEST(NetTrackMessages, RefusalsAndClosingsAsThePlayerReadsThem) {
  namespace msp = brindlet_msp;
  const msp::TrackRefused want{"model.state", 501, "not_built", "not in this build"};
  // The object form may carry unknown fields such as `extra`, in any place, and gives the same
  // value as the bare array below, whose items stand in field order.
  EXPECT_EQ(msp::TrackRefused::deserialize(
                R"({"extra":[1],"track":"model.state","status":501,"error":"not_built","message":"not in this build"})"),
            want);
  EXPECT_EQ(msp::TrackRefused::deserialize(R"( ["model.state",501,"not_built","not in this build"] )"), want);
  auto missing = msp::TrackRefused::deserialize(R"({"track":"model.state","status":501,"error":"not_built"})");
  ASSERT_FALSE(missing);
  // The error has to name the field that is missing, so that the cause can be found from the text.
  EXPECT_NE(missing.error().text().find("message"), std::string::npos) << missing.error().text();
  // The array form has no names to go by, so its length must fit exactly: three items are too few
  // and five too many.
  EXPECT_FALSE(msp::TrackRefused::deserialize(R"(["model.state",501,"not_built"])"));
  EXPECT_FALSE(msp::TrackRefused::deserialize(R"(["model.state",501,"not_built","m","more"])"));
  EXPECT_FALSE(msp::TrackRefused::deserialize(""));

  EXPECT_EQ(msp::TrackClosed::deserialize(R"({"track":"video.main","id":3,"reason":"live"})"),
            (msp::TrackClosed{"video.main", 3, "live"}));
  // 70000 does not fit the 16-bit track number, whose highest value is 65535, and must be refused
  // rather than cut down to 4464.
  EXPECT_FALSE(msp::TrackClosed::deserialize(R"({"track":"video.main","id":70000,"reason":"live"})"));
  // A repeated key is refused even though both values are the same, and text after the closing
  // brace is refused as well.
  EXPECT_FALSE(msp::TrackClosed::deserialize(R"({"track":"video.main","id":3,"id":3,"reason":"live"})"));
  EXPECT_FALSE(msp::TrackClosed::deserialize(R"({"track":"video.main","id":3,"reason":"live"} x)"));
}

}  // namespace
}  // namespace brindlet_player::net
