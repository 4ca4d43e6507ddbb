// The budget step of the driver's tick: measure what the session sent, hand the
// budget one observation, take back the session's cap and pass it to the picture
// track, keep the session's status line, and collect what the tier supervision needs.
#include <algorithm>
#include <cmath>

#include "brindlet_media_host/driver.hpp"
#include "brindlet_pipeline/video_family.hpp"

namespace brindlet_media_host {

namespace bp = brindlet_pipeline;
namespace nc = brindlet_netctl;

namespace {

// The newest is found by its `at` time, so the order of the list doesn't matter; of two with the
// same time the one earlier in the list is taken. None when the snapshot has no rate state or its
// list is empty.
std::optional<std::string> newest_adaptation(const SessionSnapshot& snap) {
  if (!snap.rate || snap.rate->adaptations.empty()) return std::nullopt;
  const auto& list = snap.rate->adaptations;
  auto newest = std::max_element(list.begin(), list.end(),
                                 [](const nc::Adaptation& a, const nc::Adaptation& b) { return a.at < b.at; });
  return nc::Adaptation::fmt(*newest);
}

// Kilobits per second from bytes: 125000 bytes over 0.5 s are 1000 kbit, so 2000 kbps. The time is
// raised to at least 1 ms, so two ticks at the same instant don't divide by zero, and the result
// is held at INT32_MAX before the cast, since converting a larger double is undefined.
std::int32_t wire_kbps_of(std::uint64_t bytes, double elapsed_seconds) {
  const double kbps = std::round(static_cast<double>(bytes) * 8.0 / 1000.0 / std::max(elapsed_seconds, 0.001));
  return kbps >= static_cast<double>(INT32_MAX) ? INT32_MAX : static_cast<std::int32_t>(kbps);
}

}  // namespace

// Measures from `last_bytes_` without moving it. `stats_event` measures from the same mark, so it
// may only be advanced once both have run, or the later one sees too few bytes.
TickInputs MediaDriver::feed_budget(nc::Instant now, const SessionSnapshot& snap, const VideoTrackState& video) {
  const MediaSettings& s = *h_.settings;
  // A total below the mark counts as nothing sent; the unsigned subtraction would otherwise wrap
  // to a huge number.
  const std::uint64_t sent = snap.bytes_sent >= last_bytes_ ? snap.bytes_sent - last_bytes_ : 0;
  if (s.budget) {
    const double elapsed = nc::seconds_of(now - last_tick_at_);
    last_tick_at_ = now;
    const std::int32_t wire = wire_kbps_of(sent, elapsed);
    const double loss = snap.rate ? snap.rate->loss : 0.0;
    const nc::BudgetAnswer answer = s.budget->observe(label_, video.congested, wire, loss, now, clock_.wall_seconds());
    // A negative cap becomes 0 here, before the cast could turn it into a very large unsigned
    // number.
    const std::uint32_t cap = static_cast<std::uint32_t>(std::max(answer.cap_kbps, 0));
    // 0 stands for "no cap" from here on: cap states 0 and 2 give it, and so does a cap of 0 in
    // another state.
    budget_cap_kbps_ = answer.cap_state != 0 && answer.cap_state != 2 ? cap : 0;
    // What the picture really gets is the smaller of cap and encoder rate: a cap of 8000 with an
    // encoder at 12000 reports 8000, no cap reports 12000.
    const std::uint32_t applied = budget_cap_kbps_ != 0 ? std::min(budget_cap_kbps_, video.encoder_kbps) : video.encoder_kbps;
    s.budget->set_applied(label_, {static_cast<std::int32_t>(std::min<std::uint32_t>(video_settings_.height, INT32_MAX)),
                                   static_cast<std::int32_t>(std::min<std::uint32_t>(video_settings_.fps, INT32_MAX)),
                                   static_cast<std::int32_t>(std::min<std::uint32_t>(applied, INT32_MAX))});
    const bp::control::Budget control{answer.cap_state == 2 ? 0u : cap,
                                      answer.cap_state != 2 && nc::limit_only(answer.limiter)};
    // Sent only when it differs from the last one, and the first goes out because nothing is
    // remembered yet. The table's lock is taken just for this call.
    if (!last_budget_control_ || *last_budget_control_ != control) {
      last_budget_control_ = control;
      h_.table->with([&](bp::Tracks& t) { (void)t.control(h_.session, video_track_, control); });
    }

    nc::StatusLine line;
    line.present = true;
    // The rate state's own figure is already in milliseconds; the snapshot's is in seconds, so
    // 0.025 becomes 25.
    line.rtt_ms = snap.rate && snap.rate->own_rtt_ms ? *snap.rate->own_rtt_ms : snap.rtt_seconds * 1000.0;
    line.has_rate_state = snap.rate.has_value();
    if (snap.rate) {
      line.loss = snap.rate->loss;
      line.state_value = snap.rate->state_value;
      line.state_byte = snap.rate->state_byte;
      line.sending = snap.rate->smooth ? "smooth" : "burst";
    }
    line.adaptation = newest_adaptation(snap);
    line.path = path_internet_ ? "internet" : "lan";
    line.session = h_.session.value;
    line.bytes_sent = snap.bytes_sent;
    line.frames_sent = snap.frames_sent;
    line.dropped_parts = snap.dropped_parts;
    std::copy(std::begin(snap.extra_counters), std::end(snap.extra_counters), std::begin(line.extra_counters));
    line.extra_figure = snap.extra_figure;
    // In cap state 2 the line names no limiter, whatever the answer carries.
    if (answer.cap_state != 2) {
      if (auto label = nc::limiter_label(answer.limiter)) line.limiter = std::string(*label);
    }
    s.budget->set_status(h_.session.value, std::move(line));
  }
  // An encoder rate of 0 sends no bitrate at all. Otherwise the rate goes out on every call,
  // unlike the budget control above, and without a budget too.
  if (video.encoder_kbps != 0) {
    const std::uint32_t kbps =
        budget_cap_kbps_ != 0 && budget_cap_kbps_ < video.encoder_kbps ? budget_cap_kbps_ : video.encoder_kbps;
    h_.table->with([&](bp::Tracks& t) { (void)t.control(h_.session, video_track_, bp::control::Bitrate{kbps}); });
  }

  TickInputs in;
  if (s.budget && s.tiers) in.holds_back = s.budget->take_holds_back(h_.session.value, video_track_);
  stats_scratch_.clear();
  // The families fill one shared vector, which is why it is cleared first. They are asked under
  // the table's lock, and the figures are searched after it is released, which keeps the lock
  // short.
  h_.table->with([&](bp::Tracks& t) {
    for (const auto& [name, family] : t.families()) family->stats(stats_scratch_);
  });
  // Only this session's queue on the current picture track counts. When none matches,
  // `stats_present` is not set here, so the caller can tell missing figures from a drop count of
  // 0.
  for (const bp::PipelineStats& p : stats_scratch_) {
    if (p.track.text() != video_track_) continue;
    for (const bp::QueueStats& q : p.queues) {
      if (q.session != h_.session.value) continue;
      in.stats_present = true;
      in.dropped_total = q.total_dropped;
      in.encoder_limited = p.struggling;
    }
  }
  if (auto b = snap.client_behind.find(video_track_); b != snap.client_behind.end()) in.client_behind = b->second;
  return in;
}

// `wire_kbps` divides by 125 because 125 bytes are one kilobit, which takes the bytes as those of
// one second: 250000 bytes give 2000. Unlike the budget's figure it isn't corrected for the real
// time elapsed, and it rounds down.
void MediaDriver::stats_event(const SessionSnapshot& snap, const VideoTrackState& video, nc::Instant now) {
  const std::uint64_t sent = snap.bytes_sent >= last_bytes_ ? snap.bytes_sent - last_bytes_ : 0;
  const std::uint64_t frames = snap.frames_sent >= last_frames_ ? snap.frames_sent - last_frames_ : 0;
  StatusObject o{{"event", "stats"},
                 {"t", std::chrono::duration_cast<std::chrono::seconds>(now - started_at_).count()},
                 {"frames", frames},
                 {"wire_kbps", sent / 125},
                 {"encoder_kbps", video.encoder_kbps},
                 {"fec", video.fec},
                 {"sending", video.smooth ? "smooth" : "burst"},
                 {"trial", video.trial},
                 {"dropped_parts", snap.dropped_parts}};
  // JSON has no infinity, so a round trip time that is infinite is written as null; a loss that is
  // missing or not finite is treated alike.
  o["rtt_ms"] = std::isinf(snap.rtt_seconds) ? StatusObject(nullptr) : StatusObject(snap.rtt_seconds * 1000.0);
  o["loss"] = snap.rate && std::isfinite(snap.rate->loss) ? StatusObject(snap.rate->loss) : StatusObject(nullptr);
  o["client_lost_pkts"] = snap.client_lost_pkts ? StatusObject(*snap.client_lost_pkts) : StatusObject(nullptr);
  o["client_frames_lost"] = snap.client_lost_frames ? StatusObject(*snap.client_lost_frames) : StatusObject(nullptr);
  const auto status = newest_adaptation(snap);
  o["status"] = status ? StatusObject(*status) : StatusObject(nullptr);
  emit(std::move(o));
}

}  // namespace brindlet_media_host
