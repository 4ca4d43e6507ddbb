// How a QUIC connection's answer to a datagram send reads to a binding; the
// native and the WebTransport links both send through a QUIC connection.
#pragma once

#include "brindlet_msp_quic/binding.hpp"
#include "brindlet_msp_quic/quic.hpp"

namespace brindlet_msp_quic::binding {

inline DatagramSent datagram_sent(quic::DatagramSend sent) {
  switch (sent) {
    case quic::DatagramSend::Queued: return DatagramSent::Queued;
    case quic::DatagramSend::Closed: return DatagramSent::Closed;
    case quic::DatagramSend::TooLarge: return DatagramSent::TooLarge;
    case quic::DatagramSend::NotSupported: return DatagramSent::NotSupported;
    case quic::DatagramSend::QueueFull: return DatagramSent::QueueFull;
  }
  return DatagramSent::Closed;
}

/// How a QUIC connection's close reads to a binding: an application close
/// (the peer's or this side's) is `Application`, the idle timeout
/// `IdleTimeout`, anything else `Other`.
LinkEnd quic_link_end(const std::optional<quic::CloseInfo>& info);

}  // namespace brindlet_msp_quic::binding
