// Close frame, session identifiers, pending limits and identity proofs.
#include <gtest/gtest.h>

#include <set>

#include "brindlet_msp/key_exchange.hpp"
#include "brindlet_msp_quic/join_parts.hpp"
#include "brindlet_msp_quic/key_agreement.hpp"
#include "support/quic_fixture.hpp"

using namespace brindlet_msp_quic;
using namespace std::chrono_literals;

// Checks the parts of a join that need no connection: the close frame's bytes, session ids and
// their text, the limits on a pending wait, and identity proofs. The proof test runs the whole
// chain, from a signer made out of an Identity, through a signature over a transcript, to the
// fingerprint or refusal that verification gives.
TEST(JoinParts, CloseFrame) {
  // A little-endian length of 3, then the three bytes it counts: kind 0x7F, a zero and the code 4.
  EXPECT_EQ(server::close_frame(4), (std::array<std::uint8_t, 5>{0x03, 0x00, 0x7F, 0x00, 0x04}));
}

TEST(JoinParts, SessionIdsDifferWithinOneMicrosecondAndHaveSixteenDigits) {
  EXPECT_NE(server::session_id_from(1, 777), server::session_id_from(2, 777));
  // Hexadecimal, padded with zeros to 16 digits: this id is 0x100001.
  EXPECT_EQ(server::session_id_text(server::session_id_from(1, 1)), "0000000000100001");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string text = server::session_id_text(server::next_session_id());
    EXPECT_EQ(text.size(), 16u);
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos) << text;
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(JoinParts, PendingLimits) {
  struct Case {
    std::chrono::nanoseconds asked, wait;
    std::uint32_t notice;
  };
  // The wait is capped at 30 s, and the notice is that wait in whole seconds, rounded down: 10.5 s
  // announces 10, and half a second announces 0.
  for (const Case& k : {Case{45s, 30s, 30}, Case{10500ms, 10500ms, 10}, Case{30s, 30s, 30}, Case{500ms, 500ms, 0}}) {
    EXPECT_EQ(server::pending_wait(k.asked), k.wait) << k.asked.count();
    EXPECT_EQ(server::pending_notice_seconds(k.asked), k.notice) << k.asked.count();
  }
}

TEST(JoinParts, IdentityComesOnlyFromAProofOverThisTranscript) {
  Identity client = test_support::make_identity("client");
  auto signer = server::signing_identity(client);
  ASSERT_TRUE(signer);
  const std::vector<std::uint8_t> transcript(90, 1), other(90, 2);
  auto proof = brindlet_msp::make_identity_proof(*signer, transcript);
  ASSERT_TRUE(proof);

  auto ok = server::verify_identity(*proof, transcript);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, client.fingerprint());

  auto changed = [&](auto change) {
    // A fresh copy each time, so a case differs from the good proof in one field only.
    brindlet_msp::IdentityProof p = *proof;
    change(p);
    return p;
  };
  const brindlet_msp::IdentityProof refused[] = {
      changed([](auto& p) { p.cert.pop_back(); }),  // odd-length hex
      changed([](auto& p) { p.sig.clear(); }),
      changed([](auto& p) { p.cert.clear(); }),
      changed([](auto& p) { p.sig_alg = "ed25519"; }),
  };
  for (const auto& p : refused) {
    auto got = server::verify_identity(p, transcript);
    ASSERT_FALSE(got);
    // Malformed hex, missing fields and a wrong algorithm name all give the same refusal.
    EXPECT_EQ(got.error(), brindlet_msp::Refuse::bad_identity());
  }
  // A valid signature over another session's transcript.
  auto replayed = server::verify_identity(*proof, other);
  ASSERT_FALSE(replayed);
  EXPECT_EQ(replayed.error().status, 401);
  EXPECT_EQ(replayed.error().error, "bad_identity");
}
