#include "brindlet_msp/host_messages.hpp"

#include <initializer_list>

#include "brindlet_model/utf8.hpp"
#include "reading.hpp"

namespace brindlet_msp {

using reading::short_of;

namespace {

// Reads a sound datagram into `d`; the error when it does not read.
std::optional<WireError> read_sound(std::span<const std::uint8_t> b, SoundDatagram& d) {
  const std::size_t len = b.size();
  if (auto e = short_of(len, {2, 3, 4})) return e;
  if (b[2] != SoundDatagram::kind) return WireError::unknown("audio datagram kind", b[2]);
  const unsigned redundancy = b[3] & 3u;
  if (redundancy == 3) return WireError::invalid("redundancy", "more than 2");
  if (auto e = short_of(len, {6, 14, 16})) return e;
  d.track = load_u16(b.data());
  d.flag_bit2 = (b[3] & 4u) != 0;
  d.sequence = load_u16(b.data() + 4);
  d.time_us = load_u64(b.data() + 6);
  std::size_t at = 14;
  std::size_t short_at = 0;
  // One payload: its u16 length at `at`, then its bytes; false, with the end
  // offset that does not fit in `short_at`, when the datagram ends first. The
  // error is made only then: sound datagrams come a hundred a second.
  const auto payload = [&](std::span<const std::uint8_t>& out) {
    if (len < at + 2) {
      short_at = at + 2;
      return false;
    }
    const std::size_t n = load_u16(b.data() + at);
    at += 2;
    if (len < at + n) {
      short_at = at + n;
      return false;
    }
    out = b.subspan(at, n);
    at += n;
    return true;
  };
  std::span<const std::uint8_t> older;
  if (!payload(d.primary)) return WireError::truncated(short_at, len);
  if (redundancy >= 1) {
    if (!payload(older)) return WireError::truncated(short_at, len);
    d.previous = older;
  }
  if (redundancy == 2) {
    if (!payload(older)) return WireError::truncated(short_at, len);
    d.before_previous = older;
  }
  return std::nullopt;
}

}  // namespace

std::expected<SoundDatagram, WireError> SoundDatagram::parse(std::span<const std::uint8_t> b) {
  // One named result, returned on every path, so that the datagram is read
  // straight into the caller's: a local moved into it at the end was written
  // field by field and read back in wider moves that the stores could not
  // forward to, a stall that cost about as much as the reading.
  std::expected<SoundDatagram, WireError> out(std::in_place);
  if (auto e = read_sound(b, *out)) out = std::unexpected(std::move(*e));
  return out;
}

std::expected<VideoUnitHeader, WireError> VideoUnitHeader::parse(std::span<const std::uint8_t> u) {
  if (u.empty()) return std::unexpected(WireError::truncated(1, 0));
  const std::uint8_t h = u[0];
  if (h < fixed_size) return std::unexpected(WireError::invalid("hdr_len", "shorter than the fixed header"));
  if (u.size() < h) return std::unexpected(WireError::truncated(h, u.size()));
  if (u[1] < 1 || u[1] > 3) return std::unexpected(WireError::unknown("codec", u[1]));
  VideoUnitHeader v;
  v.header_len = h;
  v.codec = u[1];
  v.flags = u[2];
  v.layer = u[3];
  v.picture_size = load_u32(u.data() + 4);
  v.host_time_us = load_u64(u.data() + 8);
  v.timing = load_u64(u.data() + 16);
  return v;
}

std::expected<SendingStatus, WireError> SendingStatus::parse(std::span<const std::uint8_t> b) {
  const std::size_t len = b.size();
  if (auto e = reading::version_one(b)) return std::unexpected(*e);
  if (auto e = short_of(len, {4, 5, 6, 10, 14, 16, 18, 19, 20, 21, 22})) return std::unexpected(*e);
  const std::size_t t = b[21];
  if (len < 22 + t) return std::unexpected(WireError::truncated(22 + t, len));
  if (!brindlet_model::utf8::valid(b.data() + 22, t)) {
    return std::unexpected(WireError::invalid("status text", "not UTF-8"));
  }
  SendingStatus s;
  s.track = load_u16(b.data());
  s.flags = b[3];
  s.pacing = static_cast<std::int8_t>(b[4]);
  s.fec_percent = static_cast<std::int8_t>(b[5]);
  s.send_kbps = load_u32(b.data() + 6);
  s.allowed_kbps = load_u32(b.data() + 10);
  s.loss_hundredths = load_u16(b.data() + 14);
  s.round_trip = load_u16(b.data() + 16);
  s.adaptation_kind = b[18];
  s.adaptation_reason = b[19];
  s.text.assign(reinterpret_cast<const char*>(b.data() + 22), t);
  return s;
}

std::expected<HostTiming, WireError> HostTiming::parse(std::span<const std::uint8_t> b) {
  const std::size_t len = b.size();
  if (auto e = reading::version_one(b)) return std::unexpected(*e);
  if (auto e = short_of(len, {4, 6, 10, 14, 18, 22, 26, 30, 34, 38, 42})) return std::unexpected(*e);
  HostTiming h;
  h.track = load_u16(b.data());
  h.flags = b[3];
  h.frames = load_u16(b.data() + 4);
  for (std::size_t i = 0; i < h.durations.size(); ++i) h.durations[i] = load_u32(b.data() + 6 + 4 * i);
  return h;
}

}  // namespace brindlet_msp
