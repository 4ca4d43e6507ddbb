// The join from the Player's side against a host played by the test on an
// in-memory control channel: door and relay paths, the key answer's wait, the
// Welcome's wait, refusals, closes, the model check, the pin; and the route
// labels. Plan times are scaled down; one "second" of a notice is 10 ms.
#include "brindlet_player/net/connect.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/io_context.hpp>

#include "brindlet_msp/key_exchange.hpp"
#include "brindlet_msp/notice.hpp"
#include "brindlet_msp/refuse.hpp"
#include "brindlet_player/identity.hpp"
#include "support/pipe_channel.hpp"

namespace net = brindlet_player::net;
namespace msp = brindlet_msp;
namespace race = brindlet_reach::race;
namespace wire = brindlet_reach::wire;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Drives `io` on the calling thread until the spawned task has left a result or an exception, and
// returns or rethrows it. Coroutines spawned on the same context earlier, such as the played host,
// make progress inside this loop too.
template <class T>
T run_task(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  std::optional<T> out;
  std::exception_ptr error;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    error = e;
    // When the task threw, `v` holds no real result, so it is kept only without an exception.
    if (!e) out.emplace(std::move(v));
  });
  // The plan's waits are fractions of a second, so a join that reaches 20 s of real time hangs; it
  // then fails by exception instead of blocking the test program.
  const auto limit = Clock::now() + 20s;
  while (!out && !error && Clock::now() < limit) {
    // A context that has run out of work stops, and a stopped one returns from `run_one_for` at
    // once. The restart is also what lets a test join more than once on the same `io_`.
    if (io.stopped()) io.restart();
    io.run_one_for(20ms);
  }
  if (error) std::rethrow_exception(error);
  if (!out) throw std::runtime_error("the join did not end in time");
  return std::move(*out);
}

// Binary mode keeps the PEM bytes as they are on disk. A file that cannot be opened gives an empty
// string.
std::string net_connect_read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A certificate and key as the Player's identity folder holds them.
struct Made {
  // The DER certificate and key the plan presents in its attempts.
  brindlet_reach::tls::ClientIdentity tls;
  // The same certificate and key for signing key answers; empty when the identity did not load,
  // and `play_host` dereferences it without a check.
  std::optional<msp::SigningIdentity> signing;
  std::string pin;  // 64 hex digits
};

// Creates an identity folder, loads it back and derives three forms of the one certificate: DER
// for TLS, a signing identity read from the PEM files, and the pin. A failed load is reported by
// EXPECT, since ASSERT needs a void function, and gives back an empty `Made`.
Made make_identity(const fs::path& dir) {
  Made m;
  EXPECT_TRUE(brindlet_player::ClientIdentity::ensure(dir));
  auto loaded = brindlet_player::ClientIdentity::load(dir);
  EXPECT_TRUE(loaded);
  if (!loaded) return m;
  m.tls = {{loaded->cert}, loaded->key.der};
  m.signing = msp::SigningIdentity::from_pem(net_connect_read_text(dir / "client.pem"), net_connect_read_text(dir / "client.key"));
  std::array<std::uint8_t, 32> hash{};
  // The pin is the SHA-256 of the certificate bytes: 32 bytes, so 64 hex digits.
  SHA256(loaded->cert.data(), loaded->cert.size(), hash.data());
  m.pin = msp::encode_hex(hash);
  return m;
}

// The span borrows the text. A temporary may be passed where the use ends within the same full
// expression, as in the `co_await` that writes the key answer.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Builds a Welcome the Player accepts by default. Only the version of the "model" track varies:
// with 0 the text still parses, but the join ends as `host_too_old`.
std::string welcome_text(std::uint8_t model_version = 1) {
  msp::Welcome w;
  w.session_id = "0123456789abcdef";
  w.host_name = "den";
  w.host_version = "0.3.8";
  w.caps.media = {msp::MediaMode::datagram};
  w.caps.tracks = {msp::TrackCap{"video", 1, std::nullopt}, msp::TrackCap{"model", model_version, std::nullopt}};
  return w.to_json_text();
}

// What the played host saw.
struct Seen {
  // The first frame as it came, before a seal is in place: the Hello on a door path, the key offer
  // on a relay path.
  std::optional<wire::ControlFrame> first;
  std::optional<msp::Hello> hello;
  // Set once a frame has been read with the seal installed, so it stays false on a door path.
  bool hello_sealed = false;
  // True only when the Hello carried an identity and that identity passed the check against the
  // key exchange's transcript.
  bool identity_checked = false;
};

