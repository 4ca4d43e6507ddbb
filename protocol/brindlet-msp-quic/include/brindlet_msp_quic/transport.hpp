// The QUIC transport settings of one connection, in our own terms (the QUIC
// layer maps them onto its library).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/ip/address.hpp>

#include "brindlet_netctl/congestion.hpp"

namespace brindlet_msp_quic {

/// Transport settings of one QUIC connection.
struct TransportConfig {
  std::chrono::milliseconds idle_timeout{10'000};
  /// The whole QUIC handshake must end within this, counted from the
  /// connection's start; apart from the idle limit, which only counts silence.
  std::chrono::milliseconds handshake_timeout{10'000};
  std::chrono::milliseconds keep_alive{2'000};
  std::chrono::milliseconds initial_rtt{50};
  std::uint16_t initial_mtu = 1232;  ///< also the minimum MTU
  std::uint16_t mtu_upper_bound = 1452;  ///< MTU discovery never goes above
  std::chrono::seconds mtu_probe_interval{600};
  std::chrono::seconds mtu_black_hole_cooldown{60};
  std::uint16_t mtu_min_change = 20;
  /// Acknowledgements: this side acknowledges after this many ack-eliciting
  /// packets or `max_ack_delay`, whichever comes first (see quic.hpp).
  std::uint32_t ack_eliciting_threshold = 16;
  std::uint32_t ack_reordering_threshold = 2;  ///< not settable in the library (it is 1)
  std::chrono::milliseconds max_ack_delay{5};
  std::uint64_t max_bidi_streams = 1;  ///< the peer may open
  std::uint64_t max_uni_streams = 64;  ///< the peer may open
  std::size_t datagram_receive_buffer = 4'194'304;
  std::size_t datagram_send_buffer = 2'097'152;
  std::uint64_t stream_receive_window = 1'250'000;
  std::uint64_t connection_receive_window = (std::uint64_t{1} << 62) - 1;
  /// The most bytes in flight (unacknowledged) at any time; see quic.hpp.
  std::uint64_t send_window = 10'000'000;
  std::size_t crypto_buffer = 16'384;
  /// The connection's rate record, shared with its controller (`PacedController`)
  /// and with the session that sets the send rate.
  std::shared_ptr<brindlet_netctl::SharedSendRate> rate;
};

namespace server {

/// Whether `peer` lies in 100.64.0.0/10 (shared address space of carrier-grade
/// NAT and overlay networks), also in its IPv4-mapped IPv6 form.
bool in_shared_address_space(const boost::asio::ip::address& peer);

/// The transport settings for a connection with `peer` (none: the door's own
/// default): MTU discovery up to 1252 bytes in 100.64.0.0/10, else 1452.
TransportConfig transport_for(std::shared_ptr<brindlet_netctl::SharedSendRate> rate,
                              std::optional<boost::asio::ip::address> peer);

}  // namespace server
}  // namespace brindlet_msp_quic
