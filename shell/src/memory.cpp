/*
 * Keeps named frames in a JSON file and tells whether a frame still overlaps a display enough.
 * Reading is all or nothing: one bad frame or repeated key makes read_frames return nothing, and
 * load then yields an empty map with the path still set. save writes to the path held in the
 * Memory, so a loaded value can be changed and saved back.
 */
#include "brindlet_shell/memory.hpp"

#include <cstdio>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

namespace brindlet_shell::memory {

namespace {

using json = nlohmann::json;

/// Parses `text`, refusing a key repeated within one object at any depth.
std::optional<json> parse_unique(std::string_view text) {
  // One set of keys per open object, innermost last, so two different objects may use the same
  // key. The parsed document alone could not show a repeat, as it holds each key once.
  std::vector<std::set<std::string>> seen;
  bool repeated = false;
  auto check = [&](int, json::parse_event_t event, json& parsed) {
    using E = json::parse_event_t;
    if (event == E::object_start) {
      seen.emplace_back();
    } else if (event == E::object_end) {
      if (!seen.empty()) seen.pop_back();
    } else if (event == E::key && !seen.empty()) {
      if (!seen.back().insert(parsed.get<std::string>()).second) repeated = true;
    }
    // Returning false would drop the value from the document; repeats are only noted and judged
    // after the parse.
    return true;
  };
  // The last argument turns exceptions off, so malformed text comes back as a discarded value.
  auto doc = json::parse(text, check, false);
  if (doc.is_discarded() || repeated) return std::nullopt;
  return doc;
}

// Unsigned is tested first because is_number_integer is also true for unsigned values. As a
// uint32, 3000000000 passes and -1 fails; as an int32, 3000000000 fails. A number written 4.0 is a
// float and is refused.
template <typename T>
std::optional<T> integer(const json& value) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
    return static_cast<T>(v);
  }
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        v > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
      return std::nullopt;
    }
    return static_cast<T>(v);
  }
  return std::nullopt;
}

// Takes either [x, y, w, h] or an object with those four members, the form render writes. Further
// members of the object are ignored.
std::optional<Frame> read_frame(const json& value) {
  const json *x = nullptr, *y = nullptr, *w = nullptr, *h = nullptr;
  if (value.is_array()) {
    if (value.size() != 4) return std::nullopt;
    x = &value[0], y = &value[1], w = &value[2], h = &value[3];
  } else if (value.is_object()) {
    const auto member = [&](const char* key) -> const json* {
      auto it = value.find(key);
      return it == value.end() ? nullptr : &*it;
    };
    x = member("x"), y = member("y"), w = member("w"), h = member("h");
    if (!x || !y || !w || !h) return std::nullopt;
  } else {
    return std::nullopt;
  }
  const auto fx = integer<std::int32_t>(*x), fy = integer<std::int32_t>(*y);
  const auto fw = integer<std::uint32_t>(*w), fh = integer<std::uint32_t>(*h);
  if (!fx || !fy || !fw || !fh) return std::nullopt;
  return Frame{*fx, *fy, *fw, *fh};
}

}  // namespace

std::optional<Frames> read_frames(std::string_view text) {
  const auto doc = parse_unique(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto frames = doc->find("frames");
  if (frames == doc->end() || !frames->is_object()) return std::nullopt;
  Frames out;
  for (const auto& [key, value] : frames->items()) {
    auto frame = read_frame(value);
    if (!frame) return std::nullopt;
    out.emplace(key, *frame);
  }
  return out;
}

std::string render(const Frames& frames) {
  // The ordered type keeps insertion order, so each frame is written as x, y, w, h and not sorted
  // by name.
  nlohmann::ordered_json by_key = nlohmann::ordered_json::object();
  // `Frames` iterates in byte order of its keys.
  for (const auto& [key, f] : frames) by_key[key] = {{"x", f.x}, {"y", f.y}, {"w", f.w}, {"h", f.h}};
  nlohmann::ordered_json doc = {{"frames", by_key}};
  return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Reports no error: a missing, unreadable or invalid file gives an empty map.
Memory load(const std::filesystem::path& shell_folder) {
  Memory memory{shell_folder / kFileName, {}};
  std::ifstream in(memory.path, std::ios::binary);
  if (!in) return memory;
  std::ostringstream text;
  text << in.rdbuf();
  if (!in.good() && !in.eof()) return memory;
  if (auto frames = read_frames(text.str())) memory.frames = std::move(*frames);
  return memory;
}

// Writes a temporary beside the file and renames it over the old one, so a failed write leaves the
// previous file as it was.
std::expected<void, std::string> save(const Memory& memory) {
  std::error_code ec;
  const auto folder = memory.path.parent_path();
  if (!folder.empty()) {
    std::filesystem::create_directories(folder, ec);
    if (ec) return std::unexpected(ec.message());
  }
  const auto temp = folder / kTempName;
  const std::string text = render(memory.frames);
  {
    // The enclosing block closes the stream before the rename. The explicit flush brings write
    // errors out while they can still be returned.
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
    if (!out) {
      std::filesystem::remove(temp, ec);
      return std::unexpected(std::string("the temporary could not be written"));
    }
  }
  std::filesystem::rename(temp, memory.path, ec);
  if (ec) {
    // A separate code for the clean-up keeps the rename's error in `ec` for the message.
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    return std::unexpected(ec.message());
  }
  return {};
}

// One display alone has to show both minimums; overlaps with several displays are not added up. A
// frame at x -900 with width 1000 overlaps a display spanning 0 to 1920 by min(100, 1920) -
// max(-900, 0) = 100. A negative result means a gap and, like a small overlap, fails against a
// positive minimum.
bool on_a_display(const Frame& frame, const std::vector<Rect>& displays) {
  const std::int64_t left = frame.x, top = frame.y;
  const std::int64_t right = left + frame.w, bottom = top + frame.h;
  for (const auto& d : displays) {
    const std::int64_t across = std::min(right, d.x + d.w) - std::max(left, d.x);
    const std::int64_t down = std::min(bottom, d.y + d.h) - std::max(top, d.y);
    if (across >= kMinOverlapW && down >= kMinOverlapH) return true;
  }
  return false;
}

}  // namespace brindlet_shell::memory
