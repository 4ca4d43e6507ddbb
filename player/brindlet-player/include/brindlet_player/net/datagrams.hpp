// The Player's datagrams of one connection, both ways: `DatagramOut` seals
// (when the session is sealed) and sends the Player's own datagrams,
// `DatagramIntake` opens what arrives. Each keeps one buffer, sized once, so
// that no datagram costs an allocation.
//
// Threading: the net thread alone; the seal halves are used under their
// slots' locks, which the control channel shares.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "brindlet_msp/seal.hpp"
#include "brindlet_msp_quic/binding.hpp"
#include "brindlet_reach/wire.hpp"

namespace brindlet_player::net {

/// The Player's outgoing datagrams of one connection, sealed when the session
/// is: one buffer, sized once.
class DatagramOut {
 public:
  DatagramOut(std::shared_ptr<brindlet_msp_quic::binding::Link> link,
              std::shared_ptr<brindlet_reach::wire::SealSlot<brindlet_msp::SealSender>> seal);
  /// Sends one plain datagram (unit header first); failures are ignored, as
  /// the session ignores them.
  void send(std::span<const std::uint8_t> datagram);

 private:
  std::shared_ptr<brindlet_msp_quic::binding::Link> link_;
  std::shared_ptr<brindlet_reach::wire::SealSlot<brindlet_msp::SealSender>> seal_;
  std::vector<std::uint8_t> buffer_;
};

/// Incoming datagrams of one connection: opened when the session is sealed,
/// into one buffer sized once; a datagram that does not open is refused and
/// counted, never an end of the session.
class DatagramIntake {
 public:
  /// `seal`: the receiving half; null for a plain session.
  explicit DatagramIntake(std::shared_ptr<brindlet_reach::wire::SealSlot<brindlet_msp::SealReceiver>> seal);
  /// The plain datagram (a view of the intake's buffer when sealed, valid
  /// until the next call), or nothing when it did not open.
  std::optional<std::span<const std::uint8_t>> open(std::span<const std::uint8_t> datagram);
  std::uint64_t refused() const { return refused_; }

 private:
  std::shared_ptr<brindlet_reach::wire::SealSlot<brindlet_msp::SealReceiver>> seal_;
  std::vector<std::uint8_t> buffer_;
  std::uint64_t refused_ = 0;
};

}  // namespace brindlet_player::net
