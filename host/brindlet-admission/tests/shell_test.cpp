// The shell's proof as the gate checks it, through Gate::admit.
#include "brindlet_admission/base64url.hpp"
#include "brindlet_admission/gate.hpp"
#include "brindlet_admission/shell.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace brindlet_admission {
namespace {

using brindlet_msp::Auth;
using brindlet_msp::AuthShell;

constexpr std::string_view kShellInstance = "0123456789abcdef0123456789abcdef";
// Must stay in lower case, since tests compare it with the hash the gate reports, which the gate
// lower-cases.
constexpr std::string_view kShellCert = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
constexpr std::string_view kPage = "http://127.0.0.1:48300";

// OnlyMe still lets the owner's shell in, so a refusal in these tests does not come from the
// scope.
GateConfig shell_config() {
  GateConfig c;
  c.instance = std::string(kShellInstance);
  c.cert_sha256 = std::string(kShellCert);
  c.page_origin = std::string(kPage);
  c.scope = Scope::OnlyMe;
  return c;
}

// A direct connection from this computer; with no origin it stands for a native client. relayed()
// and on_network() start from it and change only how or from where the peer arrives.
PeerFacts local(std::optional<std::string> origin = std::nullopt) {
  PeerFacts p;
  p.address = "127.0.0.1:50000";
  p.origin = std::move(origin);
  p.address_class = AddressClass::this_computer;
  return p;
}

// Repeatable bytes that wrap at 256: seed 1 starts 32, 39, 46 and seed 2 starts 63, 70, 77, so the
// seeds used here give different nonces.
std::string nonce_text(std::size_t bytes, std::uint8_t seed) {
  std::vector<std::uint8_t> raw(bytes);
  for (std::size_t i = 0; i < bytes; ++i) raw[i] = static_cast<std::uint8_t>(seed * 31 + i * 7 + 1);
  return base64url_encode(raw);
}

// The tag has to be computed before instance and nonce are moved into the result. It takes the
// nonce as text, not raw bytes. The certificate is not sent along, so the gate must check against
// its own copy.
AuthShell proof_for(const Gate& gate, std::string instance, std::string nonce, std::string_view cert) {
  const auto t = shell::tag(gate.gate_key(), instance, nonce, cert);
  return AuthShell{std::move(instance), std::move(nonce), base64url_encode(t)};
}

AuthShell good(const Gate& gate, std::uint8_t seed = 1) {
  return proof_for(gate, std::string(kShellInstance), nonce_text(16, seed), kShellCert);
}

// auth is a function because a proof needs the key of a gate that the loop creates later. When
// origin_param is set, the refusal must carry exactly that one parameter; when unset, it must
// carry none.
struct Case {
  std::string name;
  std::function<AuthShell(const Gate&)> auth;
  PeerFacts peer;
  std::string code;  // empty: admitted
  std::optional<std::string> origin_param;
};

PeerFacts relayed() {
  auto p = local();
  p.relayed = true;
  return p;
}
PeerFacts on_network(std::optional<std::string> origin = std::nullopt) {
  auto p = local(std::move(origin));
  p.address = "192.168.1.20:50000";
  p.address_class = AddressClass::local_network;
  return p;
}

TEST(ShellProof, EdgeCases) {
  const std::string upper_cert = [] {
    std::string s(kShellCert);
    // toupper is defined only for unsigned char values and EOF, hence the lambda's parameter type.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
  }();
  // Rows about the peer's place expect "not_our_shell", rows about the proof "not_admitted". The
  // 15- and 17-byte nonces carry tags computed correctly over them, so it is their length that
  // gets them refused.
  const std::vector<Case> cases = {
      {"native client on this computer", [](const Gate& g) { return good(g); }, local(), "", {}},
      {"the page's origin", [](const Gate& g) { return good(g); }, local(std::string(kPage)), "", {}},
      {"the web views' origin", [](const Gate& g) { return good(g); }, local("brindlet-ui://localhost"), "", {}},
      {"the web views' https origin", [](const Gate& g) { return good(g); }, local("https://brindlet-ui.localhost"), "",
       {}},
      {"over a relay leg", [](const Gate& g) { return good(g); }, relayed(), "not_our_shell", ""},
      {"from the local network", [](const Gate& g) { return good(g); }, on_network(), "not_our_shell", ""},
      {"from the local network with an origin", [](const Gate& g) { return good(g); },
       on_network(std::string(kPage)), "not_our_shell", std::string(kPage)},
      {"https origin with a trailing slash", [](const Gate& g) { return good(g); },
       local("https://brindlet-ui.localhost/"), "not_our_shell", "https://brindlet-ui.localhost/"},
      {"page origin in another case", [](const Gate& g) { return good(g); }, local("HTTP://127.0.0.1:48300"),
       "not_our_shell", "HTTP://127.0.0.1:48300"},
      {"proof with padding",
       [](const Gate& g) {
         // 32 bytes make 43 base64url characters and the "=" makes 44. The bytes underneath are
         // still right, so the gate must reject the spelling itself.
         auto a = good(g);
         a.proof += "=";
         return a;
       },
       local(), "not_admitted", {}},
      {"nonce of 15 bytes",
       [](const Gate& g) { return proof_for(g, std::string(kShellInstance), nonce_text(15, 1), kShellCert); }, local(),
       "not_admitted", {}},
      {"nonce of 17 bytes",
       [](const Gate& g) { return proof_for(g, std::string(kShellInstance), nonce_text(17, 1), kShellCert); }, local(),
       "not_admitted", {}},
      {"certificate hash in upper case",
       [upper_cert](const Gate& g) { return proof_for(g, std::string(kShellInstance), nonce_text(16, 1), upper_cert); },
       local(), "not_admitted", {}},
      {"another instance",
       [](const Gate& g) { return proof_for(g, "ffffffffffffffffffffffffffffffff", nonce_text(16, 1), kShellCert); },
       local(), "not_admitted", {}},
      {"a proof of 31 bytes",
       [](const Gate& g) {
         auto a = good(g);
         auto raw = *base64url_decode(a.proof);
         // The remaining 31 bytes still match, so a comparison that stopped at the shorter length
         // would let this through.
         raw.pop_back();
         a.proof = base64url_encode(raw);
         return a;
       },
       local(), "not_admitted", {}},
      {"one bit of the proof changed",
       [](const Gate& g) {
         auto a = good(g);
         auto raw = *base64url_decode(a.proof);
         // Changes the lowest bit of the last byte, so a comparison must reach the very end. The
         // edit is made on decoded bytes because 43 characters hold 258 bits, and changing the
         // last character could touch only the 2 spare ones.
         raw[31] ^= 1;
         a.proof = base64url_encode(raw);
         return a;
       },
       local(), "not_admitted", {}},
      {"another key",
       [](const Gate&) {
         // The gate's own key is not used here, while instance, nonce and certificate are the
         // expected ones, so the key alone decides.
         const std::array<std::uint8_t, 32> other{};
         const std::string nonce = nonce_text(16, 1);
         return AuthShell{std::string(kShellInstance), nonce,
                          base64url_encode(shell::tag(other, kShellInstance, nonce, kShellCert))};
       },
       local(), "not_admitted", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows reuse the nonce of seed 1, so each needs a new gate; on a shared one it would be
    // refused as a repeat after the first admission.
    Gate gate(shell_config());
    const auto out = gate.admit(Auth{c.auth(gate)}, c.peer, 1'000'000);
    if (c.code.empty()) {
      ASSERT_TRUE(out.has_value()) << out.error().code;
      EXPECT_EQ(out->person_key, "owner");
      EXPECT_EQ(out->admission.level, Level::MouseAndKeys);
      EXPECT_EQ(out->admission.grant.standing, Grant::Standing::full);
      EXPECT_TRUE(out->admission.fixed);
      EXPECT_EQ(out->admission.device.kind, DeviceStanding::Kind::owner);
      EXPECT_EQ(out->admission.kind, AdmissionKind{ShellKind{std::string(kShellInstance)}});
      EXPECT_FALSE(out->admission.person.has_value());
      EXPECT_FALSE(out->admission.came_by.has_value());
      EXPECT_FALSE(out->returning);
      EXPECT_EQ(out->visit_id.size(), 11u);
      EXPECT_EQ(out->visit_secret.size(), 32u);
      EXPECT_EQ(gate.shell_nonce_count(), 1u);
    } else {
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error().code, c.code);
      if (c.origin_param) {
        EXPECT_EQ(out.error().params, (std::map<std::string, RefusalValue>{{"origin", *c.origin_param}}));
      } else {
        EXPECT_TRUE(out.error().params.empty());
      }
      EXPECT_EQ(gate.shell_nonce_count(), 0u) << "a refusal records no nonce";
    }
  }
}

TEST(ShellProof, ANonceIsAcceptedOnce) {
  Gate gate(shell_config());
  const auto auth = good(gate);
  ASSERT_TRUE(gate.admit(Auth{auth}, local(), 1000).has_value());
  const auto again = gate.admit(Auth{auth}, local(), 1001);
  ASSERT_FALSE(again.has_value());
  // A replay gets the same code as a bad proof, so a caller cannot tell the two apart by it.
  EXPECT_EQ(again.error().code, "not_admitted");
}

TEST(ShellProof, ARefusedPlaceLeavesTheNonceUsable) {
  Gate gate(shell_config());
  const auto auth = good(gate);
  // The relayed attempt fails on its place and must not use up the nonce, or the identical proof
  // would fail next from this computer.
  EXPECT_EQ(gate.admit(Auth{auth}, relayed(), 1000).error().code, "not_our_shell");
  EXPECT_TRUE(gate.admit(Auth{auth}, local(), 1001).has_value());
}

// A long-running host keeps admitting its owner's shell: at the nonce cap the
// oldest nonce gives way instead of every later proof being refused "full".
TEST(ShellProof, The4097thProofPushesOutTheOldestNonce) {
  Gate gate(shell_config());
  const auto nonce_of = [](std::uint32_t i) {
    std::array<std::uint8_t, 16> raw{};
    // Fills the first four bytes and leaves the rest zero. Byte order varies by machine, but
    // distinct counters still give distinct nonces.
    std::memcpy(raw.data(), &i, sizeof i);
    return base64url_encode(raw);
  };
  for (std::uint32_t i = 0; i < kMaxShellNonces; ++i) {
    const auto auth = proof_for(gate, std::string(kShellInstance), nonce_of(i), kShellCert);
    const auto out = gate.admit(Auth{auth}, local(), 1000 + i);
    ASSERT_TRUE(out.has_value()) << i << " " << out.error().code;
    // Held visits count toward kMaxVisits, so each is dropped at once and only the nonce cap is
    // under test.
    gate.forget_visit(out->visit_id);  // the session ended
  }
  EXPECT_EQ(gate.shell_nonce_count(), 4096u);
  // This counter lies outside the loop's 0 to 4095, so the nonce is new. The count stays at 4096
  // because one entry leaves as this one enters.
  const auto out = gate.admit(Auth{proof_for(gate, std::string(kShellInstance), nonce_of(0xeeee'eeee), kShellCert)}, local(),
                              10'000'000);
  ASSERT_TRUE(out.has_value()) << out.error().code;
  EXPECT_EQ(gate.shell_nonce_count(), 4096u);
  // The second nonce is still known; only the first gave way.
  EXPECT_EQ(gate.admit(Auth{proof_for(gate, std::string(kShellInstance), nonce_of(1), kShellCert)}, local(), 10'000'001)
                .error()
                .code,
            "not_admitted");
}

TEST(ShellProof, TheGateLowerCasesItsCertificateHash) {
  auto c = shell_config();
  std::transform(c.cert_sha256.begin(), c.cert_sha256.end(), c.cert_sha256.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
  Gate gate(c);
  EXPECT_EQ(gate.cert_sha256(), kShellCert);
  EXPECT_TRUE(gate.admit(Auth{good(gate)}, local(), 1000).has_value());
}

// A gate made before the host's certificate exists learns it later, and from
// then on admits proofs over the named certificate only.
TEST(ShellProof, TheGateChecksProofsAgainstTheCertificateItWasLastGiven) {
  auto c = shell_config();
  c.cert_sha256.clear();
  Gate gate(c);
  // The gate has no certificate yet, so even a proof made with its own key is refused. Each
  // attempt in this test uses another seed, so a repeated nonce cannot be the cause.
  EXPECT_EQ(gate.admit(Auth{good(gate, 1)}, local(), 1000).error().code, "not_admitted");
  std::string upper(kShellCert);
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
  gate.set_cert_sha256(upper);
  EXPECT_EQ(gate.cert_sha256(), kShellCert);
  EXPECT_TRUE(gate.admit(Auth{good(gate, 2)}, local(), 1000).has_value());
  const std::string renewed(64, 'e');
  gate.set_cert_sha256(renewed);
  // The earlier certificate is replaced, not kept beside the new one, so proofs over it stop
  // working at once.
  EXPECT_EQ(gate.admit(Auth{good(gate, 3)}, local(), 1000).error().code, "not_admitted");
  EXPECT_TRUE(gate.admit(Auth{proof_for(gate, std::string(kShellInstance), nonce_text(16, 4), renewed)}, local(), 1000)
                  .has_value());
}

TEST(ShellProof, MessageLayout) {
  EXPECT_EQ(shell::kProofLabel.size(), 17u);
  EXPECT_EQ(shell::kViewOrigin.size(), 23u);
  EXPECT_EQ(shell::kViewOriginHttps.size(), 29u);
  // The explicit length is needed because the constructor would otherwise stop at the first zero
  // byte: 17 for the label plus three separators and three one-letter fields makes 23. The
  // separators keep "ab", "c" apart from "a", "bc".
  EXPECT_EQ(shell::message("i", "n", "c"), std::string("brindlet-shell-v1\0i\0n\0c", 23));
}

// The shell's own tests check the same vector from the launch file's side, so
// shell and gate stay pinned to one label and one message layout.
TEST(ShellProof, KnownAnswer) {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  // The other tests build proofs with shell::tag too, so a changed label or layout could go
  // unnoticed there; it would show against this fixed result.
  const auto t = shell::tag(key, "instance-1", "EBESExQVFhcYGRobHB0eHw",
                            "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
  EXPECT_EQ(base64url_encode(t), "fLw89vN5JKd18aSOQ7hNIyndMh3cJrEmy-3X6xEtOlM");
}

TEST(ShellProof, RemovedAdmissionsCountAgainstTheVisitLimitUntilTheyCanNoLongerComeBack) {
  Gate gate(shell_config());
  constexpr std::int64_t removed_at = 1'000'000;
  // Fills the gate to its limit with visits of one person, so that a single removal moves them
  // together to held_out().
  for (std::size_t i = 0; i < kMaxVisits; ++i) {
    VisitRecord record;
    record.admission.kind = PassKind{"p", "k", 1};
    record.person_key = "f:abc";
    gate.hold_visit("v" + std::to_string(i), record);
  }
  ASSERT_EQ(gate.remove_person("f:abc", removed_at).size(), kMaxVisits);
  ASSERT_TRUE(gate.visits().empty());
  const struct {
    std::int64_t at;
    bool admitted;
  } cases[] = {{removed_at + 1, false}, {removed_at + 599'999, false}, {removed_at + 600'000, true}};
  std::uint8_t nonce = 0;
  for (const auto& c : cases) {
    std::array<std::uint8_t, 16> raw{};
    // A different nonce per attempt, so no refusal here can come from reuse.
    raw.fill(++nonce);
    const auto auth = proof_for(gate, std::string(kShellInstance), base64url_encode(raw), kShellCert);
    const auto out = gate.admit(Auth{auth}, local(), c.at);
    EXPECT_EQ(out.has_value(), c.admitted) << c.at;
    if (!out) {
      EXPECT_EQ(out.error().code, "full") << c.at;
    }
  }
  // No further removal ran, so the last admit itself must have dropped the expired entries to make
  // room.
  EXPECT_TRUE(gate.held_out().empty());
}

}  // namespace
}  // namespace brindlet_admission
