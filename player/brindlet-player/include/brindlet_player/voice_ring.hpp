// The voice channel: voice packets from the capture side (an audio device's
// real-time callback, or the tone thread) to the net thread's runtime.
//
// A general bounded channel takes a lock and allocates a queue node per item;
// a real-time callback may do neither. This one keeps its `bound` packets in
// cells allocated once, claimed and released with atomic sequence numbers
// (any number of senders, one receiver), and wakes the receiver through an
// eventfd that the runtime waits on: a send never waits, never allocates and
// makes a system call only when the receiver sleeps.
//
// The ends behave as the other channels' do: the receiver sees the channel
// end once every sender is gone and it is empty; senders find it closed once
// the receiver is gone (what is still queued is dropped then).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "brindlet_msp_quic/bounded_channel.hpp"

namespace brindlet_player {

/// One encoded voice packet on its way from the microphone side to the net
/// thread. Its storage is inline, so that handing it over allocates nothing.
struct VoicePacket {
  static constexpr std::size_t max_len = 1275;  ///< the largest Opus packet
  /// The capture time of the packet's first sample, `brindlet_media::now_us`.
  std::uint64_t capture_us = 0;
  std::uint16_t seq = 0;
  std::uint16_t len = 0;  ///< bytes of `data` in use, at most `max_len`
  std::array<std::uint8_t, max_len> data{};
};

class VoiceRing {
  struct Core;

 public:
  using TrySend = brindlet_msp_quic::TrySend;

  /// One sending end; copies count as further senders. Any thread.
  class Sender {
   public:
    Sender() = default;
    Sender(const Sender& other);
    Sender(Sender&& other) noexcept : core_(std::move(other.core_)) {}
    Sender& operator=(Sender other) noexcept {
      std::swap(core_, other.core_);
      return *this;
    }
    ~Sender();

    /// Copies `packet` into a free cell: `Sent`, `Full` when `bound` packets
    /// wait already, `Closed` when the receiver is gone. Never waits and
    /// allocates nothing.
    TrySend try_send(const VoicePacket& packet) const;
    explicit operator bool() const { return core_ != nullptr; }

   private:
    friend class VoiceRing;
    explicit Sender(std::shared_ptr<Core> core);
    std::shared_ptr<Core> core_;
  };

  /// The receiving end (one), on the runtime it was made for.
  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
      close();
      core_ = std::move(other.core_);
      return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    /// The next packet, waiting for one; nothing once every sender is gone
    /// and the ring is empty, or once `close` was called. Runtime thread only.
    boost::asio::awaitable<std::optional<VoicePacket>> recv();
    /// The next packet when one waits.
    std::optional<VoicePacket> try_recv();
    /// Lets the ring go: senders find it closed, a waiting `recv` ends with
    /// nothing. Runtime thread only.
    void close();

   private:
    friend class VoiceRing;
    explicit Receiver(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    std::shared_ptr<Core> core_;
  };

  /// A ring of `bound` cells (at least 1) whose receiver waits on `executor`.
  static std::pair<Sender, Receiver> make(boost::asio::any_io_executor executor, std::size_t bound);
};

}  // namespace brindlet_player
