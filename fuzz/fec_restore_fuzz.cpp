// A group shape taken from a media packet header in the input, data bytes from
// the rest, parity computed, packets erased as the input says, and the group
// restored: whatever arrives, restore must either refuse or give back exactly
// the data, and both parity paths must agree.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "brindlet_msp/fec.hpp"
#include "brindlet_msp/wire.hpp"

using namespace brindlet_msp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  auto header = MediaPacketHeader::read(in);
  if (!header) return 0;
  in = in.subspan(MediaPacketHeader::size);
  // Keep groups small enough to run many inputs a second.
  const auto shape = fec::group_shape(header->k, header->m, header->group_bytes % 4096 + 1);
  if (!shape) return 0;
  const unsigned k = shape->k, m = header->m, n = shape->n;

  std::vector<std::vector<std::uint8_t>> packets(k + m, std::vector<std::uint8_t>(n, 0));
  for (unsigned i = 0; i < k; ++i) {
    const std::uint32_t len = shape->data_len(i);
    for (std::uint32_t j = 0; j < len; ++j) {
      packets[i][j] = in.empty() ? static_cast<std::uint8_t>(i * 31 + j) : in[(i * n + j) % in.size()];
    }
  }
  std::vector<const std::uint8_t*> data_ptrs;
  std::vector<std::uint8_t*> parity_ptrs;
  for (unsigned i = 0; i < k; ++i) data_ptrs.push_back(packets[i].data());
  for (unsigned p = 0; p < m; ++p) parity_ptrs.push_back(packets[k + p].data());
  if (!fec::compute_parity(n, data_ptrs, parity_ptrs)) std::abort();
  std::vector<std::vector<std::uint8_t>> scalar(m, std::vector<std::uint8_t>(n));
  std::vector<std::uint8_t*> scalar_ptrs;
  for (auto& s : scalar) scalar_ptrs.push_back(s.data());
  if (!fec::compute_parity_scalar(n, data_ptrs, scalar_ptrs)) std::abort();
  for (unsigned p = 0; p < m; ++p) {
    if (scalar[p] != packets[k + p]) std::abort();
  }

  // Erase the packets whose bit is set in the input's first bytes.
  std::vector<const std::uint8_t*> got;
  unsigned lost = 0;
  for (unsigned i = 0; i < k + m; ++i) {
    const bool erase = !in.empty() && (in[(i / 8) % in.size()] >> (i % 8) & 1u);
    got.push_back(erase ? nullptr : packets[i].data());
    lost += erase;
  }
  std::vector<std::vector<std::uint8_t>> restored(k, std::vector<std::uint8_t>(n, 0xee));
  std::vector<std::uint8_t*> out;
  for (auto& r : restored) out.push_back(r.data());
  const bool ok = fec::restore(k, m, n, got, out);
  if (ok != (lost <= m)) std::abort();
  if (!ok) return 0;
  for (unsigned i = 0; i < k; ++i) {
    if (got[i] == nullptr && restored[i] != packets[i]) std::abort();
  }
  return 0;
}
