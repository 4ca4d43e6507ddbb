// Bit reader and writer.
#include "brindlet_player_decode/bits.hpp"

#include <fmt/format.h>

namespace brindlet_player_decode {

std::string BitError::text() const {
  if (kind == Kind::truncated) return "bitstream truncated";
  return fmt::format("syntax element out of range: {}", element);
}

BitReader::BitReader(std::span<const std::uint8_t> data, bool unescape)
    : data_(data.data()), len_(data.size()), unescape_(unescape) {}

// Starts in the middle of data. With unescape on, zeros must be the number of zero bytes just
// before pos, or a 03 at pos is misjudged. A pos beyond the end is clamped, so the first load
// reports truncation.
BitReader BitReader::part_way(std::span<const std::uint8_t> data, std::size_t pos, std::uint64_t consumed,
                              std::uint8_t zeros, bool unescape) {
  BitReader r(data, unescape);
  r.pos_ = pos < data.size() ? pos : data.size();
  r.consumed_ = consumed;
  r.zeros_ = zeros;
  return r;
}

BitResult<void> BitReader::load() {
  if (pos_ >= len_) return std::unexpected(BitError::truncated());
  std::uint8_t byte = data_[pos_++];
  // A 03 after two zero bytes is dropped and the byte after it taken as data: 00 00 03 01 is read
  // as 00 00 01.
  if (unescape_ && zeros_ >= 2 && byte == 0x03) {
    zeros_ = 0;
    if (pos_ >= len_) return std::unexpected(BitError::truncated());
    byte = data_[pos_++];
  }
  // The run stops at 255, since wrapping to 0 would let a following 03 through as data.
  zeros_ = byte == 0 ? static_cast<std::uint8_t>(zeros_ == 255 ? 255 : zeros_ + 1) : 0;
  cache_ = (cache_ << 8) | byte;
  bits_left_ += 8;
  return {};
}

BitResult<std::uint32_t> BitReader::bits(unsigned n) {
  if (n == 0) return 0u;
  if (n > 32) return std::unexpected(BitError::out_of_range("bit field longer than 32 bits"));
  // Bytes are loaded only while fewer than n bits wait, so at most 39 ever do: 7 left over plus
  // four bytes.
  while (bits_left_ < n) {
    if (auto loaded = load(); !loaded) return std::unexpected(loaded.error());
  }
  bits_left_ -= n;
  consumed_ += n;
  // The 64-bit one keeps the shift defined for n = 32.
  const std::uint64_t mask = (std::uint64_t{1} << n) - 1;
  return static_cast<std::uint32_t>((cache_ >> bits_left_) & mask);
}

BitResult<bool> BitReader::bit() {
  auto b = bits(1);
  if (!b) return std::unexpected(b.error());
  return *b != 0;
}

// Counts zero bits up to the first 1 (which is consumed too); at `stop_at` zeros
// the count stops there and the 1 is not looked for.
BitResult<unsigned> BitReader::leading_zeros(unsigned stop_at) {
  unsigned zeros = 0;
  while (zeros < stop_at) {
    if (bits_left_ == 0) {
      if (auto loaded = load(); !loaded) return std::unexpected(loaded.error());
    }
    --bits_left_;
    ++consumed_;
    if ((cache_ >> bits_left_) & 1u) return zeros;
    ++zeros;
  }
  return zeros;
}

// Exp-Golomb: 00101 has two zeros, then the 1, then 01, giving 1 + 3 = 4. With at most 31 zeros
// the largest result is 4294967294, which fits.
BitResult<std::uint32_t> BitReader::ue() {
  auto zeros = leading_zeros(32);
  if (!zeros) return std::unexpected(zeros.error());
  if (*zeros >= 32) return std::unexpected(BitError::out_of_range("ue(v) longer than 32 bits"));
  auto rest = bits(*zeros);
  if (!rest) return std::unexpected(rest.error());
  return static_cast<std::uint32_t>(*rest + ((std::uint64_t{1} << *zeros) - 1));
}

// Maps ue() values to alternating signs: 1, 2, 3, 4 become 1, -1, 2, -2, and 0 stays 0.
BitResult<std::int32_t> BitReader::se() {
  auto k = ue();
  if (!k) return std::unexpected(k.error());
  const std::int64_t half = (static_cast<std::int64_t>(*k) + 1) / 2;
  return static_cast<std::int32_t>((*k & 1u) ? half : -half);
}

// Differs from ue() at 32 zeros, where it gives the largest 32-bit value and not an error.
BitResult<std::uint32_t> BitReader::uvlc() {
  auto zeros = leading_zeros(32);
  if (!zeros) return std::unexpected(zeros.error());
  if (*zeros >= 32) return 0xFFFFFFFFu;
  auto rest = bits(*zeros);
  if (!rest) return std::unexpected(rest.error());
  return static_cast<std::uint32_t>(*rest + ((std::uint64_t{1} << *zeros) - 1));
}

// Bits fill each byte from the top. A byte reaches bytes_ only once it has eight bits; until then
// they wait in pending_.
void BitWriter::bit(bool value) {
  pending_ = static_cast<std::uint8_t>((pending_ << 1) | (value ? 1u : 0u));
  if (++pending_bits_ == 8) {
    bytes_.push_back(pending_);
    pending_ = 0;
    pending_bits_ = 0;
  }
}

void BitWriter::bits(std::uint32_t value, unsigned n) {
  // A field wider than the value is zeros at the top.
  for (unsigned i = n; i > 0; --i) bit(i <= 32 && ((value >> (i - 1)) & 1u) != 0);
}

// The inverse of BitReader::ue: k = 4 gives v = 5, binary 101, written after two zeros as 00101.
// The sum is 64 bits wide so that the largest k does not wrap to 0.
void BitWriter::ue(std::uint32_t k) {
  const std::uint64_t v = std::uint64_t{k} + 1;
  unsigned len = 0;
  while ((v >> len) != 0) ++len;  // bit length of k + 1, 1 to 33
  for (unsigned i = 1; i < len; ++i) bit(false);
  for (unsigned i = len; i > 0; --i) bit(((v >> (i - 1)) & 1u) != 0);
}

// The inverse of the unescaping in BitReader::load: 00 00 01 becomes 00 00 03 01. An inserted 03
// ends the zero run, so four zero bytes become 00 00 03 00 00.
std::vector<std::uint8_t> escape_rbsp(std::span<const std::uint8_t> rbsp) {
  std::vector<std::uint8_t> out;
  out.reserve(rbsp.size() + rbsp.size() / 64 + 1);
  unsigned zeros = 0;
  for (const std::uint8_t b : rbsp) {
    if (zeros >= 2 && b <= 3) {
      out.push_back(0x03);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

}  // namespace brindlet_player_decode
