/*
 * Builds and prints the errors of the wire layer, and converts the fixed-layout unit and media
 * packet headers to and from bytes. The WireError factories fill just the members that message()
 * prints for their kind, leaving the others at their defaults. The header functions check the
 * span's length before touching it and report a short one through those factories.
 */
#include "brindlet_msp/wire.hpp"

#include <fmt/format.h>

#include <utility>

namespace brindlet_msp {

WireError WireError::truncated(std::uint64_t needed, std::uint64_t had) {
  WireError e;
  e.kind = Kind::Truncated;
  e.needed = needed;
  e.had = had;
  return e;
}

WireError WireError::buffer_too_small(std::uint64_t needed, std::uint64_t had) {
  WireError e;
  e.kind = Kind::BufferTooSmall;
  e.needed = needed;
  e.had = had;
  return e;
}

// `what` names the sort of thing and `value` the number found, so ("kind", 9) prints as "unknown
// kind 9".
WireError WireError::unknown(std::string what, std::uint32_t value) {
  WireError e;
  e.kind = Kind::Unknown;
  e.what = std::move(what);
  e.value = value;
  return e;
}

WireError WireError::unsupported_version(std::uint8_t version) {
  WireError e;
  e.kind = Kind::UnsupportedVersion;
  e.value = version;
  return e;
}

WireError WireError::invalid(std::string what, std::string detail) {
  WireError e;
  e.kind = Kind::Invalid;
  e.what = std::move(what);
  e.detail = std::move(detail);
  return e;
}

// The size travels in `needed`, which is where message() looks for it; `had` has no meaning for
// this kind.
WireError WireError::too_large(std::uint64_t size) {
  WireError e;
  e.kind = Kind::TooLarge;
  e.needed = size;
  return e;
}

WireError WireError::json(std::string detail) {
  WireError e;
  e.kind = Kind::Json;
  e.detail = std::move(detail);
  return e;
}

std::string WireError::message() const {
  switch (kind) {
    case Kind::Truncated:
      return fmt::format("message truncated: needed {} bytes, had {}", needed, had);
    case Kind::BufferTooSmall:
      return fmt::format("output buffer too small: needed {} bytes, had {}", needed, had);
    case Kind::Unknown:
      return fmt::format("unknown {} {}", what, value);
    case Kind::UnsupportedVersion:
      return fmt::format("unsupported version {}", value);
    case Kind::Invalid:
      return fmt::format("invalid {}: {}", what, detail);
    case Kind::TooLarge:
      return fmt::format("message too large: {} bytes", needed);
    case Kind::Json:
      return fmt::format("json: {}", detail);
  }
  // Reached only if `kind` holds a value none of the cases covers.
  return "invalid wire error: unknown kind";
}

std::ostream& operator<<(std::ostream& os, const WireError& e) { return os << e.message(); }

std::expected<UnitHeader, WireError> UnitHeader::read(std::span<const std::uint8_t> in) {
  // Only a short input fails; bytes after the header are ignored and left to the caller.
  if (in.size() < size) return std::unexpected(WireError::truncated(size, in.size()));
  return UnitHeader{load_u16(in.data()), in[2], in[3]};
}

std::expected<std::size_t, WireError> UnitHeader::write(std::span<std::uint8_t> out) const {
  // Checking before the first store means a failed write leaves `out` untouched.
  if (out.size() < size) return std::unexpected(WireError::buffer_too_small(size, out.size()));
  store_u16(out.data(), track);
  out[2] = kind;
  out[3] = flags;
  return size;
}

std::expected<MediaPacketHeader, WireError> MediaPacketHeader::read(
    std::span<const std::uint8_t> in) {
  if (in.size() < size) return std::unexpected(WireError::truncated(size, in.size()));
  const std::uint8_t* p = in.data();
  MediaPacketHeader h;
  // The first four bytes have the same layout as a lone UnitHeader, so UnitHeader::read can also
  // be used on a media packet.
  h.unit = UnitHeader{load_u16(p), p[2], p[3]};
  h.group = p[4];
  h.index = p[5];
  h.k = load_u16(p + 6);
  h.m = load_u16(p + 8);
  h.frame = load_u32(p + 10);
  h.packet = load_u32(p + 14);
  // This field ends at byte 21, so `size` must be at least 22 for the check above to cover all the
  // loads. The values are taken as they come: k, m and index are not compared with one another
  // here.
  h.group_bytes = load_u32(p + 18);
  return h;
}

std::expected<std::size_t, WireError> MediaPacketHeader::write(std::span<std::uint8_t> out) const {
  if (out.size() < size) return std::unexpected(WireError::buffer_too_small(size, out.size()));
  std::uint8_t* p = out.data();
  store_u16(p, unit.track);
  p[2] = unit.kind;
  p[3] = unit.flags;
  p[4] = group;
  p[5] = index;
  store_u16(p + 6, k);
  store_u16(p + 8, m);
  store_u32(p + 10, frame);
  store_u32(p + 14, packet);
  store_u32(p + 18, group_bytes);
  // The count returned is the header's length, which is the offset at which a caller can place
  // what follows.
  return size;
}

}  // namespace brindlet_msp
