// The pump's view of the program's track table: each operation takes the table's
// mutex for its own span and releases it before returning.
//
// It is also the one place that drains the table's events. Several parts of the
// host must each see every event (the pump's own phases, the doors that close the
// tracks the table closed, the status publishing and the stream budget); were each
// to drain the table itself, whichever came first would take the events from the
// others. So `poll_events` takes them once and hands each batch, in the order the
// table queued the events, to every installed consumer before the pump sees it.
#pragma once

#include "brindlet_app_host/pump/context.hpp"

#include <brindlet_pipeline/track_table.hpp>

#include <functional>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

namespace brindlet_app_host::pump {

/// Whether a subscription of `track` sends the picture to its session: a `video`
/// track with a variant other than `picture` (a bare `video` does not count).
bool receives_picture(std::string_view track) noexcept;

/// Takes one batch of the table's events, in queue order. Called on the thread
/// that polls (the pump's), without the table's mutex; must not take it either
/// (a consumer that needs the table is called inside the drain instead, as the
/// doors' closes are).
using TrackEventConsumer = std::function<void(std::span<const brindlet_pipeline::TrackEvent>)>;

class TableTracks final : public TrackPort {
 public:
  /// `mutex` guards `table`; both outlive this object.
  TableTracks(std::mutex& mutex, brindlet_pipeline::Tracks& table) : mutex_(mutex), table_(table) {}

  /// Adds a consumer of every later batch; consumers are called in the order
  /// they were added. Any thread.
  void add_consumer(TrackEventConsumer consumer);

  /// Polls the families and takes every queued event in one step under the
  /// table's mutex, closing at the doors the tracks the table closed by itself
  /// while the table still knows their sessions; then, without that mutex, hands
  /// the batch to each consumer and returns it. Two callers never interleave
  /// their batches: each consumer sees every event once, in queue order.
  std::vector<brindlet_pipeline::TrackEvent> poll_events() override;
  bool any_receiving(std::span<const std::uint64_t> sessions) override;
  void maintain(std::string_view family) override;
  bool knows(std::uint64_t session) override;
  std::expected<void, std::string> subscribe(std::uint64_t session, std::string_view track) override;

 private:
  std::mutex& mutex_;
  brindlet_pipeline::Tracks& table_;
  /// Held from the drain to the last consumer's return, so batches reach the
  /// consumers in the order they left the table. Taken before the table's mutex.
  std::mutex drain_mutex_;
  std::mutex consumers_mutex_;
  std::vector<TrackEventConsumer> consumers_;
};

}  // namespace brindlet_app_host::pump
