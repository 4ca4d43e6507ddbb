// The shell's join to its host's native door and the link's readers: against
// scripted doors of the QUIC layer on loopback, in-memory streams, and the
// real host program.
#include "brindlet_shell/link.hpp"

#include <gtest/gtest.h>
#include <ngtcp2/ngtcp2.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <thread>
#include <fstream>
#include <functional>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include "brindlet_admission/base64url.hpp"
#include "brindlet_msp/control_frame.hpp"
#include "brindlet_msp/welcome.hpp"
#include "brindlet_msp/wire.hpp"
#include "brindlet_msp_quic/sockets.hpp"
#include "brindlet_reach/tls.hpp"
#include "quic/internal.hpp"
#include "support/door_client.hpp"
#include "support/quic_fixture.hpp"
#include "support/scripted_door.hpp"
#include "support/temp_folder.hpp"

namespace {

using namespace brindlet_shell;
namespace asio = boost::asio;
namespace mq = brindlet_msp_quic;
namespace msp = brindlet_msp;
namespace wire = brindlet_reach::wire;
using mq::test_support::Bytes;
using mq::test_support::run_until;
using std::chrono::milliseconds;
using std::chrono::seconds;

using namespace brindlet_shell::test_support::scripted_door;

// ---------------------------------------------------------------- the door's address

TEST(LinkDoor, TheNativeAddressIsCheckedBeforeAnythingIsSent) {
  // An empty optional stands for an entry that the launch file does not have.
  struct Case {
    std::optional<std::string> native;
    std::optional<std::string> pin;
    std::string expected;  // empty: accepted
  };
  const std::string pin(64, 'a');
  // The refusals sit close to accepted forms. An IPv4 loopback address mapped into IPv6 does not
  // count as loopback, 65536 is one above the highest port, and ::1:48302 without brackets does
  // not show where the address ends.
  const std::vector<Case> cases = {
      {"127.0.0.2:48302", pin, ""},
      {"[::1]:48302", pin, ""},
      {"192.168.1.5:48302", pin, "the native door is not on this computer's loopback"},
      {"[::ffff:127.0.0.1]:48302", pin, "the native door is not on this computer's loopback"},
      {"nonsense", pin, "native: invalid socket address syntax"},
      {"127.0.0.1", pin, "native: invalid socket address syntax"},
      {"127.0.0.1:65536", pin, "native: invalid socket address syntax"},
      {"::1:48302", pin, "native: invalid socket address syntax"},
      {std::nullopt, pin, "no native door"},
      {"127.0.0.2:48302", std::nullopt, "no native certificate"},
  };
  for (const auto& c : cases) {
    const auto got = link::native_address(door_at(c.native, c.pin));
    if (c.expected.empty()) {
      ASSERT_TRUE(got) << c.native.value_or("-") << ": " << got.error();
      EXPECT_EQ(got->port(), 48302);
    } else {
      ASSERT_FALSE(got) << c.native.value_or("-");
      EXPECT_EQ(got.error(), c.expected) << c.native.value_or("-");
    }
  }
}

TEST(LinkDoor, ARefusedDoorSendsNoDatagram) {
  // A socket where the door would be: every refusal leaves it without a datagram.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(0x7f000002);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  socklen_t len = sizeof at;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len), 0);
  const std::string native = "127.0.0.2:" + std::to_string(ntohs(at.sin_port));

  asio::io_context io;
  // One door lacks the pin, the other the address; either gap alone must stop the join.
  for (const auto& d : {door_at(native, std::nullopt), door_at(std::nullopt, std::string(64, 'a'))}) {
    const auto got = join(io, d);
    ASSERT_FALSE(got);
    // An io_context that ran out of work stays stopped and would return at once. After the restart
    // it turns for 100 ms, so a datagram sent late would still be caught.
    io.restart();
    run_until(io, [] { return false; }, milliseconds(100));
  }
  char buf[2048];
  // The socket does not block, so with nothing waiting recv returns -1 instead of hanging the
  // test.
  EXPECT_LT(::recv(fd, buf, sizeof buf, 0), 0) << "a datagram reached the door";
  ::close(fd);
}

// Whether /proc lists a UDP socket bound to the unspecified address at `port`.
bool bound_unspecified(bool v6, std::uint16_t port) {
  std::ifstream in(v6 ? "/proc/net/udp6" : "/proc/net/udp");
  char want[64];
  // The proc tables write addresses and ports in hexadecimal: port 48302 is looked for as
  // "00000000:BCAE " in the IPv4 table. The space at the end closes the port field, so only a
  // whole port matches.
  std::snprintf(want, sizeof want, "%s:%04X ", v6 ? "00000000000000000000000000000000" : "00000000", port);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(want) != std::string::npos) return true;
  }
  // Also the result when the table cannot be opened, since the first getline then fails.
  return false;
}

