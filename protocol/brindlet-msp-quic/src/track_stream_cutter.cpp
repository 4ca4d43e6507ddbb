/*
 * Cuts the byte stream of one track into records and delivers those that name the stream's own
 * track. Each chunk is appended to a buffer, then whole records are taken from its front until the
 * rest is incomplete; sealed sessions open each length-prefixed unit into a second buffer first.
 * The room of both buffers counts towards a total shared by the session's streams, and the
 * destructor gives this stream's share back.
 */
#include <utility>
#include <algorithm>
#include <cstring>
#include <mutex>

#include "brindlet_msp/seal.hpp"
#include "brindlet_msp/wire.hpp"
#include "brindlet_msp_quic/track_streams.hpp"

namespace brindlet_msp_quic::session {

using brindlet_msp::Record;
using brindlet_msp::RecordView;

std::uint32_t stream_limit(std::uint32_t max_record, bool sealed) {
  // Summed in 64 bits, so the seal overhead cannot wrap a large maximum. The clamp then gives an
  // unsealed track with maximum 0 a limit of 16.
  std::uint64_t limit = max_record;
  if (sealed) limit += brindlet_msp::seal_overhead;
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(limit, 16, 16'777'216));
}

TrackStreamCutter::TrackStreamCutter(std::shared_ptr<SessionShared> shared, std::span<const std::uint8_t, 4> header,
                                     std::uint32_t limit)
    : shared_(std::move(shared)), track_(brindlet_msp::load_u16(header.data())), limit_(limit) {
  std::copy(header.begin(), header.end(), header_.begin());
}

TrackStreamCutter::~TrackStreamCutter() { shared_->stream_bytes_held.fetch_sub(counted_, std::memory_order_relaxed); }

// Counts `bytes` of buffer room for this stream in the session's total (room
// only grows); false, with nothing changed, when that would pass the cap.
// Counting room rather than unread bytes bounds the memory really held.
bool TrackStreamCutter::hold(std::size_t bytes) {
  if (bytes <= counted_) return true;
  const std::size_t more = bytes - counted_;
  const std::size_t before = shared_->stream_bytes_held.fetch_add(more, std::memory_order_relaxed);
  if (before + more > max_stream_bytes_held) {
    shared_->stream_bytes_held.fetch_sub(more, std::memory_order_relaxed);
    return false;
  }
  counted_ = bytes;
  return true;
}

TrackStreamCutter::Verdict TrackStreamCutter::take(std::span<const std::uint8_t> bytes) {
  // Cut bytes are erased only once they fill at least half the buffer, so an erase moves no more
  // than was consumed: with 600 of 1000 bytes cut, 400 move.
  if (consumed_ != 0 && consumed_ >= buffer_.size() / 2) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(consumed_));
    consumed_ = 0;
  }
  // Counted before anything is cut, so a read that brings many whole records
  // at once counts in full.
  if (held() + bytes.size() > 2 * static_cast<std::size_t>(limit_) + 8) return Verdict::Drop;
  const std::size_t need = buffer_.size() + bytes.size();
  if (need > buffer_.capacity()) {
    // Grows by half at least, to save copies: from a capacity of 4096, a need of 5000 asks for
    // 6144. The room is counted before it is reserved, so a refusal allocates nothing.
    const std::size_t room = std::max({need, buffer_.capacity() + buffer_.capacity() / 2, std::size_t{4096}});
    if (!hold(room + opened_.capacity())) return Verdict::Drop;
    buffer_.reserve(room);
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return cut();
}

TrackStreamCutter::Verdict TrackStreamCutter::cut() {
  const bool sealed = shared_->sealed;
  for (;;) {
    RecordView record;
    if (!sealed) {
      auto parsed = Record::parse(buffer_, consumed_, limit_);
      if (!parsed) return Verdict::Refuse;
      if (!*parsed) return Verdict::Continue;
      record = **parsed;
    } else {
      if (held() < 4) return Verdict::Continue;
      const std::uint32_t length = brindlet_msp::load_u32(buffer_.data() + consumed_);
      if (length > limit_) return Verdict::Refuse;
      // The length was checked against the limit first, so waiting for the rest of a unit cannot
      // go on for one that is too large.
      if (held() - 4 < length) return Verdict::Continue;
      const std::span<const std::uint8_t> unit(buffer_.data() + consumed_ + 4, length);
      if (length > opened_.capacity()) {
        if (!hold(buffer_.capacity() + length)) return Verdict::Drop;
        opened_.reserve(length);
      }
      opened_.resize(length);  // at least the plaintext's size
      brindlet_msp::SealResult<std::size_t> opened = std::unexpected(brindlet_msp::SealError{});
      {
        // The seal's lock covers only the opening, and is free again before the record is decoded
        // and delivered.
        auto& slot = *shared_->binding->control()->receiving_seal();
        std::lock_guard lock(slot.mutex);
        if (!slot.seal) return Verdict::Refuse;
        opened = slot.seal->open_stream_unit(header_, unit, opened_);
      }
      if (!opened) return Verdict::Refuse;
      auto decoded = Record::decode(std::span<const std::uint8_t>(opened_.data(), *opened));
      if (!decoded) return Verdict::Refuse;
      record = *decoded;
      consumed_ += 4 + length;
    }
    // A record naming another track than its stream is skipped.
    if (record.track == track_) deliver_record(*shared_, record, true);
  }
}

}  // namespace brindlet_msp_quic::session
