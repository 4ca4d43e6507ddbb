// The Player's race arms against loopback peers: what each arm sends (server
// name, client certificate, attach request), which pins pass, the QUIC settings
// a peer meets, the relay attempts' rules and every failure text.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>

#include "brindlet_msp_quic/race.hpp"
#include "brindlet_msp_quic/relay_client.hpp"
#include "dial.hpp"
#include "support/quic_fixture.hpp"
#include "support/recording_peer.hpp"
#include "support/run.hpp"

using namespace brindlet_msp_quic;
using namespace brindlet_msp_quic::test_support;
namespace asio = boost::asio;
namespace race = brindlet_msp_quic::race;
using asio::ip::udp;
using std::chrono::milliseconds;

namespace {

// Pairs the certificate chain with the DER private key, in the field order ClientIdentity expects,
// so the arms can present the certificate of a test Identity.
brindlet_reach::tls::ClientIdentity client_identity(const Identity& id) { return {id.chain, id.key.der}; }

// The cast to unsigned char matters because toupper is undefined for negative values, which a
// plain char may hold.
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The numbers here come back out in the winner's relay fields, so the attach test that expects
// 1200 and 8000 must change together with this text.
const char* const attached_peer = R"({"v":1,"peer":true,"transport":"quic","max_datagram":1200,"budget_kbps":8000})";
// Compared as an exact string, so key order and spacing count. The slug "s" and token "t" are the
// ones relay_at fills in.
const char* const expected_ask = R"({"v":1,"slug":"s","role":"participant","token":"t"})";

// Arms and loopback peers share one io_context, so driving an arm also lets its peer answer, with
// no second thread. Peers are locals of the test bodies and therefore go before io_ does.
class RaceArmsTest : public ::testing::Test {
 protected:
  template <class T>
  T run(asio::awaitable<T> task, milliseconds limit = milliseconds(15000)) {
    return reach_test::run_task(io_, std::move(task), limit);
  }

  // Inputs with only the public address set. A test that wants a second attempt adds lan itself,
  // and the pin matches a relay_peer because both use relay_id_.
  race::RelayInputs relay_at(std::uint16_t port, const std::string& host = "127.0.0.1") {
    race::RelayInputs r;
    r.quic_host = host;
    r.quic_port = port;
    r.pin = relay_id_.fingerprint();
    r.slug = "s";
    r.token = "t";
    return r;
  }

  // The peer gives the same frames to whatever it receives. An empty list makes a peer that
  // accepts the attach request and stays silent. The lambda holds its own copy of the list because
  // it runs long after this function has returned.
  std::unique_ptr<RecordingPeer> relay_peer(std::vector<PeerFrame> answer, const char* address = "127.0.0.1") {
    auto peer = std::make_unique<RecordingPeer>(io_, relay_id_, "msp-relay/1", address);
    peer->answer = [answer](const PeerFrame&) { return answer; };
    return peer;
  }

