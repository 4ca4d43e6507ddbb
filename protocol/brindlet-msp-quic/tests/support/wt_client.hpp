// A WebTransport client of our own for door tests: HTTP/3 over our QUIC
// client, driven step by step from the test's thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "brindlet_msp_quic/h3.hpp"
#include "brindlet_msp_quic/quic.hpp"

namespace brindlet_msp_quic::test_support {

class WtClient {
 public:
  /// Starts a connection (ALPN "h3", the door's certificate pinned by
  /// `fingerprint`) from `endpoint` to 127.0.0.1:`port`.
  WtClient(std::shared_ptr<quic::Endpoint> endpoint, std::uint16_t port, const std::string& fingerprint);
  /// Detaches from the connection (which the endpoint may outlive it with).
  ~WtClient();
  WtClient(const WtClient&) = delete;
  WtClient& operator=(const WtClient&) = delete;

  std::shared_ptr<quic::Connection> connection;
  /// Bytes received per stream, and which streams ended.
  std::map<std::int64_t, std::vector<std::uint8_t>> received;
  std::map<std::int64_t, bool> ended;
  std::optional<quic::CloseInfo> close;
  std::vector<std::vector<std::uint8_t>> datagrams;
  bool handshake = false;

  /// Opens the control stream with SETTINGS. Call after the handshake.
  void send_settings();
  /// Sends a request on a new bidirectional stream: an extended CONNECT for
  /// WebTransport at `path` (or, with `method` "GET", a plain request).
  std::int64_t request(const std::string& path, const std::string& method = "CONNECT",
                       std::optional<std::string> origin = "http://localhost");
  /// The status of the answer on `stream`, once its HEADERS frame is in.
  std::optional<int> status(std::int64_t stream) const;
  /// Opens a bidirectional WebTransport stream of the session on
  /// `session_stream` and writes `bytes` after its prefix.
  std::int64_t open_session_stream(std::int64_t session_stream, const std::vector<std::uint8_t>& bytes);
};

}  // namespace brindlet_msp_quic::test_support
