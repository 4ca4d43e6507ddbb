// A scripted binding link for tests of the session's stream and datagram
// senders: it records every stream opened on it (bytes, priority, finish,
// reset) and every datagram, and can be told to refuse opens, fail writes,
// hold writes or acknowledgements, and run a hook at each open.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brindlet_msp/seal.hpp"
#include "brindlet_msp_quic/binding.hpp"

namespace brindlet_msp_quic::test_support {

/// What happened on one stream opened on a `ScriptedLink`.
struct ScriptedStream {
  std::vector<std::uint8_t> bytes;
  std::optional<std::int32_t> priority;
  bool finished = false;
  bool acknowledged = false;  ///< `finish_acknowledged` returned
  std::optional<std::uint64_t> reset;
  std::size_t writes = 0;
};

class ScriptedLink : public binding::Link, public std::enable_shared_from_this<ScriptedLink> {
 public:
  explicit ScriptedLink(Kind kind = Kind::Quic) : kind_(kind) {}

  // Script.
  bool refuse_open = false;
  std::function<void()> on_open;              ///< runs inside every open
  std::optional<std::string> write_error;     ///< every write fails with it
  std::size_t fail_from_write = 0;            ///< with `write_error`: fail writes from this one (0-based) on
  bool hold_writes = false;                   ///< writes wait until the stream is reset or `release_writes`
  bool hold_acknowledgements = false;         ///< `finish_acknowledged` waits until the link closes
  binding::DatagramSent datagram_answer = binding::DatagramSent::Queued;
  std::size_t max_datagram = 1200;
  /// What the link says it still holds unsent (`queued_datagram_bytes`).
  std::atomic<std::uint64_t> unsent_datagram_bytes{0};

  // Record.
  std::vector<std::shared_ptr<ScriptedStream>> streams;
  std::vector<std::vector<std::uint8_t>> datagrams;
  std::size_t datagrams_ahead = 0;  ///< how many of `datagrams` came by `send_datagram_ahead`
  std::optional<std::uint64_t> close_code;

  /// Lets every held write complete.
  void release_writes();

  Kind kind() const override { return kind_; }
  binding::Task<std::unique_ptr<binding::SendStream>> open_uni() override;
  binding::Task<std::unique_ptr<binding::RecvStream>> accept_uni() override;
  binding::Task<void> closed() override;
  bool is_closed() const override { return closed_; }
  void close(std::uint64_t code, std::string_view reason) override;
  binding::DatagramSent send_datagram(std::span<const std::uint8_t> datagram) override;
  binding::DatagramSent send_datagram_ahead(std::span<const std::uint8_t> datagram) override;
  binding::Task<std::optional<std::vector<std::uint8_t>>> recv_datagram() override;
  std::uint64_t queued_datagram_bytes() const override { return unsent_datagram_bytes.load(); }
  std::size_t max_datagram_size() const override { return max_datagram; }
  binding::Task<void> finish_control(std::chrono::milliseconds) override { co_return; }
  boost::asio::ip::udp::endpoint peer() const override { return {}; }
  binding::LinkEnd ended() const override { return closed_ ? binding::LinkEnd::Application : binding::LinkEnd::Open; }
  void prioritize_control() override {}

  /// Wakes tasks parked on the link (held writes, acknowledgements, `closed`).
  void wake();
  std::vector<std::shared_ptr<void>> parked;  ///< timers of parked tasks
  bool writes_released = false;

 private:
  Kind kind_;
  bool closed_ = false;
};

/// A binding over `link` whose control channel goes nowhere; with `seal`, the
/// channel holds that seal (the session is then sealed).
std::shared_ptr<Binding> fake_binding(std::shared_ptr<ScriptedLink> link, DatagramPrefix prefix = {},
                                      std::size_t max_datagram = 1200,
                                      std::shared_ptr<brindlet_msp::SessionSeal> seal = nullptr);

/// A host-side session seal from a fixed secret, and the client's mirror of it.
std::shared_ptr<brindlet_msp::SessionSeal> host_seal();
std::shared_ptr<brindlet_msp::SessionSeal> client_seal();

}  // namespace brindlet_msp_quic::test_support