  asio::io_context io_;
  Identity host_id_ = make_identity("door");
  Identity relay_id_ = make_identity("relay");
  Identity player_id_ = make_identity("player");
};

TEST(RaceNames, LiteralsAreGreetedWithTheFixedWordNamesWithThemselves) {
  // A text that merely opens with a bracket, such as "[host.example", counts as a literal too and
  // gets the fixed word.
  const std::pair<const char*, const char*> cases[] = {
      {"[::1]", "ferrowind"},         {"::1", "ferrowind"},
      {"127.0.0.1", "ferrowind"},     {"[host.example", "ferrowind"},
      {"localhost", "localhost"},     {"relay.example.net", "relay.example.net"},
  };
  for (const auto& [host, name] : cases) EXPECT_EQ(race::server_name_for(host), name) << host;
  // The second argument replaces the fixed word, which is used only when the host is a literal.
  EXPECT_EQ(race::server_name_for("10.0.0.1", "relay.brindlet.invalid"), "relay.brindlet.invalid");
}

// An unpinned peer given as an address literal is sent the fixed word, which
// its certificate cannot name: the certificate is checked against the address.
TEST(RaceNames, AnUnpinnedLiteralIsCheckedAgainstItsAddress) {
  // sent is the name put in the handshake; checked is the separate name the certificate is held
  // against, with nullopt meaning that none is set.
  struct Case {
    const char* host;
    bool pinned;
    const char* sent;
    std::optional<std::string> checked;
  };
  const Case cases[] = {
      {"127.0.0.1", false, "ferrowind", "127.0.0.1"},
      {"[::1]", false, "ferrowind", "::1"},
      {"relay.example.net", false, "relay.example.net", std::nullopt},
      {"127.0.0.1", true, "ferrowind", std::nullopt},
  };
  for (const auto& c : cases) {
    quic::ClientOptions options;
    // No connection is made here, so only the presence of a pin counts: with one, even a literal
    // gets no separate name to check.
    if (c.pinned) options.pin = std::string(64, 'a');
    dial::name_server(options, c.host, race::literal_server_name);
    EXPECT_EQ(options.server_name, c.sent) << c.host;
    EXPECT_EQ(options.verify_name, c.checked) << c.host;
  }
}

TEST(RaceConfig, TheMtuBoundFollowsThePeerAndTheRestIsThePlayersTable) {
  const std::pair<std::optional<const char*>, std::uint16_t> cases[] = {
      {"100.100.1.2", 1252}, {"100.128.0.1", 1452}, {"::ffff:100.64.0.1", 1252},
      {"2001:db8::1", 1452}, {"100.63.255.255", 1452}, {std::nullopt, 1452},
  };
  for (const auto& [peer, bound] : cases) {
    std::optional<asio::ip::address> address;
    if (peer) address = asio::ip::make_address(*peer);
    auto options = race::quic_client_config(std::nullopt, "msp/2", std::nullopt, address);
    ASSERT_TRUE(options);
    EXPECT_EQ(options->transport.mtu_upper_bound, bound) << (peer ? *peer : "none");
  }
  auto options = race::quic_client_config(std::string(64, 'a'), "msp-relay/1", std::nullopt, std::nullopt);
  ASSERT_TRUE(options);
  // These values are promises to the peer as well as local settings: the stream limits are met
  // again from the host's side in the stream test below, and the initial MTU caps the first
  // datagram size a door arm reports.
  const auto& t = options->transport;
  EXPECT_EQ(options->alpn, "msp-relay/1");
  EXPECT_EQ(options->pin, std::string(64, 'a'));
  EXPECT_FALSE(options->client_identity);
  EXPECT_EQ(t.idle_timeout, milliseconds(10000));
  EXPECT_EQ(t.keep_alive, milliseconds(2000));
  EXPECT_EQ(t.initial_rtt, milliseconds(50));
  EXPECT_EQ(t.initial_mtu, 1232);
  EXPECT_EQ(t.max_bidi_streams, 0u);
  EXPECT_EQ(t.max_uni_streams, 64u);
  // One stream may have 8 MiB outstanding and the connection 32 MiB, so four streams can fill
  // their windows at the same time.
  EXPECT_EQ(t.stream_receive_window, 8'388'608u);
  EXPECT_EQ(t.connection_receive_window, 33'554'432u);
  EXPECT_EQ(t.datagram_receive_buffer, 4'194'304u);
  EXPECT_EQ(t.datagram_send_buffer, 2'097'152u);
  EXPECT_EQ(t.send_window, 10'000'000u);
}

TEST(RaceConfig, AClientKeyThatDoesNotParseIsAConfigurationError) {
  // The key bytes form no private key. The failure comes back as an error value from building the
  // options, so this test needs neither a peer nor an io_context.
  brindlet_reach::tls::ClientIdentity broken{{{0x30, 0x00}}, {0x01, 0x02, 0x03}};
  auto options = race::quic_client_config(std::nullopt, "msp/2", broken, std::nullopt);
  ASSERT_FALSE(options);
  EXPECT_EQ(options.error(), "the client key cannot be read");
}

TEST_F(RaceArmsTest, ResolveTakesLiteralsWithOrWithoutBracketsAndNamesTheHostItCannotFind) {
  auto v6 = run(race::resolve("[::1]", 9));
  ASSERT_TRUE(v6);
  EXPECT_EQ(*v6, udp::endpoint(asio::ip::make_address("::1"), 9));
  auto v4 = run(race::resolve("127.0.0.1", 10));
  ASSERT_TRUE(v4);
  EXPECT_EQ(*v4, udp::endpoint(asio::ip::make_address("127.0.0.1"), 10));
  // The .invalid domain is reserved and never resolves. Both spellings give the same text because
  // the brackets are gone before the host is named.
  for (const char* host : {"nosuch.invalid", "[nosuch.invalid]"}) {
    auto missing = run(race::resolve(host, 1));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "cannot resolve nosuch.invalid");
  }
}

