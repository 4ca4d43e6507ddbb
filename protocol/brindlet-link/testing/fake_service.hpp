// A fake of the service's model for tests: a WebSocket server on 127.0.0.1,
// plain or over TLS with a test certificate, on the test's own io_context. It
// accepts connections one at a time, answers (or refuses) the upgrade and lets
// the test speak carrier frames with the link: read the Hello, answer Welcome
// and TrackConfigs, send records on the model tracks, read the records the link
// sends, close.
#pragma once

#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without including it

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <brindlet_model/record.hpp>
#include <brindlet_msp/record.hpp>

#include "test_cert.hpp"

namespace link_test {

using Bytes = std::vector<std::uint8_t>;

struct ServiceOptions {
  /// The subprotocol the upgrade's answer selects; none leaves the header out.
  std::optional<std::string> subprotocol = std::string("msp-tcp.1");
  /// Serve TLS with this certificate.
  std::optional<TestCert> cert;
  /// Answer the upgrade with this HTTP status instead of accepting it.
  std::optional<unsigned> refuse_status;
};

/// What the upgrade request carried.
struct Upgrade {
  std::string target;
  std::string authorization;
  std::string subprotocol;
};

/// One message as the service received it, or how the connection ended.
struct Received {
  enum class Kind { Binary, Text, Closed, Failed };
  Kind kind = Kind::Failed;
  Bytes bytes;
  /// Closed: the close message's code (0 when it carried none).
  std::uint16_t close_code = 0;
};

/// One accepted connection.
class Peer {
 public:
  struct Impl;
  explicit Peer(std::unique_ptr<Impl> impl);
  ~Peer();

  const Upgrade& upgrade() const;
  boost::asio::awaitable<void> send(Bytes message);
  boost::asio::awaitable<void> send_all(std::vector<Bytes> messages);
  boost::asio::awaitable<void> send_text(std::string text);
  boost::asio::awaitable<Received> recv();
  /// A close message (normal closure).
  boost::asio::awaitable<void> close();
  /// Closes TCP without a close message.
  void drop();

 private:
  std::unique_ptr<Impl> impl_;
};

class FakeModelService {
 public:
  FakeModelService(boost::asio::io_context& io, ServiceOptions options = {});
  ~FakeModelService();

  std::uint16_t port() const;
  /// "ws://127.0.0.1:{port}" or "wss://…".
  std::string base() const;
  /// The next connection, upgraded; none when a handshake failed or the upgrade
  /// was refused (then the request is still in `last_upgrade`).
  boost::asio::awaitable<std::unique_ptr<Peer>> accept();
  const Upgrade& last_upgrade() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---- Frames the service sends

/// Carrier frames on the control stream (id 0, kind 0) carrying one control
/// frame of `kind` with `body`, cut into payloads of at most `chunk` bytes.
std::vector<Bytes> control_frames(std::uint8_t kind, std::string_view body, std::size_t chunk = 1200);
/// A Welcome that reads, with `session_id`.
std::string welcome_json(std::string_view session_id = "00000000000000aa");
/// A TrackConfig of a records track.
std::string track_config_json(std::string_view track, std::uint16_t id);
std::string refuse_json(std::uint16_t status, std::string_view error, std::string_view message);

/// The service's side of its tracks: records as carrier frames, the stream
/// opened with its first record.
class ServiceTrack {
 public:
  explicit ServiceTrack(std::uint16_t track) : track_(track) {}
  /// The whole stream bytes of one record (unit header first when not yet sent).
  Bytes stream_bytes(std::uint8_t kind, const Bytes& body);
  std::vector<Bytes> frames(const brindlet_model::ModelRecord& record, std::size_t chunk = 1200);

 private:
  std::uint16_t track_;
  std::uint16_t sequence_ = 0;
  bool opened_ = false;
};

// ---- Reading what the link sends

/// A control frame as cut from the control stream.
struct ControlMessage {
  std::uint8_t kind = 0;
  std::string body;
};

/// One record as read from a track stream.
struct SeenRecord {
  brindlet_msp::RecordHeader header;
  std::optional<brindlet_model::ModelRecord> record;
};

/// Collects the carrier frames the link sends: the control stream cut into
/// control frames, and each track's stream cut into records.
class LinkReader {
 public:
  /// Takes one message; false when it is no carrier frame.
  bool feed(const Bytes& message);

  std::vector<ControlMessage> control;
  std::map<std::uint16_t, std::vector<SeenRecord>> tracks;
  /// Every carrier frame's header, in order: (id, kind, payload length).
  struct FrameHead {
    std::uint16_t id;
    std::uint8_t kind;
    std::size_t len;
  };
  std::vector<FrameHead> frames;
  /// The first bytes each track stream began with.
  std::map<std::uint16_t, Bytes> stream_starts;

 private:
  Bytes control_buffer_;
  std::map<std::uint16_t, std::unique_ptr<brindlet_msp::RecordStreamReader>> readers_;
};

/// Reads messages from `peer` into `reader` until the Hello (control kind 1) is
/// complete; its JSON text, or none when the connection ended first.
boost::asio::awaitable<std::optional<std::string>> read_hello(Peer& peer, LinkReader& reader);

/// Reads the Hello, then sends a Welcome and TrackConfigs for model.state and
/// model.commands with the given numbers. The Hello's text, or none.
boost::asio::awaitable<std::optional<std::string>> answer_join(Peer& peer, std::uint16_t state = 3,
                                                               std::uint16_t commands = 4);

}  // namespace link_test
