/*
 * Writes and reads QUIC variable-length integers, whose first two bits give the size, and uses
 * them to build the prefixes that tie datagrams and streams to a WebTransport session.
 */
#include "brindlet_msp_quic/h3.hpp"

namespace brindlet_msp_quic::h3 {

// Values must stay below 2^62, because put_varint overwrites the top two bits of an 8-byte value
// with the tag.
std::size_t varint_size(std::uint64_t value) {
  if (value < 64) return 1;
  if (value < 16'384) return 2;
  if (value < (std::uint64_t{1} << 30)) return 4;
  return 8;
}

void put_varint(std::vector<std::uint8_t>& out, std::uint64_t value) {
  const std::size_t n = varint_size(value);
  // The two top bits of the first byte give the length: 00 1, 01 2, 10 4, 11 8.
  const std::uint8_t tag = n == 1 ? 0x00 : n == 2 ? 0x40 : n == 4 ? 0x80 : 0xC0;
  for (std::size_t i = 0; i < n; ++i) {
    // Big-endian: 300 is 0x012C, takes two bytes and goes out as 0x41 0x2C once the tag is added.
    auto byte = static_cast<std::uint8_t>(value >> (8 * (n - 1 - i)));
    if (i == 0) byte = static_cast<std::uint8_t>((byte & 0x3F) | tag);
    out.push_back(byte);
  }
}

std::optional<std::uint64_t> get_varint(std::span<const std::uint8_t> in, std::size_t& pos) {
  if (pos >= in.size()) return std::nullopt;
  const std::size_t n = std::size_t{1} << (in[pos] >> 6);
  // pos is left alone on failure, so a caller can retry once more bytes are in.
  if (in.size() - pos < n) return std::nullopt;
  std::uint64_t value = in[pos] & 0x3F;
  for (std::size_t i = 1; i < n; ++i) value = (value << 8) | in[pos + i];
  pos += n;
  return value;
}

std::vector<std::uint8_t> datagram_prefix(std::uint64_t session_stream) {
  std::vector<std::uint8_t> out;
  // Client-opened bidirectional streams have ids that are multiples of 4, so the division loses
  // nothing: stream 8 becomes 2.
  put_varint(out, session_stream / 4);
  return out;
}

std::vector<std::uint8_t> stream_prefix(bool bidirectional, std::uint64_t session_stream) {
  // The type in its two-byte form, as browsers write it and some expect it.
  std::vector<std::uint8_t> out{0x40, static_cast<std::uint8_t>(bidirectional ? frame::webtransport_stream
                                                                              : stream_type::webtransport)};
  put_varint(out, session_stream);
  return out;
}

}  // namespace brindlet_msp_quic::h3
