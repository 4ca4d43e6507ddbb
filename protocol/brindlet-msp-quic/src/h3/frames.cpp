/*
 * Encodes and decodes parts of the HTTP/3 layer: settings, frames, capsules and the WebTransport
 * close message, all but the last one's payload built on varints. Received bytes go in through
 * FrameReader::feed and come out one whole frame per call to next, which is repeated until it
 * yields nothing. CapsuleReader reuses that type-length-payload parsing for capsules. A frame over
 * the limit puts the reader in a lasting error state.
 */
#include <fmt/format.h>

#include "brindlet_msp_quic/h3.hpp"

namespace brindlet_msp_quic::h3 {

const Settings& server_settings() {
  static const Settings settings{
      {setting::qpack_max_table_capacity, 0},
      {setting::qpack_blocked_streams, 0},
      {setting::enable_connect_protocol, 1},
      {setting::h3_datagram, 1},
      {setting::enable_webtransport, 1},
      {setting::webtransport_max_sessions, 1},
  };
  return settings;
}

void put_frame(std::vector<std::uint8_t>& out, std::uint64_t type, std::span<const std::uint8_t> payload) {
  put_varint(out, type);
  put_varint(out, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
}

std::vector<std::uint8_t> encode_settings(const Settings& settings) {
  std::vector<std::uint8_t> out;
  for (const auto& [id, value] : settings) {
    put_varint(out, id);
    put_varint(out, value);
  }
  return out;
}

std::expected<Settings, std::string> decode_settings(std::span<const std::uint8_t> payload) {
  Settings out;
  std::size_t pos = 0;
  while (pos < payload.size()) {
    auto id = get_varint(payload, pos);
    if (!id) return std::unexpected(std::string("settings: truncated"));
    auto value = get_varint(payload, pos);
    if (!value) return std::unexpected(std::string("settings: truncated"));
    // A repeated identifier fails the whole payload instead of letting the later value win.
    for (const auto& [seen, v] : out) {
      if (seen == *id) return std::unexpected(fmt::format("settings: {:#x} given twice", *id));
    }
    out.emplace_back(*id, *value);
  }
  return out;
}

void FrameReader::feed(std::span<const std::uint8_t> bytes) {
  // After an error the next frame boundary is unknown, so later input is discarded.
  if (error_) return;
  if (pos_ > 0 && pos_ == buffer_.size()) {
    buffer_.clear();
    pos_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

std::expected<std::optional<Frame>, std::string> FrameReader::next() {
  if (error_) return std::unexpected(*error_);
  const std::span<const std::uint8_t> in(buffer_);
  // Parsing advances a copy of pos_, so an incomplete frame leaves the reader where it was and the
  // next call starts again from the type.
  std::size_t at = pos_;
  auto type = get_varint(in, at);
  if (!type) return std::nullopt;
  auto length = get_varint(in, at);
  if (!length) return std::nullopt;
  // Checked on the announced length, before the payload has to be there, so the reader does not go
  // on buffering an oversized frame.
  if (*length > max_payload_) {
    error_ = fmt::format("frame {:#x}: {} bytes, above the limit of {}", *type, *length, max_payload_);
    buffer_.clear();
    pos_ = 0;
    return std::unexpected(*error_);
  }
  if (in.size() - at < *length) return std::nullopt;
  Frame f{*type, std::vector<std::uint8_t>(in.begin() + static_cast<std::ptrdiff_t>(at),
                                           in.begin() + static_cast<std::ptrdiff_t>(at + *length))};
  pos_ = at + *length;
  // Taken bytes are dropped once they are half of what is held.
  if (pos_ > 4096 && pos_ * 2 > buffer_.size()) {
    // With 5,000 bytes taken of 9,000 held, 10,000 exceeds 9,000 and the 4,000 left move to the
    // front. Up to 4,096 taken bytes the move is put off.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(pos_));
    pos_ = 0;
  }
  return f;
}

std::expected<std::optional<Capsule>, std::string> CapsuleReader::next() {
  auto f = frames_.next();
  if (!f) {
    std::string text = f.error();
    if (text.starts_with("frame")) text.replace(0, 5, "capsule");
    return std::unexpected(text);
  }
  if (!*f) return std::nullopt;
  return Capsule{(*f)->type, std::move((*f)->payload)};
}

std::expected<std::pair<std::uint32_t, std::string>, std::string> decode_close(std::span<const std::uint8_t> payload) {
  if (payload.size() < 4) return std::unexpected(fmt::format("close capsule: {} bytes", payload.size()));
  // Big-endian: the bytes 00 00 01 02 give 258. The rest of the payload is the reason, which may
  // be empty.
  const std::uint32_t code = (std::uint32_t{payload[0]} << 24) | (std::uint32_t{payload[1]} << 16) |
                             (std::uint32_t{payload[2]} << 8) | payload[3];
  return std::pair{code, std::string(payload.begin() + 4, payload.end())};
}

// Returns the whole capsule with type and length in front, whereas decode_close takes just the
// payload.
std::vector<std::uint8_t> encode_close(std::uint32_t code, std::string_view reason) {
  std::vector<std::uint8_t> payload{static_cast<std::uint8_t>(code >> 24), static_cast<std::uint8_t>(code >> 16),
                                    static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code)};
  payload.insert(payload.end(), reason.begin(), reason.end());
  std::vector<std::uint8_t> out;
  put_frame(out, capsule::close_webtransport_session, payload);
  return out;
}

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& h : headers) {
    // The view points into headers, so it is valid only while they live unchanged; the first match
    // wins.
    if (h.name == name) return std::string_view(h.value);
  }
  return std::nullopt;
}

}  // namespace brindlet_msp_quic::h3
