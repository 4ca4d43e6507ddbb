#include "brindlet_msp_quic/session_limits.hpp"

#include <algorithm>

namespace brindlet_msp_quic::session {

namespace {

// True when at least `interval` has passed since `since` (a `since` after `now`
// counts as no time at all).
bool passed(Instant since, Instant now, Clock::duration interval) {
  return now >= since && now - since >= interval;
}

// The check shared by every grant: nothing to wait for when the last grant or
// the interval is unset.
bool due(const std::optional<Instant>& last, const std::optional<std::chrono::milliseconds>& interval, Instant now) {
  return !last || !interval || passed(*last, now, *interval);
}

// Renews a one-second window that has run out (or never started).
void renew(std::optional<Instant>& start, std::uint32_t& count, Instant now) {
  if (!start || passed(*start, now, std::chrono::seconds(1))) {
    start = now;
    count = 0;
  }
}

}  // namespace

bool RecoveryThrottle::request_keyframe(Instant now) {
  if (!due(last_keyframe, keyframe_interval, now)) {
    pending_keyframe = true;
    ++keyframes_suppressed;
    return false;
  }
  last_keyframe = now;
  pending_keyframe = false;
  pending_range = false;
  return true;
}

bool RecoveryThrottle::request_range(Instant now, std::uint32_t first, std::uint32_t last) {
  if (pending_keyframe || !due(last_keyframe, keyframe_interval, now)) {
    ++ranges_suppressed;
    return false;
  }
  if (!due(last_range, range_interval, now)) {
    if (pending_range) {
      pending_first = std::min(pending_first, first);
      pending_last = std::max(pending_last, last);
    } else {
      pending_first = first;
      pending_last = last;
    }
    pending_range = true;
    ++ranges_suppressed;
    return false;
  }
  last_range = now;
  return true;
}

std::optional<Recovery> RecoveryThrottle::take_due(Instant now) {
  if (pending_keyframe && due(last_keyframe, keyframe_interval, now)) {
    pending_keyframe = false;
    pending_range = false;
    last_keyframe = now;
    // Built in place: g++ warns that moving the variant in copies a range it
    // does not hold.
    return std::optional<Recovery>(std::in_place, std::in_place_type<Keyframe>);
  }
  if (pending_range && due(last_range, range_interval, now)) {
    pending_range = false;
    last_range = now;
    return Recovery{Range{pending_first, pending_last}};
  }
  return std::nullopt;
}

SessionLimits::SessionLimits(const DoorLimits& limits)
    : input_limit(limits.input_limit),
      stream_allowance(limits.stream_allowance),
      subscribe_limit(limits.subscribe_limit) {
  recovery.keyframe_interval = limits.keyframe_interval;
  recovery.range_interval = limits.range_interval;
}

bool SessionLimits::admit_input(std::uint32_t events, bool from_stream, Instant now) {
  if (!input_limit) return true;
  bool admitted = true;
  for (std::uint32_t i = 0; i < events; ++i) {
    renew(input_window, input_count, now);
    if (input_count < *input_limit) {
      ++input_count;
      continue;
    }
    if (from_stream) {
      renew(stream_window, stream_count, now);
      if (stream_count < stream_allowance) {
        ++stream_count;
        continue;
      }
    }
    admitted = false;
    ++input_dropped;
  }
  return admitted;
}

bool SessionLimits::admit_subscribe(Instant now) {
  if (!subscribe_limit) return true;
  renew(subscribe_window, subscribe_count, now);
  if (subscribe_count < *subscribe_limit) {
    ++subscribe_count;
    return true;
  }
  ++subscribes_dropped;
  return false;
}

bool SessionLimits::admit_pause(Instant now) {
  const auto& interval = recovery.keyframe_interval;
  if (resumed_at && interval && !passed(*resumed_at, now, *interval)) {
    ++pauses_ignored;
    return false;
  }
  return true;
}

}  // namespace brindlet_msp_quic::session
