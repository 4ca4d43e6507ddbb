// Short-lived WebTransport certificates: their validity window.
#include <gtest/gtest.h>

#include "brindlet_msp_quic/wt.hpp"
#include "certgen.hpp"

using namespace brindlet_msp_quic;
using std::chrono::seconds;
using std::chrono::system_clock;

// Each case is checked twice, in the returned fields and in the certificate parsed back from the
// chain, so the two cannot drift apart.
TEST(WtIdentity, ValidityRunsFromADayBeforeToThreeDaysAfter) {
  struct Case {
    std::int64_t now, not_before, not_after;
  };
  // The end is counted four days from the clamped start, not three days from now: for 3'600 the
  // start becomes 0 and the end 345'600, where now plus three days would give 262'800.
  const Case cases[] = {
      {1'767'355'200, 1'767'268'800, 1'767'614'400},  // 2026-01-02T12:00Z -> 01-01T12:00Z .. 01-05T12:00Z
      {3'600, 0, 345'600},                            // near the epoch not_before clamps to 0
      {86'400, 0, 345'600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.now);
    auto id = wt::make_identity(std::chrono::sys_seconds(seconds(c.now)));
    ASSERT_TRUE(id) << id.error().text();
    EXPECT_EQ(id->not_after, c.not_after);
    ASSERT_EQ(id->chain.size(), 1u);
    auto validity = certgen::validity(id->chain[0]);
    ASSERT_TRUE(validity);
    EXPECT_EQ(validity->not_before, c.not_before);
    EXPECT_EQ(validity->not_after, c.not_after);
    EXPECT_EQ(certgen::dns_names(id->chain[0]), std::vector<std::string>{"brindlet.local"});
    // The fingerprint depends on the chain alone, so an Identity with an empty key must give the
    // same one.
    EXPECT_EQ(id->fingerprint, (Identity{id->chain, {}}).fingerprint());
    EXPECT_EQ(certgen::key_matches(id->chain[0], {id->key, KeyEncoding::Pkcs8}), true);
  }
}

TEST(WtIdentity, EveryCertificateHasANewKey) {
  // Both calls get the same instant, so a difference cannot come from the validity window.
  const auto now = std::chrono::floor<seconds>(system_clock::now());
  auto a = wt::make_identity(now), b = wt::make_identity(now);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->key, b->key);
  EXPECT_NE(a->fingerprint, b->fingerprint);
}

TEST(WtIdentity, ClockOutsideTheCertificateRangeFails) {
  auto before_1970 = wt::make_identity(std::chrono::sys_seconds(seconds(-10)));
  ASSERT_FALSE(before_1970);
  EXPECT_EQ(before_1970.error().kind, DoorError::Kind::Generation);
  EXPECT_TRUE(before_1970.error().text().starts_with("certificate generation: "));
  // This clock still reads 9999, but three days more (259'200 s) end 159'200 s into year 10000.
  auto year_10000 = wt::make_identity(std::chrono::sys_seconds(seconds(253'402'300'800 - 100'000)));
  ASSERT_FALSE(year_10000);
  EXPECT_EQ(year_10000.error().kind, DoorError::Kind::Generation);
}
