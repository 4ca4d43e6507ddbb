// The Hello and the reading of the join's answers.
#include "brindlet_link/join.hpp"

#include <brindlet_model/utf8.hpp>
#include <brindlet_msp/refuse.hpp>
#include <brindlet_msp/track_config.hpp>
#include <brindlet_msp/wire.hpp>

#include "brindlet_link/frame_kind.hpp"
#include "brindlet_link/tracks.hpp"

namespace brindlet_link {

using brindlet_msp::WireError;

namespace {

// The link's capabilities, read from a fixed JSON object; what it does not name
// keeps its default.
constexpr std::string_view link_caps_json =
    R"({"codecs":[],"media":[],"audio":{"channels":[],"redundancy":0},"tracks":[{"family":"model","version":1}]})";

LinkError protocol(const WireError& e) { return LinkError::protocol(e.message()); }

// The view borrows the bytes, so it holds only as long as the buffer they lie in is neither
// changed nor freed.
std::string_view text_of(std::span<const std::uint8_t> body) {
  return {reinterpret_cast<const char*>(body.data()), body.size()};
}

}  // namespace

brindlet_msp::Hello link_hello(std::string_view name) {
  brindlet_msp::Hello hello;
  hello.v = 2;
  hello.client = {std::string(name), "brindlet-link", "0.4.3", "linux", std::nullopt};
  hello.auth.value = brindlet_msp::AuthAccount{};
  // The fixed object always reads.
  hello.caps = brindlet_msp::Caps::deserialize(link_caps_json).value_or(brindlet_msp::Caps{});
  hello.display = {0, 0, 0.0f, false};
  hello.subscribe.resize(2);
  hello.subscribe[0].track = std::string(state_track_name);
  hello.subscribe[1].track = std::string(commands_track_name);
  return hello;
}

std::expected<std::vector<std::vector<std::uint8_t>>, LinkError> hello_frames(const brindlet_msp::Hello& hello) {
  const std::string json = hello.serialize();
  // Checked before the size is narrowed to 16 bits, where one above 65535 would wrap.
  if (json.size() > brindlet_msp::max_control_body) return std::unexpected(protocol(WireError::too_large(json.size())));
  std::vector<std::uint8_t> control(brindlet_msp::control_frame_head + json.size());
  // The length counts the kind byte, the zero byte after it and the JSON, but not itself: 100
  // bytes of JSON store 102.
  brindlet_msp::store_u16(control.data(), static_cast<std::uint16_t>(json.size() + 2));
  control[2] = 1;  // Hello
  control[3] = 0;
  std::copy(json.begin(), json.end(), control.begin() + brindlet_msp::control_frame_head);
  std::vector<std::vector<std::uint8_t>> frames;
  // One control frame may span several carrier frames: 3000 bytes go out as payloads of 1200, 1200
  // and 600.
  for (std::size_t pos = 0; pos < control.size(); pos += link_chunk_size) {
    const std::size_t n = std::min(link_chunk_size, control.size() - pos);
    frames.push_back(carrier_frame(0, carrier_kind_control, std::span(control).subspan(pos, n)));
  }
  return frames;
}

bool Join::complete() const {
  return welcome_.has_value() && tracks_.contains(state_track_name) && tracks_.contains(commands_track_name);
}

std::optional<std::uint16_t> Join::track(std::string_view name) const {
  const auto it = tracks_.find(name);
  if (it == tracks_.end()) return std::nullopt;
  return it->second;
}

std::expected<bool, LinkError> Join::feed(std::span<const std::uint8_t> message) {
  const auto frame = parse_carrier_frame(message);
  if (!frame) return std::unexpected(protocol(frame.error()));
  // Track frames can arrive before the join is complete. They are kept whole, carrier header
  // included, because the running link parses them with its own readers before it handles anything
  // from the socket.
  if (frame->id != 0 || frame->kind != carrier_kind_control) {
    early_.emplace_back(message.begin(), message.end());
    return complete();
  }
  // The limit covers what is left of an unfinished control frame plus the new payload, and is
  // tested before anything is appended.
  const std::size_t size = buffer_.size() + frame->payload.size();
  if (size > max_join_buffer) return std::unexpected(protocol(WireError::too_large(size)));
  buffer_.insert(buffer_.end(), frame->payload.begin(), frame->payload.end());
  if (auto cut = cut_control_frames(); !cut) return std::unexpected(std::move(cut.error()));
  return complete();
}

// Handles the whole control frames at the front of the buffer and keeps an unfinished tail for the
// next message. On failure nothing is erased, so the same bytes would be read again; connect gives
// up the join at the first error.
std::expected<void, LinkError> Join::cut_control_frames() {
  std::size_t pos = 0;
  while (buffer_.size() - pos >= 4) {
    const std::uint16_t len = brindlet_msp::load_u16(buffer_.data() + pos);
    // A length below 2 would make the body size, len - 2, wrap further down.
    if (len < 2) return std::unexpected(protocol(WireError::invalid("control len", "< 2")));
    if (len > brindlet_msp::max_control_length) return std::unexpected(protocol(WireError::too_large(len)));
    // A length of 10 needs 12 bytes in the buffer, since the length field does not count itself.
    if (buffer_.size() - pos < std::size_t{len} + 2) break;
    // Kinds missing from the table come back as 0 and fall to the default case, which skips the
    // frame.
    const std::uint8_t kind = FrameKind::from_byte(buffer_[pos + 2]);
    const auto body = text_of(std::span(buffer_).subspan(pos + 4, len - 2));
    pos += std::size_t{len} + 2;
    switch (kind) {
      case 2: {
        auto welcome = brindlet_msp::Welcome::deserialize(body);
        if (!welcome) return std::unexpected(protocol(welcome.error().to_wire()));
        welcome_ = std::move(*welcome);
        break;
      }
      case 4: {
        auto config = brindlet_msp::TrackConfig::deserialize(body);
        if (!config) return std::unexpected(protocol(config.error().to_wire()));
        // A later configuration for the same track name replaces the earlier number.
        tracks_.insert_or_assign(config->track, config->id);
        break;
      }
      case 6:
        return std::unexpected(LinkError::protocol(brindlet_model::utf8::lossy(body)));
      case 126: {
        auto refuse = brindlet_msp::Refuse::deserialize(body);
        if (!refuse) return std::unexpected(protocol(refuse.error().to_wire()));
        return std::unexpected(LinkError::refused(refuse->status, refuse->error));
      }
      default:
        break;  // not acted on while joining
    }
  }
  // Erased once, after the loop, because pos and the body views refer to the buffer as it stood.
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(pos));
  return {};
}

}  // namespace brindlet_link
