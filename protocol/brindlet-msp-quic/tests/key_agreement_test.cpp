// The door's half of the key agreement on a control channel of in-memory streams.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "brindlet_msp/wire.hpp"
#include "brindlet_msp_quic/key_agreement.hpp"
#include "support/quic_fixture.hpp"

using namespace brindlet_msp_quic;
namespace wire = brindlet_reach::wire;
using Bytes = std::vector<std::uint8_t>;

namespace {

// What the host writes, kept; what it reads, given from a list of chunks.
struct Wire {
  Bytes written;
  std::vector<Bytes> to_read;
};

// Appends each write to the shared Wire and reports success, so a test sees exactly the bytes the
// host sent, in order.
class KeyAgreementMemSend : public wire::SendStream {
 public:
  explicit KeyAgreementMemSend(Wire& w) : w_(w) {}
  wire::Task<std::expected<void, std::string>> write_all(std::span<const std::uint8_t> b) override {
    w_.written.insert(w_.written.end(), b.begin(), b.end());
    co_return std::expected<void, std::string>{};
  }

 private:
  // Held by reference, so the Wire must outlive the stream; the fixture ensures this by declaring
  // wire_ before reader_.
  Wire& w_;
};

// Gives one queued chunk per read, so a test decides where reads split, and reports End once the
// list is empty. With nothing queued a read ends at once instead of waiting.
class MemRecv : public wire::RecvStream {
 public:
  explicit MemRecv(Wire& w) : w_(w) {}
  wire::Task<wire::StreamRead> read(std::span<std::uint8_t> out, wire::Clock::time_point) override {
    if (w_.to_read.empty()) co_return wire::StreamRead{wire::StreamRead::Status::End, 0, {}};
    // Moved out first, because the erase on the next line destroys the front element.
    Bytes chunk = std::move(w_.to_read.front());
    w_.to_read.erase(w_.to_read.begin());
    std::copy(chunk.begin(), chunk.end(), out.begin());
    co_return wire::StreamRead{wire::StreamRead::Status::Data, chunk.size(), {}};
  }

 private:
  Wire& w_;
};

// Runs one task to its end on the calling thread and returns its result. The task must be able to
// finish on work queued in io alone: run() returns once none is left, and by then out must hold
// the value.
template <class T>
T key_agreement_run(boost::asio::io_context& io, wire::Task<T> task) {
  std::optional<T> out;
  boost::asio::co_spawn(io, [&]() -> wire::Task<void> { out = co_await std::move(task); }, boost::asio::detached);
  io.run();
  // run() leaves the context stopped when it runs out of work; without restart() the next call
  // would return before its task had run.
  io.restart();
  return std::move(*out);
}

// Holds the host's side: a signing identity and a control reader over the in-memory wire. The
// reader keeps state between calls, since a successful answer makes it expect sealed frames, so
// independent agreements each need a new one.
class KeyAgreementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    identity_ = test_support::make_identity("door");
    auto s = server::signing_identity(identity_);
    ASSERT_TRUE(s) << s.error();
    host_.emplace(std::move(*s));
    // Both streams refer to the same wire_, so replacing the reader does not clear what the wire
    // has recorded.
    reader_ = std::make_unique<ControlReader>(
        std::make_shared<wire::Framed>(std::make_unique<KeyAgreementMemSend>(wire_), std::make_unique<MemRecv>(wire_)));
  }

  // Hands the offer's bytes straight to answer_offer, without queueing them on the wire. The view
  // of body stays valid because the task has finished before this returns.
  std::expected<Bytes, server::JoinClose> answer(std::string_view body) {
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
    return key_agreement_run(io_, server::answer_offer(*reader_, bytes, *host_, {}));
  }

  boost::asio::io_context io_;
  Identity identity_;
  std::optional<brindlet_msp::SigningIdentity> host_;
  Wire wire_;
  std::unique_ptr<ControlReader> reader_;
};

// Plays the client against the host's answer: both must reach the same transcript, and from then
// on the reader takes sealed frames only.
TEST_F(KeyAgreementTest, TheClientAgreesAndLaterFramesAreSealed) {
  auto client = brindlet_msp::ClientKeyExchange::start();
  ASSERT_TRUE(client);
  auto transcript = answer(client->offer().to_json());
  ASSERT_TRUE(transcript) << transcript.error().text;
  EXPECT_EQ(transcript->size(), 90u);
  EXPECT_EQ((*transcript)[88], 0);
  EXPECT_EQ((*transcript)[89], 0);

  // The answer went out plain, as one frame of kind 0x73.
  ASSERT_GE(wire_.written.size(), 4u);
  // The length prefix counts what follows its own two bytes, so prefix plus 2 equals the whole
  // output only if nothing was written after this frame.
  EXPECT_EQ(brindlet_msp::load_u16(wire_.written.data()) + 2u, wire_.written.size());
  EXPECT_EQ(wire_.written[2], 0x73);
  // The body starts after two length bytes, the kind and one more byte.
  const std::string body(wire_.written.begin() + 4, wire_.written.end());
  auto key_answer = brindlet_msp::KeyAnswer::deserialize(body);
  ASSERT_TRUE(key_answer);
  EXPECT_EQ(key_answer->sig_alg, "ecdsa-p256-sha256");
  // The certificate travels as text with two characters for each byte of the first certificate in
  // the chain.
  EXPECT_EQ(key_answer->cert.size(), 2 * identity_.chain.front().size());

  // The size is checked before the pin becomes a fixed span of 32, whose constructor requires
  // exactly that count.
  auto pin = brindlet_msp::relay::decode_hex(identity_.fingerprint());
  ASSERT_TRUE(pin && pin->size() == 32);
  auto agreed = client->finish(*key_answer, std::span<const std::uint8_t, 32>(pin->data(), 32), {});
  ASSERT_TRUE(agreed) << agreed.error().message();
  EXPECT_EQ(agreed->transcript, *transcript);

  // The client's sealed frame opens at the host; a plain one no longer does.
  auto client_seal = brindlet_msp::SessionSeal::create_client(agreed->secret);
  // The plain frame inside is 7 bytes: length 5 with the low byte first, kind 1, a zero byte and
  // three bytes of body.
  auto sealed = client_seal->sending.seal_control(Bytes{5, 0, 1, 0, 'h', 'i', '!'});
  ASSERT_TRUE(sealed);
  // The second chunk is well formed as a plain frame (length 4 = 6 bytes - 2), so its refusal
  // comes from the reader now expecting sealed ones.
  wire_.to_read = {*sealed, Bytes{4, 0, 1, 0, 'h', 'i'}};
  auto got = key_agreement_run(io_, reader_->read_frame());
  ASSERT_TRUE(got && *got) << (got ? "" : got.error());
  EXPECT_EQ(**got, (wire::ControlFrame{1, 0, {'h', 'i', '!'}}));
  auto plain = key_agreement_run(io_, reader_->read_frame());
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error(), "sealed control: sealed control frame malformed");
}

