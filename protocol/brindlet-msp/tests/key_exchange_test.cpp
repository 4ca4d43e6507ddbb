/*
 * Tests the key exchange from hex fields up to a sealed Hello over a real socket. The client's
 * offer is answered by the host with a signed key, and the client checks pin and signature before
 * it accepts. Both ends derive a secret and a transcript, and the client's identity proof is made
 * over that transcript, so it holds for one session. The early tests change one input at a time
 * and compare exact error texts; the later ones run host and client on two threads. Identities
 * come from a shared, locked cache filled by the openssl command.
 */
#include "brindlet_msp/key_exchange.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "brindlet_msp/control_frame.hpp"
#include "brindlet_msp/hello.hpp"
#include "brindlet_msp/seal.hpp"

namespace brindlet_msp {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// A file that cannot be opened gives an empty string, so a failed openssl run shows up in id()
// when the PEM text is parsed.
std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Certificates made with the openssl command on first use in this test process.
// The end-to-end cases ask for them from two threads at once, so the cache is locked.
const SigningIdentity& id(const std::string& name) {
  // The lock is held while openssl runs, so a second thread asking for the same name waits and
  // then finds the finished entry. The returned references stay valid after unlocking because
  // std::map does not move its elements on insertion.
  static std::mutex lock;
  static std::map<std::string, SigningIdentity> ids;
  const std::lock_guard hold(lock);
  if (auto it = ids.find(name); it != ids.end()) return it->second;
  static const std::map<std::string, std::string> kinds = {
      {"rsa", "rsa:2048"},
      {"p256", "ec -pkeyopt ec_paramgen_curve:prime256v1"},
      {"ed25519", "ed25519"},
      {"p384", "ec -pkeyopt ec_paramgen_curve:secp384r1"},
      {"rsa1024", "rsa:1024"},
  };
  char tmpl[] = "/tmp/brindlet-msp-cert-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("no temporary folder");
  const fs::path dir = tmpl;
  const std::string base = (dir / "id").string();
  // The part of the name before the dash picks the key type, while the whole name is the cache
  // key. Thus "ed25519-host" and "ed25519-client" both use the ed25519 entry but are two different
  // identities. A prefix that is not in the table makes at() throw.
  const std::string cmd = "openssl req -x509 -newkey " + kinds.at(name.substr(0, name.find('-'))) +
                          " -nodes -keyout " + base + ".key -out " + base +
                          ".crt -subj /CN=brindlet-test -days 2 >/dev/null 2>&1";
  const int rc = std::system(cmd.c_str());
  auto made = SigningIdentity::from_pem(read_text(base + ".crt"), read_text(base + ".key"));
  // The folder with the private key is removed before the outcome is checked, so it is gone also
  // when openssl failed and the next line throws.
  fs::remove_all(dir);
  if (rc != 0 || !made) throw std::runtime_error("openssl could not make " + name);
  return ids.emplace(name, std::move(*made)).first->second;
}

// The pin is this digest over the whole DER certificate, not over the public key alone.
std::array<std::uint8_t, 32> sha256_of(const Bytes& data) {
  std::array<std::uint8_t, 32> out{};
  EVP_Digest(data.data(), data.size(), out.data(), nullptr, EVP_sha256(), nullptr);
  return out;
}

Bytes as_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// 64 hex digits make the 32 bytes of a public key and 32 digits the 16 bytes of a nonce. The
// capital B also sends upper case hex through the offer checks.
const std::string pub64(64, 'a');
const std::string nonce32(32, 'B');

// The version goes in without quotes and the strings without escaping. A caller can therefore pass
// a JSON escape: the C++ literal "x\\n25519" puts \n in the JSON, which the reader turns into a
// newline.
std::string offer_json(std::string v, std::string alg, std::string pub, std::string nonce) {
  return "{\"v\":" + v + ",\"alg\":\"" + alg + "\",\"pubkey\":\"" + pub + "\",\"nonce\":\"" + nonce + "\"}";
}

TEST(KeyExchange, DecodeHex) {
  struct Case { std::string text; std::optional<Bytes> bytes; };
  // Empty text decodes to zero bytes and is a success, unlike odd length or a character that is no
  // hex digit. The split literal in the last case keeps its final 0 from being read as part of the
  // \xff escape.
  const Case cases[] = {
      {"0aFf", Bytes{0x0a, 0xff}},
      {"", Bytes{}},
      {"00A0", Bytes{0x00, 0xa0}},
      {"abc", std::nullopt},
      {"zz", std::nullopt},
      {"0g", std::nullopt},
      {"\xc3\xa9", std::nullopt},
      {"00\xff" "0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(relay::decode_hex(c.text), c.bytes) << c.text;
  EXPECT_EQ(encode_hex(Bytes{0x0a, 0xff, 0x00}), "0aff00");
}

TEST(KeyExchange, HostRefusesOffers) {
  const auto& host = id("ed25519-host");
  std::string padded = offer_json("1", "x25519", pub64, nonce32);
  // Trailing spaces are valid JSON, so this offer is wrong in its length alone, by one byte.
  std::string big = padded + std::string(max_key_offer + 1 - padded.size(), ' ');
  struct Case { std::string body; std::string text; };
  // These offers parse as JSON and fail on a field's value, apart from the last, which fails on
  // size. A refused algorithm name is quoted in the message with its newline shown as \x0a, which
  // keeps the error on one line.
  const Case cases[] = {
      {offer_json("2", "x25519", pub64, nonce32), "KeyOffer refused: key message version 2 is not 1"},
      {offer_json("1", "X25519", pub64, nonce32), "KeyOffer refused: key agreement \"X25519\" is not x25519"},
      {offer_json("1", "x\\n25519", pub64, nonce32), "KeyOffer refused: key agreement \"x\\x0a25519\" is not x25519"},
      {offer_json("1", "x25519", std::string(63, 'a'), nonce32), "KeyOffer refused: a key field is not 32 hex bytes"},
      {offer_json("1", "x25519", std::string(65, 'a'), nonce32), "KeyOffer refused: a key field is not 32 hex bytes"},
      {offer_json("1", "x25519", std::string(63, 'a') + "g", nonce32),
       "KeyOffer refused: a key field is not 32 hex bytes"},
      {offer_json("1", "x25519", pub64, std::string(30, 'b')), "KeyOffer refused: a key field is not 16 hex bytes"},
      {offer_json("1", "x25519", pub64, std::string(31, 'b') + "+"),
       "KeyOffer refused: a key field is not 16 hex bytes"},
      {big, "KeyOffer above the limit"},
  };
  for (const auto& c : cases) {
    auto r = answer_key_offer(as_bytes(c.body), host, {});
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message(), c.text);
  }

  struct Bad { std::string body; std::string mentions; };
  // These fail while the JSON is being read, hence the other message prefix: a missing member, a
  // repeated one, a version too large for its field, and a byte after the end. Version 2 above
  // does parse and is refused later, by value.
  const Bad bad[] = {
      {"{\"v\":1,\"alg\":\"x25519\",\"pubkey\":\"" + pub64 + "\"}", "nonce"},
      {"{\"v\":1,\"v\":1,\"alg\":\"x25519\",\"pubkey\":\"" + pub64 + "\",\"nonce\":\"" + nonce32 + "\"}", "v"},
      {offer_json("256", "x25519", pub64, nonce32), "v"},
      {offer_json("1", "x25519", pub64, nonce32) + "x", ""},
  };
  for (const auto& b : bad) {
    auto r = answer_key_offer(as_bytes(b.body), host, {});
    ASSERT_FALSE(r.has_value()) << b.body;
    // rfind with position 0 can match at the very start only, so this is a prefix test.
    EXPECT_EQ(r.error().message().rfind("bad KeyOffer: ", 0), 0u) << r.error().message();
    EXPECT_NE(r.error().message().find(b.mentions), std::string::npos) << r.error().message();
  }
}

TEST(KeyExchange, HostAcceptsOfferForms) {
  auto client = ClientKeyExchange::start();
  ASSERT_TRUE(client.has_value());
  const KeyOffer& o = client->offer();
  // The same offer in three forms: as the client writes it, with the members in another order plus
  // an unknown one that is ignored, and as an array whose values are taken by position.
  const std::string forms[] = {
      o.to_json(),
      "{\"extra\":[1,{\"x\":2}],\"nonce\":\"" + o.nonce + "\",\"pubkey\":\"" + o.pubkey + "\",\"alg\":\"x25519\",\"v\":1}",
      "[1,\"x25519\",\"" + o.pubkey + "\",\"" + o.nonce + "\"]",
  };
  for (const auto& f : forms) {
    // Together with the offer one byte longer in the refusal test, this fixes the limit as
    // inclusive.
    std::string body = f + std::string(max_key_offer - f.size(), ' ');  // exactly at the limit
    auto r = answer_key_offer(as_bytes(body), id("p256-host"), {});
    ASSERT_TRUE(r.has_value()) << f << ": " << r.error().message();
    // 90 bytes are 8 of label, 32 of client key, 16 of nonce, 32 of host key and 2 of binding
    // length, with an empty binding.
    EXPECT_EQ(r->transcript.size(), 90u);
  }
  auto frame = o.frame();
  ASSERT_TRUE(frame.has_value());
  // The kind follows the two length bytes, and run_host refuses a first frame of another kind.
  EXPECT_EQ((*frame)[2], 0x72);
}

TEST(KeyExchange, Transcript) {
  std::array<std::uint8_t, 32> cpub, hpub;
  std::array<std::uint8_t, 16> nonce;
  // A different fill value per field makes a swapped order visible at the offsets checked below: 8
  // for the client key, 40 for the nonce and 56 for the host key.
  cpub.fill(1);
  hpub.fill(3);
  nonce.fill(2);
  Bytes direct = make_transcript(cpub, nonce, hpub, {});
  ASSERT_EQ(direct.size(), 90u);
  EXPECT_EQ(Bytes(direct.begin(), direct.begin() + 8), Bytes(session_label.begin(), session_label.end()));
  EXPECT_EQ(direct[8], 1);
  EXPECT_EQ(direct[40], 2);
  EXPECT_EQ(direct[56], 3);
  EXPECT_EQ(direct[88], 0);
  EXPECT_EQ(direct[89], 0);

  Bytes leg = make_transcript(cpub, nonce, hpub, Bytes{7, 8, 9});
  ASSERT_EQ(leg.size(), 93u);
  // The binding length is stored low byte first, so three bytes give 3, 0 and then the binding
  // itself.
  EXPECT_EQ(Bytes(leg.begin() + 88, leg.end()), (Bytes{3, 0, 7, 8, 9}));
  // The length field has 16 bits. A binding of 70000 bytes is cut to 65535, and the stored length
  // is that of the part kept, 0xffff.
  Bytes huge = make_transcript(cpub, nonce, hpub, Bytes(70000, 5));
  ASSERT_EQ(huge.size(), 90u + 65535u);
  EXPECT_EQ(huge[88], 0xff);
  EXPECT_EQ(huge[89], 0xff);
}

// A host answer to a fresh client, and the client, for the checks of the answer.
struct Answered {
  ClientKeyExchange client = *ClientKeyExchange::start();
  HostExchange host;
  std::array<std::uint8_t, 32> pin{};

  // The binding given here enters the host's transcript only. The test passes its own to finish,
  // and so can make the two ends agree or differ.
  explicit Answered(const SigningIdentity& host_id, const Bytes& binding = {}) {
    auto r = answer_key_offer(as_bytes(client.offer().to_json()), host_id, binding);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    host = std::move(*r);
    pin = sha256_of(host_id.cert_der());
  }
};

TEST(KeyExchange, ClientChecksTheAnswer) {
  struct Case { std::string name; std::function<void(KeyAnswer&, std::array<std::uint8_t, 32>&)> change; std::string text; };
  // Each case spoils one thing in an otherwise good answer. A known scheme that does not fit the
  // key fails in verification, not as an unknown scheme. The changed signature digit and the
  // swapped host key remain well-formed hex, so they get past the field checks and must be caught
  // by the signature.
  const Case cases[] = {
      {"version", [](KeyAnswer& a, auto&) { a.v = 2; }, "key message version 2 is not 1"},
      {"short key", [](KeyAnswer& a, auto&) { a.pubkey.pop_back(); }, "a key field is not 32 hex bytes"},
      {"odd cert", [](KeyAnswer& a, auto&) { a.cert.pop_back(); }, "a key field is not certificate hex bytes"},
      {"pin", [](KeyAnswer&, auto& pin) { pin[0] ^= 1; }, "the host certificate does not match the pin"},
      {"scheme case", [](KeyAnswer& a, auto&) { a.sig_alg = "Ed25519"; },
       "signature scheme \"Ed25519\" is not one this client checks"},
      {"scheme empty", [](KeyAnswer& a, auto&) { a.sig_alg = ""; },
       "signature scheme \"\" is not one this client checks"},
      {"other scheme", [](KeyAnswer& a, auto&) { a.sig_alg = "ecdsa-p256-sha256"; }, "the host signature does not verify"},
      {"signature", [](KeyAnswer& a, auto&) { a.sig[5] = a.sig[5] == '0' ? '1' : '0'; },
       "the host signature does not verify"},
      {"host key swapped", [](KeyAnswer& a, auto&) { a.pubkey = std::string(63, '1') + "2"; },
       "the host signature does not verify"},
  };
  for (const auto& c : cases) {
    // A fresh exchange per case keeps one case's changes to the answer and the pin out of the
    // next.
    Answered x(id("ed25519-host"));
    KeyAnswer a = x.host.answer;
    c.change(a, x.pin);
    auto r = x.client.finish(a, x.pin, {});
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.text) << c.name;
  }
  // Another binding at the two ends: the transcripts differ.
  Answered x(id("rsa-host"), Bytes{1, 2, 3});
  EXPECT_EQ(x.client.finish(x.host.answer, x.pin, Bytes{1, 2, 4}).error().message(),
            "the host signature does not verify");
}

// A Player joining through the relay binds the key exchange to the relay
// target's slug, as the host's relay leg does: both ends hold one transcript
// of 90 + n bytes, the slug cut at 65,535 bytes.
TEST(KeyExchange, ThePlayersTranscriptOverARelaySlugIsTheHosts) {
  // The sizes cover an empty slug, a short one, the longest that fits the length field, and one
  // above it. For 70,000 bytes both transcripts have 90 + 65,535 = 65,625 bytes.
  for (std::size_t n : {std::size_t{0}, std::size_t{11}, std::size_t{65'535}, std::size_t{70'000}}) {
    Bytes slug(n);
    // The running letters let the comparison below notice a slug cut at the wrong end, which a
    // single repeated byte would hide.
    for (std::size_t i = 0; i < n; ++i) slug[i] = static_cast<std::uint8_t>('a' + i % 26);
    Answered x(id("ed25519-host"), slug);
    auto client = x.client.finish(x.host.answer, x.pin, slug);
    ASSERT_TRUE(client.has_value()) << client.error().message();
    EXPECT_EQ(client->transcript, x.host.transcript) << n;
    const std::size_t kept = std::min<std::size_t>(n, 65'535);
    ASSERT_EQ(client->transcript.size(), 90 + kept);
    EXPECT_TRUE(std::equal(slug.begin(), slug.begin() + static_cast<std::ptrdiff_t>(kept), client->transcript.begin() + 90));
  }
}

// The caller's own pin check sees the host certificate and decides alone: a
// refusal (or no check at all) is the pin mismatch, whatever else is right.
TEST(KeyExchange, TheCallersPinCheckDecides) {
  const auto host_id = id("ed25519-host");
  {
    Answered x(host_id);
    Bytes seen;
    // The span is a view of the certificate, so the callback copies the bytes to compare them
    // after finish has returned.
    auto r = x.client.finish(
        x.host.answer, [&](std::span<const std::uint8_t> der) { seen.assign(der.begin(), der.end()); return true; }, {});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(seen, host_id.cert_der());
    EXPECT_EQ(r->transcript, x.host.transcript);
  }
  for (bool with_check : {true, false}) {
    Answered x(host_id);
    // Without an assignment this holds no function, and finish must take that as a refusal, not as
    // a check that passed.
    ClientKeyExchange::PinCheck check;
    if (with_check) check = [](std::span<const std::uint8_t>) { return false; };
    auto r = x.client.finish(x.host.answer, check, {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "the host certificate does not match the pin");
  }
}

TEST(KeyExchange, HostKeysThatCannotSign) {
  struct Case { std::string id; std::string text; };
  // Both identities load without error, since id() throws otherwise. The unsuitable key is found
  // when the host has to sign its answer.
  const Case cases[] = {
      {"p384-host", "the host identity key cannot sign: EC key on a curve other than P-256"},
      {"rsa1024-host", "the host identity key cannot sign: RSA key of 1024 bits"},
  };
  for (const auto& c : cases) {
    auto client = ClientKeyExchange::start();
    auto r = answer_key_offer(as_bytes(client->offer().to_json()), id(c.id), {});
    ASSERT_FALSE(r.has_value()) << c.id;
    EXPECT_EQ(r.error().message(), c.text);
  }
  // This key has the right length and is valid hex, so the offer passes the field checks and fails
  // in the X25519 step, with a message that lacks the "KeyOffer refused" prefix.
  auto zero_key = answer_key_offer(as_bytes(offer_json("1", "x25519", std::string(64, '0'), nonce32)),
                                   id("ed25519-host"), {});
  ASSERT_FALSE(zero_key.has_value());
  EXPECT_EQ(zero_key.error().message(), "key agreement failed: X25519 refused the peer's public key");
}

TEST(KeyExchange, AnswerFrameLimit) {
  KeyAnswer a;
  a.pubkey = pub64;
  a.sig_alg = "ed25519";
  a.sig = "00";
  // The certificate alone already has 16382 characters, so the other fields push the body over the
  // limit. serialize checks the size and not the meaning, which is why a two-digit signature will
  // do here.
  a.cert = std::string(16382, 'a');
  const std::size_t body = a.to_json().size();
  auto f = a.serialize();
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().message(), "message too large: " + std::to_string(body) + " bytes");
  // A certificate character takes one byte in the JSON, so removing the excess brings the body to
  // exactly 16382 bytes.
  a.cert.resize(a.cert.size() - (body - 16382));
  ASSERT_EQ(a.to_json().size(), 16382u);
  auto ok = a.serialize();
  ASSERT_TRUE(ok.has_value());
  // The length field also counts the kind and flags bytes: 16382 + 2 = 16384.
  EXPECT_EQ(load_u16(ok->data()), 16384);
  EXPECT_EQ((*ok)[2], 0x73);
  EXPECT_EQ(KeyAnswer::deserialize(a.to_json()).value(), a);
}

TEST(KeyExchange, VerifyIdentity) {
  const Bytes msg = {1, 2, 3};
  const auto& ed = id("ed25519-client");
  auto sig = ed.sign(msg).value();
  EXPECT_TRUE(verify_identity(ed.cert_der(), "ed25519", msg, sig).has_value());
  struct Case { Bytes cert; std::string alg; Bytes msg; IdentityFailure::Kind kind; };
  Bytes bad_cert = ed.cert_der();
  bad_cert.push_back(0);
  // The signature stays the same in all cases, while certificate, scheme name or message change.
  // Scheme names are matched by case, so "Ed25519" is UnknownAlgorithm. A known name with the
  // wrong key, or a certificate with one byte appended, is VerifyFailed.
  const Case cases[] = {
      {ed.cert_der(), "Ed25519", msg, IdentityFailure::Kind::UnknownAlgorithm},
      {ed.cert_der(), "", msg, IdentityFailure::Kind::UnknownAlgorithm},
      {ed.cert_der(), "ecdsa-p256-sha256", msg, IdentityFailure::Kind::VerifyFailed},
      {ed.cert_der(), "ed25519", Bytes{1, 2, 4}, IdentityFailure::Kind::VerifyFailed},
      {Bytes{0x30, 0x03, 0x02, 0x01, 0x01}, "ed25519", msg, IdentityFailure::Kind::VerifyFailed},
      {bad_cert, "ed25519", msg, IdentityFailure::Kind::VerifyFailed},
      {id("rsa1024-client").cert_der(), "rsa-pss-sha256", msg, IdentityFailure::Kind::VerifyFailed},
  };
  for (const auto& c : cases) {
    auto r = verify_identity(c.cert, c.alg, c.msg, sig);
    ASSERT_FALSE(r.has_value()) << c.alg;
    EXPECT_EQ(r.error().kind, c.kind) << c.alg;
  }
  EXPECT_EQ(verify_identity(ed.cert_der(), "Ed25519", msg, sig).error().algorithm, "Ed25519");
}

// ---- end to end over a loopback socket --------------------------------------

bool write_all(int fd, const Bytes& b) {
  std::size_t done = 0;
  while (done < b.size()) {
    // send may take only part of the buffer, so the loop continues from done. MSG_NOSIGNAL turns a
    // closed peer into an error return; without it SIGPIPE would end the whole test process.
    const ssize_t n = ::send(fd, b.data() + done, b.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool read_exact(int fd, std::uint8_t* p, std::size_t len) {
  std::size_t done = 0;
  while (done < len) {
    const ssize_t n = ::recv(fd, p + done, len - done, 0);
    // Zero from recv means the peer has closed the connection, so a frame cut short is a failure
    // and not a shorter read.
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// One control frame: u16 length, kind, flags, body.
struct Frame {
  std::uint8_t kind = 0, flags = 0;
  Bytes body;
};

std::optional<Frame> read_frame(int fd) {
  std::uint8_t head[4];
  if (!read_exact(fd, head, 4)) return std::nullopt;
  const std::size_t len = load_u16(head);
  // The length includes kind and flags, so 2 stands for an empty body. A smaller value would make
  // len - 2 wrap around to a huge size in the next line.
  if (len < 2) return std::nullopt;
  Frame f{head[2], head[3], Bytes(len - 2)};
  if (!read_exact(fd, f.body.data(), f.body.size())) return std::nullopt;
  return f;
}

// An empty error means that the run reached its end. The secret and transcript are filled in after
// the Hello has been opened and parsed, so a host that stopped earlier leaves them empty.
struct HostResult {
  std::string error;
  std::optional<SessionSecret> secret;
  std::optional<ProvenIdentity> identity;
  Bytes transcript;
};

HostResult host_failed(std::string error) {
  HostResult r;
  r.error = std::move(error);
  return r;
}

// Plays the host's side in wire order: read the offer, send the answer, then open the sealed
// Hello. The reads block, so the client has to run on another thread or close its end.
HostResult run_host(int fd, const SigningIdentity& host_id) {
  HostResult out;
  auto offer = read_frame(fd);
  if (!offer || offer->kind != 0x72) return host_failed("no key offer");
  auto ex = answer_key_offer(offer->body, host_id, {});
  if (!ex) return host_failed(ex.error().message());
  auto frame = ex->answer.serialize();
  if (!frame || !write_all(fd, *frame)) return host_failed("answer not sent");
  auto seal = SessionSeal::create(ex->secret);
  auto sealed = read_frame(fd);
  if (!sealed) return host_failed("no Hello");
  // Kind and flags are handed over as received, together with the body. The host's receiving half
  // must match the client's sending half, which is why the client builds its seal with
  // create_client.
  auto inner = seal->receiving.open_control(sealed->kind, sealed->flags, sealed->body);
  if (!inner) return host_failed(inner.error().message());
  auto hello = Hello::deserialize(std::string_view(reinterpret_cast<const char*>(inner->body.data()), inner->body.size()));
  if (!hello) return host_failed("bad Hello: " + hello.error().text());
  // A proof that does not hold leaves identity empty without setting error, so a caller must look
  // at identity itself. The transcript is the host's own and not something the client sent.
  if (hello->identity) out.identity = check_identity(*hello->identity, ex->transcript);
  out.secret = ex->secret;
  out.transcript = ex->transcript;
  return out;
}

struct ClientResult {
  std::string error;
  std::optional<SessionSecret> secret;
  IdentityProof proof;
};

ClientResult client_failed(std::string error) {
  ClientResult r;
  r.error = std::move(error);
  return r;
}

// Plays the client's side. The order is forced: the identity proof needs the transcript that
// finish returns, and the seal needs its secret, so nothing about the client's identity is sent
// before the host's answer has been accepted.
ClientResult run_client(int fd, const SigningIdentity& client_id, std::array<std::uint8_t, 32> pin) {
  auto kx = ClientKeyExchange::start();
  if (!kx) return client_failed("no key pair");
  auto offer = kx->offer().frame();
  if (!offer || !write_all(fd, *offer)) return client_failed("offer not sent");
  auto answer_frame = read_frame(fd);
  if (!answer_frame || answer_frame->kind != 0x73) return client_failed("no key answer");
  auto answer = KeyAnswer::deserialize(
      std::string_view(reinterpret_cast<const char*>(answer_frame->body.data()), answer_frame->body.size()));
  if (!answer) return client_failed("bad KeyAnswer");
  auto ex = kx->finish(*answer, pin, {});
  if (!ex) return client_failed(ex.error().message());
  auto proof = make_identity_proof(client_id, ex->transcript);
  if (!proof) return client_failed(proof.error().message());
  Hello hello;
  hello.identity = *proof;
  const std::string body = hello.serialize();
  // seal_control takes a complete plain frame, so the four-byte head is built first. The length
  // counts kind and flags: a body of 100 bytes gives 102. The flags byte keeps its initial zero.
  Bytes plain(4);
  store_u16(plain.data(), static_cast<std::uint16_t>(body.size() + 2));
  plain[2] = 1;
  plain.insert(plain.end(), body.begin(), body.end());
  auto seal = SessionSeal::create_client(ex->secret);
  auto sealed = seal->sending.seal_control(plain);
  if (!sealed || !write_all(fd, *sealed)) return client_failed("Hello not sent");
  ClientResult done;
  done.secret = ex->secret;
  done.proof = *proof;
  return done;
}

struct Loopback {
  int listener = -1, host = -1, client = -1;
  Loopback() {
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(listener, 1), 0);
    // The address was bound with port 0, so the system picked a free port. getsockname writes it
    // into addr, which connect needs below.
    EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    client = ::socket(AF_INET, SOCK_STREAM, 0);
    // One thread can connect and then accept, because the kernel completes the connection through
    // the listen backlog before accept is called.
    EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), len), 0);
    host = ::accept(listener, nullptr, nullptr);
    EXPECT_GE(host, 0);
  }
  ~Loopback() {
    ::close(client);
    ::close(host);
    ::close(listener);
  }
};

TEST(KeyExchange, EndToEndOverLoopback) {
  struct Case { std::string host, client; };
  const Case cases[] = {
      {"rsa-host", "rsa-client"}, {"p256-host", "p256-client"}, {"ed25519-host", "ed25519-client"},
      {"rsa-host", "ed25519-client"}, {"ed25519-host", "p256-client"},
  };
  std::vector<HostResult> hosts;
  std::vector<ClientResult> clients;
  for (const auto& c : cases) {
    Loopback net;
    HostResult h;
    // The thread writes h and uses net by reference, so it must be joined before h is read and
    // before net closes its sockets at the end of the iteration.
    std::thread host_side([&] { h = run_host(net.host, id(c.host)); });
    // The pin is computed from the cached host certificate, as if the client had learned it
    // earlier by other means. Both threads may call id() at this moment.
    ClientResult cl = run_client(net.client, id(c.client), sha256_of(id(c.host).cert_der()));
    host_side.join();
    ASSERT_EQ(cl.error, "") << c.host;
    ASSERT_EQ(h.error, "") << c.host;
    EXPECT_EQ(*h.secret, *cl.secret) << c.host << " / " << c.client;
    ASSERT_TRUE(h.identity.has_value()) << c.client;
    EXPECT_EQ(h.identity->cert_der(), id(c.client).cert_der());
    EXPECT_EQ(h.identity->cert_sha256(), sha256_of(id(c.client).cert_der()));
    hosts.push_back(std::move(h));
    clients.push_back(std::move(cl));
  }
  // A proof made over one session's transcript does not prove anything in another.
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    // Each session is set against the next, and the last against the first: with five sessions, 4
    // is paired with 0.
    const std::size_t j = (i + 1) % hosts.size();
    EXPECT_FALSE(check_identity(clients[i].proof, hosts[j].transcript).has_value()) << i;
    EXPECT_NE(*hosts[i].secret, *hosts[j].secret);
  }
}

TEST(KeyExchange, ClientWithWrongPinStops) {
  Loopback net;
  HostResult h;
  std::thread host_side([&] { h = run_host(net.host, id("p256-host")); });
  // The host answers with its P-256 certificate while the client holds the digest of the RSA one,
  // so finish refuses and no Hello is sent.
  ClientResult cl = run_client(net.client, id("p256-client"), sha256_of(id("rsa-host").cert_der()));
  ::shutdown(net.client, SHUT_RDWR);
  // The host thread may still be waiting for the Hello. The shutdown ends its recv, and without it
  // this join would not return.
  host_side.join();
  EXPECT_EQ(cl.error, "the host certificate does not match the pin");
  // The host had derived a secret for its answer, but run_host hands it out only after a Hello was
  // opened.
  EXPECT_FALSE(h.secret.has_value());
}

TEST(KeyExchange, CheckIdentityRefusesEmptyOrBadHex) {
  Answered x(id("ed25519-host"));
  auto proof = make_identity_proof(id("ed25519-client"), x.host.transcript).value();
  // The unchanged proof must pass first, so that each refusal below can be put down to the one
  // change made.
  EXPECT_TRUE(check_identity(proof, x.host.transcript).has_value());
  struct Case { std::string name; std::function<void(IdentityProof&)> change; };
  // In the last case the certificate is well formed and belongs to a real identity, but not to the
  // one that signed, so the refusal has to come from the signature check.
  const Case cases[] = {
      {"empty cert", [](IdentityProof& p) { p.cert.clear(); }},
      {"empty sig", [](IdentityProof& p) { p.sig.clear(); }},
      {"odd cert", [](IdentityProof& p) { p.cert.pop_back(); }},
      {"scheme case", [](IdentityProof& p) { p.sig_alg = "ED25519"; }},
      {"other cert", [](IdentityProof& p) { p.cert = encode_hex(id("ed25519-host").cert_der()); }},
  };
  for (const auto& c : cases) {
    IdentityProof p = proof;
    c.change(p);
    EXPECT_FALSE(check_identity(p, x.host.transcript).has_value()) << c.name;
  }
}

}  // namespace
}  // namespace brindlet_msp
