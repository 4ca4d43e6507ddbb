/*
 * Checks Caps::negotiate against a table of host and client pairs. Each case starts from two equal
 * sides made by side(), alters one or both, and states the expected result as changes to a third
 * fresh side(). A case without an expectation is one where negotiation has to fail. Since side()
 * is the common baseline, changing it shifts the meaning of the whole table.
 */
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brindlet_msp/caps.hpp"

namespace {

using namespace brindlet_msp;

// A side that would meet any other on everything, each case changes what it tests.
Caps side() {
  Caps c;
  // The numbers are the largest width, height and frame rate. Neither profile is a 10-bit one,
  // which matters for `hdr` below.
  c.codecs = {{"h264", {"high", "main"}, 3840, 2160, 120}};
  c.media = {MediaMode::datagram, MediaMode::stream};
  c.audio = {{2, 6}, 3};
  c.max_datagram = 1400;
  // `hdr` is on for both sides, yet it does not survive negotiation without a shared 10-bit
  // profile. That is why nearly all expectations in the table turn it off again.
  c.fec = c.subframe = c.mic = c.frame_timing = c.frame_acks = c.hdr = true;
  c.temporal_layers = 3;
  // With all feature bits set, the result's mask is simply whatever the other side offers.
  c.input = {4, 0xffff, true, true};
  c.tracks = {{"video", 2, {}}};
  c.ext = {"x"};
  return c;
}

// A case lists only what differs from side(), so a field it leaves out is still compared and must
// come through unchanged.
struct Case {
  std::string name;
  std::function<void(Caps&)> host;
  std::function<void(Caps&)> client;
  std::function<void(Caps&)> expect;  // applied to side(); absent: negotiation fails
};

// Leaves a side as side() made it. As an expectation it would mean success with nothing changed,
// which is not the same as the nullptr that stands for failure.
void none(Caps&) {}

// Numbers settle on the smaller value, flags need both sides, and masks keep the common bits:
// 0b0110 and 0b1100 give 0b0100. temporal_layers has a floor, so 3 against 0 gives 1. Lists keep
// the host's order, so channels {8, 6, 2} against {2, 8} give {8, 2}.
TEST(CapsNegotiate, Table) {
  // An empty client list of codecs, media or channels means the client does without them, and
  // negotiation succeeds with an empty list. A client list that has entries but none in common
  // with the host fails. For tracks, `video` 3 against 2 gives 2, the client's second `video`
  // entry is ignored, and `oldest` is dropped. `model` 1 against 4 gives 1 although the client's
  // oldest is 4, so negotiate does not enforce `oldest`.
  const std::vector<Case> cases = {
      {"equal sides keep everything", none, none,
       [](Caps& c) { c.hdr = false; /* no profile ends in 10 */ c.tracks[0].oldest.reset(); }},
      // Single values.
      {"max_datagram: smaller (host)", [](Caps& c) { c.max_datagram = 1200; }, none,
       [](Caps& c) { c.max_datagram = 1200; c.hdr = false; }},
      {"max_datagram: smaller (client)", none, [](Caps& c) { c.max_datagram = 0; },
       [](Caps& c) { c.max_datagram = 0; c.hdr = false; }},
      {"redundancy: smaller", none, [](Caps& c) { c.audio.redundancy = 1; },
       [](Caps& c) { c.audio.redundancy = 1; c.hdr = false; }},
      {"temporal_layers: smaller", [](Caps& c) { c.temporal_layers = 2; }, none,
       [](Caps& c) { c.temporal_layers = 2; c.hdr = false; }},
      {"temporal_layers: at least 1", none, [](Caps& c) { c.temporal_layers = 0; },
       [](Caps& c) { c.temporal_layers = 1; c.hdr = false; }},
      {"gamepad_slots: smaller", none, [](Caps& c) { c.input.gamepad_slots = 1; },
       [](Caps& c) { c.input.gamepad_slots = 1; c.hdr = false; }},
      {"gamepad_features: both set", [](Caps& c) { c.input.gamepad_features = 0b0110; },
       [](Caps& c) { c.input.gamepad_features = 0b1100; },
       [](Caps& c) { c.input.gamepad_features = 0b0100; c.hdr = false; }},
      {"fec: both", none, [](Caps& c) { c.fec = false; }, [](Caps& c) { c.fec = false; c.hdr = false; }},
      {"subframe: both", [](Caps& c) { c.subframe = false; }, none,
       [](Caps& c) { c.subframe = false; c.hdr = false; }},
      {"mic: both", none, [](Caps& c) { c.mic = false; }, [](Caps& c) { c.mic = false; c.hdr = false; }},
      {"frame_timing: both", [](Caps& c) { c.frame_timing = false; }, none,
       [](Caps& c) { c.frame_timing = false; c.hdr = false; }},
      {"frame_acks: both", none, [](Caps& c) { c.frame_acks = false; },
       [](Caps& c) { c.frame_acks = false; c.hdr = false; }},
      {"touch: both", none, [](Caps& c) { c.input.touch = false; },
       [](Caps& c) { c.input.touch = false; c.hdr = false; }},
      {"pen: both", [](Caps& c) { c.input.pen = false; }, none,
       [](Caps& c) { c.input.pen = false; c.hdr = false; }},
      // hdr.
      {"hdr: both and a 10-bit profile", [](Caps& c) { c.codecs[0].profiles.push_back("high444_10"); },
       [](Caps& c) { c.codecs[0].profiles.push_back("high444_10"); },
       [](Caps& c) { c.codecs[0].profiles.push_back("high444_10"); }},
      {"hdr: one side false", [](Caps& c) { c.codecs[0].profiles = {"main10"}; },
       [](Caps& c) { c.codecs[0].profiles = {"main10"}; c.hdr = false; },
       [](Caps& c) { c.codecs[0].profiles = {"main10"}; c.hdr = false; }},
      {"hdr: 10-bit profile only on one side",
       [](Caps& c) { c.codecs[0].profiles = {"main", "main10"}; },
       [](Caps& c) { c.codecs[0].profiles = {"main"}; },
       [](Caps& c) { c.codecs[0].profiles = {"main"}; c.hdr = false; }},
      // Codecs.
      {"codecs: host order, first client entry, common profiles, smaller limits",
       [](Caps& c) {
         // Here h264 survives with the smaller of each limit: width 1920 against 3840 gives 1920,
         // height 1080 against 720 gives 720, rate 60 against 240 gives 60. hevc is dropped,
         // because main10 and main share no profile.
         c.codecs = {{"h264", {"high", "main"}, 1920, 1080, 60}, {"hevc", {"main10"}, 3840, 2160, 60}};
       },
       [](Caps& c) {
         // The second h264 entry would bring in the `high` profile and limits of 1 if it counted;
         // only the first entry of a codec does. An empty profile list is another matter: the
         // codec stays, with no profiles, as the next case shows.
         c.codecs = {{"hevc", {"main"}, 7680, 4320, 30}, {"h264", {"main"}, 3840, 720, 240},
                     {"h264", {"high"}, 1, 1, 1}};
       },
       [](Caps& c) { c.codecs = {{"h264", {"main"}, 1920, 720, 60}}; c.hdr = false; }},
      {"codecs: no profiles on one side gives none", none,
       [](Caps& c) { c.codecs[0].profiles.clear(); },
       [](Caps& c) { c.codecs[0].profiles.clear(); c.hdr = false; }},
      {"codecs: client lists only an unknown codec", none,
       [](Caps& c) { c.codecs = {{"av1", {}, 1, 1, 1}}; }, nullptr},
      {"codecs: client lists none", none, [](Caps& c) { c.codecs.clear(); },
       [](Caps& c) { c.codecs.clear(); c.hdr = false; }},
      // Media modes.
      {"media: host order", [](Caps& c) { c.media = {MediaMode::tcp, MediaMode::stream, MediaMode::datagram}; },
       [](Caps& c) { c.media = {MediaMode::datagram, MediaMode::tcp}; },
       [](Caps& c) { c.media = {MediaMode::tcp, MediaMode::datagram}; c.hdr = false; }},
      {"media: none common", [](Caps& c) { c.media = {MediaMode::stream}; },
       [](Caps& c) { c.media = {MediaMode::tcp}; }, nullptr},
      {"media: client lists none", none, [](Caps& c) { c.media.clear(); },
       [](Caps& c) { c.media.clear(); c.hdr = false; }},
      // Channels.
      {"channels: host order", [](Caps& c) { c.audio.channels = {8, 6, 2}; },
       [](Caps& c) { c.audio.channels = {2, 8}; },
       [](Caps& c) { c.audio.channels = {8, 2}; c.hdr = false; }},
      {"channels: none common", none, [](Caps& c) { c.audio.channels = {1}; }, nullptr},
      {"channels: host lists none", [](Caps& c) { c.audio.channels.clear(); }, none, nullptr},
      {"channels: client lists none", none, [](Caps& c) { c.audio.channels.clear(); },
       [](Caps& c) { c.audio.channels.clear(); c.hdr = false; }},
      // Tracks and extensions.
      {"tracks: host order, smaller version, no oldest",
       [](Caps& c) { c.tracks = {{"video", 3, 2}, {"audio", 1, {}}, {"model", 1, {}}}; },
       [](Caps& c) { c.tracks = {{"model", 4, 4}, {"video", 2, {}}, {"video", 0, {}}}; },
       [](Caps& c) { c.tracks = {{"video", 2, {}}, {"model", 1, {}}}; c.hdr = false; }},
      {"ext: host order, both list", [](Caps& c) { c.ext = {"b", "a", "c"}; },
       [](Caps& c) { c.ext = {"c", "b", "d"}; },
       [](Caps& c) { c.ext = {"b", "c"}; c.hdr = false; }},
      {"control-only client", none,
       [](Caps& c) { c.codecs.clear(); c.media.clear(); c.audio.channels.clear(); },
       [](Caps& c) { c.codecs.clear(); c.media.clear(); c.audio.channels.clear(); c.hdr = false; }},
  };
  for (const Case& k : cases) {
    // Both sides are made anew for each case, so no change carries over to the next one.
    Caps host = side(), client = side();
    k.host(host);
    k.client(client);
    auto got = Caps::negotiate(host, client);
    // A std::function set from nullptr tests as false, which marks the cases that must fail.
    if (!k.expect) {
      EXPECT_FALSE(got.has_value()) << k.name;
      continue;
    }
    Caps want = side();
    k.expect(want);
    // This has to stop the test on failure, because *got is read next.
    ASSERT_TRUE(got.has_value()) << k.name;
    // Both sides are printed as JSON, since a bare mismatch of two such large structs would not
    // show which field differs.
    EXPECT_EQ(*got, want) << k.name << "\n got: " << got->serialize() << "\nwant: " << want.serialize();
  }
}

}  // namespace
