// The Hello the Player sends: its template from the run's inputs, written as the
// host reads it (`Hello::deserialize`) and accepted by the host's negotiation,
// and the changes each join attempt makes to its copy.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "brindlet_msp/key_exchange.hpp"
#include "brindlet_player/hello_parts.hpp"

namespace brindlet_player {
namespace {

namespace msp = brindlet_msp;

// The last field marks a ten-bit decoder. Only hevc has it here, which is what the HDR cases turn
// on.
const DecodableCodec hello_parts_h264{"h264", {"baseline", "main", "high"}, false};
const DecodableCodec hello_parts_hevc{"hevc", {"main", "main10"}, true};
const DecodableCodec hello_parts_av1{"av1", {"main"}, false};

// Sets only where to connect and the identity directory. The golden text depends on everything
// else keeping its StreamArgs default.
StreamArgs stream_args() {
  StreamArgs a;
  a.host = "10.0.0.5";
  a.msp_port = 48302;
  a.identity_dir = "/tmp/identity";
  return a;
}

// The defaults describe the plainest player: no ticket, one h264 decoder, stereo and no known
// display. Each test changes only the members it is about.
struct Inputs {
  StreamArgs args = stream_args();
  std::optional<Ticket> ticket;
  std::vector<DecodableCodec> decoders{hello_parts_h264};
  bool hdr10 = false;
  std::vector<std::uint8_t> channels{2};
  std::optional<DisplayMode> display;

