/*
 * Checks how track messages are read from JSON text and written back. The reading tests start from
 * a set of keys that is accepted, change or drop some, and look at the resulting struct or at the
 * error's kind and text. The writing tests pin the exact text, including key order and which keys
 * are left out, then pass written text to the reader to show that no field is lost. A writer that
 * reorders its keys therefore fails here even though the reader accepts keys in another order.
 */
#include "brindlet_msp/track_config.hpp"

#include <gtest/gtest.h>

#include "brindlet_msp/json_record.hpp"
#include "brindlet_msp/json_writer.hpp"
#include "brindlet_msp/video_config.hpp"
#include "control_fixture.hpp"

namespace brindlet_msp {
namespace {

using namespace control_test;
using Kind = JsonError::Kind;

// Each value is a piece of raw JSON, so a string brings its own quotes and a number has none. Keys
// that have a default must stay out of this list, or the defaults test would stop testing them.
const Fields kStreamKeys = {{"width", "1920"},         {"height", "1080"},  {"fps", "60"},
                            {"codec", R"("hevc")"},    {"bitrate_kbps", "20000"}, {"hdr", "false"},
                            {"temporal_layers", "1"},  {"slices", "4"},     {"fec_percent", "10"},
                            {"view", R"("fit")"}};

JsonResult<VideoConfig> read_video(const std::string& text) { return read_message<VideoConfig>(text); }

// Absent optional keys come in two sorts: region, codec_config_hex, profile and hdr_metadata stay
// empty, while shared, chroma, bit_depth and color take a fixed value.
TEST(VideoConfig, OnlyTheStreamKeysGiveTheDefaults) {
  auto v = read_video(object(kStreamKeys));
  // ASSERT ends the test on a failed read, because the lines after it dereference the result.
  ASSERT_TRUE(v.has_value()) << v.error().text();
  EXPECT_EQ(v->region, std::nullopt);
  EXPECT_EQ(v->codec_config_hex, std::nullopt);
  EXPECT_FALSE(v->shared);
  EXPECT_EQ(v->profile, std::nullopt);
  EXPECT_EQ(v->chroma, VideoChroma::yuv420);
  EXPECT_EQ(v->bit_depth, 8);
  // The members are primaries, transfer, matrix and range, in that order.
  EXPECT_EQ(v->color, (Color{1, 1, 1, ColorRange::limited}));
  EXPECT_EQ(v->hdr_metadata, std::nullopt);
  EXPECT_EQ(v->slices, 4);
  EXPECT_EQ(v->codec, "hevc");
}

// Reads the same fifteen keys in three orders and expects equal configs, so the reader may not
// depend on the colour keys coming before or after the stream keys.
TEST(VideoConfig, ColourKeysAreFoundAnywhere) {
  // The color object carries an extra key `x`, which the reader has to skip. The hdr_metadata
  // object has only content_light, so mastering may be absent.
  const Fields colour = {{"profile", R"("main10")"},
                         {"chroma", R"("444")"},
                         {"bit_depth", "10"},
                         {"color", R"({"primaries":9,"transfer":16,"matrix":9,"range":"full","x":1})"},
                         {"hdr_metadata", R"({"content_light":{"max_cll":1000,"max_fall":400}})"}};
  Fields first = colour, last = kStreamKeys, between;
  first.insert(first.end(), kStreamKeys.begin(), kStreamKeys.end());
  last.insert(last.end(), colour.begin(), colour.end());
  // Alternates the two lists until the five colour keys run out: width, profile, height, chroma
  // and so on, with the last five stream keys following on their own.
  for (std::size_t i = 0; i < kStreamKeys.size(); ++i) {
    between.push_back(kStreamKeys[i]);
    if (i < colour.size()) between.push_back(colour[i]);
  }
  auto a = read_video(object(first));
  ASSERT_TRUE(a.has_value()) << a.error().text();
  EXPECT_EQ(a->chroma, VideoChroma::yuv444);
  EXPECT_EQ(a->color, (Color{9, 16, 9, ColorRange::full}));
  EXPECT_EQ(a->hdr_metadata->content_light, (LightLevel{1000, 400}));
  // The first order has been checked field by field above, so comparing whole results is enough
  // for the other two.
  EXPECT_EQ(read_video(object(last)), a);
  EXPECT_EQ(read_video(object(between)), a);
}

// Each row must fail with the given kind and with `names` somewhere in the error text. That pins
// the path to the bad value without fixing the whole wording.
TEST(VideoConfig, RefusedForms) {
  struct Case {
    std::string text;
    Kind kind;
    std::string names;
  };
  // The duplicate row inserts its text at index 1, just after the opening brace, and ends it with
  // a comma so that the JSON stays well formed; both copies hold the same value, so repetition
  // alone is refused. With fps and view both missing, the error names fps. A colour point needs
  // exactly two numbers: one or three fail on `red` as a whole, while 65536, one above the 16-bit
  // maximum, fails on the element `red[1]`.
  const std::vector<Case> cases = {
      {object(kStreamKeys).insert(1, R"("chroma":"420","chroma":"420",)"), Kind::DuplicateField, "`chroma`"},
      {object(with(kStreamKeys, "chroma", R"("422")")), Kind::UnknownVariant, "chroma"},
      {object(with(kStreamKeys, "view", R"("Fit")")), Kind::UnknownVariant, "view"},
      {object(with(kStreamKeys, "color", R"({"primaries":1,"transfer":1,"matrix":1})")), Kind::MissingField,
       "color: missing field `range`"},
      {object(with(kStreamKeys, "color", "null")), Kind::WrongType, "color"},
      {object(with(kStreamKeys, "region", R"({"x":0,"y":0,"width":1})")), Kind::MissingField,
       "region: missing field `height`"},
      {object(without(kStreamKeys, "fec_percent")), Kind::MissingField, "`fec_percent`"},
      {object(without(without(kStreamKeys, "fps"), "view")), Kind::MissingField, "`fps`"},
      {object(with(kStreamKeys, "hdr_metadata", R"({"mastering":{"red":[1],"green":[1,2],"blue":[1,2],"white":[1,2],"max_luminance":1,"min_luminance":0}})")),
       Kind::InvalidLength, "hdr_metadata.mastering.red"},
      {object(with(kStreamKeys, "hdr_metadata", R"({"mastering":{"red":[1,2,3],"green":[1,2],"blue":[1,2],"white":[1,2],"max_luminance":1,"min_luminance":0}})")),
       Kind::InvalidLength, "hdr_metadata.mastering.red"},
      {object(with(kStreamKeys, "hdr_metadata", R"({"mastering":{"red":[1,65536],"green":[1,2],"blue":[1,2],"white":[1,2],"max_luminance":1,"min_luminance":0}})")),
       Kind::OutOfRange, "hdr_metadata.mastering.red[1]"},
      {"[1920,1080]", Kind::WrongType, "struct VideoConfig"},
  };
  for (const Case& c : cases) {
    auto v = read_video(c.text);
    // The error is only there to inspect when the read failed, so an accepted text must stop the
    // test here.
    ASSERT_FALSE(v.has_value()) << c.text;
    EXPECT_EQ(v.error().kind, c.kind) << c.text << ": " << v.error().text();
    EXPECT_NE(v.error().text().find(c.names), std::string::npos) << c.text << ": " << v.error().text();
  }
}

// Null and an empty object differ: null reads as no metadata, while {} reads as metadata that is
// present with both parts absent.
TEST(VideoConfig, HdrMetadataForms) {
  auto none = read_video(object(with(kStreamKeys, "hdr_metadata", "null")));
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->hdr_metadata, std::nullopt);
  auto empty = read_video(object(with(kStreamKeys, "hdr_metadata", "{}")));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->hdr_metadata, HdrMetadataJson{});
  EXPECT_EQ(to_json(HdrMetadataJson{}), "{}");

