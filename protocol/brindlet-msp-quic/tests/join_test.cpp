// The join as a client sees it on the wire, over a real native door on
// loopback: key offers, the Hello, identities, refusals and their closes, the
// pending Notice and the Welcome.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <thread>

#include "brindlet_msp/welcome.hpp"
#include "brindlet_msp_quic/join.hpp"
#include "brindlet_msp_quic/join_parts.hpp"
#include "brindlet_msp_quic/key_agreement.hpp"
#include "brindlet_msp_quic/quic_streams.hpp"
#include "brindlet_msp_quic/signal.hpp"
#include "support/door_client.hpp"
#include "support/log_capture.hpp"
#include "support/quic_fixture.hpp"

using namespace brindlet_msp_quic;
using namespace brindlet_msp_quic::test_support;
using brindlet_msp::MediaMode;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// Plays the client's side of a join against a host on the same io_context and checks the frames,
// closes and admission requests that result. JoinTest opens a native door whose finished joins
// land in a SessionChannel, while RelayJoinTest serves a QUIC endpoint and calls server::handshake
// itself with a relay leg's input. In both, TestAcceptor records the requests and gives the
// admission answer that the test chose. Neither end moves unless io_ is run, so waits for the wire
// go through pump() or next().
class TestAcceptor : public Acceptor {
 public:
  struct Seen {
    std::optional<std::string> identity;
    bool sealed = false;
    bool via_relay = false;
  };
  // Read when a Hello reaches admission, so a test that replaces it does so before sending one.
  std::function<JoinOutcome(const JoinRequest&)> answer = [](const JoinRequest&) { return Admitted{}; };
  std::vector<Seen> seen;

  JoinOutcome admit(const JoinRequest& r) override {
    // Recorded before the answer is made, so refused requests show up too. An empty list therefore
    // proves that a join failed before admission was asked.
    seen.push_back({r.identity, r.sealed, r.via_relay});
    return answer(r);
  }
};

class JoinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    identity_ = make_identity("host");
    acceptor_ = std::make_shared<TestAcceptor>();
    sessions_ = std::make_shared<server::SessionChannel>();
  }

  void TearDown() override {
    clients_.clear();
    if (door_) door_->endpoint->close();
    // A stopped io_context runs nothing until it is restarted. The poll then lets handlers left
    // over from the closes finish while the fixture's members still exist.
    io_.restart();
    io_.poll();
  }

  // Opens the door with these waits.
  void open(server::JoinWaits waits = {}) {
    NativeDoorParams params;
    params.bind_address = boost::asio::ip::make_address("127.0.0.1");
    params.config_inputs.identity = &identity_;
    params.config_inputs.host_name = "studio";
    params.acceptor = acceptor_;
    // The join runs on io_ like the clients, and `waits` lets a test shorten its timers.
    params.join = server::join_with(io_.get_executor(), sessions_, waits);
    auto door = server::open_native_door(io_, params, 0);
    ASSERT_TRUE(door) << door.error().text();
    door_ = std::move(*door);
  }

  // A client with its control stream open.
  DoorClient& connect(std::optional<Identity> certificate = std::nullopt) {
    // Held by pointer so that the returned reference stays valid when a later client makes the
    // vector grow.
    auto& c = *clients_.emplace_back(std::make_unique<DoorClient>(io_, door_->endpoint->local_port(),
                                                                  identity_.fingerprint(), std::move(certificate)));
    EXPECT_TRUE(pump([&] { return c.up(); }));
    c.open();
    return c;
  }

  // Runs client and host together, as both live on io_. The limit is a ceiling for a slow machine,
  // not a delay.
  bool pump(const std::function<bool()>& done, std::chrono::milliseconds limit = seconds(20)) {
    return run_until(io_, done, limit);
  }

  // The next frame from the host, waiting for it.
  std::optional<ReceivedFrame> next(DoorClient& c, std::chrono::milliseconds limit = seconds(20)) {
    std::optional<ReceivedFrame> f;
    // A frame once taken is kept, so checking the condition again cannot pop the following one and
    // lose it. A closed connection ends the wait as well, since no further frame will come.
    pump([&] { return (f = f ? f : c.take_frame()).has_value() || c.closed().has_value(); }, limit);
    // A frame can arrive together with the close, so look once more before giving nothing.
    if (!f) f = c.take_frame();
    return f;
  }

  // Offers a key, takes the answer and seals; gives the transcript.
  Bytes agree(DoorClient& c, const Bytes& binding = {}) {
    c.offer();
    auto answer = next(c);
    EXPECT_TRUE(answer);
    if (!answer) return {};
    EXPECT_EQ(answer->kind, 0x73);
    // Both ends must use the same binding, because it is part of the transcript the host signs. A
    // door's is empty, hence the default.
    auto transcript = c.accept_answer(*answer, identity_.fingerprint(), binding);
    EXPECT_TRUE(transcript);
    // A failed agreement gives an empty transcript, along with the failure recorded above.
    return transcript.value_or(Bytes{});
  }

  static std::string hello_text(const brindlet_msp::Hello& h) { return h.serialize(); }

  boost::asio::io_context io_;
  Identity identity_;
  std::shared_ptr<TestAcceptor> acceptor_;
  std::shared_ptr<server::SessionChannel> sessions_;
  std::optional<NativeDoor> door_;
  std::vector<std::unique_ptr<DoorClient>> clients_;
};

