// The WebTransport door's join: the one join handshake of every door.
#include <utility>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "brindlet_msp_quic/control_sender.hpp"
#include "brindlet_msp_quic/wt_door.hpp"

namespace brindlet_msp_quic::wt {

namespace asio = boost::asio;

// Makes the door's default join: it runs the shared handshake, starts the session and hands it to
// the program through `sessions`. The weak pointer keeps the join from holding the channel open
// after its owner has gone.
JoinFn handshake_join(std::shared_ptr<server::SessionChannel> sessions, server::JoinWaits waits,
                      session::SessionTimings timings) {
  std::weak_ptr<server::SessionChannel> weak = sessions;
  // The coroutine reads its captures from this closure after it has been suspended, so the
  // `JoinFn` must outlive the awaited result. `serve_connection` ensures that by keeping it in its
  // own `door`.
  return [weak, waits, timings](JoinStart start) -> asio::awaitable<JoinResult> {
    server::HandshakeInput input{start.binding,
                                 *start.reader,
                                 std::nullopt,  // no client certificate is asked for
                                 start.origin,
                                 std::nullopt,
                                 start.rate,
                                 std::move(start.first_frame),
                                 start.config,
                                 start.acceptor,
                                 waits};
    auto handshaking = server::handshake(std::move(input));
    auto outcome = co_await std::move(handshaking);
    if (auto* failed = std::get_if<server::Failed>(&outcome)) {
      co_return JoinResult{JoinResult::Kind::Failed, failed->text, {}};
    }
    if (std::holds_alternative<server::Refused>(outcome)) co_return JoinResult{JoinResult::Kind::Refused, {}, {}};
    auto& joined = std::get<server::JoinedSession>(outcome);
    // Taken before `joined` is moved into `session::start`, as the refusal below still needs it to
    // close the connection.
    auto binding = joined.binding;
    auto channel = weak.lock();
    bool handed = false;
    if (channel) {
      auto handle = session::start(std::move(joined), co_await asio::this_coro::executor, timings);
      auto sending = channel->send(std::move(handle));
      // `handed` stays false both when the channel is gone and when it does not take the session,
      // so both end in the same close.
      handed = co_await std::move(sending);
    }
    if (!handed) {
      binding->close(2, "");  // the program takes no more sessions
      co_return JoinResult{JoinResult::Kind::Refused, {}, {}};
    }
    co_return JoinResult{JoinResult::Kind::Session, {}, {}};
  };
}

}  // namespace brindlet_msp_quic::wt