  // 4294967295 is the largest 32-bit value and 65535 below is the largest 16-bit one, so a
  // narrower or signed field would break the round trip.
  const Mastering m{{34000, 16000}, {13250, 34500}, {7500, 3000}, {15635, 16450}, 4294967295u, 50};
  const LightLevel l{65535, 400};
  const std::string mastering_text = to_json(m);
  EXPECT_EQ(mastering_text,
            R"({"red":[34000,16000],"green":[13250,34500],"blue":[7500,3000],"white":[15635,16450],)"
            R"("max_luminance":4294967295,"min_luminance":50})");
  EXPECT_EQ(read_message<Mastering>(mastering_text), m);
  EXPECT_EQ(read_message<LightLevel>(to_json(l)), l);
  // LightLevel also accepts an array, taking max_cll and then max_fall by position. VideoConfig
  // refuses the array form, as RefusedForms shows.
  EXPECT_EQ(read_message<LightLevel>("[1,2]"), (LightLevel{1, 2}));
  EXPECT_EQ(read_message<ColorRange>(R"("limited")"), ColorRange::limited);
}

TEST(VideoConfig, WriterOrderAndRoundTrip) {
  VideoConfig v;
  v.width = 1280;
  v.height = 720;
  v.fps = 30;
  v.codec = "h264";
  v.bitrate_kbps = 4000;
  v.temporal_layers = 1;
  v.slices = 1;
  // Region, codec_config_hex, profile and hdr_metadata are unset and leave no key behind. Members
  // with a default, such as shared and chroma, are written even when they still hold it.
  EXPECT_EQ(to_json(v),
            R"({"width":1280,"height":720,"fps":30,"codec":"h264","bitrate_kbps":4000,"hdr":false,)"
            R"("temporal_layers":1,"slices":1,"fec_percent":0,"view":"fit","shared":false,"chroma":"420",)"
            R"("bit_depth":8,"color":{"primaries":1,"transfer":1,"matrix":1,"range":"limited"}})");
  // Fills the members that were absent above, so the round trip now covers them too; view changes
  // from its default so that a reader ignoring the key would be noticed.
  v.region = Region{10, 20, 30, 40};
  v.codec_config_hex = "0164001f";
  v.profile = "high";
  v.view = View::fill;
  v.hdr_metadata = HdrMetadataJson{Mastering{{1, 2}, {3, 4}, {5, 6}, {7, 8}, 9, 10}, LightLevel{11, 12}};
  auto back = read_video(to_json(v));
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, v);
}

