#include <utility>
#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "brindlet_msp_quic/control.hpp"
#include "brindlet_msp_quic/control_sender.hpp"
#include "brindlet_msp_quic/datagram_reader.hpp"
#include "brindlet_msp_quic/session_messages.hpp"
#include "brindlet_msp_quic/track_streams.hpp"

namespace brindlet_msp_quic::session {

namespace asio = boost::asio;

namespace {

// The control writer ends on its own only when a frame cannot be written (one
// that cannot be sealed, say). A session whose writer is gone cannot tell the
// peer anything any more, so it is closed rather than left with a dead writer.
asio::awaitable<void> write_control(std::shared_ptr<SessionShared> shared, ControlWriterParts parts) {
  co_await control_writer(std::move(parts));
  if (shared->closing.exchange(true, std::memory_order_acq_rel)) co_return;
  shared->tell_end(EndReason::TransportLost);
  shared->binding->close(2, "control write failed");
}

}  // namespace

SessionHandle start(server::JoinedSession join, asio::any_io_executor executor, SessionTimings timings) {
  // A relay leg carries a remote, untrusted peer: it gets the browser door's
  // limits rather than none.
  const DoorLimits limits = join.relay_leg ? DoorLimits::webtransport() : join.limits;
  auto shared = std::make_shared<SessionShared>(executor, limits);
  shared->session_id = join.session_id;
  shared->session_number = join.session_number;
  shared->binding = join.binding;
  shared->sealed = join.sealed;
  shared->timings = timings;
  shared->rate = join.rate;
  shared->frame_acks = join.welcome.caps.frame_acks;
  shared->offers = join.welcome.tracks;
  if (join.binding->webtransport()) shared->base = Clock::now();
  if (join.sealed) shared->control->set_sealed();
  // Control frames go before media and records; a carrier orders its own frames.
  if (join.binding->kind() != binding::Link::Kind::Carrier) join.binding->link()->prioritize_control();

  // The last request for each name wins; the events below still carry all of them.
  for (const auto& s : join.hello.subscribe) shared->subscriptions.insert_or_assign(s.track, s);

  ControlWriterParts writer{shared->control, shared->control_wake, join.binding->control(),
                            [link = join.binding->link(), wait = timings.control_finish] {
                              return link->finish_control(wait);
                            },
                            shared->control_closed};
  asio::co_spawn(executor, write_control(shared, std::move(writer)), asio::detached);
  asio::co_spawn(executor, control_reader(shared, std::move(join.reader)), asio::detached);
  asio::co_spawn(executor, datagram_reader(shared), asio::detached);
  asio::co_spawn(executor, stream_acceptor(shared), asio::detached);
  asio::co_spawn(executor, run_loop(shared), asio::detached);

  for (const auto& s : join.hello.subscribe) shared->emit(event::Subscribe{s, true});

  SessionHandle handle{ControlSender(shared, executor),
                       join.session_id,
                       join.session_number,
                       std::move(join.identity),
                       std::move(join.hello),
                       std::move(join.welcome),
                       join.binding->link()->peer(),
                       shared->events,
                       join.relay_leg.has_value()};
  return handle;
}

}  // namespace brindlet_msp_quic::session