TEST_F(RaceArmsTest, ArmsWithNothingToReachFailWithTheirTexts) {
  // The lookup fails first, so neither pin nor port comes into play. The text is the caller's
  // label, a colon and the resolver's own text.
  auto door = run(race::door_arm({"nosuch.invalid", std::string(64, '0'), 48302}, "door nosuch.invalid:48302",
                                 std::nullopt));
  ASSERT_FALSE(door);
  EXPECT_EQ(door.error(), "door nosuch.invalid:48302: cannot resolve nosuch.invalid");

  race::RelayInputs none;
  none.slug = "s";
  none.token = "t";
  auto quic = run(race::relay_quic_arm(none));
  ASSERT_FALSE(quic);
  EXPECT_EQ(quic.error(), "relay quic: no relay QUIC address");

  // Without a URL the arm ends before it awaits anything: no socket, no lookup.
  io_.restart();
  // The outer optional says whether the arm has finished, the inner expected how it ended.
  std::optional<std::expected<race::RaceWinner, std::string>> ws;
  asio::co_spawn(io_, race::relay_ws_arm(none), [&](std::exception_ptr, std::expected<race::RaceWinner, std::string> r) {
    ws = std::move(r);
  });
  // poll runs only handlers that are ready and never waits, so a result right after it shows that
  // the arm had nothing to wait for. The restart above is needed because a stopped io_context
  // would run nothing.
  io_.poll();
  ASSERT_TRUE(ws);
  ASSERT_FALSE(*ws);
  EXPECT_EQ(ws->error(), "relay tcp: no relay WebSocket");

  auto unresolved = relay_at(1, "nosuch.invalid");
  auto no_relay = run(race::relay_quic_arm(unresolved));
  ASSERT_FALSE(no_relay);
  EXPECT_EQ(no_relay.error(), "relay quic: cannot resolve nosuch.invalid");
}

TEST(RaceTexts, RefusalsKeepTheirThreeFieldsOtherFailuresTheirPrefix) {
  using brindlet_reach::relay::AttachError;
  // Builds a refusal as the attach step reports it, with the status, error and message that
  // race_text later joins with colons.
  auto refused = [](std::uint16_t status, std::string error, std::string message) {
    AttachError e;
    e.kind = AttachError::Kind::Refused;
    e.refuse = {status, std::move(error), std::move(message)};
    return race::ArmError::attach_failed(e);
  };
  AttachError bye;
  bye.kind = AttachError::Kind::Protocol;
  bye.text = "the relay said bye";
  AttachError timeout;
  timeout.kind = AttachError::Kind::Timeout;
  // A refusal's message comes last and is kept as it is, so "try: later" may hold a colon of its
  // own: a reader has to split at the first three colons only. A timeout carries no text and gets
  // a fixed sentence.
  const std::pair<race::ArmError, const char*> cases[] = {
      {refused(403, "not_allowed", ""), "refused:403:not_allowed:"},
      {refused(0, "refused", ""), "refused:0:refused:"},
      {refused(409, "busy", "try: later"), "refused:409:busy:try: later"},
      {race::ArmError::attach_failed(bye), "relay quic: protocol: the relay said bye"},
      {race::ArmError::attach_failed(timeout), "relay quic: no host leg within 30 s"},
      {race::ArmError::text("no relay QUIC address"), "relay quic: no relay QUIC address"},
  };
  // The same prefix is handed to every case, yet refusals leave it out, so their text begins with
  // "refused:" whichever arm met them.
  for (const auto& [error, text] : cases) EXPECT_EQ(error.race_text("relay quic: "), text);
  EXPECT_TRUE(refused(403, "x", "").refused());
  EXPECT_FALSE(race::ArmError::attach_failed(bye).refused());
}

// Pins in either case and 16-digit prefixes pass; other lengths and other
// certificates never do, and the failure carries the door's label.
TEST_F(RaceArmsTest, DoorPins) {
  // One door serves all the cases. Each pin makes a connection of its own, so a failed one must
  // not keep the next from connecting.
  RecordingPeer door(io_, host_id_, "msp/2");
  const std::string pin = host_id_.fingerprint();
  // Exactly 16 digits count as a prefix and 64 as the whole fingerprint. The first 32 digits of
  // the right pin fail although each of them matches, and so do the first 15.
  const std::pair<std::string, bool> cases[] = {
      {pin, true},
      {upper(pin), true},
      {pin.substr(0, 16), true},
      {upper(pin.substr(0, 16)), true},
      {pin.substr(0, 32), false},
      {"", false},
      {relay_id_.fingerprint(), false},
      {pin.substr(0, 15), false},
  };
  for (const auto& [p, connects] : cases) {
    const std::string label = "door 127.0.0.1:" + std::to_string(door.port());
    auto r = run(race::door_arm({"127.0.0.1", p, door.port()}, label, std::nullopt));
    EXPECT_EQ(r.has_value(), connects) << "pin " << p << (r ? "" : ": " + r.error());
    if (!r) {
      // Only the label is compared, as the rest of the text depends on how the connection failed.
      EXPECT_TRUE(r.error().starts_with(label + ": ")) << r.error();
    }
  }
}