// An attempt that wins at once with the given channel. It is a plain function taking the pointer
// by value, so the coroutine frame owns it; captures of a lambda coroutine would live in the
// lambda object instead.
race::Task<race::AttemptResult<net::Winner>> scripted_winner(std::shared_ptr<wire::Framed> control) {
  net::Winner w;
  w.control = std::move(control);
  co_return w;
}

using HostScript = std::function<boost::asio::awaitable<void>(wire::Framed& host, Clock::time_point hello_at)>;

// Holds the plan, the identities and what was observed. Each `join` makes a new channel and a new
// played host, while `plan_`, `seen_`, `stages_` and `answer_offer_` carry over from one join to
// the next within a test.
class JoinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = make_identity(dir_ / "host");
    client_ = make_identity(dir_ / "client");
    other_host_ = make_identity(dir_ / "other");
    // The plan trusts `host_` by default; a test makes the pin fail by letting another identity
    // sign the answer.
    plan_.pin = host_.pin;
    plan_.race.identity = client_.tls;
    plan_.hello.caps.media = {msp::MediaMode::datagram, msp::MediaMode::stream};
    // The two 100 ms waits are for the key answer and the Welcome, 50 ms is the grace added to a
    // pending notice, and 10 ms is one notice second. A notice of 30 thus allows 30 * 10 + 50 =
    // 350 ms.
    plan_.timings = {100ms, 100ms, 50ms, 10ms};
    plan_.race.deadline = 500ms;
    plan_.race.relay_quic_delay = 1ms;
    plan_.race.relay_ws_delay = 1ms;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Gives the plan one door. The scripted arm never dials the address, but it still decides the
  // route label, here "lan".
  void door() { plan_.race.doors = {{"192.168.1.9", host_.pin, 7000}}; }
  // Sets either the QUIC address or the WebSocket URL, so just one relay arm has something to try.
  // Doors already in the plan stay there.
  void relay(bool websocket = false) {
    race::RelaySettings r;
    r.slug = "den-slug";
    r.token = "relay-secret";
    if (websocket) {
      r.ws_url = "wss://relay.example/ws";
    } else {
      r.quic = race::HostPort{"relay.example", 443};
    }
    plan_.race.relay = r;
  }

  // The host: on a relay path answers the key offer (unless `answer_offer`
  // is off, then `before_answer` runs alone), reads the Hello, checks its
  // identity, then runs `after_hello`.
  boost::asio::awaitable<void> play_host(std::shared_ptr<wire::Framed> host, HostScript before_answer,
                                         HostScript after_hello, const Made* signer) {
    // This first read is unsealed on both paths, since the seal can only come out of the key
    // exchange below.
    auto first = co_await wire::read_control(*host);
    if (!first || !*first) co_return;
    seen_.first = **first;
    std::vector<std::uint8_t> transcript;
    // Kind 0x72 is the key offer. On a door path the first frame is the Hello itself, so this
    // block is skipped and the transcript stays empty.
    if ((*first)->kind == 0x72) {
      if (before_answer) co_await before_answer(*host, Clock::now());
      // Leaves the offer unanswered. `host_end_` still holds the host's end of the channel, so the
      // Player meets silence here unless the script ended the stream.
      if (!answer_offer_) co_return;
      auto ex = msp::answer_key_offer((*first)->body, *signer->signing, bytes_of("den-slug"));
      if (!ex) co_return;
      // The answer has to go out before the seal is installed: the Player needs it to derive the
      // same secret and could not open it sealed.
      co_await wire::write_control(*host, 0x73, 0, bytes_of(ex->answer.to_json()));
      transcript = ex->transcript;
      std::shared_ptr<msp::SessionSeal> seal = msp::SessionSeal::create(ex->secret);
      host->install_seal(seal);
      // From here both directions are sealed, so the next read succeeds only if the Player derived
      // the same keys and sealed its Hello.
      host->set_sealed(true);
      auto hello = co_await wire::read_control(*host);
      if (!hello || !*hello) co_return;
      seen_.hello_sealed = true;
      // The opened Hello takes the offer's place, so the code below serves both paths.
      first = std::move(hello);
    }
    if ((*first)->kind != 1) co_return;
    auto hello = msp::Hello::deserialize(std::string_view(reinterpret_cast<const char*>((*first)->body.data()),
                                                          (*first)->body.size()));
    if (!hello) co_return;
    seen_.hello = *hello;
    // The transcript ties the identity to this one key exchange. A door Hello carries no identity,
    // which leaves the flag false.
    if (hello->identity) seen_.identity_checked = msp::check_identity(*hello->identity, transcript).has_value();
    // The script's clock starts when the Hello has been read, so its offsets do not include the
    // time spent on the key exchange.
    if (after_hello) co_await after_hello(*host, Clock::now());
  }

  // Runs one whole join: starts the played host on one end of a pipe, replaces the network
  // attempts with ones that hand over the other end, and drives `net::connect` to its result. A
  // null `signer` means the host signs with `host_`, the identity the plan pins.
  std::expected<net::Joined, brindlet_player::NetEnd> join(HostScript after_hello, HostScript before_answer = {},
                                               const Made* signer = nullptr, std::optional<net::VisitToken> visit = {},
                                               bool visit_status = false) {
    auto pair = player_test::pipe_pair(io_);
    // Stored before anything runs, because a script may take this end apart while the join is
    // under way.
    host_end_ = pair.host;
    // Detached, because the Player may give up first; a host still waiting on a timer then stays
    // suspended in `io_` after the join has returned.
    boost::asio::co_spawn(io_, play_host(pair.host, std::move(before_answer), std::move(after_hello),
                                         signer ? signer : &host_),
                          boost::asio::detached);
    net::ConnectHooks hooks;
    // The attempts hand over the test's end of the channel; what they record
    // is taken before the task starts, which owns only its arguments.
    auto control = pair.client;
    hooks.arms.door = [control](race::RaceDoor, std::string, std::optional<brindlet_reach::tls::ClientIdentity>,
                                std::shared_ptr<race::Abort>) { return scripted_winner(control); };
    auto relay_arm = [this, control](race::RelaySettings r, std::shared_ptr<race::Abort>) {
      // Records the token as `net::connect` passes it to the attempt, which with a stored visit is
      // not the token the plan holds.
      relay_token_seen_ = r.token;
      return scripted_winner(control);
    };
    hooks.arms.relay_quic = relay_arm;
    hooks.arms.relay_ws = relay_arm;
    hooks.trace = [this](std::string_view s) { stages_.emplace_back(s); };
    return run_task(io_, net::connect(plan_, visit, visit_status, std::move(hooks)));
  }

  // Makes a script that writes the frames in order. The frames live in the script object, not in
  // its coroutine, so that object must outlast the run: `play_host` keeps its scripts as
  // parameters, and awaiting `send(frames)(host, t0)` directly keeps the temporary alive.
  static HostScript send(std::vector<std::pair<std::chrono::milliseconds, wire::ControlFrame>> frames) {
    return [frames](wire::Framed& host, Clock::time_point t0) -> boost::asio::awaitable<void> {
      for (const auto& [at, f] : frames) {
        // Offsets count from `t0`, not from the previous frame: 90 ms and 180 ms are 90 ms apart.
        // An offset already past fires at once, so frames at 0 ms follow each other without a gap.
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, t0 + at);
        boost::system::error_code ec;
        co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        co_await wire::write_control(host, f.kind, f.flags, f.body);
      }
    };
  }
  static wire::ControlFrame frame(std::uint8_t kind, std::string_view body, std::uint8_t flags = 0) {
    return {kind, flags, {body.begin(), body.end()}};
  }
  static HostScript welcome_now() { return send({{0ms, frame(2, welcome_text())}}); }

  // The process id keeps test programs running at the same time out of each other's folders.
  fs::path dir_ = fs::temp_directory_path() / ("player-join-" + std::to_string(::getpid()));
  boost::asio::io_context io_;
  Made host_, client_, other_host_;
  net::JoinPlan plan_;
  Seen seen_;
  // Off makes the host stop after `before_answer`, so that script decides alone what the Player
  // gets instead of a key answer.
  bool answer_offer_ = true;
  std::shared_ptr<wire::Framed> host_end_;
  std::vector<std::string> stages_;
  // Stays empty while no relay attempt has been started.
  std::optional<std::string> relay_token_seen_;
};

