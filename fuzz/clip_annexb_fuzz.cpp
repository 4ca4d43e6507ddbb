// One access unit of any bytes through `ClipMaker::annexb_to_sample`: the sample is
// a chain of length-prefixed NAL units that covers it exactly, holds no delimiter,
// SPS or PPS, and comes out the same when every 4-byte start code is shortened
// to 3 bytes.
#include <brindlet_clips/maker.hpp>

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

using brindlet_clips::ClipMaker;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> unit(data, size);
  const auto converted = ClipMaker::annexb_to_sample(unit);
  const auto& s = converted.sample;
  std::size_t at = 0;
  while (at < s.size()) {
    if (s.size() - at < 5) std::abort();
    const std::size_t n = std::size_t{s[at]} << 24 | std::size_t{s[at + 1]} << 16 | std::size_t{s[at + 2]} << 8 | s[at + 3];
    if (n == 0 || n > s.size() - at - 4) std::abort();
    const unsigned type = s[at + 4] & 0x1F;
    if (type == 7 || type == 8 || type == 9) std::abort();
    at += 4 + n;
  }
  if (converted.sps && (converted.sps->empty() || ((*converted.sps)[0] & 0x1F) != 7)) std::abort();
  for (const auto& pps : converted.pps) {
    if (pps.empty() || (pps[0] & 0x1F) != 8) std::abort();
  }
  std::vector<std::uint8_t> shortened;
  shortened.reserve(size);
  for (std::size_t i = 0; i < size; ++i) {
    if (i + 3 < size && data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 0 && data[i + 3] == 1) continue;
    shortened.push_back(data[i]);
  }
  if (!(ClipMaker::annexb_to_sample(shortened) == converted)) std::abort();
  return 0;
}
