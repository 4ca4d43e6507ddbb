// The records sink: size check, byte budget, then the track's stream or a
// datagram.
#include "brindlet_msp_quic/records_sink.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "brindlet_media/clock.hpp"
#include "brindlet_msp/record.hpp"
#include "brindlet_msp/seal.hpp"

namespace brindlet_msp_quic::sink {

namespace {

constexpr std::size_t header_size = brindlet_msp::RecordHeader::size;

// Fills bytes 0 to 15: two for the track, four single bytes, two for the sequence and eight for
// the time. The caller provides the room.
void write_header(std::uint8_t* out, const session::RecordsSender& s, const OutRecord& r, std::uint16_t sequence) {
  brindlet_msp::store_u16(out, s.track);
  out[2] = brindlet_msp::unit_kind::record;
  out[3] = r.flags;
  out[4] = r.kind;
  out[5] = s.schema;
  brindlet_msp::store_u16(out + 6, sequence);
  brindlet_msp::store_u64(out + 8, r.time_us);
}

}  // namespace

// A token bucket in bytes. Tokens grow with the time since the last call, up to the cap, and a
// record passes only if its whole size is there; a refusal takes nothing. At 0.1 bytes per
// microsecond, 10,000 microseconds earn 1,000 bytes. A rate of 0 means no limit. The caller holds
// the lock that guards the budget.
bool spend_budget(session::RecordsBudget& budget, std::uint64_t now_us, std::size_t size) {
  if (budget.rate == 0) return true;
  const double elapsed = now_us > budget.last ? static_cast<double>(now_us - budget.last) : 0.0;
  budget.tokens = std::min(budget.cap, budget.tokens + budget.rate * elapsed);
  // The time never moves back, so a clock that jumps backwards cannot earn the same span twice.
  budget.last = std::max(budget.last, now_us);
  if (budget.tokens < static_cast<double>(size)) return false;
  budget.tokens -= static_cast<double>(size);
  return true;
}

// Converts kilobits per second to bytes per microsecond: 800 kbps become 0.1. The cap is at least
// max_record, as a larger record could never be paid for, and the bucket starts full.
void set_budget(session::RecordsBudget& budget, std::uint32_t budget_kbps, std::uint32_t max_record,
                std::uint64_t now_us) {
  budget.rate = static_cast<double>(budget_kbps) * 1000.0 * 0.125 / 1'000'000.0;
  budget.cap = std::max(static_cast<double>(max_record), 16'384.0);
  budget.tokens = budget.cap;
  budget.last = now_us;
}

std::string datagram_refusal(binding::DatagramSent sent) {
  switch (sent) {
    case binding::DatagramSent::Queued: return "queued";
    case binding::DatagramSent::Closed: return "peer gone";
    case binding::DatagramSent::TooLarge: return "datagram too large for the path";
    case binding::DatagramSent::NotSupported: return "the peer takes no datagrams";
    case binding::DatagramSent::QueueFull: return "send queue full, frame dropped";
  }
  return "datagram not sent";
}

RecordsSink::RecordsSink(std::shared_ptr<session::SessionShared> session,
                         std::shared_ptr<session::RecordsSender> sender, Clock clock)
    : session_(std::move(session)), sender_(std::move(sender)), clock_(std::move(clock)) {}

std::expected<void, SendError> RecordsSink::send(const OutRecord& record) {
  // The clock is passed as a function and not as a time, because send_at reads it only for tracks
  // with a budget.
  return send_at(record, [this] { return clock_ ? clock_() : brindlet_media::now_us(); });
}

std::expected<void, SendError> RecordsSink::send(const OutRecord& record, std::uint64_t now_us) {
  return send_at(record, [now_us] { return now_us; });
}

// All the tests that can refuse a record come before it takes a sequence number, so refused
// records leave no gap. One that is lost later, to a full queue for instance, does leave a gap in
// the numbers.
template <typename Now>
std::expected<void, SendError> RecordsSink::send_at(const OutRecord& record, Now&& now) {
  auto& s = *sender_;
  if (session_->closing.load(std::memory_order_acquire)) return std::unexpected(SendError::peer_gone());
  if (s.direction == brindlet_msp::Direction::client_to_host) {
    return std::unexpected(SendError{SendError::Kind::Unsupported, "client→host track"});
  }
  const std::size_t size = record.payload.size() + header_size;
  // The header counts towards the limit, so the largest payload is max_record less the header.
  if (size > s.max_record.load(std::memory_order_relaxed)) {
    return std::unexpected(
        SendError{SendError::Kind::Other, fmt::format("record of {} bytes exceeds the track's max_record", size)});
  }
  {
    std::lock_guard lock(session_->tracks_mutex);
    // A sink can outlive its track, so the session's live table is asked again for every record.
    if (session_->live.find(s.track) == nullptr) return std::unexpected(SendError::peer_gone());
  }
  {
    std::lock_guard lock(s.mutex);
    if (s.budget.rate != 0 && !spend_budget(s.budget, now(), size)) {
      s.dropped.fetch_add(1, std::memory_order_relaxed);
      return std::unexpected(SendError::queue_full());
    }
  }
  // The 16-bit number wraps from 65,535 to 0.
  const std::uint16_t sequence = s.sequence.fetch_add(1, std::memory_order_relaxed);

  if (s.reliability == brindlet_msp::Reliability::reliable_ordered && s.stream) {
    std::vector<std::uint8_t> framed(4 + size);
    // The length in front covers header and payload but not its own four bytes: a size of 100
    // makes a buffer of 104.
    brindlet_msp::store_u32(framed.data(), static_cast<std::uint32_t>(size));
    write_header(framed.data() + 4, s, record, sequence);
    std::copy(record.payload.begin(), record.payload.end(), framed.begin() + 4 + header_size);
    // try_send does not wait. A full stream loses this record even on a reliable track, and the
    // caller learns of it through queue_full.
    switch (s.stream.try_send(std::move(framed))) {
      case TrySend::Sent:
        s.sent.fetch_add(1, std::memory_order_relaxed);
        return {};
      case TrySend::Full:
        s.dropped.fetch_add(1, std::memory_order_relaxed);
        return std::unexpected(SendError::queue_full());
      case TrySend::Closed:
        break;
    }
    s.dropped.fetch_add(1, std::memory_order_relaxed);
    return std::unexpected(SendError::peer_gone());
  }

  // Tracks that are not reliable and ordered come here, and so do those that are but have no
  // stream.
  Binding& binding = *session_->binding;
  const auto& prefix = binding.datagram_prefix();
  const bool sealed = session_->sealed;
  // Room for the seal is reserved behind the record, because sealing happens in place and makes it
  // longer.
  std::vector<std::uint8_t> datagram(prefix.length + size + (sealed ? brindlet_msp::seal_overhead : 0));
  prefix.write_to(datagram);
  std::uint8_t* body = datagram.data() + prefix.length;
  write_header(body, s, record, sequence);
  std::copy(record.payload.begin(), record.payload.end(), body + header_size);
  if (sealed) {
    auto slot = binding.control()->sending_seal();
    std::lock_guard lock(slot->mutex);
    // A sealed session without a seal must fail here, as going on would send the record in plain
    // form.
    if (!slot->seal) return std::unexpected(SendError{SendError::Kind::Other, "session seal missing"});
    // The routing prefix stays outside the seal. Input and output start at the same byte, and the
    // output is longer by the overhead.
    auto out = std::span(datagram).subspan(prefix.length);
    auto n = slot->seal->seal_datagram(out.first(size), out);
    if (!n) return std::unexpected(SendError{SendError::Kind::Other, n.error().message()});
  }
  const auto sent = binding.link()->send_datagram(datagram);
  if (sent == binding::DatagramSent::Queued) {
    s.sent.fetch_add(1, std::memory_order_relaxed);
    return {};
  }
  // Everything but Queued counts as dropped. Closed and a full queue have errors of their own for
  // the caller to act on; the others carry only a text.
  s.dropped.fetch_add(1, std::memory_order_relaxed);
  if (sent == binding::DatagramSent::Closed) return std::unexpected(SendError::peer_gone());
  if (sent == binding::DatagramSent::QueueFull) return std::unexpected(SendError::queue_full());
  return std::unexpected(SendError{SendError::Kind::Other, datagram_refusal(sent)});
}

}  // namespace brindlet_msp_quic::sink
