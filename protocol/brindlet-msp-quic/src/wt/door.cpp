// The door's accept policy and its per-connection task: session, limits, join.
#include <utility>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>

#include "brindlet_msp/refuse.hpp"
#include "brindlet_msp_quic/log.hpp"
#include "brindlet_msp_quic/wt_door.hpp"

namespace brindlet_msp_quic::wt {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

std::string socket_text(const asio::ip::udp::endpoint& ep) {
  const auto a = ep.address();
  return a.is_v6() ? fmt::format("[{}]:{}", a.to_string(), ep.port()) : fmt::format("{}:{}", a.to_string(), ep.port());
}

/// What waiting for the session and the first control frame gave.
struct Accepted {
  enum class Kind { TimedOut, NotFound, Failed, Session };
  // Starts as `Failed`, so a default-made value is not mistaken for a session.
  Kind kind = Kind::Failed;
  std::string error;
  std::int64_t control_stream = 0;
  std::shared_ptr<ControlReader> reader;
  // Holds one of three things: a frame, an error text from the read, or `nullopt` when the read
  // gave neither an error nor a frame. All three go on to the join, which gets the field
  // unchanged.
  std::expected<std::optional<brindlet_reach::wire::ControlFrame>, std::string> first_frame{std::nullopt};
  std::optional<std::string> origin;
};

Accepted timed_out() { return {Accepted::Kind::TimedOut, {}, 0, nullptr, std::nullopt, std::nullopt}; }
Accepted failed(std::string text) {
  return {Accepted::Kind::Failed, std::move(text), 0, nullptr, std::nullopt, std::nullopt};
}

// Takes a new connection through three waits: the session request, the control stream, and the
// first frame on it. All three share one `deadline`, so a peer that is slow in one step has less
// time for the next. The result says how far it got; closing the connection is left to
// `serve_connection`.
asio::awaitable<Accepted> accept_session(std::shared_ptr<WtConnection> wt, asio::ip::udp::endpoint peer,
                                         Clock::time_point deadline) {
  auto logger = log::to(log::wt_target);
  auto request = co_await wt->next_request(deadline);
  // `next_request` fails both on a timeout and on a broken connection. The clock tells them apart:
  // an error seen at or after the deadline counts as a timeout, and its text is dropped.
  if (!request) co_return Clock::now() >= deadline ? timed_out() : failed(request.error());
  if (!request->is_session_request() || request->path != session_path) {
    if (request->is_session_request()) {
      logger->debug("webtransport: unknown path {}", request->path);
    } else {
      logger->debug("webtransport: not a session request: {} {}", request->method, request->path);
    }
    (void)wt->respond(*request, 404, true);
    // The 404 may use what remains of the same deadline. With a 5 s limit and a request that came
    // after 4.2 s, about 800 ms are left. The clamp to zero below covers a deadline that has
    // passed by now, which would otherwise give a negative wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    co_await wt->finish_and_wait(request->stream, std::max(left, std::chrono::milliseconds(0)));
    co_return Accepted{Accepted::Kind::NotFound, {}, 0, nullptr, std::nullopt, std::nullopt};
  }
  logger->debug("webtransport: session from {} (origin {})", socket_text(peer),
                request->origin ? *request->origin : std::string("absent"));
  // The last argument is false here and true for the 404: the session lives on this request
  // stream, so accepting it must not end the stream.
  if (auto ok = wt->respond(*request, 200, false); !ok) co_return failed(ok.error());
  auto control = co_await wt->accept_bidi(deadline);
  if (!control) {
    // `accept_bidi` gives no reason when it returns nothing, so the cause is worked out from the
    // connection's state. A closed connection is checked first because its close text says the
    // most, then an ended session; what remains is the deadline.
    if (wt->closed()) co_return failed(wt->close_text());
    if (wt->session_end()) co_return failed("the session ended before its control stream");
    co_return timed_out();
  }
  auto channel = std::make_shared<brindlet_reach::wire::Framed>(wt->send(*control), wt->recv(*control));
  auto reader = std::make_shared<ControlReader>(channel);
  // The frame starts as `nullopt` and is filled in below. From here on the kind stays `Session`
  // unless the read times out.
  Accepted out{Accepted::Kind::Session, {}, *control, reader, std::nullopt, request->origin};
  auto first = co_await reader->read_frame_until(deadline);
  if (!first) {
    // A read error does not turn the result into `Failed`. The session and its control stream
    // exist by now, so the error travels in `first_frame` and the join decides what to do with it.
    out.first_frame = std::unexpected(first.error());
  } else if (first->status == brindlet_reach::wire::Read::Status::TimedOut) {
    co_return timed_out();
  } else if (first->status == brindlet_reach::wire::Read::Status::Frame) {
    out.first_frame = std::move(first->frame);
  }
  co_return out;
}

/// Waits until `wt`'s connection closes or `limit` passes.
asio::awaitable<void> wait_close(std::shared_ptr<WtConnection> wt, Clock::time_point until) {
  while (!wt->closed() && Clock::now() < until) co_await wt->wait_event(until);
}

// What the connection tasks have in common. Each task takes its own copy by value, so the pointers
// and `join` stay valid for as long as its coroutine runs.
struct Shared {
  std::shared_ptr<const DoorConfig> config;
  std::shared_ptr<Acceptor> acceptor;
  std::shared_ptr<DoorCounters> counters;
  JoinFn join;
  std::chrono::milliseconds first_frame_limit;
};

/// A waiting connection's place: among the unproven, or a proven address's.
struct WaitingPlace {
  // `admit` fills one of the two: `unproven` for a peer whose address is not validated, `proven`
  // for one that is.
  std::optional<CounterSlot> unproven;
  std::optional<HandshakePermit> proven;
  // Can be called twice: `CounterSlot::release` does nothing once its counter pointer is null, and
  // resetting an empty optional has no effect.
  void release() {
    if (unproven) unproven->release();
    proven.reset();
  }
};

/// What the accept policy hands to the new connection's task: its place, and
/// where the give-way action finds the connection.
struct Admitted {
  WaitingPlace place;
  // The give-way action is built before the connection exists, so both share this cell.
  // `on_connection` fills it in later. The inner pointer is weak, so a waiting action does not
  // keep a finished connection alive.
  std::shared_ptr<std::weak_ptr<quic::Connection>> target;
};

// One connection's whole life: wait for the session and first frame, give back the waiting place,
// take a session slot, run the join, then stay until the connection closes or the session is
// released. The parameters are taken by value because the coroutine outlives the callback that
// spawned it.
asio::awaitable<void> serve_connection(std::shared_ptr<WtConnection> wt, WaitingPlace before_hello, Shared door) {
  auto logger = log::to(log::wt_target);
  auto connection = wt->connection();
  const auto peer = connection->remote();
  // The limit runs from the start of this task, not from the first packet of the QUIC handshake.
  auto accepted = co_await accept_session(wt, peer, Clock::now() + door.first_frame_limit);
  // Given back before the result is looked at, so that every outcome frees the place, and before
  // the join, which can take much longer. From here the connection counts against `sessions`
  // instead.
  before_hello.release();
  std::string error;
  switch (accepted.kind) {
    case Accepted::Kind::TimedOut:
      // Written as "5s" (whole seconds), else in milliseconds.
      error = door.first_frame_limit % std::chrono::seconds(1) == std::chrono::milliseconds(0)
                  ? fmt::format("no WebTransport session and Hello within {}",
                                std::chrono::duration_cast<std::chrono::seconds>(door.first_frame_limit))
                  : fmt::format("no WebTransport session and Hello within {}", door.first_frame_limit);
      break;
    // The 404 has been sent and waited for, so this is an orderly close with the HTTP/3 no-error
    // code, not the failure code 5 used below.
    case Accepted::Kind::NotFound:
      connection->close(h3_error::no_error, "");
      co_return;
    case Accepted::Kind::Failed:
      error = accepted.error;
      break;
    case Accepted::Kind::Session:
      break;
  }
  if (!error.empty()) {
    logger->debug("webtransport: handshake failed: {}", error);
    connection->close(5, "");
    co_return;
  }

  // Limits are kept per address, hence the address without the port. `slot` is declared at
  // function level so that it lasts through the join and the final wait.
  auto slot = door.counters->sessions->enter(peer.address());
  if (!slot) {
    // Unsealed, framed as the join's own refusals: no keys are agreed yet.
    auto frame = brindlet_msp::Refuse::server_full().to_frame();
    // The frame also finishes the control stream. The wait that follows gives the peer up to 500
    // ms to read the refusal and close by itself; closing at once could discard the frame before
    // it is delivered.
    if (frame) (void)connection->write(accepted.control_stream, *frame, true);
    co_await wait_close(wt, Clock::now() + std::chrono::milliseconds(500));
    connection->close(503, "server_full");
    co_return;
  }

  JoinResult result;
  {
    // A named value, not a temporary inside the co_await (g++ 12 mishandles those).
    JoinStart start{connection,
                    wt,
                    accepted.control_stream,
                    accepted.reader,
                    std::move(accepted.first_frame),
                    make_binding(wt, accepted.control_stream, *accepted.reader),
                    accepted.origin,
                    peer,
                    connection->rate(),
                    door.config,
                    door.acceptor};
    // `start` is moved into the join, and the enclosing block ends before the long wait below, so
    // neither it nor the finished join coroutine is held for the length of the session.
    auto joining = door.join(std::move(start));
    result = co_await std::move(joining);
  }
  switch (result.kind) {
    case JoinResult::Kind::Failed:
      logger->debug("webtransport: handshake failed: {}", result.error);
      connection->close(5, "");
      co_return;
    // No close here, unlike `Failed`: the join has dealt with the peer. In `handshake_join`, for
    // example, a session that could not be handed over has had its binding closed already.
    case JoinResult::Kind::Refused:
      co_return;
    case JoinResult::Kind::Session:
      break;
  }
  // The slot is held until the connection closes or the session is released.
  auto released = std::make_shared<bool>(false);
  // Optional: `handshake_join` leaves it empty, and then the wait below ends when the connection
  // closes.
  if (result.released) {
    // Runs beside this task, since the loop below must watch the connection too. The flag is a
    // `shared_ptr` because either task may finish first: when the connection closes early, `fn`
    // may still be waiting and writes the flag after this coroutine is gone.
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [released, fn = result.released]() -> asio::awaitable<void> {
          co_await fn();
          *released = true;
        },
        asio::detached);
  }
  // The release is looked for every 200 ms; the close wakes the wait at once.
  while (!wt->closed() && !*released) co_await wt->wait_event(Clock::now() + std::chrono::milliseconds(200));
}

}  // namespace

