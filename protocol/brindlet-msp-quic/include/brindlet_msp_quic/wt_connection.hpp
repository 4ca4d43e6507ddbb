// The server side of HTTP/3 with WebTransport on one QUIC connection of our
// layer: the door's control stream with its settings, the browser's session
// request (extended CONNECT) and the answer, and then the one WebTransport
// session: its streams (told apart from requests by their prefix), its
// datagrams (behind the quarter-session-id prefix) and its end (the close
// capsule or the end of the request stream).
//
// One session per connection: a second session request is refused with
// H3_REQUEST_REJECTED. Streams and datagrams of any other session id are
// dropped.
//
// Threading: everything runs on the connection's `io_context` thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "brindlet_msp_quic/h3.hpp"
#include "brindlet_msp_quic/quic.hpp"
#include "brindlet_reach/wire.hpp"

namespace brindlet_msp_quic::wt {

/// HTTP/3 error codes this side sends.
namespace h3_error {
inline constexpr std::uint64_t no_error = 0x100;
inline constexpr std::uint64_t general_protocol = 0x101;
inline constexpr std::uint64_t frame_unexpected = 0x105;
inline constexpr std::uint64_t frame_error = 0x106;
inline constexpr std::uint64_t request_rejected = 0x10b;
inline constexpr std::uint64_t message_error = 0x10e;
}  // namespace h3_error

/// A request the peer sent on a bidirectional stream.
struct Request {
  std::int64_t stream = 0;  ///< its stream id; a session's id when answered 200
  h3::Headers headers;
  std::string method;
  std::string protocol;  ///< ":protocol" (empty when absent)
  std::string path;
  std::optional<std::string> origin;
  /// An extended CONNECT for WebTransport (method CONNECT, protocol
  /// "webtransport").
  bool is_session_request() const { return method == "CONNECT" && protocol == "webtransport"; }
};

/// How the session ended (peer side).
struct SessionEnd {
  std::uint32_t code = 0;
  std::string reason;
};

class WtConnection : public std::enable_shared_from_this<WtConnection> {
 public:
  /// Takes over `connection`'s events; once the QUIC handshake is done, opens
  /// this side's control stream with `h3::server_settings()` and its two QPACK
  /// streams. `others` still get the
  /// handshake, datagram and close events. When the connection's endpoint
  /// closes, the session is ended as `close_session` ends it, with the
  /// endpoint's code.
  static std::shared_ptr<WtConnection> attach(std::shared_ptr<quic::Connection> connection,
                                              quic::ConnectionHandlers others = {});

  const std::shared_ptr<quic::Connection>& connection() const { return connection_; }

  /// The first request of the connection, once its header block is read; an
  /// error text when the connection closed, broke the protocol, or `deadline`
  /// passed ("timed out").
  boost::asio::awaitable<std::expected<Request, std::string>> next_request(
      std::chrono::steady_clock::time_point deadline);

  /// Answers `request` with `status` in a HEADERS frame; with `fin` the stream
  /// ends there. A 200 to a session request opens the session.
  std::expected<void, std::string> respond(const Request& request, int status, bool fin);

  /// Waits for the next bidirectional stream the browser opens on the session,
  /// until `deadline`; nothing when the connection or session closed first.
  boost::asio::awaitable<std::optional<std::int64_t>> accept_bidi(std::chrono::steady_clock::time_point deadline);
  /// Waits for the next unidirectional stream of the session, as `accept_bidi`.
  boost::asio::awaitable<std::optional<std::int64_t>> accept_uni(std::chrono::steady_clock::time_point deadline);
  /// The receive half of a session stream (bytes after its prefix).
  std::unique_ptr<brindlet_reach::wire::RecvStream> recv(std::int64_t stream);
  /// The send half of a session stream (one this side opened, or a
  /// bidirectional one the browser opened).
  std::unique_ptr<brindlet_reach::wire::SendStream> send(std::int64_t stream);
  /// Drops what is kept of `stream` after its reader stopped it; bytes still
  /// on their way are dropped too, and later reads fail.
  void forget(std::int64_t stream);
  /// Drops the entry of a stream read to its end.
  void done(std::int64_t stream) { inbound_.erase(stream); }
  /// Opens a stream of this side on the session, its prefix already written.
  std::expected<std::int64_t, std::string> open_stream(bool bidirectional, std::uint8_t priority);
  /// Ends the sending side of `stream` in order, then waits until the peer
  /// acknowledged all of it, stopped it, or `limit` passed.
  boost::asio::awaitable<void> finish_and_wait(std::int64_t stream, std::chrono::milliseconds limit);

