// Datagrams from anyone reach the native door's QUIC endpoint: garbage, cut
// Initials and floods of new connection ids must neither crash it nor leave
// state beyond the handshake gate's limits. The input is split into datagrams
// by 2-byte length prefixes; the first byte picks the sender's port.
#include <cstddef>
#include <cstdint>
#include <span>

#include <boost/asio/io_context.hpp>

#include "brindlet_msp_quic/server.hpp"
#include "certgen.hpp"

using namespace brindlet_msp_quic;

namespace {

struct Door {
  boost::asio::io_context io;
  Identity identity;
  NativeDoor door;

  Door() {
    auto made = certgen::make_self_signed({"fuzz", "fuzz", 0, 4'000'000'000});
    identity = Identity{{made->cert_der}, {made->key_pkcs8, KeyEncoding::Pkcs8}};
    NativeDoorParams params;
    params.bind_address = boost::asio::ip::make_address("127.0.0.1");
    params.config_inputs.identity = &identity;
    door = std::move(*server::open_native_door(io, params, 0));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Door* d = new Door();
  if (size < 1) return 0;
  // Port 9 (discard) on loopback: whatever the endpoint answers goes nowhere.
  const boost::asio::ip::udp::endpoint from(boost::asio::ip::make_address("127.0.0.1"),
                                            static_cast<std::uint16_t>(9 + data[0] % 4));
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  while (rest.size() >= 2) {
    const std::size_t len = std::min<std::size_t>((std::size_t{rest[0]} << 8) | rest[1], rest.size() - 2);
    d->door.endpoint->receive(rest.subspan(2, len), from);
    rest = rest.subspan(2 + len);
  }
  d->io.poll();
  // Handshakes that began are bounded by the gate: 4 per address.
  if (d->door.gate->total() > HandshakeGate::per_address) __builtin_trap();
  return 0;
}