// Direction and schema_version are left at their defaults, which the writer test sees as
// host_to_client and 0.
TrackConfig audio_config() {
  TrackConfig c;
  c.track = "audio";
  c.id = 3;
  c.track_class = TrackClass::audio;
  c.reliability = Reliability::lossy_fec;
  c.priority = 1;
  // The positions follow the written keys: sample_rate, channels, block_ms, redundancy,
  // bitrate_bps, streams, coupled_streams, then mapping.
  c.audio = AudioConfig{48000, 2, 10, 1, 128000, 0, 0, {}};
  return c;
}

// An empty mapping and the absent records, seal and video parts are left out, but streams and
// coupled_streams are written even at zero.
TEST(TrackConfig, WriterLeavesAbsentPartsOut) {
  const std::string text = audio_config().serialize();
  EXPECT_EQ(text,
            R"({"track":"audio","id":3,"class":"audio","direction":"host_to_client",)"
            R"("reliability":"lossy_fec","priority":1,"schema_version":0,"audio":{"sample_rate":48000,)"
            R"("channels":2,"block_ms":10,"redundancy":1,"bitrate_bps":128000,"streams":0,"coupled_streams":0}})");
  TrackConfig full = audio_config();
  full.audio->mapping = {0, 1};
  full.records = RecordsConfig{65536, 300};
  full.seal = SealConfig{"aes-256-gcm", 7};
  // A default VideoConfig still counts as present, so it must come back as a config and not as an
  // absent part.
  full.video = VideoConfig{};
  auto back = TrackConfig::deserialize(full.serialize());
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, full);
}

