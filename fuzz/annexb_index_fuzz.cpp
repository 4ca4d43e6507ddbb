// Annex B index builder on arbitrary bytes: the first byte picks the codec, the
// rest is the file. Checks the start-code search against the stepping walk and
// the shape of every access unit.
#include <brindlet_enc_vt/annexb.hpp>

#include <cstdlib>

using namespace brindlet_enc_vt;

namespace {

// Looks at the third byte of a window first. On 00 00 00 01 the window moves by one and offset 1
// is recorded, so extra zeros stay outside the code.
std::vector<std::size_t> walk(std::span<const std::uint8_t> d) {
  std::vector<std::size_t> found;
  std::size_t i = 0;
  while (i + 2 < d.size()) {
    if (d[i + 2] == 0) {
      i += 1;
    } else if (d[i + 2] == 1 && d[i] == 0 && d[i + 1] == 0) {
      found.push_back(i);
      i += 3;
    } else {
      // A nonzero third byte cannot be a leading zero, so no code starts at i + 1 or i + 2 either.
      i += 3;
    }
  }
  return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  // Without a codec byte, size - 1 below would wrap around.
  if (size == 0) return 0;
  const Codec codec = (bytes[0] & 1) != 0 ? Codec::hevc : Codec::h264;
  const std::span<const std::uint8_t> data(bytes + 1, size - 1);
  if (find_start_codes(data) != walk(data)) std::abort();

  const auto units = split_access_units(codec, data);
  std::size_t last_end = 0;
  for (const auto& unit : units) {
    if (unit.nal_ranges.empty()) std::abort();
    bool key = false, slice = false;
    for (const auto& r : unit.nal_ranges) {
      // last_end carries over between units, so ranges ascend through the whole file, each with
      // room for a three-byte start code before it.
      if (r.start >= r.end || r.end > data.size() || r.start < last_end + 3 || data[r.end - 1] == 0) std::abort();
      last_end = r.end;
      const NalClass cls = classify(codec, data.subspan(r.start, r.end - r.start));
      key = key || cls == NalClass::key_slice;
      slice = slice || key || cls == NalClass::slice;
    }
    if (key != unit.key || !slice) std::abort();
  }

  auto index = index_bytes("fuzz.h264", codec, std::vector<std::uint8_t>(data.begin(), data.end()), 60);
  // Having no index is an accepted result; one that is given must open on a key unit.
  if (index) {
    if (index->units.empty() || !index->units.front().key || index->pool->size() != kReplayBuffers) std::abort();
    for (const auto& unit : index->units) {
      if (unit.written_size() > index->largest) std::abort();
    }
  }
  return 0;
}
