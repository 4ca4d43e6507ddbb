/*
 * Turns each video track's send counters and the viewer's feedback into a rate decision, once per
 * tick. A tick copies the track list, measures what was sent since the last tick, gives that and
 * the feedback to the track's controller, and publishes the result for the sender to read.
 * Controller changes are logged, and reports on rate and timing go out as byte frames through the
 * optional callbacks. The figures of the previous tick are kept per track number without a lock,
 * so ticks on one object must not overlap. At the end the summed rate of the tracks is stored for
 * the session.
 */
#include "brindlet_msp_quic/rate_tick.hpp"

#include <algorithm>
#include <cmath>

#include "brindlet_msp_quic/log.hpp"
#include "brindlet_msp_quic/session.hpp"
#include "little_endian.hpp"

namespace brindlet_msp_quic::session {

namespace {

using detail::put16;
using detail::put32;

// Rounds half away from zero and keeps the result within [low, 65535];
// negative results become 0.
std::uint16_t round_clamp(double v, std::uint16_t low) {
  const double r = std::round(v);
  // Written as a negated comparison so that NaN, which fails every comparison, also ends here;
  // converting NaN to an integer would be undefined.
  if (!(r > 0)) return 0;
  return static_cast<std::uint16_t>(std::clamp(r, static_cast<double>(low), 65535.0));
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Each change a track's rate controller makes is logged once, at info, as
// "session {number} {track}: {adaptation}", so that whoever reads the host's
// log learns why a viewer's picture got worse (or better).
constexpr std::string_view log_target = "brindlet_msp_quic::rate";

}  // namespace

// Writes 22 fixed bytes followed by the text. The text's length has a single byte, at offset 21,
// so max_report_text must not exceed 255. A longer text gives nullopt, and tick then sends no
// frame.
std::optional<std::vector<std::uint8_t>> track_report(std::uint16_t number, const brindlet_netctl::RateSnapshot& e,
                                                      std::string_view text) {
  if (text.size() > max_report_text) return std::nullopt;
  const auto& s = e.settings;
  const auto& o = e.output;
  std::vector<std::uint8_t> body(22 + text.size(), 0);
  std::uint8_t* b = body.data();
  put16(b, number);
  b[2] = 1;
  std::uint8_t flags = 0;
  if (o.smooth) flags |= 1;
  if (o.trial) flags |= 2;
  if (s.adapt_bitrate) flags |= 4;
  // Error correction that is enabled at 0 percent is reported as off.
  if (s.fec_enabled && s.fec_percent != 0) flags |= 8;
  b[3] = flags;
  b[4] = s.pacing;
  b[5] = o.fec;
  put32(b + 6, o.kbps);
  put32(b + 10, s.ceiling_kbps);
  // The loss fraction is sent in ten-thousandths: 0.0123 becomes 123.
  put16(b + 14, round_clamp(e.loss_fast * 10'000, 0));
  // The round trip is sent in tenths, so 23.46 becomes 235; a missing one is sent as 0.
  put16(b + 16, e.latest_rtt ? round_clamp(*e.latest_rtt * 10, 1) : 0);
  // The newest change is found by its sequence number, so the order of the list does not matter.
  const brindlet_netctl::Adaptation* latest = nullptr;
  for (const auto& a : e.adaptations)
    if (latest == nullptr || a.sequence > latest->sequence) latest = &a;
  // With no change recorded yet, this byte and the next are both 255.
  b[18] = latest ? static_cast<std::uint8_t>(latest->kind) : 255;
  b[19] = latest ? latest->reason : 255;
  b[20] = 0;
  b[21] = static_cast<std::uint8_t>(text.size());
  std::copy(text.begin(), text.end(), body.begin() + 22);
  return body;
}

// The body is 10 bytes of head plus four pairs of 32-bit figures, 10 + 4 * 8 = 42. A new figure
// needs a larger array.
std::array<std::uint8_t, 42> timing_report(std::uint16_t number, const TimingFigures& f) {
  std::array<std::uint8_t, 42> body{};
  std::uint8_t* b = body.data();
  put16(b, number);
  b[2] = 1;
  b[3] = f.partial ? 1 : 0;
  // Counts too large for their field stop at its maximum; a plain cast would wrap 65,536 frames to
  // 0.
  put16(b + 4, static_cast<std::uint16_t>(std::min<std::uint32_t>(f.frames, 65535)));
  put32(b + 6, static_cast<std::uint32_t>(std::min<std::uint64_t>(f.elapsed_ms, 0xFFFF'FFFFu)));
  // This order is the order in the frame: pair i starts at byte 10 + 8 * i, average first, then
  // maximum, so the last one fills bytes 34 to 41.
  const sink::SumMaxCount::Taken* parts[] = {&f.encode_wait, &f.encode, &f.first_send, &f.send_span};
  for (std::size_t i = 0; i < 4; ++i) {
    put32(b + 10 + 8 * i, parts[i]->average);
    put32(b + 14 + 8 * i, parts[i]->max);
  }
  return body;
}

// Takes the round trip from the session's link, when there is a binding and the link has a figure,
// and leaves the rest to the overload below.
void RateTick::tick(SessionShared& session, const TickOutputs& out, Clock::time_point now) {
  std::optional<double> rtt_ms;
  if (session.binding) {
    if (const auto rtt = session.binding->link()->round_trip()) {
      rtt_ms = std::chrono::duration<double, std::milli>(*rtt).count();
    }
  }
  tick(session, rtt_ms, out, now);
}

void RateTick::tick(SessionShared& session, std::optional<double> connection_rtt_ms, const TickOutputs& out,
                    Clock::time_point now) {
  std::vector<std::shared_ptr<VideoTrackState>> tracks;
  {
    // The lock covers only the copying of the pointers. A track removed meanwhile stays alive
    // through its shared pointer, and the callbacks run without this mutex.
    std::lock_guard lock(session.tracks_mutex);
    tracks.reserve(session.video.size());
    for (const auto& [number, track] : session.video) tracks.push_back(track);
  }
  // State of tracks that are gone is dropped, so a number used again later does not inherit old
  // counters.
  std::erase_if(states_, [&](const auto& entry) {
    return std::none_of(tracks.begin(), tracks.end(), [&](const auto& t) { return t->number == entry.first; });
  });

  std::uint64_t total = 0;
  for (const auto& track : tracks) {
    auto [it, fresh] = states_.try_emplace(track->number);
    auto& st = it->second;
    if (fresh) {
      st.exported.adaptations.reserve(brindlet_netctl::adaptation_ring_size);
      // All the clocks start at this tick, so a new track has no elapsed time and therefore no
      // sending rate until its second tick.
      st.last_tick = st.last_export = st.last_timing = now;
    }
    auto& stats = track->stats;

    RateReport report;
    report.now = now;
    const double elapsed = now > st.last_tick ? seconds(now - st.last_tick) : 0.0;
    const std::uint64_t bytes = stats.bytes_sent.load(std::memory_order_relaxed);
    if (elapsed > 0) {
      // A counter that went back counts as nothing sent; the unsigned difference would otherwise
      // be enormous.
      const std::uint64_t sent = bytes > st.previous_bytes ? bytes - st.previous_bytes : 0;
      // One byte is 0.008 kilobits: 250,000 bytes in 0.1 s give 20,000 kbps.
      report.sending_kbps = static_cast<double>(sent) * 0.008 / elapsed;
    }
    st.previous_bytes = bytes;
    st.last_tick = now;
    // Reading also resets the maximum, so each tick sees the worst delay since the one before.
    report.queue_delay = std::chrono::microseconds(stats.max_queue_delay.exchange(0, std::memory_order_relaxed));

    std::optional<brindlet_netctl::RateOutput> decided;
    std::uint8_t report_byte = 0;
    bool exported = false;
    std::vector<std::string> changes;  // the controller's changes not logged yet, oldest first
    std::string text;
    const std::uint64_t packets = stats.packets_sent.load(std::memory_order_relaxed);
    {
      std::lock_guard lock(track->mutex);
      report.packets_sent = packets > st.previous_packets ? packets - st.previous_packets : 0;
      auto& slot = track->feedback;
      // Feedback counts for one second after it arrived. It may carry a later time than now, since
      // now was taken before this lock; that is fresh too, and testing it first avoids a negative
      // age.
      const bool fresh_feedback =
          slot.arrived && (*slot.arrived >= now || now - *slot.arrived <= std::chrono::seconds(1));
      if (fresh_feedback) {
        report.rtt_ms = slot.client_rtt_ms ? slot.client_rtt_ms : connection_rtt_ms;
        // Taken out of the slot, so one measurement is reported only once.
        report.peer_delay_ms = std::exchange(slot.peer_delay_ms, std::nullopt);
        report.feedback_total = slot.feedback_total;
        report.feedback_count = slot.feedback_count;
        report.unrepaired = slot.unrepaired;
        // Bytes * 8 / milliseconds is kbps: 50,000 bytes over 250 ms are 1,600. Intervals under
        // 200 ms give no received rate.
        if (slot.interval_ms >= 200)
          report.received_kbps = static_cast<double>(slot.received_bytes) * 8.0 / static_cast<double>(slot.interval_ms);
      } else {
        // Nothing fills the totals kept for stale feedback yet: they read 0.
        report.rtt_ms = connection_rtt_ms;
      }
      // Cleared under the same lock that read them, for fresh and stale feedback alike, so the
      // next tick counts only what arrives in between.
      slot.received_bytes = slot.feedback_total = 0;
      slot.feedback_count = slot.interval_ms = slot.unrepaired = 0;

      // Without a controller there is nothing to decide, and the track adds nothing to the total.
      // The packet count is still stored, because the continue skips the usual place for it below.
      if (!track->controller) {
        st.previous_packets = packets;
        continue;
      }
      brindlet_netctl::FeedbackSample sample;
      sample.rtt_ms = report.rtt_ms;
      sample.client_kbps = report.received_kbps;
      sample.sent_kbps = report.sending_kbps;
      sample.now = now;
      sample.sender_wait = report.queue_delay;
      sample.packets = report.feedback_total;
      sample.lost = report.feedback_count;
      sample.unrepaired = report.unrepaired;
      decided = track->controller->on_feedback(sample);
      const auto latest = track->controller->latest_adaptation();
      const std::uint64_t seq = latest ? latest->sequence : 0;
      // A snapshot is due when the newest change differs from the last exported one, or after two
      // seconds without an export.
      if (seq != st.export_sequence || now - st.last_export >= std::chrono::seconds(2)) {
        const std::uint64_t logged = st.export_sequence;
        st.export_sequence = seq;
        st.last_export = now;
        track->controller->snapshot_into(st.exported);
        // Changes above the last logged number are new: with 4 logged and 7 the newest, those of
        // 5, 6 and 7 still in the snapshot are logged in that order.
        if (seq != logged) {
          std::vector<const brindlet_netctl::Adaptation*> fresh;
          for (const auto& a : st.exported.adaptations)
            if (a.sequence > logged) fresh.push_back(&a);
          std::sort(fresh.begin(), fresh.end(), [](auto* x, auto* y) { return x->sequence < y->sequence; });
          for (const auto* a : fresh) changes.push_back(brindlet_netctl::Adaptation::fmt(*a));
        }
        exported = true;
        if (latest) text = brindlet_netctl::Adaptation::fmt(*latest);
      }
      report_byte = track->controller->loss_percent();
    }
    st.previous_packets = packets;
    // Logged after the track's lock is released, so that slow log output does not hold up others
    // who need the track.
    for (const auto& change : changes)
      log::to(log_target)->info("session {} {}: {}", session.session_number, track->name, change);

    Decision decision;
    // decided always has a value here, since tracks without a controller have left the loop body.
    decision.gain = decided->spread;
    decision.bitrate_kbps = decided->kbps;
    decision.fec_percent = decided->fec;
    decision.flags = static_cast<std::uint8_t>((decided->smooth ? 1 : 0) | (decided->trial ? 2 : 0) |
                                               (decided->congested ? 4 : 0));
    // Published on every tick, changed or not; only the callback below is limited to changes.
    track->decision.publish(decision);
    total += brindlet_netctl::SharedSendRate::share_of(decision.bitrate_kbps, decision.fec_percent);

    if (out.stats) out.stats(track->name, report, report_byte);
    // Only the bitrate, the error correction and the smooth bit count as a change. A new gain,
    // trial or congested bit alone does not call the callback.
    const bool changed = !st.last_decision || st.last_decision->bitrate_kbps != decision.bitrate_kbps ||
                         st.last_decision->fec_percent != decision.fec_percent ||
                         (st.last_decision->flags & 1) != (decision.flags & 1);
    if (changed) {
      st.last_decision = decision;
      if (out.decision) out.decision(track->name, decision);
    }
    if (exported && out.frame) {
      if (auto body = track_report(track->number, st.exported, text)) out.frame(track_report_kind, *body);
    }
    if (now - st.last_timing >= std::chrono::seconds(1)) {
      TimingFigures f;
      // The counters are emptied as they are read, so each report covers just the time since the
      // last. This happens even without a frame callback; otherwise old figures would pile up.
      f.partial = stats.partial_frames.exchange(0, std::memory_order_relaxed) != 0;
      f.frames = stats.frames_recent.exchange(0, std::memory_order_relaxed);
      f.elapsed_ms = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(now - st.last_timing).count());
      f.encode_wait = stats.encode_wait.take();
      f.encode = stats.encode.take();
      f.first_send = stats.first_send.take();
      f.send_span = stats.send_span.take();
      st.last_timing = now;
      if (out.frame) {
        const auto body = timing_report(track->number, f);
        out.frame(timing_report_kind, body);
      }
    }
  }
  // When the last track goes, 0 is stored once more, so that no old rate lingers. After that the
  // value is left alone until there are tracks again.
  if (session.rate && (!tracks.empty() || wrote_total_)) {
    session.rate->bytes_per_second.store(total, std::memory_order_relaxed);
    wrote_total_ = !tracks.empty();
  }
}

}  // namespace brindlet_msp_quic::session
