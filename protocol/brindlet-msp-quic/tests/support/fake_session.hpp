// A session without a network: a scripted link (datagrams and one-way streams
// fed by the test, what the session sends kept) under a `SessionShared` with
// live tracks, plain or sealed. For tests of the session's readers.
#pragma once

#include <cstdint>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "brindlet_msp/seal.hpp"
#include "brindlet_msp_quic/session.hpp"

namespace brindlet_msp_quic::test_support {

using Bytes = std::vector<std::uint8_t>;

/// One incoming one-way stream fed by the test.
struct FakeStreamState {
  std::deque<Bytes> chunks;  ///< each read takes at most one chunk
  bool fin = false;
  std::optional<std::uint64_t> stopped;  ///< the code the reader stopped it with
  bool dropped = false;                  ///< the reader let go of it
};

/// A link whose traffic the test scripts.
class FakeLink : public binding::Link {
 public:
  explicit FakeLink(Kind kind = Kind::Quic) : kind_(kind) {}

  Kind kind() const override { return kind_; }
  binding::Task<std::unique_ptr<binding::SendStream>> open_uni() override { co_return nullptr; }
  binding::Task<std::unique_ptr<binding::RecvStream>> accept_uni() override;
  binding::Task<void> closed() override;
  bool is_closed() const override { return end != binding::LinkEnd::Open; }
  void close(std::uint64_t code, std::string_view) override {
    closed_with = code;
    if (end == binding::LinkEnd::Open) end = binding::LinkEnd::Application;
  }
  binding::DatagramSent send_datagram(std::span<const std::uint8_t> d) override {
    sent.emplace_back(d.begin(), d.end());
    return binding::DatagramSent::Queued;
  }
  binding::Task<std::optional<std::vector<std::uint8_t>>> recv_datagram() override;
  std::optional<std::vector<std::uint8_t>> try_recv_datagram() override;
  std::size_t max_datagram_size() const override { return 1200; }
  binding::Task<void> finish_control(std::chrono::milliseconds) override { co_return; }
  boost::asio::ip::udp::endpoint peer() const override { return {}; }
  binding::LinkEnd ended() const override { return end; }
  void prioritize_control() override { ++control_prioritized; }

  /// A new incoming stream; the returned state stays the test's to feed.
  std::shared_ptr<FakeStreamState> incoming_stream();

  std::deque<Bytes> datagrams;                              ///< waiting to be received
  std::deque<std::shared_ptr<FakeStreamState>> streams;     ///< waiting to be accepted
  std::vector<Bytes> sent;                                  ///< datagrams the session sent
  binding::LinkEnd end = binding::LinkEnd::Open;
  std::optional<std::uint64_t> closed_with;
  int control_prioritized = 0;

 private:
  Kind kind_;
};

/// A session over a `FakeLink`, its tasks not started.
struct FakeSession {
  /// `sealed`: the session and a client mirror share one fresh secret.
  explicit FakeSession(boost::asio::io_context& io, bool sealed = false,
                       binding::Link::Kind kind = binding::Link::Kind::Quic, DoorLimits limits = DoorLimits::none());

  /// Makes a track live with the given number (and a video state for video).
  void add_track(std::string name, std::uint16_t number, brindlet_msp::TrackClass track_class,
                 brindlet_msp::Direction direction, std::uint32_t max_record = 65'536);

  /// Every event queued so far.
  std::vector<session::SessionEvent> events();
  /// Every control frame queued towards the client so far.
  std::vector<Bytes> control_frames();

  std::shared_ptr<FakeLink> link;
  std::shared_ptr<session::SessionShared> shared;
  /// The client's side of the seal (sealed sessions only).
  std::unique_ptr<brindlet_msp::SessionSeal> client_seal;
};

/// A plain record on a stream: u32 length, 16-byte header, body.
Bytes stream_record(std::uint16_t track, std::uint8_t kind, const Bytes& body, std::uint16_t sequence = 0);
/// A record as a datagram: 16-byte header, body.
Bytes record_datagram(std::uint16_t track, std::uint8_t kind, const Bytes& body, std::uint16_t sequence = 0);

/// Runs `io` until `done()` or `limit`; returns `done()`.
bool run_for(boost::asio::io_context& io, const std::function<bool()>& done,
             std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace brindlet_msp_quic::test_support
