// The WebTransport door's certificates over time: its TLS configuration, the
// holder that new connections read it from, the offer it publishes (current
// fingerprint, end of validity, port) and the daily rotation task.
//
// Threading: the holder may be read from any thread; the offer cell, the
// readers' waits and the rotation task run on the door's single-threaded
// runtime.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "brindlet_msp_quic/errors.hpp"
#include "brindlet_msp_quic/quic.hpp"
#include "brindlet_msp_quic/wt.hpp"

namespace brindlet_msp_quic {

/// What the WebTransport door publishes about itself.
struct WtOffer {
  std::string fingerprint;   ///< SHA-256 of the current certificate, 64 lowercase hex digits
  std::int64_t not_after = 0;  ///< its end of validity, seconds since 1970 (UTC)
  std::uint16_t port = 0;    ///< the door's bound UDP port
  bool operator==(const WtOffer&) const = default;
};

namespace wt {

/// The door's application protocol: HTTP/3, which WebTransport runs over.
inline constexpr std::string_view alpn = "h3";

/// The door's TLS configuration for `identity`: its chain and key, the one
/// protocol "h3", no client certificate asked for. Error: `Tls` when the TLS
/// implementation refuses the pair.
std::expected<std::shared_ptr<const quic::ServerTls>, DoorError> tls_config(const WtIdentity& identity);

/// The current TLS configuration: read once per new connection, replaced by
/// the rotation. A connection keeps the configuration it was accepted with.
class TlsHolder {
 public:
  explicit TlsHolder(std::shared_ptr<const quic::ServerTls> first) : current_(std::move(first)) {}
  std::shared_ptr<const quic::ServerTls> current() const {
    std::shared_lock lock(mutex_);
    return current_;
  }
  void replace(std::shared_ptr<const quic::ServerTls> next) {
    std::unique_lock lock(mutex_);
    current_ = std::move(next);
  }

 private:
  mutable std::shared_mutex mutex_;
  std::shared_ptr<const quic::ServerTls> current_;
};

struct OfferState;

/// A reading end of the offer: sees the latest value and can wait for the next
/// change. Copies are readers of their own; the writer counts them.
class OfferReader {
 public:
  explicit OfferReader(std::shared_ptr<OfferState> state);
  OfferReader(const OfferReader& other);
  OfferReader& operator=(const OfferReader& other);
  ~OfferReader();
  /// The latest offer.
  const WtOffer& current() const;
  /// Waits until the offer changes after this reader last looked (at once when
  /// it already has) and gives the new value.
  boost::asio::awaitable<WtOffer> changed();

 private:
  std::shared_ptr<OfferState> state_;
  std::uint64_t seen_ = 0;
};

/// The one writing end.
class OfferWriter {
 public:
  explicit OfferWriter(std::shared_ptr<OfferState> state) : state_(std::move(state)) {}
  /// Replaces the offer and wakes every waiting reader.
  void publish(WtOffer offer);
  /// How many readers are left.
  std::size_t readers() const;

 private:
  std::shared_ptr<OfferState> state_;
};

/// A new offer cell holding `first`, with its writer and a first reader.
std::pair<OfferWriter, OfferReader> offer_channel(WtOffer first);

/// The rotation's clocks: the wall clock certificates are dated by and the
/// period of the monotonic timer (a day; tests shorten both).
struct RotationClock {
  std::function<std::chrono::sys_seconds()> wall = [] {
    return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  };
  std::chrono::steady_clock::duration period = std::chrono::hours(24);
};

/// What one rotation did.
enum class Rotation {
  Rotated,      ///< a new certificate is in place and published
  Failed,       ///< making or configuring it failed; the old one stays (warning logged)
  ReadersGone,  ///< in place, but nobody reads the offer any more: the task ends
};

/// One rotation at wall-clock time `now`: a new identity and configuration put
/// in the holder, logged "webtransport: certificate rotated ({fingerprint})",
/// then published; or on failure the warning "webtransport: certificate
/// rotation failed: {}" and nothing changed.
Rotation rotate_once(TlsHolder& holder, OfferWriter& offer, std::uint16_t port, std::chrono::sys_seconds now);

/// The rotation task: one rotation per period, the first one period after the
/// start, on a schedule anchored to the start (late ticks are taken at once,
/// one per missed period). Ends after a rotation that finds no reader left.
boost::asio::awaitable<void> rotate_certificates(std::shared_ptr<TlsHolder> holder, OfferWriter offer,
                                                 std::uint16_t port, RotationClock clock = {});

}  // namespace wt
}  // namespace brindlet_msp_quic
