// Helpers for tests that run QUIC endpoints on loopback.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>

#include <boost/asio/io_context.hpp>

#include "brindlet_msp_quic/datagram_socket.hpp"
#include "brindlet_msp_quic/identity.hpp"
#include "brindlet_msp_quic/quic.hpp"

namespace brindlet_msp_quic::test_support {

/// A new self-signed P-256 identity named `name`.
Identity make_identity(const std::string& name = "test");

/// Runs `io` until `done()` holds or `limit` passes; returns `done()`.
bool run_until(boost::asio::io_context& io, const std::function<bool()>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(20));

/// A client endpoint on a free loopback port of `address`.
std::shared_ptr<quic::Endpoint> client_endpoint(boost::asio::io_context& io, const char* address = "127.0.0.1");

/// A server speaking "msp/2" on 127.0.0.1 with a new identity, and a client that
/// pins it. The server runs on `server_io`, the client on `client_io` (the same
/// context, or another one a test can stop to make the client fall silent).
struct LoopbackPair {
  std::shared_ptr<quic::Endpoint> server;
  std::shared_ptr<quic::Endpoint> client_endpoint;
  std::shared_ptr<quic::Connection> client;  ///< handshake under way; set handlers, then run
};

/// A socket that sends what the endpoint sends, except while `drop` is set:
/// what it drops counts as sent, as a path that loses it would.
class DroppingSocket final : public DatagramSocket {
 public:
  std::shared_ptr<DatagramSocket> inner;
  bool drop = false;
  std::size_t dropped = 0;
  SendStatus send(const boost::asio::ip::udp::endpoint& to, std::span<const std::uint8_t> data,
                  std::size_t segment) override {
    if (!drop) return inner->send(to, data, segment);
    ++dropped;
    return SendStatus::Sent;
  }
  void wait_writable(std::function<void(bool)> handler) override { inner->wait_writable(std::move(handler)); }
};

/// Puts a `DroppingSocket` in front of what `endpoint` sends, and gives it.
std::shared_ptr<DroppingSocket> put_dropping_socket(quic::Endpoint& endpoint);

/// Starts both ends; `on_connection` gets each connection the server accepts.
/// Throws when an endpoint cannot be made.
LoopbackPair connect_loopback(boost::asio::io_context& server_io, boost::asio::io_context& client_io,
                              std::function<void(std::shared_ptr<quic::Connection>)> on_connection);

}  // namespace brindlet_msp_quic::test_support