TEST_F(RaceArmsTest, ADoorArmShowsItsCertificateAndTheNameOfTheHostText) {
  // "localhost" is greeted as such, wherever the resolver puts it.
  auto local = run(race::resolve("localhost", 0));
  ASSERT_TRUE(local);
  // Must outlive the cases, because one of them keeps a pointer into this string as its bind
  // address.
  const std::string local_address = local->address().to_string();
  // bind is where the door listens and host is what the arm is told; remote_prefix is the expected
  // address text up to the port, with brackets for IPv6.
  struct Case {
    const char* host;
    const char* bind;
    const char* name;
    std::string remote_prefix;
  };
  const Case cases[] = {
      {"[::1]", "::1", "ferrowind", "[::1]:"},
      {"localhost", local_address.c_str(), "localhost",
       local->address().is_v6() ? "[" + local_address + "]:" : local_address + ":"},
      {"127.0.0.1", "127.0.0.1", "ferrowind", "127.0.0.1:"},
  };
  for (const auto& c : cases) {
    RecordingPeer door(io_, host_id_, "msp/2", c.bind);
    auto r = run(race::door_arm({c.host, host_id_.fingerprint(), door.port()}, "door", client_identity(player_id_)));
    ASSERT_TRUE(r) << c.host << ": " << r.error();
    // The arm can return before the door has handled the end of the handshake, so wait for the
    // door's side before reading its name and chain. The emptiness test guards the index.
    ASSERT_TRUE(run_until(io_, [&] { return !door.sides.empty() && door.sides[0]->handshake; }));
    EXPECT_EQ(door.sides[0]->server_name, c.name) << c.host;
    ASSERT_EQ(door.sides[0]->client_chain.size(), 1u);
    EXPECT_EQ(door.sides[0]->client_chain[0], player_id_.chain[0]);
    EXPECT_EQ(r->remote, c.remote_prefix + std::to_string(door.port()));
    // Read when the control stream opens, before any MTU probe: what the
    // 1232-byte initial path takes.
    ASSERT_TRUE(r->max_datagram);
    EXPECT_GT(*r->max_datagram, 1100u);
    EXPECT_LT(*r->max_datagram, 1232u);
    // A direct connection has neither a relay answer nor a WebSocket carrier, and its control
    // stream stays unsealed until install_seal is called.
    EXPECT_FALSE(r->relay);
    EXPECT_FALSE(r->carrier);
    ASSERT_TRUE(r->connection());
    EXPECT_EQ(r->connection()->alpn(), "msp/2");
    EXPECT_GE(r->control_stream, 0);
    EXPECT_FALSE(r->control->sealed());
  }
}

TEST_F(RaceArmsTest, APeerCanOpenNoBidirectionalStreamAndAtMost64OneWayStreamsTowardsThePlayer) {
  RecordingPeer door(io_, host_id_, "msp/2");
  auto r = run(race::door_arm({"127.0.0.1", host_id_.fingerprint(), door.port()}, "door", std::nullopt));
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(run_until(io_, [&] { return !door.sides.empty() && door.sides[0]->handshake; }));
  auto& host_side = *door.sides[0]->conn;
  // The first argument asks for a two-way stream. The Player grants none, so even the first is
  // denied.
  EXPECT_FALSE(host_side.open_stream(true, 0));
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(host_side.open_stream(false, 0)) << "one-way stream " << i;
  // None of the 64 streams has been finished, so no room has been given back for another.
  EXPECT_FALSE(host_side.open_stream(false, 0)) << "the 65th";
}

