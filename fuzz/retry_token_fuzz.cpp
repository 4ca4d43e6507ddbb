// The Retry token reader takes bytes from anyone's Initial. Whatever they are,
// reading them must not crash, and only a token the endpoint itself made, for
// that address and connection id and within its lifetime, may read back: the
// input is tried as a token as it is, and as changes to a real token (a byte
// overwritten, the token cut at some length).
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "quic/retry_token.hpp"

using namespace brindlet_msp_quic::quic;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::array<std::uint8_t, 32> secret{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                                   17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
  static const SockAddr client =
      SockAddr::from(boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.2"), 4433));
  ngtcp2_cid scid{};
  scid.datalen = 16;
  std::fill_n(scid.data, 16, 0x5a);
  ngtcp2_cid original{};
  original.datalen = 8;
  std::fill_n(original.data, 8, 0x11);
  const std::uint64_t now = 1'700'000'000'000'000'000ull;

  // The input as a token: nobody without the secret makes a valid one.
  const std::span<const std::uint8_t> input(data, size);
  if (read_retry_token(input, secret, NGTCP2_PROTO_VER_V1, client, scid, now)) __builtin_trap();

  // A real token, changed as the input says.
  const auto token = make_retry_token(secret, NGTCP2_PROTO_VER_V1, client, scid, original, now);
  if (token.empty() || !read_retry_token(token, secret, NGTCP2_PROTO_VER_V1, client, scid, now)) __builtin_trap();
  if (size < 2) return 0;
  auto changed = token;
  const std::size_t at = data[0] % changed.size();
  changed[at] = data[1];
  if (size > 2) changed.resize(data[2] % (changed.size() + 1));
  const bool same = changed == token;
  if (read_retry_token(changed, secret, NGTCP2_PROTO_VER_V1, client, scid, now).has_value() != same) __builtin_trap();
  return 0;
}
