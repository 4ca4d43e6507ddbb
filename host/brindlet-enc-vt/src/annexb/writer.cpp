// The Annex B writer: parameter sets, then the sample with its length prefixes
// turned into start codes in place, so the slot needs no second buffer.
#include <brindlet_enc_vt/annexb.hpp>

#include <cstring>

namespace brindlet_enc_vt {
namespace {

// Appends `bytes` at `at`, checking the room first.
std::expected<std::size_t, NoSpace> put(std::span<std::uint8_t> out, std::size_t at,
                                        std::span<const std::uint8_t> bytes) {
  const std::size_t had = out.size() >= at ? out.size() - at : 0;
  if (bytes.size() > had) return std::unexpected(NoSpace{bytes.size(), had});
  if (!bytes.empty()) std::memcpy(out.data() + at, bytes.data(), bytes.size());
  return at + bytes.size();
}

}  // namespace

std::expected<Written, NoSpace> write_access_unit(
    std::span<const std::span<const std::uint8_t>> parameter_sets, bool key,
    std::span<const std::uint8_t> sample, std::span<std::uint8_t> out) {
  std::size_t at = 0;
  if (key) {
    for (const auto& set : parameter_sets) {
      auto after_code = put(out, at, kStartCode);
      if (!after_code) return std::unexpected(after_code.error());
      auto after_set = put(out, *after_code, set);
      if (!after_set) return std::unexpected(after_set.error());
      at = *after_set;
    }
  }
  const std::size_t h = at;
  auto end = put(out, h, sample);
  if (!end) return std::unexpected(end.error());
  const std::size_t total = *end;

  // Each 4-byte big-endian length becomes a start code; the length field is
  // always taken as 4 bytes, as the encoder is configured to write it.
  std::size_t p = h;
  while (p + 4 <= total) {
    const std::uint64_t length = (std::uint64_t{out[p]} << 24) | (std::uint64_t{out[p + 1]} << 16) |
                                 (std::uint64_t{out[p + 2]} << 8) | std::uint64_t{out[p + 3]};
    std::memcpy(out.data() + p, kStartCode, 4);
    if (length > total - p - 4) break;
    p += 4 + static_cast<std::size_t>(length);
  }
  return Written{h, total};
}

}  // namespace brindlet_enc_vt
