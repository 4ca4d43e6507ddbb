/*
 * Seals and opens datagrams and lays out the byte bodies the player sends: voice packets, receiver
 * reports, frame acks and recovery requests. DatagramOut and DatagramIntake each take a shared
 * seal slot and use it under the slot's mutex; a null slot lets plain bytes through, while a slot
 * with no seal in it lets nothing through. The other functions keep no state: they write fields at
 * fixed offsets or convert clock values.
 */
#include "brindlet_player/net/datagrams.hpp"

#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "brindlet_player/net/session_rules.hpp"

namespace brindlet_player::net {

namespace mq = brindlet_msp_quic;
namespace wire = brindlet_reach::wire;

namespace {
// The largest plain datagram the intake opens (a QUIC datagram is smaller).
constexpr std::size_t datagram_buffer = 65536;
}  // namespace

DatagramOut::DatagramOut(std::shared_ptr<mq::binding::Link> link,
                         std::shared_ptr<wire::SealSlot<brindlet_msp::SealSender>> seal)
    : link_(std::move(link)), seal_(std::move(seal)), buffer_(own_datagram_max + brindlet_msp::seal_overhead) {}

// Nothing is reported to the caller: an oversized datagram, an empty slot and a failed seal all
// end in a silent drop. The size limit also keeps the sealed form within buffer_, which holds
// own_datagram_max plus seal_overhead.
void DatagramOut::send(std::span<const std::uint8_t> datagram) {
  if (datagram.size() > own_datagram_max) return;
  if (!seal_) {
    (void)link_->send_datagram(datagram);
    return;
  }
  // The lock spans the send as well, since the bytes being sent lie in buffer_ and the next call
  // overwrites them.
  std::lock_guard lock(seal_->mutex);
  if (!seal_->seal) return;
  auto sealed = seal_->seal->seal_datagram(datagram, buffer_);
  if (sealed) (void)link_->send_datagram(std::span(buffer_).first(*sealed));
}

DatagramIntake::DatagramIntake(std::shared_ptr<wire::SealSlot<brindlet_msp::SealReceiver>> seal)
    : seal_(std::move(seal)), buffer_(seal_ ? datagram_buffer : 0) {}

// Without a slot the result is a view of the caller's own datagram. With one it is a view of
// buffer_ that the next open() overwrites, so the caller must finish with it first.
std::optional<std::span<const std::uint8_t>> DatagramIntake::open(std::span<const std::uint8_t> datagram) {
  if (!seal_) return datagram;
  std::lock_guard lock(seal_->mutex);
  if (!seal_->seal || datagram.size() > buffer_.size() + brindlet_msp::seal_overhead) {
    ++refused_;
    return std::nullopt;
  }
  auto opened = seal_->seal->open_datagram(datagram, buffer_);
  if (!opened) {
    ++refused_;
    return std::nullopt;
  }
  return std::span<const std::uint8_t>(buffer_).first(*opened);
}

}  // namespace brindlet_player::net

