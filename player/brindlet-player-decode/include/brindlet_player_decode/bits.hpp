#pragma once
// Bit-level reading and writing of parameter sets: big-endian bit fields, the
// Exp-Golomb codes of H.264 / H.265 and AV1's uvlc, with the removal (reading)
// of emulation-prevention bytes on the fly.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brindlet_player_decode {

/// Why a read failed: the data ended, or a syntax element was outside its range
/// (`element` names it; a static text).
struct BitError {
  enum class Kind : std::uint8_t { truncated, out_of_range };
  Kind kind = Kind::truncated;
  std::string_view element;

  static BitError truncated() { return {}; }
  static BitError out_of_range(std::string_view element) { return {Kind::out_of_range, element}; }
  bool operator==(const BitError&) const = default;

  /// "bitstream truncated" or "syntax element out of range: {element}".
  std::string text() const;
};

template <typename T>
using BitResult = std::expected<T, BitError>;

/// Reads bits, most significant first, from bytes it does not own.
class BitReader {
 public:
  /// A reader at the first bit of `data`; with `unescape`, every 03 that follows
  /// two zero bytes is skipped.
  explicit BitReader(std::span<const std::uint8_t> data, bool unescape = false);

  /// A reader that goes on part-way into `data`: the caller has taken the bytes
  /// before `pos` itself, counts `consumed` bits as read, and the run of zero bytes
  /// they end with is `zeros` (so that an emulation-prevention byte right at `pos`
  /// is still recognised).
  static BitReader part_way(std::span<const std::uint8_t> data, std::size_t pos, std::uint64_t consumed,
                            std::uint8_t zeros, bool unescape);

  BitResult<bool> bit();
  /// n from 0 to 32; n = 0 gives 0 and leaves the reader as it is; more than 32 is
  /// out of range "bit field longer than 32 bits".
  BitResult<std::uint32_t> bits(unsigned n);
  /// ue(v): 32 or more leading zeros are out of range "ue(v) longer than 32 bits".
  BitResult<std::uint32_t> ue();
  /// se(v): odd k from ue(v) gives (k + 1) / 2, even k gives -(k / 2).
  BitResult<std::int32_t> se();
  /// AV1 uvlc(): 32 or more leading zeros give 2^32 - 1 and read nothing more.
  BitResult<std::uint32_t> uvlc();

  /// Bits read so far.
  std::uint64_t consumed() const { return consumed_; }
  /// Consecutive zero bytes loaded last (saturating at 255).
  std::uint8_t zeros() const { return zeros_; }

 private:
  BitReader() = default;
  BitResult<void> load();
  BitResult<unsigned> leading_zeros(unsigned stop_at);

  const std::uint8_t* data_ = nullptr;
  std::size_t len_ = 0;
  std::size_t pos_ = 0;
  std::uint64_t cache_ = 0;
  std::uint32_t bits_left_ = 0;
  std::uint64_t consumed_ = 0;
  std::uint8_t zeros_ = 0;
  bool unescape_ = false;
};

/// Writes bits, most significant first, into a growing byte vector.
class BitWriter {
 public:
  void bit(bool value);
  /// The low n bits of `value`, n from 0 to 32.
  void bits(std::uint32_t value, unsigned n);
  /// ue(v) of k: k + 1 in m + 1 bits after m zero bits, m + 1 the bit length of k + 1.
  void ue(std::uint32_t k);

  /// Bits written so far.
  std::uint64_t size_bits() const { return bytes_.size() * 8u + pending_bits_; }
  /// Whole bytes written so far (the pending bits are not in them).
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  bool aligned() const { return pending_bits_ == 0; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::uint8_t pending_ = 0;
  unsigned pending_bits_ = 0;
};

/// `rbsp` with an emulation-prevention byte 03 put before every 00, 01, 02 or 03
/// that follows two zero bytes, so that no start code can appear in it.
std::vector<std::uint8_t> escape_rbsp(std::span<const std::uint8_t> rbsp);

}  // namespace brindlet_player_decode