TEST(LinkDoor, TheEndpointBindsTheUnspecifiedAddressOfTheDoorsFamily) {
  for (const char* address : {"127.0.0.1", "::1"}) {
    asio::io_context io;
    ScriptedDoor door(io, address);
    std::optional<std::uint16_t> client_port;
    bool seen = false;
    // The table is read inside the answer, while the shell still waits for its Welcome and its
    // socket is surely open. The port to look for is the one the door sees as its peer's.
    door.answer = [&](ScriptedDoor::Peer& p) {
      client_port = p.remote.port();
      seen = bound_unspecified(std::string_view(address) == "::1", *client_port);
      p.send_frame(2, welcome_text());
    };
    const auto got = join(io, door.door());
    ASSERT_TRUE(got) << address << ": " << got.error();
    ASSERT_TRUE(client_port);
    EXPECT_TRUE(seen) << address << ": no socket on the unspecified address at port " << *client_port;
  }
}

// ---------------------------------------------------------------- the pinned join

TEST(LinkJoin, PinsInUpperCaseAndSixteenDigitPrefixesJoin) {
  asio::io_context io;
  ScriptedDoor door(io);
  door.answer = [](ScriptedDoor::Peer& p) { p.send_frame(2, welcome_text()); };
  std::string upper = door.pin();
  // The cast comes first because toupper is undefined for a negative char.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The full pin in capitals and its first sixteen digits must both match the same certificate.
  for (const auto& pin : {upper, door.pin().substr(0, 16)}) {
    const auto got = join(io, door.door(pin));
    EXPECT_TRUE(got) << pin << ": " << (got ? "" : got.error());
  }
}

TEST(LinkJoin, AMismatchedPinFailsInTheHandshakeWithNoStreamOpened) {
  asio::io_context io;
  ScriptedDoor door(io);
  bool answered = false;
  door.answer = [&](ScriptedDoor::Peer&) { answered = true; };
  std::string other = door.pin();
  // Changes the first digit to one that surely differs: '0' becomes '1', and whatever else becomes
  // '0'.
  other[0] = other[0] == '0' ? '1' : '0';
  // The first pin has 63 correct digits and is still refused, so a prefix is not accepted at just
  // any length; the test above joins with 16.
  for (const auto& pin : {door.pin().substr(0, 63), other}) {
    const auto got = join(io, door.door(pin));
    ASSERT_FALSE(got) << pin;
    EXPECT_FALSE(got.error().empty());
    // The failure must not repeat the pin it was given.
    EXPECT_EQ(got.error().find(pin), std::string::npos) << got.error();
  }
  // The door may well list a peer, since the handshake's packets reach it. Its stream number stays
  // negative as long as no stream is opened.
  for (const auto& p : door.peers) EXPECT_LT(p->stream, 0) << "a stream reached the door";
  EXPECT_FALSE(answered);
}

struct AnswerCase {
  std::string name;
  std::function<void(ScriptedDoor::Peer&)> answer;
  std::string expected;  // empty: joined
  // Used where the exact wording comes from the parser and only the name of the missing key
  // matters.
  bool contains = false;  // the failure text only contains `expected`
};

