/*
 * Sends each participant its list of revisions a limited number of times and clears expired
 * entries from the list of recently removed items. A timer coroutine drives both at a fixed
 * interval, starting at once. The work runs under the model's mutex, and the model is refreshed
 * only when an entry went, but flushed on every tick.
 */
#include "brindlet_app_host/tasks/model_revs.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace brindlet_app_host::tasks {

namespace asio = boost::asio;
using brindlet_model::ModelRecord;
using brindlet_model::Value;

Value revisions_fact_data(const std::map<std::string, std::uint64_t, std::less<>>& sent) {
  brindlet_model::Map data;  // a byte-ordered map: the keys go out in byte order
  for (const auto& [domain, rev] : sent) data.emplace(domain, Value(rev));
  return Value(std::move(data));
}

bool send_revisions(RevisionsParticipant& participant, brindlet_pipeline::MediaClock media_clock) {
  // Without an outlet the countdown is left alone, so a participant whose outlet comes later still
  // gets its full number of sends. A countdown of 3 gives three sends, then silence.
  if (participant.countdown == 0 || participant.facts == nullptr) return false;
  --participant.countdown;
  auto& outlet = *participant.facts;
  outlet.queue.push_back(
      ModelRecord{ModelRecord::Fact{std::string(revisions_fact_kind), revisions_fact_data(participant.sent)}});
  (void)outlet.flush_records(media_clock);
  // A peer that cannot take the records now loses them: a fresh list follows.
  outlet.queue.clear();
  return true;
}

bool expire_recently_removed(std::vector<brindlet_model::RecentlyRemoved>& list, std::int64_t now_ms) {
  const auto gone = std::remove_if(list.begin(), list.end(),
                                   [now_ms](const brindlet_model::RecentlyRemoved& entry) {
                                     // The end is inclusive: an entry with expires_at 5000 goes
                                     // when now_ms is 5000.
                                     return entry.expires_at <= now_ms;
                                   });
  // Compared before the erase, which invalidates the iterator.
  const bool removed = gone != list.end();
  list.erase(gone, list.end());
  return removed;
}

ModelRevisionsTask::ModelRevisionsTask(std::shared_ptr<RevisionsModel> model, Config config)
    : model_(std::move(model)), config_(std::move(config)) {}

void ModelRevisionsTask::tick() {
  {
    std::lock_guard lock(model_->mutex());
    model_->for_each_participant(
        [this](RevisionsParticipant& participant) { send_revisions(participant, config_.media_clock); });
  }
  // The mutex was released after the sends, so other holders can get in between the two halves of
  // a tick.
  std::lock_guard lock(model_->mutex());
  if (expire_recently_removed(model_->recently_removed(), config_.wall_clock())) model_->refresh_model();
  model_->flush();
}

asio::awaitable<void> ModelRevisionsTask::run() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    tick();
    // Counted from the planned time, not from the end of the tick, so the work adds no drift.
    // After a tick longer than the interval the expiry is already past and the next one follows at
    // once.
    next += config_.interval;
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace brindlet_app_host::tasks
