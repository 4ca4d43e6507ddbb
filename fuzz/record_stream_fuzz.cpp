// Feeds arbitrary bytes to a track stream cutter in arbitrary pieces, and to the
// exact-form record reader. The first three bytes choose max_record and how the
// rest is split into pushes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "brindlet_msp/record.hpp"

using namespace brindlet_msp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  if (auto v = Record::decode(in)) {
    if (v->body.size() + RecordHeader::size != in.size()) std::abort();
  }
  if (in.size() < 3) return 0;
  const std::uint32_t max_record = 16u + load_u16(in.data());
  std::uint32_t split = in[2] | 1u;
  in = in.subspan(3);

  RecordStreamReader reader(7, max_record);
  while (!in.empty()) {
    split = split * 1103515245u + 12345u;
    const std::size_t take = std::min<std::size_t>(in.size(), 1 + (split >> 16) % 97);
    auto got = reader.push(in.first(take));
    in = in.subspan(take);
    if (!got) break;  // the reader is not used after an error
    for (const Record& r : *got) {
      if (r.body.size() + RecordHeader::size > max_record) std::abort();
    }
    if (reader.buffered() > 2ull * max_record + 8) std::abort();
  }
  return 0;
}