TEST_F(JoinTest, KeyOffersOnTheWireAreAnsweredOrClosedWithTheirReasons) {
  LogCapture log("brindlet_msp_quic::server");
  open();
  // One valid offer is the base of nearly all cases, each of which changes a copy, so a refusal
  // can be traced to that change.
  auto good = brindlet_msp::ClientKeyExchange::start()->offer();
  auto with = [&](auto change) {
    brindlet_msp::KeyOffer o = good;
    change(o);
    return o.to_json();
  };
  auto upper = [](std::string s) {
    for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
  };
  std::string padded = good.to_json();
  // JSON allows trailing spaces, so padding reaches the limit of 8192 bytes without changing the
  // offer. One more space crosses it.
  padded.resize(8192, ' ');
  struct Case {
    std::string name, body;
    std::string reason;  // empty: answered with a key answer
    std::string text;    // the logged failure
  };
  const std::string refused = "key offer refused";
  // The client gets a general reason, while the log names the failing check. A key is 32 bytes, or
  // 64 hex digits, so 62 and 66 digits are one byte off on either side. A nonce is 16 bytes, and
  // 31 digits leave it one digit short.
  const Case cases[] = {
      {"8,192 bytes are parsed", padded, "", ""},
      {"upper-case hex", with([&](auto& o) { o.pubkey = upper(o.pubkey); o.nonce = upper(o.nonce); }), "", ""},
      {"8,193 bytes are not", padded + " ", "key offer too large", "KeyOffer above the limit"},
      {"version 2", with([](auto& o) { o.v = 2; }), refused, "KeyOffer refused: key message version 2 is not 1"},
      {"X25519", with([](auto& o) { o.alg = "X25519"; }), refused,
       "KeyOffer refused: key agreement \"X25519\" is not x25519"},
      {"62 digits", with([](auto& o) { o.pubkey.resize(62); }), refused,
       "KeyOffer refused: a key field is not 32 hex bytes"},
      {"66 digits", with([](auto& o) { o.pubkey += "ab"; }), refused,
       "KeyOffer refused: a key field is not 32 hex bytes"},
      {"a non-hex character", with([](auto& o) { o.pubkey[10] = 'g'; }), refused,
       "KeyOffer refused: a key field is not 32 hex bytes"},
      {"31-digit nonce", with([](auto& o) { o.nonce.resize(31); }), refused,
       "KeyOffer refused: a key field is not 16 hex bytes"},
      {"not an offer", "nope", "bad key offer", "bad KeyOffer: "},
  };
  for (const Case& k : cases) {
    // A refusal ends the connection, so each case needs a client of its own. The door stays open
    // throughout.
    auto& c = connect();
    c.send_frame(0x72, k.body);
    if (k.reason.empty()) {
      auto answer = next(c);
      ASSERT_TRUE(answer) << k.name;
      EXPECT_EQ(answer->kind, 0x73) << k.name;
      // An accepted offer ends its case here, since the checks below are about the close.
      continue;
    }
    ASSERT_TRUE(pump([&] { return c.closed().has_value(); })) << k.name;
    EXPECT_EQ(c.closed()->kind, quic::CloseInfo::Kind::Application) << k.name;
    EXPECT_EQ(c.closed()->code, 4u) << k.name;
    EXPECT_EQ(c.closed()->reason, k.reason) << k.name;
    EXPECT_TRUE(c.raw().empty()) << k.name << ": nothing is written before the close";
    EXPECT_NE(log.text().find("msp: handshake failed: " + k.text), std::string::npos) << k.name << "\n"
                                                                                       << log.text();
  }
  // No case goes on to send a Hello, so even the answered offers never reach admission.
  EXPECT_TRUE(acceptor_->seen.empty());
}

