// `HandshakeGate`: the limit of QUIC handshakes in progress, 4 per address and
// 64 in all, shared by the native door and the relay legs.
//
// A handshake counts while its `HandshakePermit` is held. Addresses are keyed
// without their port, an IPv4-mapped IPv6 address as its IPv4 address. From the
// 8th handshake in progress on, a peer whose address is not yet validated is
// asked to retry (a QUIC Retry) before it is admitted.
//
// Only a proven address (one that came back with a valid retry token) is held
// to the per-address cap. Handshakes from unproven addresses are counted apart:
// anyone can send Initials carrying someone else's address, so if those counted
// against the address's cap a few forged packets would lock that address out.
// The door asks an unproven peer past either count to prove its address, which
// costs it no state, and refuses only proven peers.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <boost/asio/ip/address.hpp>

namespace brindlet_msp_quic {

class HandshakeGate;

/// Whether a handshake's source address has been shown to be the peer's own.
enum class AddressProof : std::uint8_t {
  proven,    ///< it answered a Retry with a valid token (or the caller dialled it)
  unproven,  ///< nothing yet shows the address is not forged
};

/// One admitted handshake; dropping it gives its place back.
class HandshakePermit {
 public:
  HandshakePermit(HandshakePermit&&) noexcept;
  HandshakePermit& operator=(HandshakePermit&&) noexcept;
  HandshakePermit(const HandshakePermit&) = delete;
  HandshakePermit& operator=(const HandshakePermit&) = delete;
  ~HandshakePermit();

  /// The address key this permit counts against.
  const boost::asio::ip::address& key() const { return key_; }
  AddressProof proof() const { return proof_; }

 private:
  friend class HandshakeGate;
  HandshakePermit(std::shared_ptr<HandshakeGate> gate, boost::asio::ip::address key, AddressProof proof);
  void release();

  std::shared_ptr<HandshakeGate> gate_;
  boost::asio::ip::address key_;
  AddressProof proof_ = AddressProof::proven;
};

/// The limiter. Make it with `HandshakeGate::make()`; it lives as long as the
/// door, the relay legs or any permit holds it. Thread-safe.
class HandshakeGate : public std::enable_shared_from_this<HandshakeGate> {
 public:
  static constexpr std::size_t per_address = 4;
  static constexpr std::size_t in_all = 64;
  /// A new peer without a validated address is asked to retry once the total,
  /// counting it, reaches this.
  static constexpr std::size_t retry_from = 8;

  static std::shared_ptr<HandshakeGate> make();

  /// The key of `address`: an IPv4-mapped IPv6 address becomes IPv4.
  static boost::asio::ip::address key_of(const boost::asio::ip::address& address);

  /// Admits one more handshake from `address`, or nothing when 64 are in
  /// progress or 4 of the same proof from that address. Proven and unproven
  /// handshakes of one address are counted apart (see above).
  std::optional<HandshakePermit> enter(const boost::asio::ip::address& address,
                                       AddressProof proof = AddressProof::proven);

  /// Handshakes in progress (read without the lock).
  std::size_t total() const { return total_.load(std::memory_order_relaxed); }
  /// Handshakes in progress from `address`'s key with that proof.
  std::size_t count(const boost::asio::ip::address& address, AddressProof proof = AddressProof::proven) const;

 private:
  HandshakeGate() = default;
  friend class HandshakePermit;
  void leave(const boost::asio::ip::address& key, AddressProof proof);

  struct Hash {
    std::size_t operator()(const boost::asio::ip::address& a) const;
  };
  mutable std::mutex mutex_;
  struct Counts {
    std::size_t proven = 0;
    std::size_t unproven = 0;
    std::size_t& of(AddressProof proof) { return proof == AddressProof::proven ? proven : unproven; }
  };
  std::unordered_map<boost::asio::ip::address, Counts, Hash> counts_;
  std::atomic<std::size_t> total_{0};
};

}  // namespace brindlet_msp_quic
