// Versions, media mode and track offers of a join.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brindlet_msp_quic/negotiate.hpp"

using namespace brindlet_msp_quic;
using brindlet_msp::Caps;
using brindlet_msp::Direction;
using brindlet_msp::Hello;
using brindlet_msp::MediaMode;
using brindlet_msp::Reliability;
using brindlet_msp::TrackCap;
using brindlet_msp::TrackClass;
using brindlet_msp::TrackOffer;
using brindlet_msp::VersionMismatch;

// The hello's own version is judged before its track families: 1 and 0 give TooOld and 3 gives
// HostTooOld, with an empty family name. The fourth row pins that order, since its video family
// would by itself be too old.
TEST(CheckVersions, Table) {
  using M = VersionMismatch;
  struct Case {
    const char* name;
    std::uint8_t v;
    std::vector<TrackCap> host, client;
    std::optional<M> expected;
  };
  // The host speaks video 3 and accepts down to 2, so a client at 1 is too old and a client at 2
  // passes. The limit also works the other way: a client at 5 that accepts down to 4 makes a host
  // at 3 the one too old.
  const std::vector<TrackCap> video3_2 = {{"video", 3, 2}};
  const Case cases[] = {
      {"v 1 is too old whatever the families", 1, video3_2, {{"video", 3, {}}}, M{M::Kind::TooOld, ""}},
      {"v 0 is too old", 0, {}, {}, M{M::Kind::TooOld, ""}},
      {"v 3 makes the host too old", 3, video3_2, {{"video", 3, {}}}, M{M::Kind::HostTooOld, ""}},
      {"v 3 even when a family is too old", 3, video3_2, {{"video", 0, {}}}, M{M::Kind::HostTooOld, ""}},
      {"client video 1 under host 3 oldest 2", 2, video3_2, {{"video", 1, {}}}, M{M::Kind::TooOld, "video"}},
      {"client video 2 under host 3 oldest 2", 2, video3_2, {{"video", 2, {}}}, std::nullopt},
      {"client video 5 oldest 4, host 3", 2, {{"video", 3, {}}}, {{"video", 5, 4}},
       M{M::Kind::HostTooOld, "video"}},
      {"families only one side lists", 2, {{"audio", 1, 1}}, {{"video", 9, 9}}, std::nullopt},
  };
  for (const Case& k : cases) {
    Hello hello;
    hello.v = k.v;
    hello.caps.tracks = k.client;
    Caps host;
    host.tracks = k.host;
    // An empty optional is the accepted outcome. A family that only one side lists never causes a
    // mismatch, however far apart the numbers are.
    EXPECT_EQ(server::check_versions(hello, host), k.expected) << k.name;
  }
}

// The host's order decides, not the client's: host datagram, stream against client stream,
// datagram gives datagram. Modes the connection cannot carry are then dropped, and an empty result
// means that no mode is left.
TEST(ChooseMedia, Table) {
  using enum MediaMode;
  struct Case {
    const char* name;
    std::vector<MediaMode> host, client;
    // False leaves the client's codec list empty. Together with an empty mode list that makes a
    // control-only client, which still gets a mode; a client that fills just one of the two lists
    // gets none when nothing is left.
    bool client_codecs;
    // Zero stands for a connection without datagrams.
    std::uint16_t max_datagram;
    bool over_carrier;
    std::optional<MediaMode> expected;
  };
  const Case cases[] = {
      {"first negotiated mode", {datagram, stream}, {stream, datagram}, true, 1200, false, datagram},
      {"no datagrams: datagram only has no mode", {datagram, stream}, {datagram}, true, 0, false, std::nullopt},
      {"no datagrams: stream is kept", {datagram, stream}, {datagram, stream}, true, 0, false, stream},
      {"no datagrams: tcp is dropped too", {tcp, stream}, {tcp, stream}, true, 0, false, stream},
      {"carrier: stream then tcp gives tcp", {stream, tcp}, {stream, tcp}, true, 1200, true, tcp},
      {"carrier: tcp then stream gives tcp", {stream, tcp}, {tcp, stream}, true, 1200, true, tcp},
      {"carrier without datagrams: nothing", {stream, tcp}, {stream}, true, 0, true, std::nullopt},
      {"client lists codecs only, nothing left", {datagram}, {}, true, 0, false, std::nullopt},
      {"client lists modes only, nothing left", {datagram}, {datagram}, false, 0, false, std::nullopt},
      {"control-only client: host's first mode, unfiltered", {datagram, stream}, {}, false, 0, true, datagram},
      {"control-only client, host lists none: stream", {}, {}, false, 1200, false, stream},
  };
  for (const Case& k : cases) {
    Caps host, client;
    host.media = k.host;
    host.codecs = {{"h264", {}, 1920, 1080, 60}};
    client.media = k.client;
    if (k.client_codecs) client.codecs = host.codecs;
    // Both sides get the same channels and, where the client has codecs, the same codecs, so the
    // rows differ only in what they mean to test.
    host.audio.channels = client.audio.channels = {2};
    auto negotiated = Caps::negotiate(host, client);
    // The next check dereferences the result, so a failed negotiation has to end the test here.
    ASSERT_TRUE(negotiated) << k.name;
    EXPECT_EQ(server::choose_media(*negotiated, k.max_datagram, k.over_carrier, client, host), k.expected)
        << k.name;
  }
}

TEST(OfferTracks, FamilyMicAndSchemaVersion) {
  // Only the name and schema vary. The other fields are fixed, so comparing whole offers also
  // shows that they come through unchanged.
  auto offer = [](std::string name, std::uint8_t schema) {
    return TrackOffer{std::move(name), TrackClass::records, Direction::both, Reliability::reliable_ordered, 7,
                      schema};
  };
  // The family is the name up to its first dot, not a plain prefix: "mic.front" belongs to "mic",
  // but "micro" does not and is dropped, as is "clipboard", which was not negotiated.
  const std::vector<TrackOffer> offers = {offer("video.main", 3), offer("mic", 1), offer("clipboard", 1),
                                          offer("video", 1), offer("micro", 2), offer("mic.front", 2)};
  Caps negotiated;
  // An offer keeps the lower of its own schema and the family's: "video.main" goes from 3 to 2,
  // "mic.front" from 2 to 1, and "video" stays at 1.
  negotiated.tracks = {{"video", 2, {}}, {"mic", 1, {}}};

  // Without the microphone only the bare "mic" name is left out.
  EXPECT_EQ(server::offer_tracks(offers, negotiated, false),
            (std::vector<TrackOffer>{offer("video.main", 2), offer("video", 1), offer("mic.front", 1)}));
  // With the microphone allowed, "mic" returns to its old place, because the result keeps the
  // order of the offers.
  EXPECT_EQ(server::offer_tracks(offers, negotiated, true),
            (std::vector<TrackOffer>{offer("video.main", 2), offer("mic", 1), offer("video", 1),
                                     offer("mic.front", 1)}));
  EXPECT_EQ(server::offer_tracks(offers, Caps{}, true), std::vector<TrackOffer>{});
}