TEST_F(JoinTest, ASealedHelloWithAProofJoinsUnderTheProvenIdentity) {
  open();
  // This certificate differs from the one behind the proof below, so the test can tell which of
  // them names the client.
  auto& c = connect(make_identity("tls-only"));
  const Bytes transcript = agree(c);
  ASSERT_EQ(transcript.size(), 90u);
  // Bytes 88 and 89 hold the binding's length, which is 0 at a door. A binding would follow from
  // byte 90.
  EXPECT_EQ(transcript[88], 0);
  EXPECT_EQ(transcript[89], 0);

  const Identity viewer = make_identity("viewer");
  auto hello = test_hello();
  // The proof signs this connection's transcript, so it can only be made after agree().
  hello.identity = c.proof(viewer);
  c.send_frame(0x01, hello_text(hello));
  auto welcome_frame = next(c);
  ASSERT_TRUE(welcome_frame);
  ASSERT_EQ(welcome_frame->kind, 0x02) << welcome_frame->text();
  auto welcome = brindlet_msp::Welcome::deserialize(welcome_frame->text());
  ASSERT_TRUE(welcome) << welcome_frame->text();
  EXPECT_EQ(welcome->host_name, "studio");
  EXPECT_EQ(welcome->media, MediaMode::stream);
  EXPECT_EQ(welcome->max_datagram, 0);

  ASSERT_EQ(acceptor_->seen.size(), 1u);
  EXPECT_TRUE(acceptor_->seen[0].sealed);
  // The proof decides, not the TLS certificate.
  EXPECT_EQ(acceptor_->seen[0].identity, viewer.fingerprint());

  // The client may read its Welcome before the session is in the channel, so keep running io_
  // until it is there.
  ASSERT_TRUE(pump([&] { return sessions_->size() == 1; }));
  auto joined = sessions_->try_recv();
  ASSERT_TRUE(joined);
  EXPECT_TRUE(joined->control.shared()->sealed);
  // The host keeps the same Welcome that the client parsed off the wire.
  EXPECT_EQ(joined->welcome, *welcome);
  EXPECT_EQ(joined->identity, viewer.fingerprint());
  // The session holds the id as a number and the Welcome holds its text, so one is converted to
  // compare them.
  EXPECT_EQ(server::session_id_text(joined->session_id), welcome->session_id);
  EXPECT_FALSE(c.closed());
}

TEST_F(JoinTest, ProofsThatDoNotHoldAreRefusedWith401) {
  open();
  const Identity viewer = make_identity("viewer");
  struct Case {
    const char* name;
    // Gets the finished proof and may use the fixture to replace it before the Hello goes out.
    std::function<void(brindlet_msp::IdentityProof&, DoorClient&)> spoil;
  };
  const Case cases[] = {
      {"a valid signature over another session's transcript",
       [&](brindlet_msp::IdentityProof& p, DoorClient&) {
         // Another connection agrees on its own keys and so has its own transcript. The signature
         // made there is sound but does not cover the one checked here.
         auto& other = connect();
         (void)agree(other);
         p = other.proof(viewer);
       }},
      {"odd-length hex", [](brindlet_msp::IdentityProof& p, DoorClient&) { p.sig.pop_back(); }},
  };
  for (const Case& k : cases) {
    auto& c = connect();
    (void)agree(c);
    // The rest of the Hello is the usual valid one, so the proof is the only thing left to refuse.
    auto hello = test_hello();
    hello.identity = c.proof(viewer);
    k.spoil(*hello.identity, c);
    c.send_frame(0x01, hello_text(hello));
    auto refuse = next(c);
    ASSERT_TRUE(refuse) << k.name;
    EXPECT_EQ(refuse->kind, 0x7E) << k.name;
    EXPECT_EQ(refuse->text(), R"({"status":401,"error":"bad_identity","message":"the identity proof does not verify"})")
        << k.name;
    ASSERT_TRUE(pump([&] { return c.closed().has_value(); })) << k.name;
    // The close repeats the refusal: its status as the code and its error as the reason.
    EXPECT_EQ(c.closed()->code, 401u) << k.name;
    EXPECT_EQ(c.closed()->reason, "bad_identity") << k.name;
  }
  EXPECT_TRUE(acceptor_->seen.empty()) << "refused before admission is asked";
}