namespace brindlet_player::net {

using brindlet_msp::store_u16;
using brindlet_msp::store_u32;
using brindlet_msp::store_u64;

namespace {
constexpr std::uint8_t voice_kind = 3;
}  // namespace

std::optional<std::uint64_t> host_time_us(std::int64_t offset_us, bool clock_known, std::uint64_t player_us) {
  if (!clock_known) return std::nullopt;
  // In 128 bits: a Player clock past the signed range plus a negative offset
  // must not wrap.
  const __int128 sum = static_cast<__int128>(player_us) + offset_us;
  // A host time that would lie before zero reads 0: player time 1000 with offset -1500 sums to
  // -500.
  if (sum < 0) return 0;
  return sum > static_cast<__int128>(UINT64_MAX) ? UINT64_MAX : static_cast<std::uint64_t>(sum);
}

brindlet_msp::RecordHeader player_record_header(std::uint16_t track, RecordClass what, std::uint8_t kind,
                                                std::uint16_t sequence, std::optional<std::uint64_t> host_time) {
  brindlet_msp::RecordHeader h;
  h.track = track;
  h.kind = kind;
  h.schema = player_record_schema;
  h.sequence = sequence;
  h.time_us = host_time.value_or(0);
  // The flag tells a real host time from the 0 filled in above; a Clipboard record keeps its time
  // but goes without the flag.
  h.flags = host_time && what != RecordClass::Clipboard ? brindlet_msp::RecordHeader::flag_host_time : 0;
  return h;
}

std::size_t write_voice_datagram(std::uint16_t track, const VoicePacket& packet,
                                 std::span<std::uint8_t, voice_datagram_max> out) {
  // Tested before the first write, so a return of 0 leaves out untouched.
  if (packet.len > VoicePacket::max_len) return 0;
  std::uint8_t* p = out.data();
  store_u16(p, track);
  p[2] = voice_kind;
  p[3] = 0;
  store_u16(p + 4, packet.seq);
  store_u64(p + 6, packet.capture_us);
  store_u16(p + 14, packet.len);
  std::memcpy(p + 16, packet.data.data(), packet.len);
  return 16 + std::size_t{packet.len};
}

std::array<std::uint8_t, ReceiverReport::size> ReceiverReport::bytes_le() const {
  std::array<std::uint8_t, size> out{};
  std::uint8_t* p = out.data();
  store_u16(p, track);
  p[2] = kind;
  p[3] = flags();
  store_u16(p + 4, interval_ms);
  store_u16(p + 6, decode_100us);
  store_u32(p + 8, bytes);
  store_u32(p + 12, packets_received);
  store_u32(p + 16, packets_lost);
  store_u32(p + 20, units_completed);
  store_u32(p + 24, units_abandoned);
  store_u32(p + 28, keyframes);
  store_u32(p + 32, rtt_us);
  store_u32(p + 36, jitter_us);
  store_u16(p + 40, present_100us);
  store_u16(p + 42, dropped_pictures);
  store_u32(p + 44, newest_unit);
  return out;
}

// The mean is cut down to whole steps of 100 us: 5000 us over 2 samples gives 25. The negated
// comparison also turns a NaN sum into 0, and the upper limit is tested before the cast because
// casting a double that is out of range is undefined.
std::uint16_t mean_100us(double sum_us, std::uint64_t count) {
  if (count == 0 || !(sum_us > 0)) return 0;
  const double units = sum_us / static_cast<double>(count) / 100.0;
  return units >= 65535.0 ? 65535 : static_cast<std::uint16_t>(units);
}

std::uint16_t report_interval_ms(std::uint64_t previous_us, std::uint64_t now_us) {
  if (now_us < previous_us) return 0;
  const std::uint64_t ms = (now_us - previous_us) / 1000;
  return ms > 65535 ? 65535 : static_cast<std::uint16_t>(ms);
}

std::array<std::uint8_t, 32> frame_ack(std::uint16_t video_track, const video::PresentedFrame& frame) {
  std::array<std::uint8_t, 32> out{};
  std::uint8_t* p = out.data();
  store_u16(p, video_track);
  p[2] = frame_ack_kind;
  p[3] = frame.repaired;
  store_u32(p + 4, frame.unit);
  store_u64(p + 8, frame.first_arrival);
  store_u64(p + 16, frame.last_arrival);
  store_u32(p + 24, frame.decode_us);
  store_u32(p + 28, frame.present_us);
  return out;
}

std::optional<std::array<std::uint8_t, 11>> recovery_body(std::uint16_t video_track,
                                                          const video::RecoveryRequest& request) {
  std::uint8_t type = recovery_keyframe;
  std::uint32_t first = 0;
  std::uint32_t last = 0;
  if (request.kind == video::RecoveryRequest::Kind::Range) {
    const std::uint32_t lo = request.lo;
    const std::uint32_t hi = request.hi;
    // The unsigned difference refuses reversed and overlong ranges, which leave the keyframe
    // request standing: 10 to 12 differs by 2 and stays a range, 12 to 10 wraps to 4294967294 and
    // does not. 4294967295 to 1 also differs by 2 and passes, then is turned away below.
    const bool range = lo == hi || (hi - lo < 65536U && static_cast<std::int32_t>(lo - hi) < 0);
    if (range) {
      // A range through 0 is not one the host can name: nothing is asked.
      if (hi < lo) return std::nullopt;
      type = recovery_range;
      first = lo;
      last = hi;
    }
  }
  std::array<std::uint8_t, 11> out{};
  store_u16(out.data(), video_track);
  out[2] = type;
  store_u32(out.data() + 3, first);
  store_u32(out.data() + 7, last);
  return out;
}

// Shows the request as it was made, so a range that recovery_body() turns into a keyframe request,
// or refuses, still reads as Invalidate here.
std::string recovery_text(const video::RecoveryRequest& request) {
  if (request.kind == video::RecoveryRequest::Kind::KeyFrame) return "Keyframe";
  return fmt::format("Invalidate {{ first: {}, last: {} }}", request.lo, request.hi);
}

}  // namespace brindlet_player::net
