// The viewer quality task: once a second, each viewer's connection delay and
// route go into the viewer's `people` row, so everyone sees who watches over a
// slow or relayed path. Started once by the run loop (`ViewerQualityTask::run`
// co_spawned on the host thread's runtime); never ends by itself.
#pragma once

#include "brindlet_app_host/tasks/status_words.hpp"
#include "brindlet_app_host/tasks/timing.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindlet_app_host::tasks {

/// The quality of a delay: slow from 120 ms on.
Quality quality_of_delay(std::uint64_t delay_ms);

/// The delay of a session's QUIC connection in whole milliseconds: its smoothed
/// round-trip time, else its latest sample, else 0 (no sample yet, or a session
/// over the relay's TCP binding, which has no QUIC connection).
std::uint64_t delay_ms_of(std::optional<std::chrono::nanoseconds> smoothed,
                          std::optional<std::chrono::nanoseconds> latest);

/// One session with a person, as collected under the program state mutex.
struct ViewerPath {
  std::string person;
  std::uint64_t delay_ms = 0;
  Route route = Route::direct;
};

/// Stores the path's quality and route in the row's fields; true when anything
/// changed (then the host domain is rebuilt).
bool apply_viewer_path(ViewerQuality& row, const ViewerPath& path);

/// What the task needs of the program.
class QualityHost {
 public:
  virtual ~QualityHost() = default;
  /// Under the program state mutex: every live session with a person, in session-id
  /// order, with its delay (`delay_ms_of`) and route.
  virtual std::vector<ViewerPath> viewer_paths() = 0;
  /// The model service's mutex.
  virtual std::mutex& model_mutex() = 0;
  /// The quality fields of the first `people` row of that person; null when there is
  /// none. Called with the model mutex held.
  virtual ViewerQuality* row_quality(std::string_view person) = 0;
  /// Rebuilds the host domain; with the model mutex held.
  virtual void refresh_model() = 0;
  /// The model service's flush; with the model mutex held.
  virtual void flush() = 0;
};

class ViewerQualityTask {
 public:
  explicit ViewerQualityTask(std::shared_ptr<QualityHost> host,
                             std::chrono::milliseconds interval = std::chrono::seconds(1));

  /// One tick: collect the paths, then store them under the model service's mutex.
  void tick();
  /// Ticks every interval, the first at once, until aborted.
  boost::asio::awaitable<void> run();

 private:
  std::shared_ptr<QualityHost> host_;
  std::chrono::milliseconds interval_;
};

}  // namespace brindlet_app_host::tasks