TEST_F(JoinTest, APlainHelloJoinsUnderTheTlsCertificateOrNone) {
  open();
  const Identity client_cert = make_identity("player");
  // The order matters: the acceptor's first entry is the client with a certificate, the second the
  // one without.
  for (bool with_cert : {true, false}) {
    auto& c = with_cert ? connect(client_cert) : connect();
    c.send_frame(0x01, hello_text(test_hello()));
    auto welcome = next(c);
    ASSERT_TRUE(welcome);
    EXPECT_EQ(welcome->kind, 0x02) << welcome->text();
  }
  ASSERT_EQ(acceptor_->seen.size(), 2u);
  EXPECT_FALSE(acceptor_->seen[0].sealed);
  EXPECT_EQ(acceptor_->seen[0].identity, client_cert.fingerprint());
  // No certificate is no obstacle here: the client is admitted, and the acceptor sees that it has
  // no identity.
  EXPECT_EQ(acceptor_->seen[1].identity, std::nullopt);
}

TEST_F(JoinTest, AnythingButAHelloGetsTheCloseFrameThenCloseFour) {
  open();
  struct Case {
    const char* name;
    std::function<void(DoorClient&)> act;
    const char* reason;
  };
  // A finished stream counts as a wrong first frame, not as silence, so it closes with 4 and
  // "expected hello" rather than 5 and "no hello".
  const Case cases[] = {
      {"another first kind", [](DoorClient& c) { c.send_frame(9, ""); }, "expected hello"},
      {"the stream ended", [](DoorClient& c) { c.finish(); }, "expected hello"},
      {"a Hello that does not parse", [](DoorClient& c) { c.send_frame(1, "{}"); }, "bad hello"},
  };
  for (const Case& k : cases) {
    auto& c = connect();
    k.act(c);
    ASSERT_TRUE(pump([&] { return c.closed().has_value(); })) << k.name;
    // Compares all the bytes received, so this also proves that nothing else was written. No keys
    // were agreed, so the frame is in the clear.
    EXPECT_EQ(c.raw(), (Bytes{0x03, 0x00, 0x7F, 0x00, 0x04})) << k.name;
    EXPECT_EQ(c.closed()->code, 4u) << k.name;
    EXPECT_EQ(c.closed()->reason, k.reason) << k.name;
  }
}

TEST_F(JoinTest, AfterTheKeyAnswerTheSealedCloseFrameGoesOutToo) {
  open();
  auto& c = connect();
  (void)agree(c);
  // The same wrong kind as in the plain test, but now sent and answered under the agreed keys.
  c.send_frame(9, "");
  auto close = next(c);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->kind, 0x7F);
  // The body is the close code alone. The frame is read through next() because its raw bytes are
  // sealed.
  EXPECT_EQ(close->body, Bytes{4});
  ASSERT_TRUE(pump([&] { return c.closed().has_value(); }));
  EXPECT_EQ(c.closed()->reason, "expected hello");
}

TEST_F(JoinTest, SilenceAfterTheKeyAnswerClosesWithNoHelloAfterFiveSeconds) {
  LogCapture log("brindlet_msp_quic::server");
  open();
  auto& c = connect();
  // Sends only the offer and never a Hello, so the wait that starts with the key answer runs out.
  c.offer();
  auto answer = next(c);
  ASSERT_TRUE(answer);
  ASSERT_TRUE(pump([&] { return c.closed().has_value(); }, seconds(30)));
  // Counted from the answer's arrival. The host's clock starts a little before that, so the lower
  // bound is slightly under 5 s.
  const auto waited = c.closed_at() - answer->at;
  EXPECT_EQ(c.closed()->code, 5u);
  EXPECT_EQ(c.closed()->reason, "no hello");
  EXPECT_GE(waited, milliseconds(4900));
  EXPECT_LT(waited, milliseconds(9000));  // 5 s, with room for a loaded machine
  EXPECT_NE(log.text().find("msp: handshake failed: no sealed Hello within 5 s of the key answer"),
            std::string::npos);
}

