// A join as the Player's connect step makes it, for tests of the arms (and of
// the session code that comes after): on an arm's control channel, the key
// offer, the host's answer checked against the pin, the seal, then the sealed
// `Hello` with the identity proof, and the host's first answer to it.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>  // before Asio: its awaitable.hpp uses std::exchange

#include <boost/asio/awaitable.hpp>

#include "brindlet_msp/hello.hpp"
#include "brindlet_reach/tls.hpp"
#include "brindlet_reach/wire.hpp"

namespace brindlet_msp_quic::test_support {

/// The host's answer to the `Hello`: `Welcome` (kind 2) or `Refuse` (0x7e).
struct JoinAnswer {
  std::uint8_t kind = 0;
  std::string body;
};

/// Joins over `control` (unsealed): `pin` is the host certificate's 64 hex
/// digits, `identity` signs the proof that goes into `hello`, `binding` is
/// what the host's transcript is bound to (the slug on a relayed path, else
/// nothing). Error: the step that failed.
boost::asio::awaitable<std::expected<JoinAnswer, std::string>> test_join(
    brindlet_reach::wire::Framed& control, std::string pin, brindlet_reach::tls::ClientIdentity identity,
    brindlet_msp::Hello hello, std::string binding = {});

}  // namespace brindlet_msp_quic::test_support