TEST(TrackConfig, Reading) {
  struct Case {
    std::string text;
    bool ok;
    // Rows that should be accepted leave this empty, since it is only compared after an expected
    // failure.
    std::string names = {};
  };
  // Has no braces, so that a row can append further keys before closing the object.
  const std::string base = R"("track":"video","id":1,"class":"video","direction":"both","reliability":"lossy_latest","priority":3)";
  // Null is accepted for seal and video but refused for audio.mapping, which may only be left out.
  // The id reaches 65535 and must be a whole number of at least 0; a priority of 256 is too large.
  // White space after the object is fine, a second value is not.
  const std::vector<Case> cases = {
      {"{" + base + "}", true},
      {"{" + base + R"(,"seal":null,"video":null})", true},
      {"{" + base + R"(,"x":[{"a":[{"b":{}}]}]})", true},
      {R"({"track":"v","id":65535,"class":"video","direction":"both","reliability":"lossy_latest","priority":3})", true},
      {R"({"track":"v","id":-1,"class":"video","direction":"both","reliability":"lossy_latest","priority":3})", false, "id"},
      {R"({"track":"v","id":1.5,"class":"video","direction":"both","reliability":"lossy_latest","priority":3})", false, "id"},
      {R"({"track":"v","id":1,"class":"video","direction":"both","reliability":"lossy_latest","priority":256})", false, "priority"},
      {R"({"track":"v","id":1,"class":"Video","direction":"both","reliability":"lossy_latest","priority":3})", false, "class"},
      {"{" + base + R"(,"priority":3})", false, "duplicate field `priority`"},
      {"{" + base + R"(,"audio":{"sample_rate":1,"channels":1,"block_ms":1,"redundancy":0,"bitrate_bps":1,"mapping":null}})", false, "audio.mapping"},
      {"{" + base + "} \n", true},
      {"{" + base + "}{}", false, "trailing"},
  };
  for (const Case& c : cases) {
    auto t = TrackConfig::deserialize(c.text);
    EXPECT_EQ(t.has_value(), c.ok) << c.text << ": " << (t ? "" : t.error().text());
    // Both conditions are needed: an unexpected failure was already reported above and has no text
    // to compare with.
    if (!t && !c.ok) {
      EXPECT_NE(t.error().text().find(c.names), std::string::npos) << t.error().text();
    }
  }
  auto both = TrackConfig::deserialize("{" + base + "}");
  EXPECT_EQ(both->direction, Direction::both);
  EXPECT_EQ(both->seal, std::nullopt);
  // The raw string closes the audio object and the added brace closes the track. Without streams
  // and mapping, the reader gives 0 and an empty list.
  auto audio = TrackConfig::deserialize(
      "{" + base + R"(,"audio":{"sample_rate":48000,"channels":2,"block_ms":20,"redundancy":0,"bitrate_bps":9})" + "}");
  ASSERT_TRUE(audio.has_value()) << audio.error().text();
  EXPECT_EQ(audio->audio->streams, 0);
  EXPECT_TRUE(audio->audio->mapping.empty());
}

TEST(TrackRecords, OffersPermissionsVisitsAndSmallRecords) {
  // Leaving out schema_version gives 0, but leaving out priority in the next check is an error.
  EXPECT_EQ(read_message<TrackOffer>(R"({"name":"video","class":"video","direction":"host_to_client","reliability":"lossy_fec","priority":5})")
                ->schema_version,
            0);
  EXPECT_EQ(read_message<TrackOffer>(R"({"name":"video","class":"video","direction":"host_to_client","reliability":"lossy_fec"})")
                .error()
                .kind,
            Kind::MissingField);
  // Only keyboard_as_controller is missing and it reads as false; the next text lacks mouse and is
  // refused.
  EXPECT_EQ(read_message<PermissionsJson>(R"({"gamepad":true,"keyboard":false,"mouse":true})"),
            (PermissionsJson{true, false, true, false}));
  EXPECT_FALSE(read_message<PermissionsJson>(R"({"gamepad":true,"keyboard":false})").has_value());
  EXPECT_EQ(read_message<RecordsConfig>(R"({"max_record":1024})"), (RecordsConfig{1024, 0}));
  EXPECT_EQ(read_message<RelayTransport>(R"("tcp")"), RelayTransport::tcp);
  EXPECT_FALSE(read_message<RelayTransport>(R"("udp")").has_value());
  EXPECT_EQ(to_json(TrackOffer{"model", TrackClass::records, Direction::both, Reliability::reliable_ordered, 9, 1}),
            R"({"name":"model","class":"records","direction":"both","reliability":"reliable_ordered","priority":9,"schema_version":1})");
  // All four permissions are written even when false, so a peer sees each one stated.
  EXPECT_EQ(to_json(PermissionsJson{}),
            R"({"gamepad":false,"keyboard":false,"mouse":false,"keyboard_as_controller":false})");
  EXPECT_EQ(TrackClosed::deserialize(R"({"track":"video","id":2,"reason":"limit"})"),
            (TrackClosed{"video", 2, "limit"}));
  EXPECT_EQ(TrackRefused::deserialize(R"({"track":"x","status":404,"error":"no_such_track","message":"m"})"),
            (TrackRefused{"x", 404, "no_such_track", "m"}));
}

}  // namespace
}  // namespace brindlet_msp
