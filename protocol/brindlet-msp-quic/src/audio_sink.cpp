// The audio sink: one datagram per sound packet, with redundant copies.
#include "brindlet_msp_quic/audio_sink.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "brindlet_msp/seal.hpp"
#include "brindlet_msp_quic/records_sink.hpp"  // datagram_refusal

namespace brindlet_msp_quic::audio {

namespace {

constexpr std::uint8_t audio_kind = 3;
// The largest value a 16-bit length field can hold.
constexpr std::size_t max_field = 65'535;

}  // namespace

// An empty copy takes no room at all, not even its length field: a payload of 100 with copies of
// 80 and 0 bytes takes body_header + 100 + 82.
std::size_t body_size(std::size_t payload, std::span<const std::span<const std::uint8_t>> copies) {
  std::size_t n = body_header + payload;
  for (const auto& c : copies) {
    if (!c.empty()) n += 2 + c.size();
  }
  return n;
}

// Writes a fixed header, the payload, then each copy that is present behind its own two-byte
// length. All checks come before the first write, so a refused packet leaves the output untouched.
std::expected<std::size_t, brindlet_msp::WireError> encode_packet(
    std::uint16_t track, const SoundPacket& packet, const std::array<std::span<const std::uint8_t>, 2>& copies,
    std::span<std::uint8_t> out) {
  using brindlet_msp::WireError;
  // The header tells only how many copies follow, not which ones, so an older copy on its own
  // would pass for the newer one.
  if (copies[0].empty() && !copies[1].empty()) {
    return std::unexpected(WireError::invalid("redundancy", "gap in redundant packets"));
  }
  if (packet.payload.size() > max_field) return std::unexpected(WireError::too_large(packet.payload.size()));
  for (const auto& c : copies) {
    if (c.size() > max_field) return std::unexpected(WireError::too_large(c.size()));
  }
  const std::size_t n = body_size(packet.payload.size(), copies);
  if (out.size() < n) return std::unexpected(WireError::buffer_too_small(n, out.size()));
  const std::uint8_t r = static_cast<std::uint8_t>(!copies[0].empty()) + static_cast<std::uint8_t>(!copies[1].empty());
  std::uint8_t* p = out.data();
  brindlet_msp::store_u16(p, track);
  p[2] = audio_kind;
  p[3] = r;
  brindlet_msp::store_u16(p + 4, packet.sequence);
  brindlet_msp::store_u64(p + 6, packet.time_us);
  brindlet_msp::store_u16(p + 14, static_cast<std::uint16_t>(packet.payload.size()));
  p += body_header;
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!packet.payload.empty()) std::memcpy(p, packet.payload.data(), packet.payload.size());
  p += packet.payload.size();
  for (const auto& c : copies) {
    if (c.empty()) continue;
    brindlet_msp::store_u16(p, static_cast<std::uint16_t>(c.size()));
    std::memcpy(p + 2, c.data(), c.size());
    p += 2 + c.size();
  }
  return n;
}

// Members are initialised in the order the class declares them, whatever this list says.
// session_lease_ has to come before session_, which moves the argument away, and max_datagram_
// after it, since a zero limit is replaced by the binding's own through session_.
AudioSink::AudioSink(std::shared_ptr<session::SessionShared> session, std::shared_ptr<session::AudioTrackState> track,
                     std::size_t max_datagram)
    : session_lease_(session ? session->sink_leases : nullptr),
      session_(std::move(session)),
      track_(std::move(track)),
      max_datagram_(max_datagram != 0 ? max_datagram : session_->binding->max_datagram()),
      ring_(ring::audio_capacity, ring::audio_slots),
      scratch_(max_body) {}

