/*
 * Picks the transport settings for a peer: the upper bound of the packet size depends on its
 * address, and the send rate is shared.
 */
#include "brindlet_msp_quic/transport.hpp"

namespace brindlet_msp_quic::server {

bool in_shared_address_space(const boost::asio::ip::address& peer) {
  boost::asio::ip::address_v4 v4;
  if (peer.is_v4()) {
    v4 = peer.to_v4();
  } else if (peer.to_v6().is_v4_mapped()) {
    v4 = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, peer.to_v6());
  } else {
    return false;
  }
  const auto bytes = v4.to_bytes();
  // The mask keeps the top two bits, so second bytes 64 to 127 match and 128 does not.
  return bytes[0] == 100 && (bytes[1] & 0xC0) == 0x40;
}

TransportConfig transport_for(std::shared_ptr<brindlet_netctl::SharedSendRate> rate,
                              std::optional<boost::asio::ip::address> peer) {
  TransportConfig config;
  config.mtu_upper_bound = peer && in_shared_address_space(*peer) ? 1252 : 1452;
  config.rate = std::move(rate);
  return config;
}

}  // namespace brindlet_msp_quic::server