TEST_F(JoinTest, NoFirstFrameInTimeClosesWithNoHello) {
  LogCapture log("brindlet_msp_quic::server");
  // Shortens the wait to 300 ms to keep the test quick. The log text checked at the end still says
  // 5 s, because its wording does not follow the setting.
  open({.hello = milliseconds(300)});
  for (bool open_stream : {false, true}) {
    auto& c = connect();
    // These two bytes announce a length of 5 with nothing after them, so the host never gets a
    // whole frame and treats it as silence.
    if (open_stream) c.send(Bytes{5, 0});  // a stream with half a frame on it
    ASSERT_TRUE(pump([&] { return c.closed().has_value(); }));
    EXPECT_EQ(c.closed()->code, 5u);
    EXPECT_EQ(c.closed()->reason, "no hello");
  }
  EXPECT_NE(log.text().find("msp: handshake failed: no Hello within 5 s"), std::string::npos);
}

TEST_F(JoinTest, RefusalsAreSentThenTheConnectionClosesWithTheStatusWithinHalfASecond) {
  open();
  struct Case {
    const char* name;
    std::function<void(brindlet_msp::Hello&)> change;
    // When empty, the acceptor would admit, so the refusal has to come from the join's own version
    // and capability checks.
    std::optional<brindlet_msp::Refuse> by_acceptor;
    std::string expected;
  };
  // The last case leaves no media mode and only a codec the host does not share, while keeping a
  // valid version so that the version check does not answer first.
  const Case cases[] = {
      {"the acceptor refuses", [](auto&) {}, server::refusal(403, "not_allowed", "no entry"),
       R"({"status":403,"error":"not_allowed","message":"no entry"})"},
      {"a client too old", [](auto& h) { h.v = 1; }, std::nullopt,
       R"({"status":426,"error":"too_old","message":"the versions do not meet"})"},
      {"no media mode in common", [](auto& h) { h.caps.media = {}; h.caps.codecs = {{"vp9", {}, 0, 0, 0}}; },
       std::nullopt, R"({"status":403,"error":"incompatible","message":"no common codec, media mode or audio"})"},
  };
  for (const Case& k : cases) {
    // Set again for each case, because the lambda refers to the current k.
    acceptor_->answer = [&](const JoinRequest&) -> JoinOutcome {
      if (k.by_acceptor) return *k.by_acceptor;
      return Admitted{};
    };
    auto& c = connect();
    auto hello = test_hello();
    k.change(hello);
    c.send_frame(0x01, hello_text(hello));
    auto refuse = next(c);
    ASSERT_TRUE(refuse) << k.name;
    EXPECT_EQ(refuse->kind, 0x7E) << k.name;
    EXPECT_EQ(refuse->text(), k.expected) << k.name;
    // The client keeps its end open: the host closes after about 500 ms.
    ASSERT_TRUE(pump([&] { return c.closed().has_value(); })) << k.name;
    EXPECT_TRUE(c.stream_ended()) << k.name << ": the control stream was finished";
    // Parsed back so that the close can be compared with what was sent: 403 and "not_allowed" in
    // the first case.
    auto parsed = brindlet_msp::Refuse::deserialize(refuse->text());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(c.closed()->kind, quic::CloseInfo::Kind::Application) << k.name;
    EXPECT_EQ(c.closed()->code, parsed->status) << k.name;
    EXPECT_EQ(c.closed()->reason, parsed->error) << k.name;
    const auto after = c.closed_at() - refuse->at;
    // The lower bound matters as much as the upper one. Closing a QUIC connection can discard
    // stream data still on its way, so the host has to leave the client time to read the refusal.
    EXPECT_GE(after, milliseconds(400)) << k.name;
    EXPECT_LT(after, milliseconds(2000)) << k.name;  // 500 ms, with room for a loaded machine
  }
}

TEST_F(JoinTest, APendingAnswerAnnouncesAtMostThirtySecondsThenTimesOut) {
  // The admission wait runs a hundred times faster; the Notice still names the
  // real seconds.
  open({.pending_divisor = 100});
  // Holds the answering ends open. Letting one go would refuse the join at once, and the timeout
  // would never be reached.
  std::vector<AdmissionReply> replies;
  acceptor_->answer = [&](const JoinRequest&) -> JoinOutcome {
    // 45 s is first capped to 30 s, which the Notice announces, and the divisor of 100 then makes
    // the real wait 300 ms.
    auto [reply, pending] = pending_answer(seconds(45));
    replies.push_back(std::move(reply));  // kept, never answered
    return pending;
  };
  auto& c = connect();
  c.send_frame(0x01, hello_text(test_hello()));
  auto notice = next(c);
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->kind, 0x0E);
  EXPECT_EQ(notice->text(), R"({"type":"pending","timeout_s":30})");
  auto refuse = next(c);
  ASSERT_TRUE(refuse);
  EXPECT_EQ(refuse->text(), R"({"status":423,"error":"timeout","message":"the host did not answer"})");
  EXPECT_GE(refuse->at - notice->at, milliseconds(250));  // 300 ms here
  ASSERT_TRUE(pump([&] { return c.closed().has_value(); }));
  // A timeout closes like any other refusal, with its status and error.
  EXPECT_EQ(c.closed()->code, 423u);
  EXPECT_EQ(c.closed()->reason, "timeout");
}

