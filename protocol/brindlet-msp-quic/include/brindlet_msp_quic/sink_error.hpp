// Why a session's sink refused something the track pipeline handed it. The
// texts are those the pipeline shows.
#pragma once

#include <cstdint>
#include <string>

namespace brindlet_msp_quic::sink {

struct SendError {
  enum class Kind : std::uint8_t {
    PeerGone,     ///< "peer gone"
    QueueFull,    ///< "send queue full, frame dropped"
    Unsupported,  ///< "not supported by this transport: " + text
    Other,        ///< its own text
  };
  Kind kind = Kind::Other;
  std::string text;

  static SendError peer_gone() { return {Kind::PeerGone, {}}; }
  static SendError queue_full() { return {Kind::QueueFull, {}}; }
  std::string display() const;
  bool operator==(const SendError&) const = default;
};

}  // namespace brindlet_msp_quic::sink
