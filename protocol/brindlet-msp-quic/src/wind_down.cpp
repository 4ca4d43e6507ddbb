// Flushing records streams before a session is let go.
#include "brindlet_msp_quic/wind_down.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>

#include "brindlet_msp_quic/records_stream.hpp"

namespace brindlet_msp_quic::session {

namespace asio = boost::asio;

asio::awaitable<void> flush_tracks(std::shared_ptr<SessionShared> shared, std::vector<std::string> names,
                                   std::chrono::milliseconds timeout) {
  // One deadline for all the names together, so a slow track uses up the time of those after it.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<RecordsChannel::Sender> senders;
  {
    // The senders are copied out under the lock, because the sends below suspend and must not hold
    // the mutex. Names without a live track or a records stream are skipped.
    std::lock_guard lock(shared->tracks_mutex);
    for (const auto& name : names) {
      const LiveTrack* track = shared->live.find(name);
      if (track == nullptr) continue;
      auto found = shared->records.find(track->number);
      if (found == shared->records.end() || !found->second->stream) continue;
      senders.push_back(found->second->stream);
    }
  }
  auto executor = co_await asio::this_coro::executor;
  for (const auto& sender : senders) {
    if (std::chrono::steady_clock::now() >= deadline) break;
    auto answered = std::make_shared<Signal>();
    const TrySend queued = co_await sender.send(FlushMarker(executor, answered), deadline);
    // A closed channel has nothing left to wait for, so the next track gets its turn.
    if (queued == TrySend::Closed) continue;
    if (queued == TrySend::Full) break;  // still full at the deadline
    co_await answered->wait(deadline);
  }
}

asio::awaitable<void> flush_model_tracks(std::shared_ptr<SessionShared> shared) {
  std::vector<std::string> names{std::string("model.state"), std::string("model.commands")};
  co_await flush_tracks(std::move(shared), std::move(names), flush_limit);
}

// The order matters: pausing comes before the flush, the flush before the entry in the table is
// ended, and the close comes last, since records still queued need the connection. An empty
// end_in_table is skipped.
asio::awaitable<void> end_session_gently(ControlSender control, EndInTable end_in_table, EndReason reason) {
  control.shared()->paused.store(true, std::memory_order_release);
  std::vector<std::string> names{std::string("model.state")};
  co_await flush_tracks(control.shared(), std::move(names), flush_limit);
  if (end_in_table) end_in_table(reason);
  control.close(close_code(reason));
}

}  // namespace brindlet_msp_quic::session
