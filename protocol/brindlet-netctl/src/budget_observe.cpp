/*
 * Feeds picture descriptions and network samples into the per-stream budget and returns the limit
 * the budget has settled on. StreamBudget does its work here without locking; SharedBudget puts a
 * mutex around it, so callers on different threads go through SharedBudget. The asks, status lines
 * and hold-back marks each have their own mutex, so reading a status does not wait for a budget
 * decision. In the functions here one lock is released before the next is taken.
 */
#include <cmath>

#include "brindlet_netctl/budget.hpp"

namespace brindlet_netctl {

StreamReport report_of(const PictureDescription& d) {
  StreamReport r;
  r.ask_lines = r.screen_lines = r.host_lines = d.height;
  r.ask_fps = r.screen_fps = r.host_fps = d.fps;
  // A NaN, infinite, zero or negative aspect becomes 16:9, because later bitrate arithmetic takes
  // a ratio and its square root.
  r.aspect = std::isfinite(d.aspect) && d.aspect > 0 ? d.aspect : 16.0 / 9.0;
  r.asked_kbps = d.bitrate_kbps;
  r.upload_bound = d.path_internet;
  r.log_name = d.display_name;
  return r;
}

std::optional<std::string_view> limiter_label(LimitReason limiter) {
  // The absence of a limit gives no label at all, so callers do not see the word "none" as a
  // label.
  if (limiter == LimitReason::none) return std::nullopt;
  return word(limiter);
}

bool limit_only(LimitReason limiter) {
  return limiter == LimitReason::connection || limiter == LimitReason::ceiling ||
         limiter == LimitReason::client_cap;
}

BudgetAnswer StreamBudget::answer(const std::string& id) const {
  const BudgetStream* s = stream(id);
  // A stream that is unknown, or has no decision yet, yields a default-constructed answer.
  if (!s || !s->reason) return {};
  const LimitReason limiter = *s->reason;
  return {s->kbps, limiter, static_cast<std::uint8_t>(limiter == LimitReason::none ? 0 : 1)};
}

BudgetAnswer StreamBudget::observe(const std::string& id, bool congested, std::int32_t wire_kbps, double loss,
                                   Instant now, WallSeconds wall_now) {
  if (!stream(id)) return {};
  // A loss figure that is NaN or infinite counts as zero, so it cannot spread through later
  // averages.
  feedback(id, wire_kbps, std::isfinite(loss) ? loss : 0.0, congested, now, wall_now);
  return answer(id);
}

void StreamBudget::set_wire_cost(const std::string& id, WireCost cost, Instant now, WallSeconds wall_now) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  it->second.overhead = cost;
  decide(now, wall_now);
}

void SharedBudget::describe(const PictureDescription& d, Instant now, WallSeconds wall_now) {
  const StreamReport report = report_of(d);
  {
    std::lock_guard lock(asks_mutex_);
    asks_[d.label] = {report.ask_lines, report.ask_fps};
  }
  std::lock_guard lock(mutex_);
  // The update goes first because set_wire_cost ignores an id that the budget does not hold.
  budget_.update(d.label, report, now, wall_now);
  // A factor below 1 would mean that video costs less on the wire than its own size, so it becomes
  // 1.
  const double factor = std::isfinite(d.wire_factor) && d.wire_factor >= 1.0 ? d.wire_factor : 1.0;
  budget_.set_wire_cost(d.label, WireCost{factor, 0.0}, now, wall_now);
}

BudgetAnswer SharedBudget::observe(const std::string& label, bool congested, std::int32_t wire_kbps, double loss,
                                   Instant now, WallSeconds wall_now) {
  std::lock_guard lock(mutex_);
  return budget_.observe(label, congested, wire_kbps, loss, now, wall_now);
}

void SharedBudget::set_applied(const std::string& label, const AppliedPicture& applied) {
  std::lock_guard lock(mutex_);
  budget_.set_applied(label, applied);
}

void SharedBudget::forget(const std::string& label, std::uint64_t session, Instant now, WallSeconds wall_now) {
  remove(label, now, wall_now);
  {
    std::lock_guard lock(status_mutex_);
    status_.erase(session);
  }
  std::lock_guard lock(marks_mutex_);
  // Pairs sort by session first, so the marks of one session lie side by side and can be erased in
  // one run.
  auto it = holds_back_.lower_bound({session, std::string()});
  while (it != holds_back_.end() && it->first == session) it = holds_back_.erase(it);
}

void SharedBudget::set_status(std::uint64_t session, StatusLine line) {
  std::lock_guard lock(status_mutex_);
  status_.insert_or_assign(session, std::move(line));
  // Counts each call, even one that stores the same line again.
  ++status_changes_;
}

std::optional<StatusLine> SharedBudget::status(std::uint64_t session) const {
  std::lock_guard lock(status_mutex_);
  auto it = status_.find(session);
  if (it == status_.end()) return std::nullopt;
  return it->second;
}

std::uint64_t SharedBudget::status_changes() const {
  std::lock_guard lock(status_mutex_);
  return status_changes_;
}

void SharedBudget::add_holds_back(std::uint64_t session, const std::string& track) {
  std::lock_guard lock(marks_mutex_);
  holds_back_.emplace(session, track);
}

bool SharedBudget::take_holds_back(std::uint64_t session, const std::string& track) {
  std::lock_guard lock(marks_mutex_);
  // Erasing doubles as the test, so a mark is reported once and is then gone.
  return holds_back_.erase({session, track}) > 0;
}

}  // namespace brindlet_netctl
