/*
 * Turns a send error into readable text, falling back to the stored text for a kind outside the
 * listed values.
 */
#include "brindlet_msp_quic/sink_error.hpp"

namespace brindlet_msp_quic::sink {

std::string SendError::display() const {
  switch (kind) {
    case Kind::PeerGone: return "peer gone";
    case Kind::QueueFull: return "send queue full, frame dropped";
    case Kind::Unsupported: return "not supported by this transport: " + text;
    case Kind::Other: return text;
  }
  return text;
}

}  // namespace brindlet_msp_quic::sink
