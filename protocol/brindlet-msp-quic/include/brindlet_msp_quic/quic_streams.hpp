// The streams of one QUIC connection of our layer as the control channel and
// the session read and write them: a hub that takes the connection's stream
// events and keeps, per stream, the bytes not yet read, and the two halves
// (`QuicRecvStream`, `QuicSendStream`) that implement the control channel's
// stream interfaces (brindlet_reach/wire.hpp).
//
// Threading: everything runs on the connection's `io_context` thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "brindlet_msp_quic/quic.hpp"
#include "brindlet_reach/wire.hpp"

namespace brindlet_msp_quic::binding {

/// Takes over a connection's stream, reset and close events. Streams the peer
/// opens are kept from their first byte until a reader takes them.
class QuicStreams : public std::enable_shared_from_this<QuicStreams> {
 public:
  /// Installs the hub as `connection`'s handler; `others` still receive the
  /// handshake, datagram and close events (datagrams and the close after the
  /// hub has woken every waiting task).
  static std::shared_ptr<QuicStreams> attach(std::shared_ptr<quic::Connection> connection,
                                             quic::ConnectionHandlers others = {});

  const std::shared_ptr<quic::Connection>& connection() const { return connection_; }

  /// The receive half of `stream` (one owner at a time).
  std::unique_ptr<brindlet_reach::wire::RecvStream> recv(std::int64_t stream);
  /// The send half of `stream`.
  std::unique_ptr<brindlet_reach::wire::SendStream> send(std::int64_t stream);

  /// Waits for the first bidirectional stream the peer opens, until `deadline`;
  /// nothing when the connection closed or the deadline passed first.
  boost::asio::awaitable<std::optional<std::int64_t>> accept_bidi(
      std::chrono::steady_clock::time_point deadline);

  /// Waits for the next one-way stream the peer opens (in the order their
  /// first bytes arrived); nothing once the connection closed.
  boost::asio::awaitable<std::optional<std::int64_t>> accept_uni();

  /// Drops what `stream` holds and everything that still arrives on it.
  void forget(std::int64_t stream);

  /// This side is done with the peer's one-way `stream`: one not yet at its end
  /// (nor reset, nor stopped) is stopped with `code`, and what is kept for it
  /// goes, so a connection's life of streams leaves nothing behind.
  void let_go(std::int64_t stream, std::uint64_t code);

  /// Ends the sending side of `stream` in order, then waits until the peer has
  /// acknowledged all of it, stopped it, or `limit` passed (at most).
  boost::asio::awaitable<void> finish_and_wait(std::int64_t stream, std::chrono::milliseconds limit);

  /// Whether the connection has closed.
  bool closed() const { return closed_; }

  /// One stream's received state (used by the halves).
  struct Inbound {
    std::deque<std::uint8_t> bytes;
    bool fin = false;
    std::optional<std::uint64_t> reset;  ///< the peer reset or stopped the stream
    bool forgotten = false;              ///< dropped by this side; arrivals are discarded
  };

  /// Parks the caller until any stream event, the close, or `deadline`.
  boost::asio::awaitable<void> wait_event(std::chrono::steady_clock::time_point deadline);
  Inbound& inbound(std::int64_t stream) { return inbound_[stream]; }
  const std::string& close_text() const { return close_text_; }
  /// How the connection closed, once it has.
  const std::optional<quic::CloseInfo>& close_info() const { return close_info_; }

 private:
  explicit QuicStreams(std::shared_ptr<quic::Connection> connection) : connection_(std::move(connection)) {}
  void wake();

  std::shared_ptr<quic::Connection> connection_;
  std::map<std::int64_t, Inbound> inbound_;
  std::vector<std::int64_t> peer_bidi_;  // peer-opened bidirectional streams, in arrival order
  std::size_t accepted_bidi_ = 0;
  std::deque<std::int64_t> peer_uni_;  // peer-opened one-way streams not yet accepted
  bool closed_ = false;
  std::string close_text_;
  std::optional<quic::CloseInfo> close_info_;
  std::vector<std::shared_ptr<void>> waiters_;  // timers of parked callers
};

}  // namespace brindlet_msp_quic::binding
