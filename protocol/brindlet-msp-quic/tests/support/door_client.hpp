// A test client of the join: a QUIC connection to a door on loopback with its
// control stream, written and read frame by frame, plain or sealed after the
// key exchange, with the times at which things arrived.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "brindlet_msp/hello.hpp"
#include "brindlet_msp/key_exchange.hpp"
#include "brindlet_msp/seal.hpp"
#include "brindlet_msp_quic/identity.hpp"
#include "brindlet_msp_quic/quic.hpp"

namespace brindlet_msp_quic::test_support {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

/// A plain control frame: length, kind, flags 0, body.
Bytes control_frame(std::uint8_t kind, std::string_view body);

/// A Hello that every test door admits unless a test changes it: a guest
/// client listing only `media` (no codecs, so any host codec list meets it).
brindlet_msp::Hello test_hello(std::vector<brindlet_msp::MediaMode> media = {brindlet_msp::MediaMode::stream});

struct ReceivedFrame {
  std::uint8_t kind = 0;
  std::uint8_t flags = 0;
  Bytes body;
  Clock::time_point at;
  std::string text() const { return std::string(body.begin(), body.end()); }
};

class DoorClient {
 public:
  /// Connects to 127.0.0.1:`port`, pinning `pin`, presenting `certificate`
  /// when given, offering `idle_timeout` when given. Runs on `io`.
  DoorClient(boost::asio::io_context& io, std::uint16_t port, const std::string& pin,
             std::optional<Identity> certificate = std::nullopt,
             std::optional<std::chrono::milliseconds> idle_timeout = std::nullopt);
  ~DoorClient();

  bool up() const { return up_; }
  const std::optional<quic::CloseInfo>& closed() const { return closed_; }
  Clock::time_point closed_at() const { return closed_at_; }
  quic::Connection& connection() { return *conn_; }

  /// Opens the control stream (once the handshake is up).
  void open();
  /// Raw bytes on the control stream.
  void send(const Bytes& bytes);
  /// One frame, sealed once the key exchange has finished.
  void send_frame(std::uint8_t kind, std::string_view body);
  /// Ends the control stream.
  void finish();

  /// Sends a key offer of this client's fresh key pair.
  void offer();
  /// Checks the host's key answer against `pin` (64 hex digits) and `binding`
  /// and seals both directions from here on. Gives the transcript.
  std::optional<Bytes> accept_answer(const ReceivedFrame& answer, const std::string& pin, const Bytes& binding = {});
  /// This client's identity proof over its transcript, signed by `identity`.
  brindlet_msp::IdentityProof proof(const Identity& identity) const;

  /// The next whole frame received (opened when sealed), if one is there.
  std::optional<ReceivedFrame> take_frame();
  /// Every byte received on the control stream so far (sealed or not).
  const Bytes& raw() const { return in_; }
  bool stream_ended() const { return fin_; }

 private:
  std::shared_ptr<quic::Endpoint> ep_;
  std::shared_ptr<quic::Connection> conn_;
  std::int64_t stream_ = -1;
  bool up_ = false;
  bool fin_ = false;
  Bytes in_;
  std::size_t taken_ = 0;
  std::optional<quic::CloseInfo> closed_;
  Clock::time_point closed_at_{};
  std::optional<brindlet_msp::ClientKeyExchange> kx_;
  Bytes transcript_;
  std::unique_ptr<brindlet_msp::SessionSeal> seal_;
};

}  // namespace brindlet_msp_quic::test_support