// The kept packets and scratch_ are used without a lock, so calls on one sink must not overlap.
std::expected<void, sink::SendError> AudioSink::send(const SoundPacket& packet) {
  using sink::SendError;
  if (session_->closing.load(std::memory_order_acquire)) return std::unexpected(SendError::peer_gone());
  std::uint8_t redundancy = 0;
  {
    std::lock_guard lock(track_->mutex);
    // A track without a configuration swallows the packet and reports success; the packet is not
    // kept for later copies either.
    if (!track_->config) return {};
    redundancy = std::min<std::uint8_t>(track_->config->redundancy, 2);
  }
  if (packet.payload.size() > max_payload) {
    return std::unexpected(SendError{SendError::Kind::Other, brindlet_msp::WireError::too_large(packet.payload.size()).message()});
  }

  std::array<std::span<const std::uint8_t>, 2> copies{};
  if (redundancy >= 1 && previous_.length > 0) copies[0] = previous_.view();
  // The older copy is taken only when the newer one exists, which keeps encode_packet's rule
  // against gaps. A packet with an empty payload is kept with length 0, so the packet after it
  // carries no copies.
  if (redundancy >= 2 && previous_.length > 0 && before_.length > 0) copies[1] = before_.view();

  Binding& binding = *session_->binding;
  const bool sealed = session_->sealed;
  const std::size_t seal_extra = sealed ? brindlet_msp::seal_overhead : 0;
  // A datagram the path cannot carry would be lost whole: leave copies out,
  // the oldest first, until it fits (or none is left).
  const std::size_t limit = max_datagram_;
  // With a limit of 1200, a payload of 500 and two copies of 400, the parts take 500 + 402 + 402 =
  // 1304 before the header; dropping the older copy leaves 902. If the payload alone is too big,
  // the loop ends without copies and the packet still goes on to the link, which may refuse it.
  for (int i = 1; i >= 0; --i) {
    if (body_size(packet.payload.size(), copies) + seal_extra <= limit) break;
    copies[static_cast<std::size_t>(i)] = {};
  }

  const auto& prefix = binding.datagram_prefix();
  const std::size_t body = body_size(packet.payload.size(), copies);
  // Sized only after copies were left out, so the lease matches what is written: prefix, body and,
  // if sealed, the seal's overhead.
  auto lease = ring_.lease(prefix.length + body + seal_extra);
  if (!lease) {
    track_->packets_dropped.fetch_add(1, std::memory_order_relaxed);
    return std::unexpected(SendError::queue_full());
  }
  auto region = lease->bytes();
  prefix.write_to(region);
  auto after_prefix = region.subspan(prefix.length);
  if (!sealed) {
    auto n = encode_packet(track_->track, packet, copies, after_prefix);
    if (!n) return std::unexpected(SendError{SendError::Kind::Other, n.error().message()});
  } else {
    // The plain body is built in scratch_ and sealed from there into the leased region. The prefix
    // stays outside the seal.
    auto n = encode_packet(track_->track, packet, copies, scratch_);
    if (!n) return std::unexpected(SendError{SendError::Kind::Other, n.error().message()});
    auto slot = binding.control()->sending_seal();
    // Held across both the check and the use of the seal, and released before the datagram goes to
    // the link.
    std::lock_guard lock(slot->mutex);
    if (!slot->seal) return std::unexpected(SendError{SendError::Kind::Other, "session seal missing"});
    auto s = slot->seal->seal_datagram(std::span(scratch_).first(*n), after_prefix);
    if (!s) return std::unexpected(SendError{SendError::Kind::Other, s.error().message()});
  }

  // The packet now counts as sent by this sink, whatever the link says.
  std::swap(before_, previous_);
  // The copies are spans into these two buffers, so they may change only now that the body is
  // encoded. With packets 7 and 8 kept, sending 9 leaves 8 in before_ and overwrites 7 with 9 in
  // previous_.
  std::memcpy(previous_.bytes.data(), packet.payload.data(), packet.payload.size());
  previous_.length = packet.payload.size();

  auto bytes = std::move(*lease).into_bytes();
  // Sound goes before any picture datagrams the transport still holds.
  const auto sent = binding.link()->send_datagram_ahead(bytes.bytes());
  if (sent == binding::DatagramSent::Queued) {
    track_->packets_sent.fetch_add(1, std::memory_order_relaxed);
    return {};
  }
  if (sent == binding::DatagramSent::Closed) return std::unexpected(SendError::peer_gone());
  if (sent == binding::DatagramSent::QueueFull) return std::unexpected(SendError::queue_full());
  return std::unexpected(SendError{SendError::Kind::Other, sink::datagram_refusal(sent)});
}

}  // namespace brindlet_msp_quic::audio
