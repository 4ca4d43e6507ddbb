// The WebSocket as the link uses it once it is open: whole messages in, binary
// messages out, and a close. `Link::connect` opens a Beast WebSocket client
// behind it; tests may stand anything behind it.
//
// Threads: a socket belongs to the Asio runtime it was opened on; every call is
// made there.
#pragma once

#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without including it

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace brindlet_link {

/// One item the WebSocket yields.
struct SocketItem {
  enum class Kind : std::uint8_t {
    Binary,  ///< a binary message: `bytes`
    Other,   ///< a text message (pings and pongs are answered below the link)
    Close,   ///< the peer's close message
    End,     ///< the end of the stream (after a close, or the peer closed TCP)
    Error,   ///< a failure: `error` is the WebSocket client's text
  };
  Kind kind = Kind::End;
  std::vector<std::uint8_t> bytes;
  std::string error;
};

class Socket {
 public:
  virtual ~Socket() = default;
  /// The next item. One read runs at a time; a read may run while a send or the
  /// close runs.
  virtual boost::asio::awaitable<SocketItem> read() = 0;
  /// Sends one binary message; completes once it is written. A failure is the
  /// WebSocket client's text.
  virtual boost::asio::awaitable<std::expected<void, std::string>> send(std::span<const std::uint8_t> message) = 0;
  /// Sends a close message without a code and waits until that is done (or given
  /// up after a few seconds without an answer); the outcome is not reported.
  virtual boost::asio::awaitable<void> close() = 0;
  /// Drops the connection at once, without a close message. A read still
  /// running completes with an error.
  virtual void drop() = 0;
};

}  // namespace brindlet_link
