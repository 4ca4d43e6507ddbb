// The door's description of the host.
#include <gtest/gtest.h>

#include "brindlet_msp_quic/door_config.hpp"

using namespace brindlet_msp_quic;
using brindlet_msp::TrackCap;

namespace {

// Flattens each track to "family@version", so one vector comparison checks family, version and
// order at once; a track of family voice at version 0 reads "voice@0".
std::vector<std::string> names(const std::vector<TrackCap>& tracks) {
  std::vector<std::string> out;
  for (const auto& t : tracks) out.push_back(t.family + "@" + std::to_string(t.version));
  return out;
}

// DoorInputs holds a pointer to this object, so it needs static storage: a temporary would be gone
// before door_config reads it. The chain is one three-byte entry and the key two bytes, enough to
// compare for equality.
const Identity& identity() {
  static const Identity id{{{1, 2, 3}}, {{4, 5}, KeyEncoding::Pkcs8}};
  return id;
}

}  // namespace

// Each codec's variants become profile names in the order given. The plain variant is "high" for
// h264 and "main" for hevc and av1; the 4:4:4 one is "high444" for h264 and av1 but "main444" for
// hevc. A 10-bit variant adds "main10" and is what turns hdr on; 4:4:4 alone leaves it off.
TEST(DoorConfig, ProfileListsAndHdrFollowTheEncoderFacts) {
  // The first flag stands for 10-bit and the second for 4:4:4, so {false, false} is the base
  // profile.
  const ProfileVariant plain{false, false}, ten{true, false}, full{false, true};
  struct Case {
    const char* name;
    EncoderFacts facts;
    std::vector<std::pair<std::string, std::vector<std::string>>> codecs;
    bool hdr;
  };
  const Case cases[] = {
      {"h264 with 4:4:4", {{{CodecId::h264, {plain, full}}}}, {{"h264", {"high", "high444"}}}, false},
      {"hevc with 10-bit", {{{CodecId::hevc, {plain, ten}}}}, {{"hevc", {"main", "main10"}}}, true},
      {"av1 all switches", {{{CodecId::av1, {plain, ten, full}}}}, {{"av1", {"main", "main10", "high444"}}}, true},
      {"hevc 4:4:4 then h264",
       {{{CodecId::hevc, {plain, full}}, {CodecId::h264, {plain}}}},
       {{"hevc", {"main", "main444"}}, {"h264", {"high"}}},
       false},
      {"no codecs", {}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DoorInputs in;
    in.identity = &identity();
    in.encoder = c.facts;
    auto config = server::door_config(in, 4433, DoorLimits::none());
    // This has to be an assertion that stops the test, because the loop below indexes the produced
    // list by the expected count.
    ASSERT_EQ(config->caps.codecs.size(), c.codecs.size());
    for (std::size_t i = 0; i < c.codecs.size(); ++i) {
      EXPECT_EQ(config->caps.codecs[i].codec, c.codecs[i].first);
      EXPECT_EQ(config->caps.codecs[i].profiles, c.codecs[i].second);
      // The facts in these cases carry only codecs and variants, so the size and rate limits are
      // the same for each codec.
      EXPECT_EQ(config->caps.codecs[i].max_width, 3840u);
      EXPECT_EQ(config->caps.codecs[i].max_height, 2160u);
      EXPECT_EQ(config->caps.codecs[i].max_fps, 240u);
    }
    EXPECT_EQ(config->caps.hdr, c.hdr);
  }
}

// With every switch off seven families remain. Input adds one track between clipboard and model,
// marks adds both marks and pointers after shapes, and voice comes last, which makes eleven with
// all three on. The whole list is compared, so a family moved to another place fails too.
TEST(DoorConfig, TrackFamiliesFollowTheSwitches) {
  struct Case {
    bool input, marks, voice;
    std::vector<std::string> families;
  };
  const Case cases[] = {
      {false, false, false, {"video@1", "audio@1", "clipboard@1", "model@1", "facts@1", "cursor@1", "shapes@1"}},
      {true, true, true,
       {"video@1", "audio@1", "clipboard@1", "input@1", "model@1", "facts@1", "cursor@1", "shapes@1", "marks@1",
        "pointers@1", "voice@0"}},
      {false, true, false,
       {"video@1", "audio@1", "clipboard@1", "model@1", "facts@1", "cursor@1", "shapes@1", "marks@1", "pointers@1"}},
  };
  for (const auto& c : cases) {
    DoorInputs in;
    in.identity = &identity();
    in.input = c.input;
    in.marks = c.marks;
    in.voice = c.voice;
    auto config = server::door_config(in, 0, DoorLimits::none());
    EXPECT_EQ(names(config->caps.tracks), c.families);
    for (const auto& t : config->caps.tracks) EXPECT_FALSE(t.oldest.has_value());
  }
}

TEST(DoorConfig, ConstantsLimitsAndTrackOffers) {
  DoorInputs in;
  in.bind_address = boost::asio::ip::make_address("127.0.0.1");
  in.identity = &identity();
  in.host_name = "studio";
  in.input = true;
  std::vector<bool> seen;
  // The callback copies the switches it is given into seen, which shows that door_config passes
  // them on from the inputs and calls back before it returns. Only input was set above, so the
  // expected record is {true, false, false}.
  in.video_tracks = [&](const EncoderFacts&, bool input, bool marks, bool voice) {
    seen = {input, marks, voice};
    return std::vector<brindlet_msp::TrackOffer>{{.name = "video/main"}};
  };
  auto native = server::door_config(in, 4433, DoorLimits::none());
  EXPECT_EQ(native->identity, identity());
  EXPECT_EQ(native->host_name, "studio");
  EXPECT_EQ(native->host_version, "0.3.8");
  EXPECT_EQ(native->max_datagram, 1200);
  EXPECT_EQ(native->port, 4433);
  EXPECT_EQ(native->address, in.bind_address);
  EXPECT_EQ(seen, (std::vector<bool>{true, false, false}));
  ASSERT_EQ(native->tracks.size(), 1u);
  EXPECT_EQ(native->tracks[0].name, "video/main");
  const auto& caps = native->caps;
  // Compared as a list, so the order of the media modes is fixed as well as their presence.
  EXPECT_EQ(caps.media, (std::vector<brindlet_msp::MediaMode>{brindlet_msp::MediaMode::datagram,
                                                               brindlet_msp::MediaMode::tcp,
                                                               brindlet_msp::MediaMode::stream}));
  EXPECT_EQ(caps.audio.channels, std::vector<std::uint8_t>{2});
  EXPECT_EQ(caps.audio.redundancy, 2);
  // The input switch adds a track family but leaves the input capabilities at their defaults, even
  // though input is on here.
  EXPECT_EQ(caps.input, brindlet_msp::InputCaps{});
  EXPECT_EQ(caps.max_datagram, 1200);
  EXPECT_TRUE(caps.fec && caps.subframe && caps.frame_timing && caps.frame_acks);
  EXPECT_FALSE(caps.mic);
  EXPECT_EQ(caps.temporal_layers, 1);
  EXPECT_TRUE(caps.ext.empty());

  // Without limits the input limit is absent rather than zero, while the stream allowance is a
  // plain number and reads 0.
  EXPECT_FALSE(native->limits.input_limit.has_value());
  EXPECT_EQ(native->limits.stream_allowance, 0u);
  // The same inputs serve a second door; only the port and the limits passed in differ.
  auto webtransport = server::door_config(in, 4434, DoorLimits::webtransport());
  EXPECT_EQ(webtransport->limits.input_limit, 1000u);
  EXPECT_EQ(webtransport->limits.subscribe_limit, 10u);
  EXPECT_EQ(webtransport->limits.keyframe_interval, std::chrono::milliseconds(500));
  EXPECT_EQ(webtransport->limits.range_interval, std::chrono::milliseconds(50));
  EXPECT_EQ(webtransport->limits.stream_allowance, 250u);
}
