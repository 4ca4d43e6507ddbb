#include "brindlet_msp_quic/feedback.hpp"

#include "brindlet_msp/wire.hpp"

namespace brindlet_msp_quic::session {

using brindlet_msp::load_u16;
using brindlet_msp::load_u32;

std::optional<FeedbackReport> FeedbackReport::read(std::span<const std::uint8_t> in) {
  if (in.size() < size || in[2] != kind) return std::nullopt;
  const std::uint8_t* p = in.data();
  FeedbackReport r;
  r.track = load_u16(p);
  r.flags = p[3];
  r.interval_ms = load_u16(p + 4);
  if (r.interval_ms == 0) return std::nullopt;
  r.a = load_u16(p + 6);
  r.received_bytes = load_u32(p + 8);
  r.b = load_u32(p + 12);
  r.feedback_total = load_u32(p + 16);
  r.c = load_u32(p + 20);
  r.feedback_count = load_u32(p + 24);
  r.d = load_u32(p + 28);
  r.rtt_us = load_u32(p + 32);
  r.peer_delay_us = load_u32(p + 36);
  r.e = load_u16(p + 40);
  r.f = load_u16(p + 42);
  r.g = load_u32(p + 44);
  return r;
}

void FeedbackSlot::add(const FeedbackReport& report, std::chrono::steady_clock::time_point now, bool carrier) {
  latest = report;
  arrived = now;
  received_bytes += report.received_bytes;
  feedback_total += report.feedback_total;
  feedback_count += report.feedback_count;  // wraps as the client's own counters do
  interval_ms += report.interval_ms;
  if (report.second_flag()) ++second_flag_reports;
  peer_delay_ms = static_cast<double>(report.peer_delay_us) / 1000.0;
  if (carrier && report.rtt_us != 0) client_rtt_ms = static_cast<double>(report.rtt_us) / 1000.0;
}

}  // namespace brindlet_msp_quic::session
