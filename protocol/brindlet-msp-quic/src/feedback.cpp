/*
 * Parses a client's fixed-layout feedback report and folds it into a running record.
 * FeedbackReport::read checks the bytes and yields a report or nothing; FeedbackSlot::add then
 * keeps the newest report with its arrival time and sums the counters.
 */
#include "brindlet_msp_quic/feedback.hpp"

#include "brindlet_msp/wire.hpp"

namespace brindlet_msp_quic::session {

using brindlet_msp::load_u16;
using brindlet_msp::load_u32;

std::optional<FeedbackReport> FeedbackReport::read(std::span<const std::uint8_t> in) {
  // The size test comes first so that in[2] exists; bytes beyond size are ignored.
  if (in.size() < size || in[2] != kind) return std::nullopt;
  const std::uint8_t* p = in.data();
  FeedbackReport r;
  r.track = load_u16(p);
  r.flags = p[3];
  r.interval_ms = load_u16(p + 4);
  if (r.interval_ms == 0) return std::nullopt;
  r.decode_100us = load_u16(p + 6);
  r.received_bytes = load_u32(p + 8);
  r.packets_received = load_u32(p + 12);
  r.packets_lost = load_u32(p + 16);
  r.units_completed = load_u32(p + 20);
  r.units_abandoned = load_u32(p + 24);
  r.keyframes = load_u32(p + 28);
  r.rtt_us = load_u32(p + 32);
  r.peer_delay_us = load_u32(p + 36);
  r.present_100us = load_u16(p + 40);
  r.dropped_pictures = load_u16(p + 42);
  r.newest_unit = load_u32(p + 44);
  return r;
}

void FeedbackSlot::add(const FeedbackReport& report, std::chrono::steady_clock::time_point now, bool carrier) {
  latest = report;
  arrived = now;
  received_bytes += report.received_bytes;
  // Received plus lost, widened to 64 bits before the addition so that two large 32-bit counts
  // cannot wrap.
  feedback_total += std::uint64_t{report.packets_received} + report.packets_lost;
  feedback_count += report.packets_lost;  // wraps as the client's own counters do
  unrepaired += report.units_abandoned;
  interval_ms += report.interval_ms;
  if (report.second_flag()) ++second_flag_reports;
  peer_delay_ms = static_cast<double>(report.peer_delay_us) / 1000.0;
  // An rtt of 0, or a report without carrier, keeps the previous value.
  if (carrier && report.rtt_us != 0) client_rtt_ms = static_cast<double>(report.rtt_us) / 1000.0;
}

}  // namespace brindlet_msp_quic::session
