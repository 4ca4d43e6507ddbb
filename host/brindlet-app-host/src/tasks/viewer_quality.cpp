/*
 * Keeps the model's per-person quality rows in step with the paths the host measures for its
 * viewers. A coroutine loop takes a snapshot of the paths at a fixed interval, turns each path's
 * delay into a quality, and writes it with the route into the row for that person. The model is
 * refreshed only for rows that changed.
 */
#include "brindlet_app_host/tasks/viewer_quality.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace brindlet_app_host::tasks {

namespace asio = boost::asio;

std::string_view route_word(Route route) { return route == Route::relay ? "relay" : "direct"; }

Quality quality_of_delay(std::uint64_t delay_ms) { return {delay_ms, delay_ms >= slow_delay_ms}; }

// The smoothed round trip wins over the latest one. With neither, or a negative value, the result
// is 0. Fractions are cut off, so 1,999,999 ns gives 1.
std::uint64_t delay_ms_of(std::optional<std::chrono::nanoseconds> smoothed,
                          std::optional<std::chrono::nanoseconds> latest) {
  const auto rtt = smoothed ? smoothed : latest;
  if (!rtt || rtt->count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(*rtt).count());
}

bool apply_viewer_path(ViewerQuality& row, const ViewerPath& path) {
  const auto quality = quality_of_delay(path.delay_ms);
  if (row.quality == quality && row.route == path.route) return false;
  row.quality = quality;
  row.route = path.route;
  return true;
}

ViewerQualityTask::ViewerQualityTask(std::shared_ptr<QualityHost> host, std::chrono::milliseconds interval)
    : host_(std::move(host)), interval_(interval) {}

void ViewerQualityTask::tick() {
  // The program state mutex (inside viewer_paths) and the model service's mutex are
  // held one after the other, never together.
  const auto paths = host_->viewer_paths();
  // With no viewers the model mutex is not taken and nothing is flushed.
  if (paths.empty()) return;
  std::lock_guard lock(host_->model_mutex());
  for (const auto& path : paths) {
    auto* row = host_->row_quality(path.person);
    if (row != nullptr && apply_viewer_path(*row, path)) host_->refresh_model();
  }
  host_->flush();
}

asio::awaitable<void> ViewerQualityTask::run() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    tick();
    // Steps from the previous deadline, not from the end of tick(), so time spent in tick() does
    // not add up as drift.
    next += interval_;
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace brindlet_app_host::tasks