TEST_F(JoinTest, APendingAnswerOfTenAndAHalfSecondsSaysTenAndWaitsTenAndAHalf) {
  open();
  std::vector<AdmissionReply> replies;
  acceptor_->answer = [&](const JoinRequest&) -> JoinOutcome {
    // No divisor here, so this test really takes about ten and a half seconds.
    auto [reply, pending] = pending_answer(milliseconds(10'500));
    replies.push_back(std::move(reply));
    return pending;
  };
  auto& c = connect();
  c.send_frame(0x01, hello_text(test_hello()));
  auto notice = next(c);
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->text(), R"({"type":"pending","timeout_s":10})");
  // The limit must exceed the 10.5 s wait, with room for a slow machine.
  auto refuse = next(c, seconds(30));
  ASSERT_TRUE(refuse);
  EXPECT_EQ(refuse->kind, 0x7E);
  const auto waited = refuse->at - notice->at;
  // Above 10 s, which proves that only the announced number is rounded down and the wait keeps its
  // half second.
  EXPECT_GE(waited, milliseconds(10'400));
  EXPECT_LT(waited, milliseconds(14'000));
}

TEST_F(JoinTest, APendingAnswerThatArrivesOrIsDroppedDecides) {
  open();
  std::optional<AdmissionReply> reply;
  acceptor_->answer = [&](const JoinRequest&) -> JoinOutcome {
    auto made = pending_answer(seconds(30));
    // The answering end moves out to the test and the waiting end goes to the join. The second
    // client's request replaces the first reply, which has been used by then.
    reply.emplace(std::move(made.first));
    return made.second;
  };
  // Answered from another thread while the join waits.
  auto& admitted = connect();
  admitted.send_frame(0x01, hello_text(test_hello()));
  ASSERT_TRUE(next(admitted));  // the Notice
  // TLS is long done, but the join's handshake is not: it still holds its
  // place in the door's handshake limit while it waits for the answer.
  EXPECT_EQ(door_->gate->total(), 1u);
  // The thread has ended before io_ runs again, so the answer is given while the join is
  // suspended. next() then lets the join pick it up.
  std::thread([&] { reply->answer(Admitted{}); }).join();
  auto welcome = next(admitted);
  ASSERT_TRUE(welcome);
  EXPECT_EQ(welcome->kind, 0x02);
  EXPECT_TRUE(pump([&] { return door_->gate->total() == 0; })) << "the place goes back once the join is answered";

  // The answering end dropped: refused at once.
  auto& dropped = connect();
  dropped.send_frame(0x01, hello_text(test_hello()));
  auto notice = next(dropped);
  ASSERT_TRUE(notice);
  // Destroys the answering end without an answer. The client is told the same as after a timeout.
  reply.reset();
  auto refuse = next(dropped);
  ASSERT_TRUE(refuse);
  EXPECT_EQ(refuse->text(), R"({"status":423,"error":"timeout","message":"the host did not answer"})");
  // Far below the 30 s wait, so the refusal came from the drop and not from the timer.
  EXPECT_LT(refuse->at - notice->at, seconds(5));
}

TEST_F(JoinTest, WelcomeMaxDatagramIsZeroForStreamAndNeverAboveTheConnection) {
  open();
  struct Case {
    std::vector<MediaMode> media;
    std::uint16_t client_max;
    std::optional<std::uint16_t> expected;  // nothing: at most the connection's and 1200
  };
  // Stream mode gives 0 even though the client allows 1200. In datagram mode 1100 is below the
  // other limits and passes unchanged, while 9000 is cut to what the connection and the 1200 cap
  // allow.
  const Case cases[] = {
      {{MediaMode::stream}, 1200, 0},
      {{MediaMode::datagram}, 1100, 1100},
      {{MediaMode::datagram}, 9000, std::nullopt},
  };
  for (const Case& k : cases) {
    auto& c = connect();
    auto hello = test_hello(k.media);
    hello.caps.max_datagram = k.client_max;
    c.send_frame(0x01, hello_text(hello));
    auto frame = next(c);
    ASSERT_TRUE(frame);
    auto welcome = brindlet_msp::Welcome::deserialize(frame->text());
    ASSERT_TRUE(welcome) << frame->text();
    EXPECT_EQ(welcome->media, k.media.front());
    if (k.expected) {
      EXPECT_EQ(welcome->max_datagram, *k.expected);
    } else {
      // 0 is the value for stream mode, so a datagram session must get more than that.
      EXPECT_GT(welcome->max_datagram, 0);
      EXPECT_LE(welcome->max_datagram, 1200);
      EXPECT_LE(welcome->max_datagram, c.connection().max_datagram_payload());
    }
    EXPECT_EQ(welcome->session_id.size(), 16u);
    EXPECT_EQ(welcome->session_id.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
}

// A relay leg's join: the same handshake over a QUIC connection, with the leg's
// binding bytes and the key offer compulsory.
class RelayJoinTest : public JoinTest {
 protected:
  // Serves QUIC without a door, so the test decides what the handshake is given. The host's
  // identity signs both the TLS handshake and the key answer, which is why dial() and the
  // agreement check the same fingerprint.
  void start(Bytes binding) {
    relay_identity_ = make_identity("relay-host");
    DoorInputs inputs;
    inputs.identity = &relay_identity_;
    inputs.host_name = "studio";
    config_ = server::door_config(inputs, 0, DoorLimits::none());
    quic::ServerOptions options;
    options.chain = relay_identity_.chain;
    options.key = relay_identity_.key;
    options.alpn = {"msp/2"};
    options.on_connection = [this, binding](std::shared_ptr<quic::Connection> c) {
      // Nobody waits for this coroutine, and it writes to the fixture. It leaves its result in
      // outcome_, which tests must pump for.
      boost::asio::co_spawn(io_, join(std::move(c), binding), boost::asio::detached);
    };
    auto fd = server::bind_udp(boost::asio::ip::make_address("127.0.0.1"), 0);
    ASSERT_TRUE(fd);
    auto ep = quic::Endpoint::serve(io_, std::move(*fd), std::move(options));
    ASSERT_TRUE(ep);
    server_ = *ep;
  }

  // Replaces the base teardown, since the host here is server_ and door_ is never opened. The
  // order is the same: clients, host, then leftover handlers.
  void TearDown() override {
    clients_.clear();
    if (server_) server_->close();
    io_.restart();
    io_.poll();
  }

  // Takes its arguments by value, so they live in the coroutine's frame across each suspension.
  brindlet_reach::wire::Task<void> join(std::shared_ptr<quic::Connection> c, Bytes binding) {
    auto up = std::make_shared<Signal>();
    quic::ConnectionHandlers others;
    // Has to be set before attach() takes the handlers: nothing else raises the signal awaited
    // below.
    others.on_handshake = [up] { up->raise(); };
    auto hub = binding::QuicStreams::attach(c, std::move(others));
    co_await up->wait();
    auto stream = co_await hub->accept_bidi(Clock::now() + seconds(20));
    // Without a stream in 20 s outcome_ stays empty, and a test waiting for it fails.
    if (!stream) co_return;
    auto channel = std::make_shared<brindlet_reach::wire::Framed>(hub->send(*stream), hub->recv(*stream));
    ControlReader reader(channel);
    // The first frame is read here and handed to the handshake with the reader, which supplies the
    // frames after it.
    auto first = co_await reader.read_frame();
    auto bound = std::make_shared<Binding>(binding::quic_link(hub, *stream), channel, DatagramPrefix{},
                                           c->max_datagram_payload());
    // The RelayLegJoin makes this a relay leg: it brings the binding and the client's address, and
    // makes the key offer compulsory. The reader, binding and first frame are moved in, so they
    // must not be used afterwards.
    server::HandshakeInput input{bound,   std::move(reader), std::nullopt, std::nullopt,
                                 server::RelayLegJoin{std::move(binding), "198.51.100.7:4000", nullptr},
                                 c->rate(), std::move(first), config_, acceptor_};
    // Set only when the handshake has returned, which after a refusal includes its wait for the
    // client to close.
    outcome_ = co_await server::handshake(std::move(input));
  }

  DoorClient& dial() {
    auto& c = *clients_.emplace_back(
        std::make_unique<DoorClient>(io_, server_->local_port(), relay_identity_.fingerprint()));
    EXPECT_TRUE(pump([&] { return c.up(); }));
    c.open();
    return c;
  }

  Identity relay_identity_;
  std::shared_ptr<const DoorConfig> config_;
  std::shared_ptr<quic::Endpoint> server_;
  std::optional<server::HandshakeOutcome> outcome_;
};

TEST_F(RelayJoinTest, APlainHelloIsRefusedWithSealedPath) {
  start({});
  auto& c = dial();
  // A door admits this same Hello, so the refusal is due to the relay leg alone.
  c.send_frame(0x01, hello_text(test_hello()));
  auto refuse = next(c);
  ASSERT_TRUE(refuse);
  EXPECT_EQ(refuse->kind, 0x7E);
  EXPECT_EQ(refuse->text(),
            R"({"status":426,"error":"sealed_path","message":"a relay leg must start with a key offer"})");
  ASSERT_TRUE(pump([&] { return c.closed().has_value(); }));
  EXPECT_EQ(c.closed()->code, 426u);
  EXPECT_EQ(c.closed()->reason, "sealed_path");
  ASSERT_TRUE(pump([&] { return outcome_.has_value(); }));
  // The handshake's caller learns of the refusal too, not just the client.
  EXPECT_TRUE(std::holds_alternative<server::Refused>(*outcome_));
  EXPECT_TRUE(acceptor_->seen.empty());
}

TEST_F(RelayJoinTest, AClientThatClosesAtOnceEndsTheRefusalsWaitAtOnce) {
  start({});
  auto& c = dial();
  c.send_frame(0x01, hello_text(test_hello()));
  auto refuse = next(c);
  ASSERT_TRUE(refuse);
  // Taken after the refusal has arrived and just before the client closes. The host would
  // otherwise wait about 500 ms, so an outcome within 400 ms shows that the close ended the wait.
  const auto closed_here = Clock::now();
  c.connection().close(0, "bye");
  ASSERT_TRUE(pump([&] { return outcome_.has_value(); }));
  EXPECT_LT(Clock::now() - closed_here, milliseconds(400)) << "the host did not wait out its 500 ms";
}

TEST_F(RelayJoinTest, ABindingOverTheLimitIsCutToItsFirst65535Bytes) {
  Bytes binding(70'000);
  // Multiplying by 7 gives 256 different bytes before the pattern repeats, so a binding shifted by
  // a few bytes would not compare equal.
  for (std::size_t i = 0; i < binding.size(); ++i) binding[i] = static_cast<std::uint8_t>(i * 7);
  start(binding);
  auto& c = dial();
  c.offer();
  auto answer = next(c);
  ASSERT_TRUE(answer);
  // The client is given all 70,000 bytes and must cut them just as the host does, or the signature
  // would not match.
  auto transcript = c.accept_answer(*answer, relay_identity_.fingerprint(), binding);
  ASSERT_TRUE(transcript) << "the host signed the same cut binding";
  // 88 fixed bytes, 2 for the length and 65,535 of the binding.
  EXPECT_EQ(transcript->size(), 65'625u);
  // The length field is 0xFFFF, the most that two bytes can hold, which is where the limit comes
  // from.
  EXPECT_EQ((*transcript)[88], 0xFF);
  EXPECT_EQ((*transcript)[89], 0xFF);
  EXPECT_TRUE(std::equal(binding.begin(), binding.begin() + 65'535, transcript->begin() + 90));

  c.send_frame(0x01, hello_text(test_hello()));
  auto welcome = next(c);
  ASSERT_TRUE(welcome);
  EXPECT_EQ(welcome->kind, 0x02) << welcome->text();
  ASSERT_EQ(acceptor_->seen.size(), 1u);
  EXPECT_TRUE(acceptor_->seen[0].via_relay);
  EXPECT_TRUE(acceptor_->seen[0].sealed);
  ASSERT_TRUE(pump([&] { return outcome_.has_value(); }));
  // An admitted join ends as a JoinedSession, the other outcome from the Refused seen above.
  auto* joined = std::get_if<server::JoinedSession>(&*outcome_);
  ASSERT_TRUE(joined);
  ASSERT_TRUE(joined->relay_leg);
  // The address given to the handshake with the relay leg comes back on the session.
  EXPECT_EQ(joined->relay_leg->address, "198.51.100.7:4000");
}

}  // namespace