  // Builds the template anew on each call, so a test can change a member and call again on the
  // same object.
  msp::Hello hello() const { return hello_template(HelloInputs{args, ticket, decoders, hdr10, channels, display}); }
};

// A host's own capabilities, as a door offers them.
msp::Caps host_caps() {
  msp::Caps c;
  c.codecs = {msp::CodecCap{"h264", {"main", "high"}, 3840, 2160, 120},
              msp::CodecCap{"hevc", {"main", "main10"}, 3840, 2160, 120}};
  // Offers tcp besides the two modes in the player's template, so that the WebSocket hello, which
  // lists tcp alone, also finds a match.
  c.media = {msp::MediaMode::datagram, msp::MediaMode::stream, msp::MediaMode::tcp};
  c.fec = true;
  c.temporal_layers = 3;
  c.audio = msp::AudioCaps{{2, 6, 8}, 2};
  c.input = msp::InputCaps{4, 255, false, false};
  c.frame_timing = true;
  c.frame_acks = true;
  c.hdr = true;
  for (const char* f : {"video", "audio", "input", "model", "clipboard", "facts", "marks", "pointers", "cursor",
                        "shapes"})
    c.tracks.push_back(msp::TrackCap{f, 1, 1});
  // Voice stands at version 0 while the other families are at 1, just as in the player's own
  // hello.
  c.tracks.push_back(msp::TrackCap{"voice", 0, std::nullopt});
  return c;
}

// What the host makes of the text: read back whole and negotiated.
msp::Hello host_reads(const std::string& text) {
  auto read = msp::Hello::deserialize(text);
  // EXPECT and not ASSERT, because ASSERT can only be used in functions returning void. When the
  // text cannot be read, the caller gets an empty Hello and its comparisons go on without touching
  // an empty result.
  EXPECT_TRUE(read.has_value()) << text;
  if (!read) return {};
  // Each hello passed through here offers h264, which host_caps() has too, so adding av1, unknown
  // to this host, must not make negotiation fail.
  EXPECT_TRUE(msp::Caps::negotiate(host_caps(), read->caps).has_value()) << text;
  return *read;
}

// Keeps the order of the list, so the tests compare order as well as content.
std::vector<std::string> codec_words(const msp::Caps& caps) {
  std::vector<std::string> words;
  for (const auto& c : caps.codecs) words.push_back(c.codec);
  return words;
}

TEST(HelloTemplate, WithoutTicketIsTheGoldenTextTheHostReadsAndAccepts) {
  // Comparing the entire text pins the order of keys and the fields that are left out, not just
  // the values. Clipboard and voice appear among the capabilities but get no subscription, while
  // the model family gets two tracks.
  const std::string text = Inputs{}.hello().serialize();
  EXPECT_EQ(text,
            R"({"v":2,"client":{"name":"brindlet","app":"brindlet-player","version":"0.3.8","platform":"linux"},)"
            R"("auth":{"kind":"cert"},)"
            R"("caps":{"codecs":[{"codec":"h264","profiles":["baseline","main","high"],"max_width":4096,)"
            R"("max_height":2304,"max_fps":240}],"media":["datagram","stream"],"max_datagram":1200,"fec":true,)"
            R"("subframe":false,"temporal_layers":3,"audio":{"channels":[2],"redundancy":2},"mic":false,)"
            R"("input":{"gamepad_slots":4,"gamepad_features":255,"touch":false,"pen":false},"frame_timing":true,)"
            R"("frame_acks":true,"hdr":false,"tracks":[{"family":"video","version":1},{"family":"audio","version":1},)"
            R"({"family":"input","version":1},{"family":"model","version":1},{"family":"clipboard","version":1},)"
            R"({"family":"facts","version":1},{"family":"marks","version":1},{"family":"pointers","version":1},)"
            R"({"family":"cursor","version":1},{"family":"shapes","version":1},{"family":"voice","version":0}],)"
            R"("ext":[]},"display":{"width":1920,"height":1080,"refresh_hz":60.0,"hdr":false},)"
            R"("subscribe":[{"track":"video.main","video":{"view":"fit","data_saver":false,"hdr":false}},)"
            R"({"track":"audio"},{"track":"input"},{"track":"model.state"},{"track":"model.commands"},)"
            R"({"track":"facts"},{"track":"marks"},{"track":"pointers"},{"track":"cursor"},{"track":"shapes"}]})");
  const auto read = host_reads(text);
  // Reading the text back must give the very Hello that was written, so no field is lost or
  // altered on the way.
  EXPECT_EQ(read, Inputs{}.hello());
  EXPECT_EQ(read.auth.kind(), msp::AuthKind::cert);
  EXPECT_FALSE(read.app.has_value());
  EXPECT_FALSE(read.identity.has_value());
}

TEST(HelloTemplate, TicketGivesPassOrLinkWithItsText) {
  Inputs in;
  in.ticket = Ticket{Ticket::Kind::pass, "pp1.abc"};
  EXPECT_THAT(in.hello().serialize(), ::testing::HasSubstr(R"("auth":{"kind":"pass","token":"pp1.abc"})"));
  // The link text, dots included, must arrive as one token, unchanged and not split into its
  // parts.
  in.ticket = Ticket{Ticket::Kind::link, "AAAAAAAAAAA.0123456789abcdef.BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB"};
  const auto text = in.hello().serialize();
  EXPECT_THAT(text, ::testing::HasSubstr(
                        R"("auth":{"kind":"link","token":"AAAAAAAAAAA.0123456789abcdef.BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB"})"));
  EXPECT_EQ(host_reads(text).auth, (msp::Auth{msp::AuthLink{in.ticket->text}}));
}

TEST(HelloTemplate, CodecChoiceKeepsThatCodecAndH264InListOrder) {
  // The order comes from the decoder list and not from the choice: choosing hevc still gives h264
  // first. Choosing av1 without an av1 decoder leaves h264 alone, so there is still a codec to
  // offer.
  struct Case {
    std::vector<DecodableCodec> decoders;
    Codec choice;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {{hello_parts_h264, hello_parts_hevc}, Codec::av1, {"h264"}},
      {{hello_parts_h264, hello_parts_hevc, hello_parts_av1}, Codec::hevc, {"h264", "hevc"}},
      {{hello_parts_h264, hello_parts_hevc, hello_parts_av1}, Codec::av1, {"h264", "av1"}},
      {{hello_parts_h264, hello_parts_hevc, hello_parts_av1}, Codec::h264, {"h264"}},
      {{hello_parts_h264, hello_parts_hevc, hello_parts_av1}, Codec::auto_, {"h264", "hevc", "av1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(word(c.choice)));
    Inputs in;
    in.decoders = c.decoders;
    in.args.codec = c.choice;
    EXPECT_EQ(codec_words(host_reads(in.hello().serialize()).caps), c.want);
  }
}

TEST(HelloTemplate, HdrNeedsTheDisplayAndATenBitDecoderNotTheFlag) {
  // The first two rows differ only in the flag and both want HDR. The third has an HDR display but
  // no ten-bit decoder, and the fourth has the decoder and the flag but no such display; both come
  // out false.
  struct Case {
    bool hdr10;
    std::vector<DecodableCodec> decoders;
    bool flag;
    bool want;
  };
  const std::vector<Case> cases = {
      {true, {hello_parts_h264, hello_parts_hevc}, false, true},  {true, {hello_parts_h264, hello_parts_hevc}, true, true}, {true, {hello_parts_h264, hello_parts_av1}, true, false},
      {false, {hello_parts_h264, hello_parts_hevc}, true, false}, {false, {hello_parts_h264}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.hdr10 << c.decoders.size() << c.flag);
    Inputs in;
    in.hdr10 = c.hdr10;
    in.decoders = c.decoders;
    in.args.hdr = c.flag;
    const auto read = host_reads(in.hello().serialize());
    EXPECT_EQ(read.caps.hdr, c.want);
    // The display entry reports the screen alone: in the third row it says true although the
    // capability says false.
    EXPECT_EQ(read.display.hdr, c.hdr10);
  }
}

TEST(HelloTemplate, ChannelLayoutsGoIntoAudio) {
  for (const auto& channels : std::vector<std::vector<std::uint8_t>>{{2}, {2, 6}, {2, 6, 8}}) {
    Inputs in;
    in.channels = channels;
    // The redundancy stays 2 whichever layouts are listed.
    EXPECT_EQ(host_reads(in.hello().serialize()).caps.audio, (msp::AudioCaps{channels, 2}));
  }
}

TEST(HelloTemplate, DisplayIsPointsTimesDensityWithItsRefreshRate) {
  // Fractions are cut off, not rounded: 1001 × 1.5 = 1501.5 gives 1501, and 333 × 1.5 = 499.5
  // gives 499. The rate 59.94 has no exact float value, yet must be written as 59.94 and not with
  // the digits a plain widening to double would show. Without a display the size falls back to
  // 1920 × 1080 at 60.
  struct Case {
    std::optional<DisplayMode> mode;
    const char* want;
  };
  const std::vector<Case> cases = {
      {DisplayMode{1512, 982, 120.0F, 2.0F}, R"("display":{"width":3024,"height":1964,"refresh_hz":120.0,"hdr":false})"},
      {DisplayMode{1920, 1080, 59.94F, 1.0F}, R"("display":{"width":1920,"height":1080,"refresh_hz":59.94,"hdr":false})"},
      {DisplayMode{1001, 333, 60.0F, 1.5F}, R"("display":{"width":1501,"height":499,"refresh_hz":60.0,"hdr":false})"},
      {std::nullopt, R"("display":{"width":1920,"height":1080,"refresh_hz":60.0,"hdr":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Inputs in;
    in.display = c.mode;
    EXPECT_THAT(in.hello().serialize(), ::testing::HasSubstr(c.want));
  }
}

TEST(HelloTemplate, SubscriptionsFollowThePictureOptions) {
  Inputs in;
  // A tier sets only the height and leaves the width out, unlike the fixed resolution further
  // down, which sends both.
  in.args.tier = 720;
  in.args.view = View::fill;
  auto hello = in.hello();
  // Fatal on a wrong count, because the lines below index into the list.
  ASSERT_EQ(hello.subscribe.size(), 10U);
  EXPECT_EQ(hello.subscribe[0].serialize(),
            R"({"track":"video.main","video":{"height":720,"view":"fill","data_saver":false,"hdr":false}})");
  std::vector<std::string> tracks;
  for (const auto& s : hello.subscribe) tracks.push_back(s.track);
  EXPECT_THAT(tracks, ::testing::ElementsAre("video.main", "audio", "input", "model.state", "model.commands", "facts",
                                           "marks", "pointers", "cursor", "shapes"));
  // Starts at 1, as only the video track carries options; each other entry must equal a default
  // Subscribe with nothing but its track name set.
  for (std::size_t i = 1; i < hello.subscribe.size(); ++i) {
    msp::Subscribe plain;
    plain.track = tracks[i];
    EXPECT_EQ(hello.subscribe[i], plain);
  }

  Inputs fixed;
  fixed.args.resolution = Size{1280, 720};
  fixed.args.fps = 30;
  fixed.args.bitrate = 8000;
  // The codec is sent in the subscription as asked, although the only decoder in these inputs is
  // h264; the decoder list narrows the capabilities, not this field.
  fixed.args.codec = Codec::hevc;
  fixed.args.data_saver = true;
  // Here the flag does count: it sets hdr in the subscription even though hdr10 is false, while
  // the capability ignores it.
  fixed.args.hdr = true;
  EXPECT_EQ(fixed.hello().subscribe[0].serialize(),
            R"({"track":"video.main","video":{"width":1280,"height":720,"fps":30,"codec":"hevc",)"
            R"("bitrate_kbps":8000,"view":"fit","data_saver":true,"hdr":true}})");
  // A frame rate of 0 means the display's own: left out.
  Inputs display_rate;
  display_rate.args.fps = 0;
  EXPECT_FALSE(display_rate.hello().subscribe[0].video->fps.has_value());
}

TEST(HelloForAttempt, ChangesOnlyWhatTheAttemptNeeds) {
  Inputs in;
  in.ticket = Ticket{Ticket::Kind::pass, "pp1.abc"};
  // One template serves all the attempts below; each call has to return a changed copy.
  const auto tmpl = in.hello();

  // With no changes set, the copy equals the template, the pass included.
  const auto door = hello_for_attempt(tmpl, {});
  EXPECT_EQ(door, tmpl);

  AttemptChanges websocket;
  // The media list is replaced, not extended: datagram and stream go and tcp alone remains.
  websocket.over_websocket = true;
  const auto carrier = hello_for_attempt(tmpl, websocket);
  const auto text = carrier.serialize();
  EXPECT_THAT(text, ::testing::HasSubstr(R"("media":["tcp"])"));
  EXPECT_EQ(host_reads(text).caps.media, std::vector{msp::MediaMode::tcp});

  const msp::AuthVisit visit{"v1", "s3cret"};
  AttemptChanges visiting;
  // A visit takes the place of the pass from the ticket.
  visiting.visit = visit;
  EXPECT_EQ(hello_for_attempt(tmpl, visiting).auth, msp::Auth{visit});
  // The visit stays set; this switch only changes the form in which the same id and secret are
  // sent.
  visiting.visit_status = true;
  EXPECT_EQ(hello_for_attempt(tmpl, visiting).auth, (msp::Auth{msp::AuthVisitStatus{"v1", "s3cret"}}));

  const msp::IdentityProof proof{"3082", "ed25519", "abcd"};
  AttemptChanges relay_path;
  // Unlike a visit, the identity proof is added beside the auth, so the pass must still be there
  // afterwards.
  relay_path.identity = proof;
  const auto relay = hello_for_attempt(tmpl, relay_path);
  EXPECT_EQ(host_reads(relay.serialize()).identity, proof);
  EXPECT_EQ(relay.auth, tmpl.auth);
  // After all the attempts the template still has its own media list, so a WebSocket try does not
  // affect the next one.
  EXPECT_EQ(tmpl.caps.media, (std::vector{msp::MediaMode::datagram, msp::MediaMode::stream}));
}

TEST(KeyOffer, IsFreshPerAttemptInItsFixedForm) {
  auto first = msp::ClientKeyExchange::start();
  auto second = msp::ClientKeyExchange::start();
  // Either start can fail, so both are checked before they are dereferenced.
  ASSERT_TRUE(first && second);
  // The key is 32 bytes and the nonce 16, each byte two lowercase hex digits. regex_match has to
  // cover the whole string, so an extra field, other spacing or another key order fails too.
  const std::regex form(R"(\{"v":1,"alg":"x25519","pubkey":"[0-9a-f]{64}","nonce":"[0-9a-f]{32}"\})");
  EXPECT_TRUE(std::regex_match(first->offer().to_json(), form)) << first->offer().to_json();
  // Key and nonce are compared separately, as a new nonce over a reused key would still make the
  // two offers differ.
  EXPECT_NE(first->offer().pubkey, second->offer().pubkey);
  EXPECT_NE(first->offer().nonce, second->offer().nonce);
}

}  // namespace
}  // namespace brindlet_player