// On a door path the Hello goes out as the first frame, with no key exchange before it and no
// identity in it.
TEST_F(JoinTest, DoorSendsThePlainHelloFirstWithoutIdentity) {
  door();
  auto r = join(welcome_now());
  ASSERT_TRUE(r) << r.error().message.value_or("");
  ASSERT_TRUE(seen_.first);
  EXPECT_EQ(seen_.first->kind, 1);
  EXPECT_EQ(seen_.first->flags, 0);
  ASSERT_TRUE(seen_.hello);
  EXPECT_FALSE(seen_.hello->identity);
  EXPECT_FALSE(seen_.hello_sealed);
  EXPECT_EQ(r->via, "lan");
  EXPECT_EQ(r->welcome.host_name, "den");
  // The whole list is compared, so an added, missing or reordered stage fails the test.
  EXPECT_EQ(stages_, (std::vector<std::string>{"quic_start", "quic_connected", "hello_sent", "welcome_received"}));
}

TEST_F(JoinTest, RelayPathOffersKeysThenSendsASealedHelloTheHostAccepts) {
  relay();
  auto r = join(welcome_now());
  ASSERT_TRUE(r) << r.error().message.value_or("");
  ASSERT_TRUE(seen_.first);
  EXPECT_EQ(seen_.first->kind, 0x72);
  EXPECT_EQ(seen_.first->flags, 0);
  EXPECT_TRUE(seen_.hello_sealed);
  ASSERT_TRUE(seen_.hello && seen_.hello->identity);
  EXPECT_TRUE(seen_.identity_checked);
  // The Player's end stays sealed after the join, so later control frames go under the same keys.
  EXPECT_TRUE(r->winner.control->sealed());
  EXPECT_EQ(r->via, "relay");
  EXPECT_EQ(relay_token_seen_, "relay-secret");
}