  /// The session's datagram prefix (empty before the session opens).
  const std::vector<std::uint8_t>& datagram_prefix() const { return prefix_; }
  /// Queues one datagram of the session (the prefix is added here).
  quic::DatagramSend send_datagram(std::span<const std::uint8_t> payload);
  /// The oldest received datagram of the session, without its prefix.
  std::optional<std::vector<std::uint8_t>> take_datagram();
  /// The largest session datagram payload (the prefix taken off); 0 when the
  /// peer takes no datagrams.
  std::size_t max_datagram_payload() const;

  /// Ends the session, then the connection, in that order: what the session's
  /// other streams still carry is acknowledged first (a page's stack drops
  /// what it has not handed on once the capsule comes: the host's close frame
  /// on the control stream, say), within `close_wait`; then the close capsule
  /// with `code` and `reason` and the end of the request stream go out;
  /// the connection is kept until the peer has acknowledged them (its stack
  /// then reports the session's own close to the page, not a lost connection),
  /// or `close_wait` passed, or the peer closed; then it is closed with
  /// application `code` and `reason`. From the call on, `session_closing` is
  /// true. Before a session is open this closes the connection at once. Later
  /// calls change nothing.
  void close_session(std::uint32_t code, std::string_view reason);
  /// How long `close_session` waits for the acknowledgement of the other
  /// streams, and then of the capsule.
  static constexpr std::chrono::milliseconds close_wait{500};
  /// Set once this side began to end the session (`close_session`).
  bool session_closing() const { return session_closing_; }

  /// The session's stream id, once opened.
  std::optional<std::int64_t> session() const { return session_; }
  /// Set once the peer ended the session (capsule, or end of its request stream).
  const std::optional<SessionEnd>& session_end() const { return session_end_; }
  /// The peer's SETTINGS, once its control stream brought them.
  const std::optional<h3::Settings>& peer_settings() const { return peer_settings_; }
  bool closed() const { return closed_; }
  const std::string& close_text() const { return close_text_; }
  /// How the QUIC connection closed, once it has.
  const std::optional<quic::CloseInfo>& close_info() const { return close_info_; }
  /// Whether the connection was closed for an HTTP/3 error of the browser's.
  bool failed() const { return failed_; }

  /// Parks the caller until any event, the close, or `deadline`.
  boost::asio::awaitable<void> wait_event(std::chrono::steady_clock::time_point deadline);

  /// One incoming stream's state (used by the halves).
  struct Inbound {
    enum class Kind { Unknown, Request, Control, Session, Ignored };
    Kind kind = Kind::Unknown;
    std::vector<std::uint8_t> head;  // bytes before the stream's kind is known
    h3::FrameReader frames{65'536};
    h3::CapsuleReader capsules{65'536};
    std::optional<std::int64_t> session;  // Session kind: the id it names
    std::deque<std::uint8_t> bytes;       // Session kind: bytes after the prefix
    bool fin = false;
    std::optional<std::uint64_t> reset;
    bool headers_seen = false;
  };
  Inbound* inbound(std::int64_t stream);

 private:
  explicit WtConnection(std::shared_ptr<quic::Connection> connection) : connection_(std::move(connection)) {}
  void open_own_streams();
  void on_data(std::int64_t stream, std::span<const std::uint8_t> data, bool fin);
  void classify(std::int64_t stream, Inbound& in);
  void read_frames(std::int64_t stream, Inbound& in);
  void fail(std::uint64_t code, std::string_view reason);
  void wake();

  std::shared_ptr<quic::Connection> connection_;
  std::map<std::int64_t, Inbound> inbound_;
  std::deque<Request> requests_;
  bool request_taken_ = false;
  std::optional<std::int64_t> session_;
  std::vector<std::uint8_t> prefix_;
  std::vector<std::int64_t> bidi_, uni_;  // session streams the peer opened, in order
  std::size_t bidi_taken_ = 0, uni_taken_ = 0;
  std::optional<SessionEnd> session_end_;
  std::optional<h3::Settings> peer_settings_;
  bool closed_ = false;
  bool failed_ = false;
  bool own_streams_open_ = false;
  bool session_closing_ = false;
  std::string close_text_;
  std::optional<quic::CloseInfo> close_info_;
  std::vector<std::shared_ptr<void>> waiters_;
};

}  // namespace brindlet_msp_quic::wt
