// The sending end behind a session's records outlet: the record track
// families of the host (model state, cursor, marks, clipboard, ...) send each
// record to one client through it. A record goes on the track's own reliable
// stream (through its records channel) or, on the other record tracks, as one
// datagram of the session's binding. Before sending, the record's size is
// checked against the track's max_record and tokens of the track's byte
// budget are spent.
//
// Threading: `send` may run on any pipeline thread; the budget is under the
// records sender's mutex, its sequence and counters are atomic, the session's
// track list is read under its tracks lock and sealing happens under the
// seal's lock.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "brindlet_msp_quic/records_stream.hpp"
#include "brindlet_msp_quic/session.hpp"
#include "brindlet_msp_quic/sink.hpp"

namespace brindlet_msp_quic::sink {

/// One record a family hands the sink: its body, kind, flags and time (µs).
struct OutRecord {
  std::span<const std::uint8_t> payload;
  std::uint8_t kind = 0;
  std::uint8_t flags = 0;
  std::uint64_t time_us = 0;
};

/// Takes a record of `size` bytes from `budget` at `now_us`: refills at the
/// budget's rate since its last refill (nothing for a time before it), up to
/// its cap, then spends `size` when that many tokens are there. False when
/// they are not (nothing spent). A rate of 0 is no limit.
bool spend_budget(session::RecordsBudget& budget, std::uint64_t now_us, std::size_t size);

/// Sets a records track's budget: `budget_kbps` as bytes per µs, a cap of
/// max(`max_record`, 16,384) bytes, full, refilled last at `now_us`.
void set_budget(session::RecordsBudget& budget, std::uint32_t budget_kbps, std::uint32_t max_record,
                std::uint64_t now_us);

/// The text of a datagram send that failed for another reason than a closed
/// link (see `binding::DatagramSent`).
std::string datagram_refusal(binding::DatagramSent sent);

class RecordsSink {
 public:
  /// The clock of the budget: µs of `brindlet_media::now_us`, unless a test
  /// hands in its own. Read only for tracks with a budget.
  using Clock = std::function<std::uint64_t()>;

  RecordsSink(std::shared_ptr<session::SessionShared> session, std::shared_ptr<session::RecordsSender> sender,
              Clock clock = {});

  /// Sends one record. Refusals, in this order: "peer gone" (the session is
  /// closing); "not supported by this transport: client→host track"; "record
  /// of {} bytes exceeds the track's max_record" (size with its 16-byte
  /// header); "peer gone" (the track is no longer open; no budget spent);
  /// "send queue full, frame dropped" (budget spent up, or the stream's
  /// channel full); "peer gone" (channel or link closed); the datagram's
  /// sealing or sending failure. Counters: one sent or one dropped from the
  /// budget step on; the sequence is taken only once the budget allows.
  std::expected<void, SendError> send(const OutRecord& record);

  /// The same, with the budget taken at `now_us`: the caller's reading of the
  /// budget's clock, read once for the records it sends together (a flush of
  /// queued records), so the clock is not read again for each. It must be a
  /// reading of that clock, never one ahead of it; one before the budget's last
  /// refill adds no tokens.
  std::expected<void, SendError> send(const OutRecord& record, std::uint64_t now_us);

  const std::shared_ptr<session::RecordsSender>& sender() const { return sender_; }

 private:
  /// `send` with the budget's time from `now()`, called only when the track
  /// has a budget.
  template <typename Now>
  std::expected<void, SendError> send_at(const OutRecord& record, Now&& now);

  std::shared_ptr<session::SessionShared> session_;
  std::shared_ptr<session::RecordsSender> sender_;
  Clock clock_;
};

}  // namespace brindlet_msp_quic::sink
