// The carrier's frame format: building and checking `CarrierFrame`s.
#include <cstring>

#include <fmt/format.h>

#include "brindlet_msp/wire.hpp"
#include "brindlet_reach/ws.hpp"

namespace brindlet_reach::ws {

// Converts between payloads and carrier frames: a 6-byte header holding id, kind, a zero byte and
// payload length, followed by the payload. Datagrams are size-checked and wrapped whole, while
// stream bytes are cut into chunks, and both go through the same frame builder. Parsing checks the
// lengths before it splits a message, and failures come back as error values.
bool is_datagram_kind(std::uint8_t kind) {
  switch (kind) {
    case 1: case 2: case 3: case 4: case 5: case 32: case 33: case 48: case 49: case 127:
      return true;
    default:
      return false;
  }
}

std::string CarrierError::message() const {
  switch (kind) {
    case Kind::Websocket: return "websocket: " + detail;
    case Kind::Subprotocol: return "the server did not accept subprotocol msp-tcp.1";
    case Kind::Tls: return "tls: " + detail;
    case Kind::BadFrame: return "bad frame from the peer: " + detail;
    case Kind::Closed: return "the carrier is closed";
  }
  // Reached only if the kind holds a value outside the enumerators.
  return "the carrier is closed";
}

std::ostream& operator<<(std::ostream& os, const CarrierError& e) { return os << e.message(); }

void append_frame(Frame& f, std::uint16_t id, std::uint8_t kind, std::span<const std::uint8_t> payload) {
  std::uint8_t header[frame_header_size];
  brindlet_msp::store_u16(header, id);
  header[2] = kind;
  header[3] = 0;
  // The length field has 16 bits, so callers must bound the payload first: 65536 bytes would be
  // stored as 0.
  brindlet_msp::store_u16(header + 4, static_cast<std::uint16_t>(payload.size()));
  f.insert(f.end(), header, header + frame_header_size);
  f.insert(f.end(), payload.begin(), payload.end());
}

Frame build_frame(std::uint16_t id, std::uint8_t kind, std::span<const std::uint8_t> payload) {
  Frame f;
  f.reserve(frame_header_size + payload.size());
  append_frame(f, id, kind, payload);
  return f;
}

std::optional<CarrierError> check_datagram(std::span<const std::uint8_t> datagram) {
  if (datagram.size() < min_datagram) return CarrierError::bad_frame("datagram shorter than its header");
  if (datagram.size() > max_frame_payload) {
    return CarrierError::bad_frame(brindlet_msp::WireError::too_large(datagram.size()).message());
  }
  return std::nullopt;
}

std::expected<Frame, CarrierError> datagram_frame(std::span<const std::uint8_t> datagram) {
  // This check has to come first, because the next line reads bytes 0 to 2.
  if (auto bad = check_datagram(datagram)) return std::unexpected(std::move(*bad));
  // The id and kind are copied out of the datagram's own header, which also stays in the payload.
  return build_frame(brindlet_msp::load_u16(datagram.data()), datagram[2], datagram);
}

std::vector<Frame> stream_frames(bool primary, std::uint16_t id, std::span<const std::uint8_t> bytes) {
  std::vector<Frame> out;
  // Rounds up: if chunk_size were 1000, 2500 bytes would give 3499 / 1000 = 3 frames. Empty input
  // gives none.
  out.reserve((bytes.size() + chunk_size - 1) / chunk_size);
  for (std::size_t at = 0; at < bytes.size(); at += chunk_size) {
    const auto piece = bytes.subspan(at, std::min(chunk_size, bytes.size() - at));
    // Primary stream frames carry id 0, whatever id was passed.
    out.push_back(primary ? build_frame(0, kind_primary, piece) : build_frame(id, kind_numbered_stream, piece));
  }
  return out;
}

std::expected<FrameView, CarrierError> parse_frame(std::span<const std::uint8_t> message) {
  // Guards the reads of the header fields below, including the length at bytes 4 and 5.
  if (message.size() < frame_header_size) {
    return std::unexpected(CarrierError::bad_frame(
        fmt::format("message of {} bytes is shorter than the 6-byte frame header", message.size())));
  }
  const std::size_t len = brindlet_msp::load_u16(message.data() + 4);
  if (len > max_frame_payload) {
    return std::unexpected(CarrierError::bad_frame(brindlet_msp::WireError::too_large(len).message()));
  }
  // The match must be exact, so both truncated messages and trailing bytes are rejected: a length
  // of 10 needs a 16-byte message.
  if (message.size() != len + frame_header_size) {
    return std::unexpected(CarrierError::bad_frame(
        fmt::format("frame length {} but {} payload bytes", len, message.size() - frame_header_size)));
  }
  return FrameView{brindlet_msp::load_u16(message.data()), message[2], message.subspan(frame_header_size)};
}

}  // namespace brindlet_reach::ws
