#include <typeinfo>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "brindlet_app_host/bridge/media_run.hpp"
#include "brindlet_app_host/log.hpp"

#include <fmt/format.h>

namespace brindlet_app_host::bridge {

namespace mh = brindlet_media_host;

mh::Handover make_handover(const MediaRun& run) {
  mh::Handover h;
  h.session = run.session;
  h.sender = run.link->control();
  h.relay_cap_kbps = run.relay_cap_kbps;
  h.state = run.link->state();
  h.table = run.table;
  for (const auto& offer : run.handle.welcome.tracks) h.offered.push_back({offer.name, {}});
  h.subscribe_params = run.handle.hello.subscribe;
  h.session_flag = run.session_flag;
  h.hello = run.handle.hello;
  h.settings = run.settings;
  h.sink = run.sink;
  h.peer_ip = run.handle.peer.address().to_string();
  return h;
}

boost::asio::awaitable<void> run_media(boost::asio::io_context& io, MediaRun run) {
  auto events = run.handle.events;
  // The pump holds the only sender: when it ends, the driver finds its
  // channel closed. Without an event channel there is no sender at all, and
  // the session counts as lost.
  mh::RequestReceiver receiver = [&] {
    auto channel = mh::request_channel(run.request_capacity);
    if (events) {
      boost::asio::co_spawn(io, pump_events(events, channel.first, EventPump(run.link)), boost::asio::detached);
    }
    return std::move(channel.second);
  }();

  auto finished = std::make_shared<bool>(false);
  auto timer = std::make_shared<boost::asio::steady_timer>(io, boost::asio::steady_timer::time_point::max());
  mh::run_media_session(io, make_handover(run), std::move(receiver),
                        [finished, timer] {
                          *finished = true;
                          timer->cancel();
                        },
                        run.clock);
  while (!*finished) {
    boost::system::error_code ec;
    co_await timer->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }
  if (events) events->close();
  // The driver has detached the session from its pipelines; their delivering
  // threads let go of its sinks a moment later. The last hold on the session,
  // and with it on the connection whose timers live on this runtime, must be
  // this run's, not theirs: wait for the sinks (bounded, for a thread stuck
  // inside a send).
  if (auto leases = run.handle.control.shared() ? run.handle.control.shared()->sink_leases : nullptr) {
    if (!co_await leases->all_back(std::chrono::steady_clock::now() + sink_release_limit)) {
      log::warn("session", fmt::format("session {}: {} of its sinks still held {} ms after its end", run.session.value,
                                        leases->out(), sink_release_limit.count()));
    }
  }
}

boost::asio::awaitable<void> run_media(boost::asio::any_io_executor executor, MediaRun run) {
  // The type is compared first: Boost 1.74's `target` casts to whatever it is asked.
  if (executor.target_type() == typeid(boost::asio::io_context::executor_type)) {
    co_await run_media(executor.target<boost::asio::io_context::executor_type>()->context(), std::move(run));
    co_return;
  }
  run.handle.control.close(2);
}

}  // namespace brindlet_app_host::bridge
