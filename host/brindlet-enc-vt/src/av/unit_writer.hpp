#pragma once
// Turns one packet of the library encoder (an Annex B byte stream with 3- or
// 4-byte start codes) into the access unit the host sends: for a key unit the
// parameter sets first, then the other NAL units in their order, each behind a
// 4-byte start code.

#include "brindlet_enc_vt/annexb.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace brindlet_enc_vt::av {

/// What `write_unit` wrote: `parameter_bytes` of parameter sets at the front
/// (0 for a unit without them), `total` bytes in all.
struct UnitLayout {
  std::size_t parameter_bytes = 0;
  std::size_t total = 0;
};

/// Calls `visit(nal)` for every NAL unit of `data` (without its start code and
/// trailing zero bytes; empty units skipped). Allocates nothing.
template <class Visit>
void for_each_nal(std::span<const std::uint8_t> data, Visit&& visit) {
  const std::size_t n = data.size();
  std::size_t begin = n;  // start of the current NAL unit, n = none yet
  std::size_t i = 0;
  auto emit = [&](std::size_t end) {
    while (end > begin && data[end - 1] == 0) --end;
    if (end > begin) visit(data.subspan(begin, end - begin));
  };
  while (i + 2 < n) {
    if (data[i + 2] > 1) {
      i += 3;
    } else if (data[i + 2] == 0) {
      ++i;
    } else if (data[i] == 0 && data[i + 1] == 0) {
      if (begin < n) emit(i);
      begin = i + 3;
      i += 3;
    } else {
      i += 3;
    }
  }
  if (begin < n) emit(n);
}

/// True for a parameter set: SPS/PPS (H.264), VPS/SPS/PPS (HEVC).
bool is_parameter_set(Codec codec, std::span<const std::uint8_t> nal);

/// Writes `packet` into `out` from byte 0. `out` is lengthened with zero bytes to
/// the next power of two not below the unit's size when it is too short; it never
/// shrinks. Parameter sets go first only when `key`.
UnitLayout write_unit(Codec codec, bool key, std::span<const std::uint8_t> packet, std::vector<std::uint8_t>& out);

}  // namespace brindlet_enc_vt::av