// Takes one place if fewer than `limit` are in use, without a lock. Say the limit is 3 and two
// callers both read 2: one swaps in 3, the other's swap fails and reloads `seen` as 3, and the
// loop then returns `nullopt`. Checking and adding in separate steps would let both in.
std::optional<CounterSlot> CounterSlot::take(std::shared_ptr<DoorCounters> owner, std::atomic<std::size_t>& counter,
                                             std::size_t limit) {
  std::size_t seen = counter.load();
  do {
    if (seen >= limit) return std::nullopt;
  } while (!counter.compare_exchange_weak(seen, seen + 1));
  return CounterSlot(std::move(owner), &counter);
}

void CounterSlot::release() {
  // The counter may live inside the object `owner_` keeps alive, as `unproven` does in
  // `DoorCounters`, so it is lowered before `owner_` is reset. The null check makes a second
  // release harmless to the count.
  if (counter_ != nullptr) counter_->fetch_sub(1);
  counter_ = nullptr;
  owner_.reset();
}

TransportConfig connection_config(std::shared_ptr<brindlet_netctl::SharedSendRate> rate,
                                  std::optional<asio::ip::address> peer) {
  TransportConfig config = server::transport_for(std::move(rate), peer);
  // Matches what `accept_session` takes from a connection: the session request's stream and the
  // control stream.
  config.max_bidi_streams = 2;
  return config;
}

