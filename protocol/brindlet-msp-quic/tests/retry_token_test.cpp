// Retry tokens: good only for the address and port they were made for, the
// connection id the client returns to, the endpoint's own secret, and for a
// few seconds.
#include <gtest/gtest.h>

#include <array>

#include "quic/retry_token.hpp"

using namespace brindlet_msp_quic::quic;
using boost::asio::ip::make_address;
using boost::asio::ip::udp;

namespace {

// Fills the first len bytes and leaves the rest zero. The data array has a fixed size, so len must
// not exceed NGTCP2_MAX_CIDLEN, which is 20.
ngtcp2_cid cid_of(std::uint8_t fill, std::size_t len = 16) {
  ngtcp2_cid c{};
  c.datalen = len;
  std::fill_n(c.data, len, fill);
  return c;
}

// One token is made and then read under changed conditions. Each failing case differs from the
// good one in a single respect, so a failure points at the check that let it through.
TEST(RetryToken, ReadsBackOnlyForItsOwnAddressIdSecretAndTime) {
  std::array<std::uint8_t, 32> secret{};
  secret.fill(7);
  std::array<std::uint8_t, 32> other_secret{};
  other_secret.fill(8);
  const auto client = SockAddr::from(udp::endpoint(make_address("127.0.0.2"), 50000));
  const auto retry_scid = cid_of(0xaa);
  // Eight bytes against the sixteen of retry_scid, so handing back the wrong id would show in the
  // length as well as in the bytes.
  const auto original = cid_of(0x11, 8);
  // Read once; the later times are computed from it, so expiry is tested without sleeping.
  const std::uint64_t made_at = wall_ns();
  const auto token = make_retry_token(secret, NGTCP2_PROTO_VER_V1, client, retry_scid, original, made_at);
  ASSERT_FALSE(token.empty());

  auto flipped = token;
  // Changes one bit in the middle and keeps the length, so only a check of the contents can notice
  // it.
  flipped[token.size() / 2] ^= 0x01;
  auto cut = token;
  cut.pop_back();
  struct Case {
    const char* what;
    std::vector<std::uint8_t> token;
    // A view into the arrays above, which outlive the table.
    std::span<const std::uint8_t> secret;
    SockAddr from;
    ngtcp2_cid dcid;
    std::uint64_t now;
    bool good;
  };
  // Times are in nanoseconds. The token must still read after 1 s and must be refused after 11 s.
  const std::uint64_t second = 1'000'000'000;
  const Case cases[] = {
      {"as made", token, secret, client, retry_scid, made_at + second, true},
      {"another port", token, secret, SockAddr::from(udp::endpoint(make_address("127.0.0.2"), 50001)), retry_scid,
       made_at, false},
      {"another address", token, secret, SockAddr::from(udp::endpoint(make_address("127.0.0.3"), 50000)), retry_scid,
       made_at, false},
      {"another connection id", token, secret, client, cid_of(0xab), made_at, false},
      {"another secret", token, other_secret, client, retry_scid, made_at, false},
      {"a bit flipped", flipped, secret, client, retry_scid, made_at, false},
      {"cut short", cut, secret, client, retry_scid, made_at, false},
      {"expired", token, secret, client, retry_scid, made_at + 11 * second, false},
      {"empty", {}, secret, client, retry_scid, made_at, false},
  };
  for (const Case& c : cases) {
    auto read = read_retry_token(c.token, c.secret, NGTCP2_PROTO_VER_V1, c.from, c.dcid, c.now);
    ASSERT_EQ(read.has_value(), c.good) << c.what;
    if (read) {
      // A good token gives back the connection id the client first used, not the one it returned
      // with.
      EXPECT_EQ(read->datalen, original.datalen);
      EXPECT_TRUE(std::equal(read->data, read->data + read->datalen, original.data));
    }
  }
}

}  // namespace
