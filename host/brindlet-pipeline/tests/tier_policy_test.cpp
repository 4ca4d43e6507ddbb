// Tier policy: what a join is offered and how a session moves between tiers.
#include <brindlet_pipeline/tier_policy.hpp>

#include <gtest/gtest.h>

namespace brindlet_pipeline {
namespace {

using Names = std::vector<std::string>;

// hevc (default, with HDR) and h264 in hardware, a 2560x1440 source at 60 fps.
VideoTiers host() {
  VideoTiers t;
  t.codecs = {TierCodec::hevc, TierCodec::h264};
  t.codec_order = {TierCodec::hevc, TierCodec::h264};
  t.default_codec = TierCodec::hevc;
  t.encoder_entries = {{TierCodec::hevc, {4}}, {TierCodec::h264, {4}}};
  t.colour_modes = {{TierCodec::hevc, {kHdr}}};
  t.source_width = 2560;
  t.source_height = 1440;
  t.hdr_wanted = t.hdr_capable = true;
  // The rate is applied last because the base bitrate it works out depends on the source size and
  // on the encoder data set above. Lower tiers are then scaled down from that base.
  t.apply_rate(60, 0, false);
  return t;
}

// Only the display flag varies: caps.hdr stays true, so a test that passes false shows that a
// decoder able to do HDR is not enough to earn HDR tiers. The default list shares both codecs with
// host(), and its main10 profile is what lets hevc carry HDR.
brindlet_msp::Hello client(bool hdr_display, std::vector<brindlet_msp::CodecCap> codecs = {
                                                 {"hevc", {"main", "main10"}, 3840, 2160, 60}, {"h264", {"high"}, 0, 0, 0}}) {
  brindlet_msp::Hello h;
  h.caps.codecs = std::move(codecs);
  h.caps.hdr = true;
  h.caps.audio.channels = {2};
  h.display.hdr = hdr_display;
  return h;
}

TEST(ClientDecodes, ProfilesAndHdrFlags) {
  // The profiles are crossed on purpose: main10 opens HDR for hevc but not for h264, while 4:4:4
  // has its own profile name in each codec, main444 and high444.
  auto h = client(true, {{"hevc", {"main10", "main444"}, 0, 0, 0}, {"h264", {"high444", "main10"}, 0, 0, 0}});
  EXPECT_TRUE(client_decodes(h, TierCodec::hevc, kHdr));
  EXPECT_TRUE(client_decodes(h, TierCodec::hevc, kYuv444));
  EXPECT_FALSE(client_decodes(h, TierCodec::h264, kHdr));
  EXPECT_TRUE(client_decodes(h, TierCodec::h264, kYuv444));
  // Both colour flags together are refused even though hevc lists a profile for each of them
  // alone.
  EXPECT_FALSE(client_decodes(h, TierCodec::hevc, ColourMode{true, true}));
  EXPECT_FALSE(client_decodes(h, TierCodec::av1, kYuv444));
  // Plain colour passes even for av1, which this client did not list. A true answer therefore
  // speaks for the colour mode and does not prove that the codec is shared.
  EXPECT_TRUE(client_decodes(h, TierCodec::av1, kPlain));
  h.caps.hdr = false;
  EXPECT_FALSE(client_decodes(h, TierCodec::hevc, kHdr));
}

TEST(Offer, HdrClientGetsHdrTiersFirst) {
  const TierPolicy policy([] { return host(); });
  const auto h = client(true);
  // The full-size tier comes before its lower heights, the whole HDR group before the plain one,
  // and picture last. Both sides also share h264, yet no h264 name appears: the tiers are offered
  // in one codec, here the host's first.
  EXPECT_EQ(policy.offered_tiers(false, h.caps.codecs, h),
            (Names{"main_hdr", "main_hdr_1080", "main_hdr_720", "main_hdr_540", "main_hdr_360", "main", "main_1080",
                   "main_720", "main_540", "main_360", "picture"}));
  // Without HDR on its display: the plain tiers only.
  const auto sdr = client(false);
  EXPECT_EQ(policy.offered_tiers(false, sdr.caps.codecs, sdr),
            (Names{"main", "main_1080", "main_720", "main_540", "main_360", "picture"}));
}

TEST(Offer, WishGuestAndNoSharedCodec) {
  const TierPolicy policy([] { return host(); });
  auto h = client(false);
  brindlet_msp::Subscribe wish;
  wish.track = "video.main";
  wish.video = brindlet_msp::VideoParams{};
  wish.video->height = 720;
  wish.video->bitrate_kbps = 0;  // no budget
  brindlet_msp::Subscribe sound;
  sound.track = "audio";
  // The audio subscription stands in front of the video one, so the wish is found only if the
  // search passes over tracks that are not video.
  h.subscribe = {sound, wish};
  EXPECT_EQ(policy.offered_tiers(false, h.caps.codecs, h).front(), "main_720");

  // A guest gets the guests base instead of main, and no picture tier. The wished height moves to
  // the front and the rest keep their falling order.
  EXPECT_EQ(policy.offered_tiers(true, h.caps.codecs, h),
            (Names{"guests_720", "guests", "guests_1080", "guests_540", "guests_360"}));

  // The host encodes only hevc for its tiers; the client decodes only h264.
  const TierPolicy hevc_only([] {
    // Only codec_order is narrowed, so h264 stays in codecs. That is why the picture tier, which
    // is made in h264, can still be offered to an owner, while a guest is left with an empty
    // offer.
    VideoTiers t = host();
    t.codec_order = {TierCodec::hevc};
    return t;
  });
  const auto h264_client = client(false, {{"h264", {}, 0, 0, 0}});
  EXPECT_EQ(hevc_only.offered_tiers(false, h264_client.caps.codecs, h264_client), (Names{"picture"}));
  EXPECT_TRUE(hevc_only.offered_tiers(true, h264_client.caps.codecs, h264_client).empty());
}

TEST(Offer, AssembledWithTheHostsTracks) {
  const std::vector<OfferEntry> host_tracks = {
      {"video", OfferClass::video, {1, 2, 0, 0, 1}}, {"audio", OfferClass::audio, {2, 1, 1, 0, 0}},
      {"input", OfferClass::none, {3, 1, 3, 1, 1}},  {"model.state", OfferClass::records, {4, 1, 2, 0, 1}},
      {"voice", OfferClass::audio, {5, 1, 1, 2, 0}},
  };
  auto h = client(false);
  const Names tiers{"guests", "guests_720"};
  auto names = [](const std::vector<OfferEntry>& entries) {
    Names out;
    for (const auto& e : entries) out.push_back(e.name);
    return out;
  };
  const auto guest = assemble_offer(tiers, host_tracks, true, h);
  // The single video entry is replaced, in its place, by one entry for each tier. The guest loses
  // voice but keeps audio, although both have the audio class.
  EXPECT_EQ(names(guest), (Names{"video.guests", "video.guests_720", "audio", "input", "model.state"}));
  // Each tier entry takes over the info of the video entry it was made from.
  EXPECT_EQ(guest[1].info, host_tracks[0].info);
  // Without audio channels the client loses audio but not voice, so the class alone does not
  // decide what is dropped.
  h.caps.audio.channels.clear();
  EXPECT_EQ(names(assemble_offer(tiers, host_tracks, false, h)),
            (Names{"video.guests", "video.guests_720", "input", "model.state", "voice"}));
  // The tier names are used only where the host has a video entry to expand.
  EXPECT_EQ(names(assemble_offer(tiers, {host_tracks[3]}, false, h)), (Names{"model.state"}));
}

TEST(TierMoves, HigherLowerHomeAndWish) {
  const TierPolicy policy([] { return host(); });
  EXPECT_EQ(policy.higher("main_720"), "main_1080");
  EXPECT_EQ(policy.higher("main_1080"), "main");
  EXPECT_EQ(policy.higher("main"), std::nullopt);
  EXPECT_EQ(policy.higher("nope_720"), std::nullopt);
  EXPECT_EQ(policy.lower("main_720"), "main_540");
  EXPECT_EQ(policy.settings("main_720")->width, 1280u);
  EXPECT_EQ(policy.fit_limit("main_1080", std::pair{1280u, 720u}), "main_720");

  // home names the twin of a tier that suits the client's display, at the same height: HDR for an
  // HDR display, plain otherwise. It is empty when the tier already suits or has no such twin.
  EXPECT_EQ(policy.home("main_720", client(true)), "main_hdr_720");
  EXPECT_EQ(policy.home("main_hdr_720", client(false)), "main_720");
  EXPECT_EQ(policy.home("main_720", client(false)), std::nullopt);
  EXPECT_EQ(policy.home("picture", client(true)), std::nullopt);
  EXPECT_EQ(policy.home("main_h264_720", client(true)), std::nullopt);  // no HDR for h264

  // UINT32_MAX leaves the width open, so the height alone limits the size. The 0 is not taken as a
  // budget here, or the walk would go on below main_720.
  EXPECT_EQ(policy.fit_wish("main", std::pair{UINT32_MAX, 720u}, false, 0), "main_720");
  // main_720 runs at a quarter of the base bitrate; a 2000 kbps budget steps on down.
  const auto base = host().fit("main")->bitrate_kbps;
  // A tier whose bitrate equals the budget still fits; only a higher one sends the walk further
  // down.
  EXPECT_EQ(policy.fit_wish("main", std::pair{UINT32_MAX, 720u}, true, base / 4), "main_720");
  const auto small = policy.fit_wish("main", std::pair{UINT32_MAX, 720u}, true, 2000);
  ASSERT_TRUE(small);
  EXPECT_EQ(*small, "main_360");  // still above 2000, and no lower tier exists
  EXPECT_GT(policy.settings(*small)->bitrate_kbps, 2000u);
  // Bitrates follow the picture area. 640x360 is a sixteenth of the source and still costs over
  // 2000, so the base is above 32000. 960x540 has 9/64 of the area and costs over 4500: too much
  // for 3000, but within the 5000 asked for next.
  EXPECT_EQ(policy.fit_wish("main", std::nullopt, true, 3000), "main_360");
  EXPECT_EQ(policy.fit_wish("main", std::nullopt, true, 5000), "main_540");
}

// A tier without a codec in its name is made in the host's first codec; the same
// tier in another codec keeps its base, colour mode and height.
TEST(TierMoves, TheSameTierInAnotherCodec) {
  const TierPolicy policy([] { return host(); });
  EXPECT_EQ(policy.codec_of("main_720"), "hevc");
  EXPECT_EQ(policy.codec_of("guests_h264_720"), "h264");
  EXPECT_EQ(policy.codec_of("nope"), std::nullopt);
  struct Case {
    const char* name;
    const char* codec;
    std::optional<std::string> same;
  };
  // The codec word is written only for a codec that is not the first: going to h264 adds it, and
  // main_h264_540 going to hevc becomes plain main_540. An empty result covers a tier already in
  // that codec, a codec or colour mode the host does not make, picture, and unknown names.
  const std::vector<Case> cases{
      {"main", "h264", "main_h264"},
      {"guests_720", "h264", "guests_h264_720"},
      {"main_h264_540", "hevc", "main_540"},
      {"main_hdr", "h264", std::nullopt},  // h264 has no HDR here
      {"main", "hevc", std::nullopt},      // already
      {"main", "av1", std::nullopt},       // not made here
      {"picture", "hevc", std::nullopt},
      {"nope", "h264", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(policy.in_codec(c.name, c.codec), c.same) << c.name << " " << c.codec;
}

}  // namespace
}  // namespace brindlet_pipeline