// Builds the door on a bound socket, which it takes over: identity and TLS first, then the
// endpoint callbacks, then the endpoint and the certificate task. A failure before or at the
// endpoint returns an error with no task started here.
std::expected<WtDoor, ServeError> start_door(asio::io_context& io, std::shared_ptr<const DoorConfig> config,
                                             const WtDoorParams& params, OwnedFd socket) {
  auto identity = make_identity(params.clock.wall());
  if (!identity) return std::unexpected(ServeError{identity.error()});
  auto tls = tls_config(*identity);
  if (!tls) return std::unexpected(ServeError{tls.error()});
  auto holder = std::make_shared<TlsHolder>(*tls);
  auto counters = std::make_shared<DoorCounters>();
  auto sessions = std::make_shared<server::SessionChannel>();
  // Carries an `Admitted` from `admit` to whichever of `on_connection` or `on_accept_failure`
  // follows. There is room for one, so this relies on the endpoint finishing one admission before
  // it asks about the next.
  auto pending = std::make_shared<std::optional<Admitted>>();
  Shared door{config, params.acceptor, counters, params.join ? params.join : handshake_join(sessions),
              params.first_frame_limit};

  quic::ServerOptions options;
  options.chain = identity->chain;
  options.key = PrivateKeyDer{identity->key, KeyEncoding::Pkcs8};
  options.alpn = {std::string(alpn)};
  options.client_certificates = quic::ClientCertificates::None;
  // Gives one of three answers. An unproven peer is accepted while there is room, else told to
  // retry, which proves its address. A proven peer is accepted if `waiting` grants a permit, else
  // refused.
  options.admit = [counters, holder, pending, &io](const asio::ip::udp::endpoint& peer, bool validated) {
    quic::Admission admission;
    Admitted admitted{{}, std::make_shared<std::weak_ptr<quic::Connection>>()};
    if (!validated) {
      // An unproven peer waits only while few do; past that it proves its
      // address first, so that Initials nobody answers hold no place.
      const std::size_t waiting = counters->before_hello() + counters->unproven.load();
      // The first test counts proven and unproven waiters together; `take` then enforces the limit
      // on the unproven counter alone, in one atomic step.
      auto slot = waiting < max_unproven ? CounterSlot::take(counters, counters->unproven, max_unproven) : std::nullopt;
      if (!slot) {
        admission.kind = quic::Admission::Kind::Retry;
        return admission;
      }
      admitted.place.unproven.emplace(std::move(*slot));
    } else {
      // Posted: the gate calls this from inside another connection's admission.
      auto give_way = [target = admitted.target, ex = io.get_executor(), peer] {
        asio::post(ex, [target, peer] {
          // Empty if the connection has not been made yet or is already gone; there is then
          // nothing to close.
          auto connection = target->lock();
          if (!connection || connection->closed()) return;
          log::to(log::wt_target)->debug("webtransport: {} gave way to a newer connection", socket_text(peer));
          connection->close(5, "");
        });
      };
      auto permit = counters->waiting->enter(peer.address(), AddressProof::proven, std::move(give_way));
      if (!permit) {
        log::to(log::wt_target)
            ->debug("webtransport: {} connections before Hello ({} from its address); refused {}",
                    counters->before_hello(), counters->waiting->count(peer.address()), socket_text(peer));
        admission.kind = quic::Admission::Kind::Refuse;
        return admission;
      }
      admitted.place.proven.emplace(std::move(*permit));
    }
    // Reached by accepted peers alone: the retry and refuse answers return earlier and leave
    // nothing behind for the callbacks.
    pending->emplace(std::move(admitted));
    admission.kind = quic::Admission::Kind::Accept;
    // A new send rate for each connection, so that one peer's rate does not affect another's.
    admission.transport = connection_config(std::make_shared<brindlet_netctl::SharedSendRate>(), peer.address());
    // Read at every admission, not once at the start, because `rotate_certificates` works on the
    // same holder while the door is open.
    admission.credentials = holder->current();
    return admission;
  };
  options.on_accept_failure = [pending](const asio::ip::udp::endpoint&, const std::string& reason) {
    // Drops the place along with the rest, or a connection that failed to come up would go on
    // counting as a waiting one.
    pending->reset();
    log::to(log::wt_target)->debug("webtransport: refused connection: {}", reason);
  };
  options.on_connection = [&io, pending, door](std::shared_ptr<quic::Connection> connection) {
    if (!*pending) return;
    // Moved out and the cell cleared before the task is spawned, so the next admission finds it
    // empty. The target is set first as well, so a give-way action can find the connection from
    // the moment its task exists.
    Admitted admitted = std::move(**pending);
    pending->reset();
    *admitted.target = connection;
    auto wt = WtConnection::attach(connection);
    asio::co_spawn(io, serve_connection(std::move(wt), std::move(admitted.place), door), asio::detached);
  };
  auto endpoint = quic::Endpoint::serve(io, std::move(socket), std::move(options));
  if (!endpoint) return std::unexpected(endpoint.error());
  if (params.impairment) impair::impair_endpoint(io, **endpoint, *params.impairment);
  const std::uint16_t port = (*endpoint)->local_port();
  // The writer goes to the rotation task and the reader to the caller through `WtDoor`, starting
  // with the first certificate's fingerprint, expiry and the local port.
  auto [writer, reader] = offer_channel(WtOffer{identity->fingerprint, identity->not_after, port});
  asio::co_spawn(io, rotate_certificates(holder, std::move(writer), port, params.clock), asio::detached);
  // The door takes the owning pointer to `sessions`; `handshake_join` holds a weak one. Once the
  // door and any other owner let go of the channel, later joins find it gone and are turned away.
  return WtDoor{std::move(*endpoint), std::move(reader), counters, holder, std::move(config), std::move(sessions)};
}

// Binds the socket, builds the configuration and starts the door, turning each failure into one
// text with the same prefix.
std::expected<WtDoor, std::string> open_webtransport_door(asio::io_context& io, const WtDoorParams& params) {
  auto fail = [](const ServeError& e) { return std::unexpected(fmt::format("WebTransport door: {}", e.text())); };
  auto socket = server::bind_udp(params.bind_address, params.port);
  if (!socket) return fail(socket.error());
  // Read back from the socket because port 0 lets the system choose; the configuration needs the
  // port really in use.
  auto bound = server::bound_port(socket->get());
  if (!bound) return fail(ServeError::endpoint(bound.error()));
  auto config = server::door_config(params.config_inputs, *bound, DoorLimits::webtransport());
  auto door = start_door(io, std::move(config), params, std::move(*socket));
  if (!door) return fail(door.error());
  return std::move(*door);
}

}  // namespace brindlet_msp_quic::wt