TEST_F(RaceArmsTest, TheRelayQuicArmAttachesAsParticipantWithoutACertificate) {
  // The first answer says that no peer is there yet. The arm has to read on to the second one,
  // whose limits end up in the winner.
  auto relay = relay_peer({{113, R"({"v":1,"peer":false})"}, {113, attached_peer}});
  auto r = run(race::relay_quic_arm(relay_at(relay->port())));
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(relay->sides.size(), 1u);
  ASSERT_TRUE(relay->sides[0]->first);
  // Kind 112 is the attach request, the first frame the arm sends; the relay answers with kind
  // 113.
  EXPECT_EQ(relay->sides[0]->first->kind, 112);
  EXPECT_EQ(relay->sides[0]->first->body, expected_ask);
  EXPECT_TRUE(relay->sides[0]->client_chain.empty());
  EXPECT_EQ(relay->sides[0]->server_name, "ferrowind");
  ASSERT_TRUE(r->relay);
  EXPECT_TRUE(r->relay->peer);
  EXPECT_EQ(r->relay->max_datagram, 1200);
  EXPECT_EQ(r->relay->budget_kbps, 8000u);
  EXPECT_EQ(r->remote, "127.0.0.1:" + std::to_string(relay->port()));
  EXPECT_EQ(r->connection()->alpn(), "msp-relay/1");
}

TEST_F(RaceArmsTest, RelayQuicAnswersBecomeTheirTexts) {
  // Kind 126 is a refusal, and one whose body cannot be read still counts as such, with status 0
  // and the error "refused". Kind 127 is the bye. A 113 with another version number is a protocol
  // failure, even though it says that a peer is there.
  const std::pair<PeerFrame, const char*> cases[] = {
      {{126, R"({"status":403,"error":"not_allowed","message":""})"}, "refused:403:not_allowed:"},
      {{126, "not json"}, "refused:0:refused:"},
      {{127, ""}, "relay quic: protocol: the relay said bye"},
      {{113, R"({"v":2,"peer":true})"}, "relay quic: protocol: relay version 2"},
  };
  for (const auto& [frame, text] : cases) {
    auto relay = relay_peer({frame});
    auto r = run(race::relay_quic_arm(relay_at(relay->port())));
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), text);
  }
}

TEST_F(RaceArmsTest, ALanAddressEqualToThePublicOneMakesOneAttempt) {
  auto relay = relay_peer({{113, attached_peer}});
  auto inputs = relay_at(relay->port());
  // The public host resolves to this same address and port, so the two candidates are one
  // endpoint.
  inputs.lan = udp::endpoint(asio::ip::make_address("127.0.0.1"), relay->port());
  auto r = run(race::relay_quic_arm(inputs));
  ASSERT_TRUE(r) << r.error();
  // The condition never holds, so this simply runs the loop for 200 ms. A second attempt would
  // have time to show up before the sides are counted.
  run_until(io_, [] { return false; }, milliseconds(200));
  EXPECT_EQ(relay->sides.size(), 1u);
}

TEST_F(RaceArmsTest, AnUnresolvablePublicAddressLeavesTheLanAddress) {
  auto relay = relay_peer({{113, attached_peer}});
  auto inputs = relay_at(1, "nosuch.invalid");
  inputs.lan = udp::endpoint(asio::ip::make_address("127.0.0.1"), relay->port());
  auto r = run(race::relay_quic_arm(inputs));
  ASSERT_TRUE(r) << r.error();
  // The remote address proves that the LAN endpoint won, since the public name led nowhere.
  EXPECT_EQ(r->remote, "127.0.0.1:" + std::to_string(relay->port()));
}

TEST_F(RaceArmsTest, AFirstRefusalEndsTheArmWhileTheOtherAttemptStillWaits) {
  auto refusing = relay_peer({{126, R"({"status":403,"error":"not_allowed","message":"no"})"}});
  auto silent = relay_peer({}, "::1");
  auto inputs = relay_at(refusing->port());
  inputs.lan = udp::endpoint(asio::ip::make_address("::1"), silent->port());
  const auto start = std::chrono::steady_clock::now();
  auto r = run(race::relay_quic_arm(inputs));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "refused:403:not_allowed:no");
  // Had the arm waited for the silent relay, it would have run towards the 30 s attach timeout, so
  // 5 s tells the two apart.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_EQ(silent->sides.size(), 1u) << "both attempts ran";
  // The attempt still waiting is stopped, not left attached at the relay.
  EXPECT_TRUE(run_until(io_, [&] { return silent->sides[0]->closed.has_value(); }, milliseconds(3000)));
}