TEST_F(KeyAgreementTest, RefusedOffersCloseWithCodeFourAndNothingIsWritten) {
  auto client = brindlet_msp::ClientKeyExchange::start();
  ASSERT_TRUE(client);
  const brindlet_msp::KeyOffer good = client->offer();
  // Each change works on a fresh copy of the good offer, so a row differs from it in one respect
  // only.
  auto with = [&](auto change) {
    brindlet_msp::KeyOffer o = good;
    change(o);
    return o.to_json();
  };
  auto upper = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  std::string padded = good.to_json();
  // JSON allows trailing spaces, so the padded offer still parses and only its size is put to the
  // test: 8,192 bytes pass, one more does not.
  padded.resize(8192, ' ');
  std::string over = padded + " ";
  struct Case {
    std::string name, body;
    std::optional<server::JoinClose> expected;  // nothing: answered
  };
  const std::string refused = "key offer refused";
  // A good public key has 64 digits for 32 bytes, so 62 and 66 miss by one byte either way; a good
  // nonce has 32 digits for 16 bytes, so 31 is half a byte short.
  const Case cases[] = {
      {"8,192 bytes are read", padded, std::nullopt},
      {"8,193 bytes are not", over, server::JoinClose{4, "key offer too large", "KeyOffer above the limit"}},
      {"upper-case hex", with([&](auto& o) { o.pubkey = upper(o.pubkey); o.nonce = upper(o.nonce); }), std::nullopt},
      {"version 2", with([](auto& o) { o.v = 2; }),
       server::JoinClose{4, refused, "KeyOffer refused: key message version 2 is not 1"}},
      {"X25519", with([](auto& o) { o.alg = "X25519"; }),
       server::JoinClose{4, refused, "KeyOffer refused: key agreement \"X25519\" is not x25519"}},
      {"62 digits", with([](auto& o) { o.pubkey.resize(62); }),
       server::JoinClose{4, refused, "KeyOffer refused: a key field is not 32 hex bytes"}},
      {"66 digits", with([](auto& o) { o.pubkey += "ab"; }),
       server::JoinClose{4, refused, "KeyOffer refused: a key field is not 32 hex bytes"}},
      {"a non-hex character", with([](auto& o) { o.pubkey[10] = 'g'; }),
       server::JoinClose{4, refused, "KeyOffer refused: a key field is not 32 hex bytes"}},
      {"31-digit nonce", with([](auto& o) { o.nonce.resize(31); }),
       server::JoinClose{4, refused, "KeyOffer refused: a key field is not 16 hex bytes"}},
  };
  for (const Case& k : cases) {
    wire_.written.clear();
    // Called again by hand for a new reader, as an answered row leaves the old one expecting
    // sealed frames. The wire survives this, hence the clear() before it.
    SetUp();
    auto got = answer(k.body);
    if (!k.expected) {
      EXPECT_TRUE(got) << k.name << ": " << (got ? "" : got.error().text);
      EXPECT_FALSE(wire_.written.empty()) << k.name;
      continue;
    }
    ASSERT_FALSE(got) << k.name;
    EXPECT_EQ(got.error(), *k.expected) << k.name << ": " << got.error().text;
    EXPECT_TRUE(wire_.written.empty()) << k.name;
  }
  // Not an offer at all.
  auto bad = answer("nope");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().reason, "bad key offer");
  // Only the prefix is compared, because the rest of the text is the detail of the parse error.
  EXPECT_TRUE(bad.error().text.starts_with("bad KeyOffer: ")) << bad.error().text;
}

TEST(SigningIdentity, AKeyOfAnotherCertificateIsRefused) {
  Identity a = test_support::make_identity("a"), b = test_support::make_identity("b");
  // The certificate chain stays a's own while the key is b's, so each half is valid and only the
  // pairing is wrong.
  a.key = b.key;
  EXPECT_FALSE(server::signing_identity(a));
  EXPECT_FALSE(server::signing_identity(Identity{}));
}

}  // namespace
