// A WebSocket server on 127.0.0.1 for the carrier tests, plain or over TLS, on
// the test's own io_context. It accepts one connection, answers the upgrade with
// a chosen subprotocol (or none) and lets the test send and read messages.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "support/cert.hpp"

namespace reach_test {

struct ServerOptions {
  // The "Sec-WebSocket-Protocol" value of the answer; none leaves the header out.
  std::optional<std::string> subprotocol = std::string("msp-tcp.1");
  // Serve TLS with this certificate.
  std::optional<TestCert> cert;
  // The accepted socket's receive buffer, in bytes (a peer that reads slowly).
  std::optional<int> receive_buffer = std::nullopt;
};

// One message as the server received it.
struct Message {
  enum class Kind { Binary, Text, Closed, Failed };
  Kind kind = Kind::Binary;
  std::vector<std::uint8_t> bytes;
};

class WsServer {
 public:
  WsServer(boost::asio::io_context& io, ServerOptions options);
  ~WsServer();

  std::uint16_t port() const;
  // "ws://127.0.0.1:{port}/relay" or "wss://…".
  std::string url() const;
  // The request's "Sec-WebSocket-Protocol" value as received.
  const std::string& requested_subprotocol() const;

  // Accepts the next connection and runs the TLS and WebSocket handshakes.
  // False when a handshake failed (as when the client refused the certificate).
  boost::asio::awaitable<bool> accept();
  boost::asio::awaitable<void> send(std::vector<std::uint8_t> message);
  // The same, telling whether the message was written (false once the
  // connection has failed or was dropped).
  boost::asio::awaitable<bool> send_checked(std::vector<std::uint8_t> message);
  boost::asio::awaitable<void> send_text(std::string text);
  // Writes bytes as they are onto the TCP connection (plain only), for frames a
  // WebSocket server would never send.
  boost::asio::awaitable<void> send_raw(std::vector<std::uint8_t> bytes);
  // The next message, or how the connection ended.
  boost::asio::awaitable<Message> recv();
  // Closes the connection with a close message.
  boost::asio::awaitable<void> close();
  // Closes the TCP connection at once, without a close message: what a peer
  // does that goes away in the middle of a write. Pending operations fail.
  void drop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace reach_test