TEST_F(RaceArmsTest, AFirstPlainFailureLeavesTheDecisionToTheOtherAttempt) {
  auto leaving = relay_peer({{127, ""}});
  auto late = relay_peer({}, "::1");  // answers when the test says
  auto inputs = relay_at(leaving->port());
  inputs.lan = udp::endpoint(asio::ip::make_address("::1"), late->port());
  // Filled by the completion handler through a reference. The arm is spawned instead of passed to
  // run because the test has to act while it is still pending.
  std::optional<std::expected<race::RaceWinner, std::string>> result;
  asio::co_spawn(io_, race::relay_quic_arm(inputs),
                 [&](std::exception_ptr, std::expected<race::RaceWinner, std::string> r) { result = std::move(r); });
  // Both attach requests must have arrived before the pause below; otherwise an empty result might
  // only mean that an attempt had not started.
  ASSERT_TRUE(run_until(io_, [&] { return !late->sides.empty() && late->sides[0]->first; }));
  ASSERT_TRUE(run_until(io_, [&] { return !leaving->sides.empty() && leaving->sides[0]->first; }));
  run_until(io_, [] { return false; }, milliseconds(200));
  EXPECT_FALSE(result) << "the bye of the first does not end the arm";
  // This answer, sent after the other attempt has already failed, is what lets the arm finish.
  late->sides[0]->send_frame(113, attached_peer);
  ASSERT_TRUE(run_until(io_, [&] { return result.has_value(); }));
  ASSERT_TRUE(*result) << result->error();
  EXPECT_EQ((*result)->remote, "[::1]:" + std::to_string(late->port()));
}

// The seal adapter: both directions sealed from the secret, and a second
// installation starts both counters again at 0.
TEST_F(RaceArmsTest, ASecondSealInstallationRestartsBothCounters) {
  RecordingPeer door(io_, host_id_, "msp/2");
  auto r = run(race::door_arm({"127.0.0.1", host_id_.fingerprint(), door.port()}, "door", std::nullopt));
  ASSERT_TRUE(r) << r.error();
  auto& control = *r->control;
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(7);
  const brindlet_msp::SessionSecret secret(bytes);
  const std::uint8_t body[] = {'h', 'i'};
  // The counter of a sealed control frame sits in bytes 4..11.
  auto counter_at = [&](std::size_t offset) {
    auto& in = door.sides[0]->in;
    std::uint64_t c = 0;
    for (int i = 7; i >= 0; --i) c = (c << 8) | in[offset + 4 + static_cast<std::size_t>(i)];
    return c;
  };
  // The door keeps all it has received, so the offset runs on through both rounds: 64 after the
  // first, 128 after the second.
  std::size_t offset = 0;
  for (int round = 0; round < 2; ++round) {
    // The same secret is installed again on the same control stream, so a counter back at 0 can
    // come only from the new installation.
    ASSERT_TRUE(race::install_seal(control, secret));
    EXPECT_TRUE(control.sealed());
    for (std::uint64_t expected = 0; expected < 2; ++expected) {
      ASSERT_TRUE(run(brindlet_reach::wire::write_control(control, 3, 0, body)));
      // 2 bytes of length, kind and flags, counter, kind, flags and "hi", tag.
      constexpr std::size_t frame = 2 + 2 + 8 + 4 + 16;
      // A whole frame is 32 bytes. Its length field does not count its own two bytes and therefore
      // reads 30.
      ASSERT_TRUE(run_until(io_, [&] { return door.sides[0]->in.size() >= offset + frame; }));
      EXPECT_EQ(brindlet_msp::load_u16(door.sides[0]->in.data() + offset), frame - 2);
      // The outer kind is that of a sealed frame; the real kind, 3, travels inside the sealed
      // part.
      EXPECT_EQ(door.sides[0]->in[offset + 2], 0x74);
      EXPECT_EQ(counter_at(offset), expected) << "round " << round;
      offset += frame;
    }
    // The host seals with a fresh seal of its own: counter 0, which the
    // Player's receiving half takes only when its window started again.
    auto host = brindlet_msp::SessionSeal::create(secret);
    const auto plain = control_frame(14, "{}");
    auto sealed = host->sending.seal_control(plain);
    ASSERT_TRUE(sealed);
    door.sides[0]->write(*sealed);
    auto read = run(brindlet_reach::wire::read_control(control));
    ASSERT_TRUE(read) << read.error().message();
    // read_control has two layers: the outer one reports an error, the inner one whether a frame
    // came at all. Both must be checked before the kind is read.
    ASSERT_TRUE(*read);
    EXPECT_EQ((*read)->kind, 14) << "round " << round;
  }
}

}  // namespace
