// The reassembler's decoder on any group shape, flags and bytes:
//   0 k, 1 m, 2 u16 shard length, 4 flag count (k + m - 1, k + m or k + m + 1
//   by its value mod 3), then the flags, then the shard buffer (the rest).
// recover must never read past the buffer nor stop the process. When it
// refuses, nothing changed; when it accepts, present shards are untouched and
// the rebuilt data meets the parity equations of the parity shards it used.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "brindlet_msp/fec.hpp"

namespace fec = brindlet_msp::fec;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5) return 0;
  const unsigned k = data[0];
  const unsigned m = data[1];
  const std::size_t len = (data[2] | (data[3] << 8)) % 2048;
  const std::size_t flag_count = (k + m + data[4] % 3 == 0) ? 0 : k + m + data[4] % 3 - 1;
  std::size_t at = 5;
  std::vector<std::uint8_t> flags(flag_count, 0);
  for (auto& f : flags) f = at < size ? data[at++] : 0;
  // The buffer as a block of its own size, so that a read past it is caught.
  std::vector<std::uint8_t> buffer(data + at, data + size);
  const std::vector<std::uint8_t> before = buffer;

  static fec::FecScratch scratch;
  const bool ok = fec::recover(scratch, k, m, buffer, len, flags);
  if (!ok) {
    if (buffer != before) std::abort();
    return 0;
  }
  // Accepted: the arguments described a group.
  if (len == 0 || k < 1 || k > fec::max_data || m > fec::max_parity || flags.size() != k + m) std::abort();
  if (buffer.size() < (k + m) * len) std::abort();
  unsigned lost = 0;
  for (unsigned i = 0; i < k + m; ++i) {
    const bool there = i < k ? (flags[i] & 1) != 0 : flags[i] != 0;
    if (i < k && !there) ++lost;
    if (there && !std::equal(buffer.begin() + i * len, buffer.begin() + (i + 1) * len, before.begin() + i * len))
      std::abort();
  }
  if (lost == 0) {
    if (buffer != before) std::abort();
    return 0;
  }
  // The first `lost` present parity shards hold what the rebuilt data gives.
  std::vector<const std::uint8_t*> in;
  for (unsigned i = 0; i < k; ++i) in.push_back(buffer.data() + i * len);
  std::vector<std::vector<std::uint8_t>> parity(m, std::vector<std::uint8_t>(len));
  std::vector<std::uint8_t*> out;
  for (auto& p : parity) out.push_back(p.data());
  if (!fec::compute_parity_scalar(len, in, out)) std::abort();
  unsigned checked = 0;
  for (unsigned p = 0; p < m && checked < lost; ++p) {
    if (flags[k + p] == 0) continue;
    ++checked;
    if (!std::equal(parity[p].begin(), parity[p].end(), buffer.begin() + (k + p) * len)) std::abort();
  }
  return 0;
}