// The plan offers datagram and stream media, but on the WebSocket path the Hello must replace both
// with tcp.
TEST_F(JoinTest, WebSocketRelayAsksForTcpMediaOnly) {
  relay(true);
  auto r = join(welcome_now());
  ASSERT_TRUE(r) << r.error().message.value_or("");
  EXPECT_EQ(r->via, "relay-tcp");
  ASSERT_TRUE(seen_.hello);
  EXPECT_EQ(seen_.hello->caps.media, std::vector<msp::MediaMode>{msp::MediaMode::tcp});
}

// The flag picks the form: a status visit gives the ticket "visit-status:v123" and
// `AuthVisitStatus`, a normal one "visit:v123" and `AuthVisit`. The ticket names only the visit's
// id; the secret travels in the Hello, which is sealed on this path.
TEST_F(JoinTest, AStoredVisitGoesIntoTheTicketAndTheHello) {
  relay();
  auto r = join(welcome_now(), {}, nullptr, net::VisitToken{"v123", "visit-secret"}, true);
  ASSERT_TRUE(r) << r.error().message.value_or("");
  EXPECT_EQ(relay_token_seen_, "visit-status:v123");
  ASSERT_TRUE(seen_.hello);
  auto* status = std::get_if<msp::AuthVisitStatus>(&seen_.hello->auth.value);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->id, "v123");
  EXPECT_EQ(status->secret, "visit-secret");

  // Cleared so that the checks below cannot pass on the first join's Hello.
  seen_ = {};
  r = join(welcome_now(), {}, nullptr, net::VisitToken{"v123", "visit-secret"}, false);
  ASSERT_TRUE(r) << r.error().message.value_or("");
  EXPECT_EQ(relay_token_seen_, "visit:v123");
  ASSERT_TRUE(seen_.hello);
  auto* visit = std::get_if<msp::AuthVisit>(&seen_.hello->auth.value);
  ASSERT_TRUE(visit);
  EXPECT_EQ(visit->secret, "visit-secret");
}

TEST(PendingTimeout, OnlyAPendingNoticeGivesAWait) {
  EXPECT_EQ(net::pending_timeout(msp::Notice{msp::NoticePending{30}}.to_json_text()), 30);
  // The order of the keys and unknown fields with nested values do not matter.
  EXPECT_EQ(net::pending_timeout(R"({"timeout_s":7,"extra":[1,{"a":2}],"type":"pending"})"), 7);
  EXPECT_FALSE(net::pending_timeout(msp::Notice{msp::NoticeHostPaused{true}}.to_json_text()));
  EXPECT_FALSE(net::pending_timeout(R"({"type":"pending"})"));
  // A number beyond the accepted range gives no wait at all; it is neither clamped nor wrapped.
  EXPECT_FALSE(net::pending_timeout(R"({"type":"pending","timeout_s":70000})"));
  EXPECT_FALSE(net::pending_timeout("not json"));
}