TEST(LinkJoin, TheDoorsAnswersDecideTheJoin) {
  const std::string refuse = R"({"status":403,"error":"not_admitted","message":"no \u00e9"})";
  // The byte 0xff never occurs in UTF-8. The quoted text must carry the replacement character in
  // its place, the bytes ef bf bd.
  const std::string not_utf8 = std::string("{\"x\":\"") + '\xff' + "\"}";
  // Ordered, because the array form below is built from the values alone and so depends on the
  // keys keeping the order of the Welcome's text.
  nlohmann::ordered_json welcome = nlohmann::ordered_json::parse(welcome_text());
  auto without_host_us = welcome;
  without_host_us.erase("host_us");
  auto with_unknown = welcome;
  with_unknown["later"] = {1, 2};
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const auto& [k, v] : welcome.items()) array.push_back(v);

  // A notice before the Welcome is passed over, while a kind not expected there ends the join and
  // is named in hexadecimal: 127 is 0x7f and 200 is 0xc8. Missing fields are refused, unknown keys
  // are not.
  const std::vector<AnswerCase> cases = {
      {"notice then welcome",
       [](auto& p) {
         p.send_frame(14, R"({"kind":"pending","seconds":30})");
         p.send_frame(2, welcome_text());
       },
       ""},
      {"refuse", [&](auto& p) { p.send_frame(126, refuse); }, "refused: " + refuse},
      {"refuse not utf-8", [&](auto& p) { p.send_frame(126, not_utf8); }, "refused: {\"x\":\"\xef\xbf\xbd\"}"},
      {"stream end", [](auto& p) { p.finish(); }, "closed before Welcome"},
      {"close frame", [](auto& p) { p.send_frame(127, std::string(1, '\0')); }, "unexpected message 0x7f before Welcome"},
      {"invalid kind", [](auto& p) { p.send_frame(200, "{}"); }, "unexpected message 0xc8 before Welcome"},
      {"welcome v3", [](auto& p) { p.send_frame(2, welcome_text(3)); }, "host speaks MSP 3"},
      {"no host_us", [&](auto& p) { p.send_frame(2, without_host_us.dump()); }, "host_us", true},
      {"array form", [&](auto& p) { p.send_frame(2, array.dump()); }, ""},
      {"unknown keys", [&](auto& p) { p.send_frame(2, with_unknown.dump()); }, ""},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    ScriptedDoor door(io);
    door.answer = c.answer;
    const auto got = join(io, door.door());
    if (c.expected.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error();
      // A new link starts with no tracks and no streams; those come from the readers that are
      // started on it later. Its datagram limit is the connection's own.
      EXPECT_TRUE(got->open_tracks.empty());
      EXPECT_TRUE(got->streams.empty());
      EXPECT_FALSE(got->control->sealed());
      EXPECT_EQ(got->max_datagram, got->connection()->max_datagram_payload()) << c.name;
      EXPECT_GT(got->max_datagram, 0u) << c.name;
    } else if (c.contains) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_NE(got.error().find(c.expected), std::string::npos) << c.name << ": " << got.error();
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), c.expected) << c.name;
    }
  }
}

TEST(LinkJoin, TheDoorReadsTheShellsHelloAndTheLinksTransportSettings) {
  asio::io_context io;
  ScriptedDoor door(io);
  door.answer = [](ScriptedDoor::Peer& p) { p.send_frame(2, welcome_text()); };
  const door::Door d = door.door();
  const auto got = join(io, d);
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(door.peers.size(), 1u);
  auto& peer = *door.peers[0];
  ASSERT_TRUE(peer.hello);
  EXPECT_EQ(peer.server_name, "ferrowind");
  // A frame starts with two length bytes, so the kind is at index 2 and the flags are at index 3.
  EXPECT_EQ(peer.in[2], 1) << "kind";
  EXPECT_EQ(peer.in[3], 0) << "flags";

  const auto hello = msp::Hello::deserialize(*peer.hello);
  ASSERT_TRUE(hello) << hello.error().text();
  EXPECT_EQ(hello->v, 2);
  EXPECT_EQ(hello->client, (msp::ClientInfo{"brindlet tray", "brindlet-shell", "0.4.3", "linux", std::nullopt}));
  const auto* shell = std::get_if<msp::AuthShell>(&hello->auth.value);
  ASSERT_TRUE(shell);
  EXPECT_EQ(shell->instance, d.instance);
  // The proof is the one the launch file's secret makes over the nonce sent.
  const auto nonce = brindlet_admission::base64url_decode(shell->nonce);
  ASSERT_TRUE(nonce && nonce->size() == 16);
  // The proof is made again here from the door's secret and the nonce that arrived.
  // shell_auth_with takes the nonce as a fixed array, hence the size check before the copy.
  std::array<std::uint8_t, 16> raw{};
  std::copy(nonce->begin(), nonce->end(), raw.begin());
  EXPECT_EQ(shell->proof, door::shell_auth_with(d, raw).value()["proof"]);

  // Compared as a whole with the other fields left at their defaults, so an additional capability
  // in the hello fails too.
  msp::Caps caps;
  caps.max_datagram = 1200;
  caps.tracks = {msp::TrackCap{"model", 1, std::nullopt}, msp::TrackCap{"facts", 1, std::nullopt}};
  EXPECT_EQ(hello->caps, caps);
  EXPECT_EQ(hello->display, (msp::DisplayInfo{1920, 1080, 60.0f, false}));

  // The text is read again as plain JSON, because the typed form cannot show whether a key was
  // absent or how a number was written.
  const auto raw_json = nlohmann::json::parse(*peer.hello);
  EXPECT_FALSE(raw_json["client"].contains("kind"));
  EXPECT_FALSE(raw_json.contains("app"));
  EXPECT_FALSE(raw_json.contains("identity"));
  EXPECT_EQ(raw_json["display"]["refresh_hz"].dump(), "60.0");
  ASSERT_EQ(raw_json["subscribe"].size(), 3u);
  const std::vector<std::string> tracks = {"model.state", "model.commands", "facts"};
  // Each entry must equal an object with this single key, and the order of the three counts.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(raw_json["subscribe"][i], (nlohmann::json{{"track", tracks[i]}})) << i;
  }

  // These are the limits the shell announced, as the door received them. A stream may have 8 MiB
  // under way and the connection 32 MiB, so four full streams use it up. ngtcp2 counts time in
  // nanoseconds, which makes the idle limit 10 s.
  const auto& t = peer.params;
  EXPECT_EQ(t.initial_max_streams_bidi, 0u);
  EXPECT_EQ(t.initial_max_streams_uni, 64u);
  EXPECT_EQ(t.initial_max_stream_data_bidi_local, 8'388'608u);
  EXPECT_EQ(t.initial_max_stream_data_bidi_remote, 8'388'608u);
  EXPECT_EQ(t.initial_max_stream_data_uni, 8'388'608u);
  EXPECT_EQ(t.initial_max_data, 33'554'432u);
  EXPECT_EQ(t.max_idle_timeout, 10'000'000'000u);
  // The host cannot open a bidirectional stream; it may open 64 one-way ones at once.
  EXPECT_FALSE(peer.conn->open_stream(true, 0));
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(peer.conn->open_stream(false, 0)) << i;
  EXPECT_FALSE(peer.conn->open_stream(false, 0));
}

