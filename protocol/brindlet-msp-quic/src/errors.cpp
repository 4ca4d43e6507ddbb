/*
 * Renders door and serve errors as text, prefixed with the stage or file that failed.
 */
#include "brindlet_msp_quic/errors.hpp"

#include <fmt/format.h>

namespace brindlet_msp_quic {

std::string DoorError::text() const {
  switch (kind) {
    case Kind::File:
      return fmt::format("{}: {}", path, reason);
    case Kind::Tls:
      return fmt::format("tls: {}", reason);
    case Kind::Generation:
      return fmt::format("certificate generation: {}", reason);
    case Kind::QuicCrypto:
      return fmt::format("quic crypto: {}", reason);
  }
  return reason;
}

std::string ServeError::text() const {
  if (const auto* e = std::get_if<Endpoint>(&cause)) {
    return fmt::format("endpoint: {}", e->reason);
  }
  // Whatever is not an Endpoint is read as a DoorError, whose text passes through with no further
  // prefix.
  return std::get<DoorError>(cause).text();
}

}  // namespace brindlet_msp_quic
