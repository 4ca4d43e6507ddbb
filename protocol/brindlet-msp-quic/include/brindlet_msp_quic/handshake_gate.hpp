// `HandshakeGate`: the limit of QUIC handshakes in progress, 4 per address and
// 64 in all, shared by the native door and the relay legs. The WebTransport
// door keeps gates of its own, with its own limits (`GateLimits`), for its
// connections waiting for their session and for its browser sessions.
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
//
// Giving way: a permit entered with a give-way action is a half-open handshake
// that may be ended to make room. When the gate is full in all (not when the
// newcomer's own address is full), the newcomer takes the place of the oldest
// such handshake of the address holding the most places, and that one's action
// runs (it closes its connection). Otherwise a few addresses that keep their
// handshakes half-open, each within its own cap, would fill the gate and lock
// everyone else out for as long as they keep it up; this way they only keep
// ending each other's handshakes, and a newcomer waits for nobody.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <map>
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
  HandshakePermit(std::shared_ptr<HandshakeGate> gate, boost::asio::ip::address key, AddressProof proof,
                  std::uint64_t id);
  void release();

  std::shared_ptr<HandshakeGate> gate_;
  boost::asio::ip::address key_;
  AddressProof proof_ = AddressProof::proven;
  std::uint64_t id_ = 0;
};

/// A gate's caps: per address and proof, and in all.
struct GateLimits {
  std::size_t per_address = 4;
  std::size_t in_all = 64;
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

  /// The native door's gate (4 per address, 64 in all), or one with `limits`.
  static std::shared_ptr<HandshakeGate> make(GateLimits limits = {per_address, in_all});

  /// The key of `address`: an IPv4-mapped IPv6 address becomes IPv4.
  static boost::asio::ip::address key_of(const boost::asio::ip::address& address);

  /// Admits one more handshake from `address`, or nothing when that address
  /// already holds its cap of the same proof, or when the gate is full in all
  /// and no handshake there can give way (see above). Proven and unproven
  /// handshakes of one address are counted apart. With `give_way`, this one
  /// may later be ended for a newcomer: the gate then drops its place at once
  /// and calls `give_way` (outside the gate's lock, on the newcomer's thread).
  std::optional<HandshakePermit> enter(const boost::asio::ip::address& address,
                                       AddressProof proof = AddressProof::proven,
                                       std::function<void()> give_way = {});

  /// Handshakes in progress (read without the lock).
  std::size_t total() const { return total_.load(std::memory_order_relaxed); }
  /// Handshakes in progress from `address`'s key with that proof.
  std::size_t count(const boost::asio::ip::address& address, AddressProof proof = AddressProof::proven) const;
  /// Handshakes that have given way so far.
  std::size_t given_way() const { return given_way_.load(std::memory_order_relaxed); }
  const GateLimits& limits() const { return limits_; }

 private:
  explicit HandshakeGate(GateLimits limits) : limits_(limits) {}
  friend class HandshakePermit;
  void leave(std::uint64_t id);

  struct Hash {
    std::size_t operator()(const boost::asio::ip::address& a) const;
  };
  struct Counts {
    std::size_t proven = 0;
    std::size_t unproven = 0;
    std::size_t& of(AddressProof proof) { return proof == AddressProof::proven ? proven : unproven; }
    std::size_t both() const { return proven + unproven; }
  };
  struct Entry {
    boost::asio::ip::address key;
    AddressProof proof = AddressProof::proven;
    std::function<void()> give_way;
  };
  /// Drops one place of `key` and `proof` from the counts (under the lock).
  void uncount(const boost::asio::ip::address& key, AddressProof proof);
  /// The handshake to give way, by the rule above; nothing when none may.
  std::map<std::uint64_t, Entry>::iterator choose_to_give_way();

  const GateLimits limits_;
  mutable std::mutex mutex_;
  std::unordered_map<boost::asio::ip::address, Counts, Hash> counts_;
  /// Every held place, oldest first (ids only grow).
  std::map<std::uint64_t, Entry> entries_;
  std::uint64_t next_id_ = 1;
  std::atomic<std::size_t> total_{0};
  std::atomic<std::size_t> given_way_{0};
};

}  // namespace brindlet_msp_quic