TEST(LinkJoin, NoFailureTextHoldsTheSecretNonceOrProof) {
  asio::io_context io;
  ScriptedDoor door(io);
  std::string nonce, proof;
  door.answer = [&](ScriptedDoor::Peer& p) {
    auto h = msp::Hello::deserialize(*p.hello);
    const auto& s = std::get<msp::AuthShell>(h->auth.value);
    nonce = s.nonce;
    proof = s.proof;
    // A door that echoes what it got in its refusal is still only quoted.
    p.send_frame(126, R"({"status":401,"error":"not_admitted","message":"no"})");
  };
  const door::Door d = door.door();
  const auto got = join(io, d);
  ASSERT_FALSE(got);
  // Shows that the door did read a hello, so the searches below look for real values.
  ASSERT_FALSE(nonce.empty());
  for (const auto& secret : {d.secret, nonce, proof}) EXPECT_EQ(got.error().find(secret), std::string::npos);
  // A secret that is not base64url: the proof's own reason, without the secret.
  auto bad = door.door();
  // The asterisk is not in the base64url alphabet, so no proof can be made from this secret. The
  // failure names only that step.
  bad.secret = "not*base64url*secret*value*here!!";
  const auto refused = join(io, bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "secret encoding");
}

TEST(LinkJoin, ASilentDoorEndsTheConnectionAboutTenSecondsAfterItsLastPacket) {
  // Two contexts, so the door can fall silent: once door_io is no longer polled it sends nothing
  // more, not even a close. On a shared context it would go on acknowledging.
  asio::io_context client_io;
  asio::io_context door_io;
  ScriptedDoor door(door_io);
  door.answer = [](ScriptedDoor::Peer& p) { p.send_frame(2, welcome_text()); };
  std::optional<JoinResult> out;
  const door::Door d = door.door();
  asio::co_spawn(client_io, [&]() -> link::Task<void> { out = co_await link::connect(d); }, asio::detached);
  // Both sides turn until the join ended, then the door falls silent.
  const auto end = std::chrono::steady_clock::now() + seconds(20);
  // The two contexts are polled in turn on this thread, with a short sleep so the loop does not
  // spin.
  while (!out && std::chrono::steady_clock::now() < end) {
    client_io.poll();
    door_io.poll();
    std::this_thread::sleep_for(milliseconds(1));
  }
  // The optional tells whether connect returned at all, and the result inside tells whether it
  // joined.
  ASSERT_TRUE(out && *out) << (out ? out->error() : "no end");
  for (int i = 0; i < 50; ++i) {  // let the last acknowledgements pass
    client_io.poll();
    door_io.poll();
    std::this_thread::sleep_for(milliseconds(2));
  }
  const auto silent_from = std::chrono::steady_clock::now();
  auto hub = (*out)->hub;
  ASSERT_TRUE(run_until(client_io, [&] { return hub->closed(); }, seconds(15)));
  const auto after = std::chrono::steady_clock::now() - silent_from;
  // The idle time counts from the host's last packet, or from the shell's first
  // keep-alive after it (QUIC restarts the idle timer on the first
  // ack-eliciting packet sent after a receipt): 10 s, and at most 2 s more.
  EXPECT_GE(after, milliseconds(9'500));
  EXPECT_LE(after, milliseconds(13'000));
  ASSERT_TRUE(hub->close_info());
  // Tells an idle timeout apart from a connection that was closed in some other way.
  EXPECT_EQ(hub->close_info()->kind, mq::quic::CloseInfo::Kind::Idle);
}

// ---------------------------------------------------------------- the readers

// A stream whose bytes are all there, handed out in pieces of at most `piece`.
class MemoryStream : public wire::RecvStream {
 public:
  MemoryStream(Bytes bytes, std::size_t piece = 5000) : bytes_(std::move(bytes)), piece_(piece) {}
  // Never waits, so the deadline is not used. Reading past the last byte reports the end each
  // time.
  wire::Task<wire::StreamRead> read(std::span<std::uint8_t> out, wire::Clock::time_point) override {
    // The smallest of the room offered, the piece size and what is left. Ten bytes in pieces of 3
    // come as 3, 3, 3 and 1, and the next read gets 0, which means the end.
    const std::size_t n = std::min({out.size(), piece_, bytes_.size() - at_});
    if (n == 0) co_return wire::StreamRead{wire::StreamRead::Status::End, 0, {}};
    std::memcpy(out.data(), bytes_.data() + at_, n);
    at_ += n;
    co_return wire::StreamRead{wire::StreamRead::Status::Data, n, {}};
  }

 private:
  Bytes bytes_;
  std::size_t piece_;
  std::size_t at_ = 0;
};

// The third byte is the stream's kind. Streams of kind 6 are read for their units; the tests use 5
// as a kind whose units are not delivered.
Bytes stream_head(std::uint8_t kind = 6) { return {7, 0, kind, 0}; }
// Appends a four-byte length and then the body. The length counts the body alone, so an empty unit
// is four bytes.
void put_unit(Bytes& out, const Bytes& unit) {
  std::uint8_t len[4];
  msp::store_u32(len, static_cast<std::uint32_t>(unit.size()));
  out.insert(out.end(), len, len + 4);
  out.insert(out.end(), unit.begin(), unit.end());
}

// Every item a reader of `bytes` (read in pieces of at most `piece`) delivers,
// once it ended.
std::vector<Bytes> records_of(Bytes bytes, std::size_t piece = 5000) {
  asio::io_context io;
  auto [tx, rx] = link::reader_channel(io.get_executor());
  // The sender is moved into the reader, which makes it the only one. When the reader ends the
  // channel closes, recv returns nothing and the loop below stops.
  asio::co_spawn(io, link::stream_reader(std::make_unique<MemoryStream>(std::move(bytes), piece), std::move(tx)),
                 asio::detached);
  std::vector<Bytes> out;
  bool closed = false;
  asio::co_spawn(
      io,
      [&]() -> link::Task<void> {
        while (auto item = co_await rx.recv()) out.push_back(std::get<link::ReaderItem::Record>(item->value).bytes);
        closed = true;
      },
      asio::detached);
  // Returns when no work is left, so the check on closed shows that the collecting loop ended by
  // itself and did not stay waiting.
  io.run();
  EXPECT_TRUE(closed);
  return out;
}

TEST(LinkReaders, AStreamIsCutIntoUnitsUpToItsEnd) {
  // The second unit is larger than a 16-bit length could state and takes many reads of 5000 bytes.
  const Bytes a = {1, 2, 3}, b(70'000, 9);
  struct Case {
    std::string name;
    Bytes stream;
    std::vector<Bytes> expected;
    std::size_t piece = 5000;
  };
  Bytes two = stream_head();
  put_unit(two, a);
  put_unit(two, b);
  // Both cut streams hold the two whole units first. Those must still be delivered, and the
  // unfinished rest is dropped without an item.
  Bytes cut_in_length = two;
  cut_in_length.insert(cut_in_length.end(), {4, 0, 0});
  Bytes cut_in_body = two;
  put_unit(cut_in_body, a);
  cut_in_body.pop_back();
  // A unit of length zero is an item of its own with an empty body; it must not be taken for the
  // end of the stream.
  Bytes empty_unit = stream_head();
  put_unit(empty_unit, {});
  Bytes other_kind = stream_head(5);
  put_unit(other_kind, a);
  const std::vector<Case> cases = {
      {"two units", two, {a, b}},
      {"an end three bytes into a length", cut_in_length, {a, b}},
      {"an end inside a body", cut_in_body, {a, b}},
      {"a zero-length unit", empty_unit, {Bytes{}}},
      {"another stream kind", other_kind, {}},
      {"a short header", Bytes{7, 0, 6}, {}},
      {"only a header", stream_head(), {}},
      // Headers, lengths and bodies split across reads.
      {"two units in pieces of 3 bytes", two, {a, b}, 3},
      {"zero-length units in pieces of 1 byte", empty_unit, {Bytes{}}, 1},
      {"another stream kind in pieces of 1 byte", other_kind, {}, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(records_of(c.stream, c.piece), c.expected) << c.name;
}

// Every frame the control reader delivers from `bytes`, once it ended.
std::vector<wire::ControlFrame> frames_of(Bytes bytes) {
  asio::io_context io;
  auto [tx, rx] = link::reader_channel(io.get_executor());
  // Pieces of 3 bytes are shorter than the four bytes in front of a frame's body, so the head of a
  // frame cannot arrive in a single read.
  auto control = std::make_shared<wire::Framed>(nullptr, std::make_unique<MemoryStream>(std::move(bytes), 3));
  asio::co_spawn(io, link::control_reader(control, std::move(tx)), asio::detached);
  std::vector<wire::ControlFrame> out;
  bool closed = false;
  asio::co_spawn(
      io,
      [&]() -> link::Task<void> {
        while (auto item = co_await rx.recv()) out.push_back(std::get<link::ReaderItem::Control>(item->value).frame);
        closed = true;
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(closed);
  return out;
}

TEST(LinkReaders, TheControlReaderDeliversFramesAsReadAndEndsQuietly) {
  const Bytes first = mq::test_support::control_frame(4, R"({"track":"facts"})");
  const Bytes second = mq::test_support::control_frame(14, "");
  // The expected bodies leave out the first four bytes: two of length, one of kind and one of
  // flags. A frame without a body is just those four.
  const wire::ControlFrame a{4, 0, Bytes(first.begin() + 4, first.end())}, b{14, 0, {}};
  auto joined = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // The second frame is the bytes 2, 0, 14, 0. Its length counts the kind and the flags, so
  // raising the first byte to 3 announces one byte that never comes.
  Bytes partial = second;
  partial.pop_back();
  partial.push_back(0);  // a length promising one more byte than follows
  partial[0] = 3;
  struct Case {
    std::string name;
    Bytes stream;
    std::vector<wire::ControlFrame> expected;
  };
  // A length out of range ends the reader: the good frame after it is not delivered, as the place
  // where it starts is unknown. The low byte comes first, so 0x01, 0x40 means 16385, one above the
  // limit.
  const std::vector<Case> cases = {
      {"two frames", joined({first, second}), {a, b}},
      {"a partial frame at the end", joined({first, partial}), {a}},
      {"a length below 2", joined({first, Bytes{1, 0, 9}, second}), {a}},
      {"a length above 16384", joined({first, Bytes{0x01, 0x40, 9, 0}, second}), {a}},
      {"nothing", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(frames_of(c.stream), c.expected) << c.name;
}

TEST(LinkReaders, AUnitOfSixteenMebibytesIsTheLargest) {
  Bytes largest = stream_head();
  // The limit itself is still allowed, and the unit arrives whole although it is read in thousands
  // of pieces.
  put_unit(largest, Bytes(link::max_unit, 0x5a));
  const auto got = records_of(std::move(largest));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].size(), link::max_unit);

  Bytes over = stream_head();
  put_unit(over, {1});
  // One byte over the limit ends the reader. The unit before it has been delivered, and the one
  // after it never is.
  put_unit(over, Bytes(link::max_unit + 1, 0x5a));
  put_unit(over, {2});
  EXPECT_EQ(records_of(std::move(over)), (std::vector<Bytes>{{1}}));
}

TEST(LinkReaders, AFullChannelMakesEveryReaderWaitAndLosesNothing) {
  asio::io_context io;
  auto [tx, rx] = link::reader_channel(io.get_executor());
  // Two stream readers and a control reader share one channel, with 100 items each. The first byte
  // of a unit names its stream and the second its place, so losses and swaps show up below.
  for (std::uint8_t s = 0; s < 2; ++s) {
    Bytes bytes = stream_head();
    for (int i = 0; i < 100; ++i) put_unit(bytes, {s, static_cast<std::uint8_t>(i)});
    asio::co_spawn(io, link::stream_reader(std::make_unique<MemoryStream>(std::move(bytes), 7), tx), asio::detached);
  }
  // The frames carry their own number as text, from "0" to "99".
  auto frames = std::make_shared<wire::Framed>(nullptr, std::make_unique<MemoryStream>([] {
    Bytes b;
    for (int i = 0; i < 100; ++i) {
      auto f = mq::test_support::control_frame(14, std::to_string(i));
      b.insert(b.end(), f.begin(), f.end());
    }
    return b;
  }()));
  asio::co_spawn(io, link::control_reader(frames, tx), asio::detached);
  { auto gone = std::move(tx); }
  // Runs whatever is ready and returns without waiting. With nobody receiving, the readers stop
  // when the channel is full.
  io.poll();
  // Everything that could run has run: 64 items wait, every reader waits.
  std::vector<link::ReaderItem> got;
  while (auto item = rx.try_recv()) got.push_back(std::move(*item));
  // The room for 64 items is shared by all three readers. Taking items out makes room, but no
  // reader can fill it before the io_context runs again.
  EXPECT_EQ(got.size(), 64u);
  // If poll left the context stopped, run would return at once without this.
  io.restart();
  bool closed = false;
  asio::co_spawn(
      io,
      [&]() -> link::Task<void> {
        while (auto item = co_await rx.recv()) got.push_back(std::move(*item));
        closed = true;
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(closed);
  ASSERT_EQ(got.size(), 300u);
  // Order is kept within each source but not between them, so both streams and the control frames
  // have a counter of their own.
  int next[2] = {0, 0};
  int next_frame = 0;
  for (const auto& item : got) {
    if (const auto* r = std::get_if<link::ReaderItem::Record>(&item.value)) {
      ASSERT_EQ(r->bytes.size(), 2u);
      EXPECT_EQ(r->bytes[1], next[r->bytes[0]]++);
    } else {
      const auto& f = std::get<link::ReaderItem::Control>(item.value).frame;
      EXPECT_EQ(f.kind, 14);
      EXPECT_EQ(text_of(f.body), std::to_string(next_frame++));
    }
  }
}

TEST(LinkReaders, HostStreamsAndFramesArriveUntilTheDoorClosesThenTheChannelCloses) {
  asio::io_context io;
  ScriptedDoor door(io);
  std::shared_ptr<ScriptedDoor::Peer> peer;
  door.answer = [&](ScriptedDoor::Peer& p) { p.send_frame(2, welcome_text()); };
  auto joined = join(io, door.door());
  ASSERT_TRUE(joined) << joined.error();
  peer = door.peers.at(0);

  auto [tx, rx] = link::reader_channel(io.get_executor());
  asio::co_spawn(io, link::control_reader(joined->control, tx), asio::detached);
  asio::co_spawn(io, link::stream_acceptor(joined->hub, tx), asio::detached);
  { auto gone = std::move(tx); }

  std::vector<link::ReaderItem> got;
  bool closed = false;
  asio::co_spawn(
      io,
      [&]() -> link::Task<void> {
        while (auto item = co_await rx.recv()) got.push_back(std::move(*item));
        closed = true;
      },
      asio::detached);
  // Three streams: one that stays open, one of a kind that is dropped, and one that opens after
  // the dropped one and ends normally.
  Bytes first = stream_head(), other = stream_head(5), last = stream_head();
  put_unit(first, {'A'});
  put_unit(other, {'B'});
  put_unit(last, {'C'});
  peer->send_frame(4, R"({"track":"model.state"})");
  peer->open_uni(first, false);  // left open
  // Waits for the frame and the first unit, so that they hold the first two places before more
  // streams are opened.
  run_until(io, [&] { return got.size() == 2; }, seconds(10));
  const auto other_id = peer->open_uni(other, false);
  // Gives the acceptor time to see the kind and give up the stream before more bytes are sent on
  // it.
  run_until(io, [] { return false; }, milliseconds(100));
  // What the host still sends on the dropped stream is not kept.
  (void)peer->conn->write(other_id, Bytes(100'000, 1));
  run_until(io, [] { return false; }, milliseconds(100));
  // The hub marks the stream and holds none of its bytes, so a host that goes on sending there
  // does not make the shell's memory grow.
  EXPECT_TRUE(joined->hub->inbound(other_id).forgotten);
  EXPECT_TRUE(joined->hub->inbound(other_id).bytes.empty());
  peer->open_uni(last, true);
  // The third item is C. The unit B never arrives, and dropping its stream did not stop the
  // acceptor from taking the next one.
  ASSERT_TRUE(run_until(io, [&] { return got.size() == 3; }, seconds(10)));
  EXPECT_TRUE(std::holds_alternative<link::ReaderItem::Control>(got[0].value));
  EXPECT_EQ(std::get<link::ReaderItem::Record>(got[1].value).bytes, Bytes{'A'});
  EXPECT_EQ(std::get<link::ReaderItem::Record>(got[2].value).bytes, Bytes{'C'});
  run_until(io, [] { return false; }, milliseconds(100));
  // The last stream's reader is done, but the other readers still hold senders, so the channel
  // stays open.
  EXPECT_FALSE(closed);

  // The door closes: the control reader, the acceptor and the open stream's
  // reader end, and only then the channel closes.
  peer->conn->close(0, "done");
  ASSERT_TRUE(run_until(io, [&] { return closed; }, seconds(10)));
  EXPECT_EQ(got.size(), 3u);
}

// ---------------------------------------------------------------- the real host

TEST(LinkHost, JoinsTheRealHostAndReadsItsThreeTrackConfigs) {
#ifndef BRINDLET_HOST_PROGRAM
  GTEST_SKIP() << "no host program in this build";
#else
  test_support::TempFolder folder;
  // Set before the fork, so that the host inherits the variable and the test knows where to look
  // for the launch file.
  const auto root = folder.path / "root";
  std::filesystem::create_directories(root);
  ::setenv("BRINDLET_DATA_DIR", root.c_str(), 1);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(BRINDLET_HOST_PROGRAM, BRINDLET_HOST_PROGRAM, "--local", "--fixture", "--no-netcheck", "--native-port",
            "0", "--wt-port", "0", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  // Built only after the check above, so it holds a real child's id. Its destructor also runs when
  // a later ASSERT leaves the test early.
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      ::unsetenv("BRINDLET_DATA_DIR");
    }
  } reap{pid};

  std::optional<door::Door> found;
  const auto end = std::chrono::steady_clock::now() + seconds(60);
  while (!found && std::chrono::steady_clock::now() < end) {
    // A launch file that cannot be loaded yet is simply tried again until the 60 seconds are over.
    if (auto d = door::load(root / "host")) found = *d;
    std::this_thread::sleep_for(milliseconds(50));
  }
  ASSERT_TRUE(found) << "no launch file";

  asio::io_context io;
  // The host is a separate process that may still be starting up, so the join is given a limit of
  // 30 seconds.
  auto joined = join(io, *found, milliseconds(30'000));
  ASSERT_TRUE(joined) << joined.error();
  auto [tx, rx] = link::reader_channel(io.get_executor());
  asio::co_spawn(io, link::control_reader(joined->control, tx), asio::detached);
  asio::co_spawn(io, link::stream_acceptor(joined->hub, tx), asio::detached);
  { auto gone = std::move(tx); }
  std::vector<std::string> configured;
  asio::co_spawn(
      io,
      [&]() -> link::Task<void> {
        while (auto item = co_await rx.recv()) {
          const auto* c = std::get_if<link::ReaderItem::Control>(&item->value);
          // The host also sends records and other control frames on this channel; only track
          // configurations count here.
          if (!c || c->frame.kind != static_cast<std::uint8_t>(msp::ControlKind::track_config)) continue;
          const auto config = msp::TrackConfig::deserialize(text_of(c->frame.body));
          // A body that cannot be read is kept as text, so it appears in the failed comparison
          // instead of vanishing.
          configured.push_back(config ? config->track : "unreadable: " + text_of(c->frame.body));
        }
      },
      asio::detached);
  ASSERT_TRUE(run_until(io, [&] { return configured.size() >= 3; }, seconds(20))) << configured.size();
  // The configurations are compared as a set of names; the order in which the host sends them is
  // left open.
  std::sort(configured.begin(), configured.end());
  EXPECT_EQ(configured, (std::vector<std::string>{"facts", "model.commands", "model.state"}));
  joined->connection()->close(0, "shell");
  // Lets the close go out and gives the coroutines time to end, since they refer to rx and
  // configured on this stack.
  run_until(io, [] { return false; }, milliseconds(200));
#endif
}

}  // namespace