// Flag 0x80 marks the unknown frame as one that may be skipped. Each skipped frame starts a new
// 100 ms wait: the one at 90 ms moves the limit to about 190 ms, the one at 180 ms to about 280
// ms, and the answer follows straight after that.
TEST_F(JoinTest, SkippableFrameRenewsTheKeyAnswerWait) {
  relay();
  // Unknown kind 0x2a at 90 ms, the answer at 180 ms: past the first 100 ms wait.
  auto r = join(welcome_now(), send({{90ms, frame(0x2a, "x", 0x80)}, {180ms, frame(0x2a, "y", 0x80)}}));
  ASSERT_TRUE(r) << r.error().message.value_or("");
}

// Each case replaces the key answer with something else. The same unknown kind 0x2a that is
// skipped with flag 0x80 ends the join here, where its flags are 0.
TEST_F(JoinTest, KeyAnswerWaitFailures) {
  struct Case {
    std::vector<std::pair<std::chrono::milliseconds, wire::ControlFrame>> frames;
    // Ends the host's sending side after the frames, which must read as a close (status 8) and not
    // as silence (status 4).
    bool end_stream;
    brindlet_player::NetEnd end;
  };
  const Case cases[] = {
      {{{0ms, frame(0x2a, "x")}}, false,
       {"connection_lost", "unexpected message 0x2a before the key answer", std::nullopt, 7}},
      {{}, false, {"connection_lost", "the host did not answer the key offer", std::nullopt, 4}},
      {{}, true, {"connection_lost", "closed before the key answer", std::nullopt, 8}},
      {{{0ms, frame(0x73, "not json")}}, false,
       {"connection_lost", "key answer: expected value at line 1 column 1", std::nullopt, 7}},
      {{{0ms, frame(0x7e, msp::Refuse{409, "duplicate", "already here"}.to_json_text())}}, false,
       {"host_ended", "already here", "duplicate", 9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.end.message.value_or(""));
    relay();
    // Without this the host would send a valid answer after the script, and the silent case would
    // join.
    answer_offer_ = false;
    const bool end_stream = c.end_stream;
    auto frames = c.frames;
    auto r = join({}, [this, frames, end_stream](wire::Framed& host, Clock::time_point t0) -> boost::asio::awaitable<void> {
      co_await send(frames)(host, t0);
      if (end_stream) {
        // Ending the stream needs the sender itself, so the channel is taken apart. `host` is the
        // same object and must not be used after this; `play_host` returns right after the script
        // because `answer_offer_` is off.
        auto parts = std::move(*host_end_).into_parts();
        if (parts) static_cast<player_test::PipeSend*>(parts->send.get())->end();
      }
    });
    ASSERT_FALSE(r);
    // The rest of this message is the JSON parser's own wording, so only the prefix and the status
    // are compared.
    if (c.end.message->starts_with("key answer: ")) {
      EXPECT_TRUE(r.error().message->starts_with("key answer: ")) << *r.error().message;
      EXPECT_EQ(r.error().status, 7);
    } else {
      EXPECT_EQ(r.error(), c.end);
    }
  }
}

TEST_F(JoinTest, PendingNoticeMovesTheWelcomeDeadline) {
  door();
  const std::string pending = msp::Notice{msp::NoticePending{30}}.to_json_text();
  // 30 notice seconds (300 ms) and the 50 ms grace: a Welcome 340 ms later is in time.
  auto r = join(send({{0ms, frame(14, pending)}, {340ms, frame(2, welcome_text())}}));
  ASSERT_TRUE(r) << r.error().message.value_or("");
  // Without the notice the same Welcome is late.
  auto late = join(send({{340ms, frame(2, welcome_text())}}));
  ASSERT_FALSE(late);
  // A late Welcome gets status 4, the same as a key offer nobody answers.
  EXPECT_EQ(late.error(), (brindlet_player::NetEnd{"connection_lost", "the host did not answer the hello", std::nullopt, 4}));
}

// Kinds 4, 16 and 6 arrive before the Welcome and are handed on in arrival order, not sorted by
// kind. Kind 0x33 is dropped without ending the join, although its flags are 0; before the key
// answer such a frame would be fatal.
TEST_F(JoinTest, EarlyTrackFramesAreKeptInOrder) {
  door();
  auto r = join(send({{0ms, frame(4, "{\"a\":1}")},
                      {0ms, frame(0x33, "dropped")},
                      {0ms, frame(16, "{\"c\":3}")},
                      {0ms, frame(6, "{\"b\":2}")},
                      {0ms, frame(2, welcome_text())}}));
  ASSERT_TRUE(r) << r.error().message.value_or("");
  ASSERT_EQ(r->early_frames.size(), 3u);
  EXPECT_EQ(r->early_frames[0].kind, 4);
  EXPECT_EQ(r->early_frames[1].kind, 16);
  EXPECT_EQ(r->early_frames[2].kind, 6);
  EXPECT_EQ(std::string(r->early_frames[2].body.begin(), r->early_frames[2].body.end()), "{\"b\":2}");
}

// Each case sends one frame after the Hello and fixes the whole end that must follow, including
// the status.
TEST_F(JoinTest, WelcomeWaitEnds) {
  struct Case {
    wire::ControlFrame f;
    brindlet_player::NetEnd end;
  };
  const std::uint8_t three = 3, four = 4, one = 1, nine = 9;
  // The first body byte of a close frame is its reason: 3 gives "kicked" and 1 "host_ended", while
  // 4, the unknown 9 and an empty body all count as a lost connection.
  auto close = [](std::initializer_list<std::uint8_t> body) { return wire::ControlFrame{0x7f, 0, body}; };
  // A refusal's message falls back to its code when empty, as with "starting", and to "refused"
  // when the body cannot be read. The status depends on the refusal: 6 for 503, 2 for 426, 5 for
  // 401.
  const Case cases[] = {
      {frame(0x7e, msp::Refuse{503, "starting", ""}.to_json_text()), {"host_ended", "starting", "starting", 6}},
      {frame(0x7e, msp::Refuse{426, "too_old", "update"}.to_json_text()), {"host_ended", "update", "too_old", 2}},
      {frame(0x7e, msp::Refuse{401, "not_admitted", "no"}.to_json_text()), {"host_ended", "no", "not_admitted", 5}},
      {frame(0x7e, "not json"), {"host_ended", "refused", "refused", 5}},
      {close({three}), {"kicked", "the host closed the session", std::nullopt, 5}},
      {close({one}), {"host_ended", "the host closed the session", std::nullopt, 5}},
      {close({four}), {"connection_lost", "the host closed the session", std::nullopt, 8}},
      {close({nine}), {"connection_lost", "the host closed the session", std::nullopt, 8}},
      {close({}), {"connection_lost", "the host closed the session", std::nullopt, 8}},
      {frame(2, welcome_text(0)),
       {"host_ended", "the host speaks an older model than this Player", "host_too_old", 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.end.message.value_or("") + " " + std::to_string(c.f.kind));
    door();
    auto r = join(send({{0ms, c.f}}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.end);
  }
  door();
  // Valid JSON that is no Welcome: the detail after "welcome: " is the parser's, so only the
  // prefix is checked.
  auto unreadable = join(send({{0ms, frame(2, "{}")}}));
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().message->starts_with("welcome: ")) << *unreadable.error().message;
  EXPECT_EQ(unreadable.error().status, 7);
}

// The answer is well formed and properly signed, but with a certificate whose hash is not the
// pinned one, so the join must end at the key answer, before a Hello is sent.
TEST_F(JoinTest, AnotherHostsCertificateFailsThePin) {
  relay();
  auto r = join(welcome_now(), {}, &other_host_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (brindlet_player::NetEnd{"connection_lost",
                                    "the host's key answer failed the check: the host certificate does not match the pin",
                                    std::nullopt, 5}));
}

// A short pin is compared with the start of the certificate's hash: 16 digits cover its first 8
// bytes.
TEST_F(JoinTest, ALinksSixteenDigitPinPasses) {
  relay();
  plan_.pin = host_.pin.substr(0, 16);
  auto r = join(welcome_now());
  ASSERT_TRUE(r) << r.error().message.value_or("");
  EXPECT_TRUE(seen_.identity_checked);
}

// Here the attempts themselves fail, so there is no played host. The hooks are passed by copy
// because three joins share them: nothing to try, a failing door, and a refusing relay.
TEST_F(JoinTest, RaceFailuresEndTheJoin) {
  net::ConnectHooks hooks;
  hooks.arms.door = [](race::RaceDoor d, std::string label, std::optional<brindlet_reach::tls::ClientIdentity>,
                       std::shared_ptr<race::Abort>) -> race::Task<race::AttemptResult<net::Winner>> {
    co_return std::unexpected(label + ": " + d.host + " said no");
  };
  // The text carries a refusal as status, code and message. The empty message falls back to the
  // code, so the end equals that of a 503 refusal frame.
  hooks.arms.relay_quic = [](race::RelaySettings, std::shared_ptr<race::Abort>)
      -> race::Task<race::AttemptResult<net::Winner>> { co_return std::unexpected(std::string("refused:503:busy:")); };
  auto r = run_task(io_, net::connect(plan_, std::nullopt, false, hooks));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (brindlet_player::NetEnd{"connection_lost", "no door and no relay to try", std::nullopt, 4}));

  door();
  r = run_task(io_, net::connect(plan_, std::nullopt, false, hooks));
  ASSERT_FALSE(r);
  // The elapsed time differs from run to run, in value and unit, so the message is matched by
  // pattern.
  EXPECT_TRUE(std::regex_match(*r.error().message,
                               std::regex(R"(no path after [0-9.]+(s|ms|µs): door 192\.168\.1\.9:7000: 192\.168\.1\.9 said no)")))
      << *r.error().message;
  EXPECT_EQ(r.error().status, 4);

  relay();
  // `relay()` leaves the door in place; without this its failure would be part of the outcome as
  // well.
  plan_.race.doors.clear();
  r = run_task(io_, net::connect(plan_, std::nullopt, false, hooks));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (brindlet_player::NetEnd{"host_ended", "busy", "busy", 6}));
}

