// Forward error correction of media packets: a systematic Reed-Solomon code over
// GF(2^8) (reducing polynomial 0x11d, generator 2). A frame is cut into groups
// of at most 128 equal-sized data packets; each group gets m ≤ 64 parity packets,
// and any k of its k + m packets restore the k data packets. The host's sink
// writes parity with `compute_parity`; the Player's reassembler rebuilds lost
// data packets in place with `recover` (`restore` is the same decoder for
// packets kept apart). Both sides must use the same field, matrix and sizing
// rules, which is why all of them live here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace brindlet_msp::fec {

// At most 128 data packets and 64 parity packets per group.
inline constexpr unsigned max_data = 128;
inline constexpr unsigned max_parity = 64;
// The highest FEC percentage that takes effect; higher ones act as 50.
inline constexpr unsigned max_percent = 50;

// GF(2^8) with 0x11d. `exp[i]` = 2^i (doubled in length so that
// exp[log a + log b] needs no reduction), `log` the inverse on 1..255 (log[0]
// unused), `mul` the full product table.
struct Field {
  std::array<std::uint8_t, 510> exp;
  std::array<std::uint8_t, 256> log;
  std::array<std::array<std::uint8_t, 256>, 256> mul;
};

// The field's tables, built on first use (thread-safe), then read-only.
const Field& field();

// Product and inverse in the field; inverse(0) is 0 (it has none).
std::uint8_t multiply(std::uint8_t a, std::uint8_t b);
std::uint8_t inverse(std::uint8_t a);

// Builds the 64 × k parity matrix for k data packets (1 ≤ k ≤ 128), row-major:
// row p holds the coefficients of parity packet p, the rows k..k+63 of the
// systematic generator G_k = W × V⁻¹ (V the k × k Vandermonde matrix of the
// points 0..k-1, W that of the points 0..k+63). For k = 1 every entry is 1.
// Returns an empty vector for k outside 1..128.
std::vector<std::uint8_t> build_matrix(unsigned k);

// The parity matrix for k (64 × k, row-major), built once per k per process on
// first use; concurrent first users of one k wait for a single build. Empty for
// k outside 1..128. The span stays valid for the life of the process.
std::span<const std::uint8_t> matrix(unsigned k);

// The number of parity packets for k data packets at FEC percentage `percent`:
// 0 when `percent` is 0, otherwise ceil(k × min(percent, 50) / 100) kept within
// 1..64.
unsigned parity_count(unsigned k, unsigned percent);

// One group of a frame cut for sending.
struct Group {
  std::uint64_t offset = 0;  // where the group's bytes start within the frame's R bytes
  std::uint32_t bytes = 0;   // B
  std::uint16_t k = 0;       // data packets, ceil(B / U), at most 128
  std::uint32_t n = 0;       // payload bytes of each packet, ceil(B / k)

  // Length of data packet i: min(n, B - i × n); only the last can be short.
  std::uint32_t data_len(unsigned i) const;

  bool operator==(const Group&) const = default;
};

// Cuts R bytes (a frame plus its prefix) into groups for packets that carry at
// most `payload` (U) bytes each: ceil(R / (128 × U)) groups, R split as evenly as
// possible with the first (R mod groups) groups one byte larger. R = 0 gives no
// group. U must be at least 1; with U = 0 no packet can carry anything and no
// group is returned.
std::vector<Group> plan_frame(std::uint64_t total_bytes, std::uint16_t payload);
// The same into `out` (cleared first), so that a sender cutting frame after
// frame reuses one vector's storage instead of allocating per frame.
void plan_frame(std::uint64_t total_bytes, std::uint16_t payload, std::vector<Group>& out);

// A received group's shape, read from any of its packets' headers (k, m, B).
// Returns nothing for a shape no sender makes: k outside 1..128, m above 64, or
// a B that leaves some data packet empty (B ≤ (k - 1) × ceil(B / k)).
std::optional<Group> group_shape(std::uint16_t k, std::uint16_t m, std::uint32_t bytes);

// Writes m parity payloads of n bytes from k data payloads of n bytes each (the
// caller zero-pads the short last one to n). `data` holds k pointers, `parity` m
// pointers (m ≤ 64); the parity buffers may be the payload areas of the parity
// packets. Uses ISA-L's vector multiply-accumulate with this code's matrix (for
// k = 1, whose matrix is all ones, plain copies). The parity buffers must not
// overlap the data. Returns false, writing nothing, when k or m is out of range.
bool compute_parity(std::size_t n, std::span<const std::uint8_t* const> data,
                    std::span<std::uint8_t* const> parity);

// The same result byte for byte, computed portably: zero coefficients skipped,
// coefficient 1 as exclusive or, others through two 16-entry nibble tables per
// coefficient, the tail through the full product table.
bool compute_parity_scalar(std::size_t n, std::span<const std::uint8_t* const> data,
                           std::span<std::uint8_t* const> parity);

// Inverts the n × n matrix `a` (row-major, at least n × n bytes) into `b` by
// Gauss-Jordan elimination: true and b = a⁻¹, or false when `a` is singular.
// `a` is destroyed either way. A `b` or `a` shorter than n × n is a fault of
// the caller and stops the process.
bool invert(std::span<std::uint8_t> a, std::span<std::uint8_t> b, unsigned n);

// The working space of one decoder (one per reassembler), reused from call to
// call: once it has grown to a group's shape, decoding that shape again
// allocates nothing. Used by one thread at a time.
class FecScratch {
 public:
  FecScratch();
  FecScratch(FecScratch&&) noexcept;
  FecScratch& operator=(FecScratch&&) noexcept;
  ~FecScratch();

  struct Space;
  Space& space() { return *space_; }

 private:
  std::unique_ptr<Space> space_;
};

// Rebuilds in place the lost data shards of one group: `shards` holds the
// group's k data shards then its m parity shards, each `shard_len` (L) bytes, so
// shard i starts at i × L; `present` holds one flag per shard (k + m): a data
// shard is there when bit 0 of its flag is set, a parity shard when its flag is
// not 0. The first present parity shards in index order, as many as data
// shards are lost, repair the loss; any others are not read.
//
// True when every lost data shard now holds its bytes (also when none was
// lost, without touching the buffer). False, with the buffer unchanged, when
// too few parity shards are present or the arguments describe no group: L = 0,
// k outside 1..128, m above 64, a flag count other than k + m or a buffer
// shorter than (k + m) × L (then nothing of it is read). Present shards are
// never written.
bool recover(FecScratch& scratch, unsigned k, unsigned m, std::span<std::uint8_t> shards, std::size_t shard_len,
             std::span<const std::uint8_t> present);

// Restores the lost data packets of a group of k data and m parity packets.
// `packets` has k + m entries indexed like the packets (data 0..k-1, parity
// k..k+m-1), each pointing at an n-byte payload (short data payloads zero-padded
// to n) or null when lost. `data_out` has k entries: for every lost data index
// the restored n bytes are written there (the zero padding of a short last
// packet included); other entries are not touched and may be null. Returns
// false, writing nothing, when fewer than k packets arrived or the sizes do not
// fit k and m. The decoder is `recover`'s; this form only gathers the packets.
bool restore(unsigned k, unsigned m, std::size_t n, std::span<const std::uint8_t* const> packets,
             std::span<std::uint8_t* const> data_out);

}  // namespace brindlet_msp::fec
