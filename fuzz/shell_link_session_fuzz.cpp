// The shell link session's tables under any control frames from the host: the
// input is cut into frames (kind byte, u16 little-endian length, body). A body
// that does not read, and every kind the session does not act on, changes
// nothing; a track configuration sets its track and drops its stream; a closed
// track goes with its stream; only the close frame says goodbye.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "brindlet_msp/track_config.hpp"
#include "brindlet_shell/link_session.hpp"

namespace {

namespace link = brindlet_shell::link;

std::map<std::uint16_t, std::uint16_t> sequences(const std::map<std::uint16_t, link::TrackStream>& streams) {
  std::map<std::uint16_t, std::uint16_t> out;
  for (const auto& [id, s] : streams) out.emplace(id, s.next_sequence);
  return out;
}

bool same(const std::map<std::string, link::OpenTrack>& a, const std::map<std::string, link::OpenTrack>& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [name, t] : a) {
    auto it = b.find(name);
    if (it == b.end() || it->second.track != t.track || it->second.schema != t.schema) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::map<std::string, link::OpenTrack> open = {{"model.state", {1, 1}}, {"model.commands", {2, 1}}};
  std::map<std::uint16_t, link::TrackStream> streams;
  streams[1].next_sequence = 5;
  streams[2].next_sequence = 9;
  std::size_t at = 0;
  while (at + 3 <= size) {
    brindlet_reach::wire::ControlFrame frame;
    frame.kind = data[at];
    const std::size_t len = std::min<std::size_t>(data[at + 1] | data[at + 2] << 8, size - at - 3);
    frame.body.assign(data + at + 3, data + at + 3 + len);
    at += 3 + len;

    const auto open_before = open;
    const auto streams_before = sequences(streams);
    const bool bye = link::take_control(frame, open, streams);
    if (bye != (frame.kind == 127)) std::abort();
    const std::string_view body(reinterpret_cast<const char*>(frame.body.data()), frame.body.size());
    bool read = false;
    if (frame.kind == 4) {
      if (auto config = brindlet_msp::TrackConfig::deserialize(body)) {
        read = true;
        auto it = open.find(config->track);
        if (it == open.end() || it->second.track != config->id || it->second.schema != config->schema_version) std::abort();
        if (streams.contains(config->id)) std::abort();
      }
    } else if (frame.kind == 16) {
      if (auto closed = brindlet_msp::TrackClosed::deserialize(body)) {
        read = true;
        if (open.contains(closed->track)) std::abort();
      }
    }
    if (!read && (!same(open, open_before) || sequences(streams) != streams_before)) std::abort();
  }
  return 0;
}