TEST(RouteLabel, ByAddress) {
  using race::AttemptKind;
  const std::pair<const char*, const char*> cases[] = {
      {"100.100.1.2", "tailscale"}, {"fd7a:115c:a1e0::5", "tailscale"}, {"100.20.0.1", "public"},
      {"fd7a:1::1", "public"},      {"169.254.3.4", "lan"},             {"fe80::1", "lan"},
      {"host.example", "public"},   {"10.1.2.3", "lan"},                {"172.31.0.1", "lan"},
      {"172.32.0.1", "public"},     {"127.0.0.1", "lan"},               {"::1", "lan"},
      {"fc00::1", "lan"},           {"100.127.255.255", "tailscale"},   {"100.128.0.0", "public"},
  };
  for (const auto& [host, label] : cases) EXPECT_EQ(net::route_label(AttemptKind::Door, host), label) << host;
  EXPECT_EQ(net::route_label(AttemptKind::RelayQuic, "10.0.0.1"), "relay");
  EXPECT_EQ(net::route_label(AttemptKind::RelayWs, ""), "relay-tcp");
}

}  // namespace

namespace {

// The QUIC address splits into host and port, the certificate hash becomes the pin, and the LAN
// address is parsed into an endpoint, so it must be an IP literal.
TEST(RelayInputs, TheRaceRelayAsTheArmsTakeIt) {
  race::RelaySettings r;
  r.slug = "den";
  r.token = "visit:v1";
  r.quic = race::HostPort{"relay.example", 4433};
  r.ws_url = "wss://relay.example/ws";
  r.cert_sha256 = std::string(64, 'b');
  r.lan = race::HostPort{"192.168.1.4", 4434};
  auto in = net::relay_inputs(r);
  EXPECT_EQ(in.quic_host, "relay.example");
  EXPECT_EQ(in.quic_port, 4433);
  EXPECT_EQ(in.ws_url, r.ws_url);
  EXPECT_EQ(in.pin, r.cert_sha256);
  EXPECT_EQ(in.slug, "den");
  EXPECT_EQ(in.token, "visit:v1");
  ASSERT_TRUE(in.lan);
  EXPECT_EQ(in.lan->address().to_string(), "192.168.1.4");
  EXPECT_EQ(in.lan->port(), 4434);
  // A LAN address that is no IP literal is left out; no QUIC address, no QUIC host.
  r.lan = race::HostPort{"relay.lan", 1};
  r.quic.reset();
  in = net::relay_inputs(r);
  EXPECT_FALSE(in.lan);
  EXPECT_FALSE(in.quic_host);
}

}  // namespace
