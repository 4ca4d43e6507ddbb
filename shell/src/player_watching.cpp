// The user's watching choices as the shell reads them from the host's
// `watching.json`: all or nothing, since a file that does not read as a whole
// says nothing reliable about any one choice.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "brindlet_msp/json_reader.hpp"
#include "brindlet_shell/player.hpp"

namespace brindlet_shell::player {

namespace {

using brindlet_msp::JsonReader;

// A null succeeds and leaves `out` as it was, so in a fresh record the choice stays unset. A value
// that is neither null nor readable as a string fails, and parse then drops the whole record.
bool read_text(JsonReader& r, std::optional<std::string>& out) {
  if (r.take_null()) return true;
  auto text = r.read_string();
  if (!text) return false;
  out = std::string(*text);
  return true;
}

// Unlike read_text, this takes no null of its own: whatever read_bool turns down fails the record,
// with `out` unchanged.
bool read_flag(JsonReader& r, bool& out) {
  auto value = r.read_bool();
  if (!value) return false;
  out = *value;
  return true;
}

/// Reads the value at position `index` of the record's order.
bool read_field(JsonReader& r, std::size_t index, Watching& w) {
  // These numbers serve both forms of the record: an object's key is turned into one through
  // kKeys, and an array's elements use their own position. Moving a case therefore changes what
  // existing array records mean.
  switch (index) {
    case 0:
      return read_text(r, w.resolution);
    case 1: {
      if (r.take_null()) return true;
      auto n = r.read_uint(UINT64_MAX, "u64");
      if (!n) return false;
      w.bandwidth_kbps = *n;
      return true;
    }
    case 2:
      return read_text(r, w.other_screen_shapes);
    case 3:
      return read_text(r, w.codec);
    case 4:
      return read_flag(r, w.start_full_screen);
    case 5:
      return read_flag(r, w.show_stats);
    case 6:
      return read_flag(r, w.send_microphone);
    case 7:
      return read_text(r, w.system_keys);
    case 8:
      return read_text(r, w.let_go_with);
    default:
      return false;
  }
}

// A name's place here is the index read_field switches on: "codec" stands at 3, so its value goes
// to w.codec. A new name belongs at the end together with a new case, because array records carry
// no names to tell a shift by.
constexpr std::string_view kKeys[] = {"resolution", "bandwidth_kbps", "other_screen_shapes",
                                      "codec",      "start_full_screen", "show_stats",
                                      "send_microphone", "system_keys", "let_go_with"};
constexpr std::size_t kKeyCount = sizeof kKeys / sizeof kKeys[0];

// Takes either an object, matched by name, or an array, matched by position. Fields are filled as
// they are read, but each failure returns nullopt, so a half-filled record never leaves here.
std::optional<Watching> parse(std::string_view text) {
  JsonReader r(text);
  Watching w;
  const auto next = r.peek();
  if (next == JsonReader::Next::Object) {
    if (!r.begin_object()) return std::nullopt;
    std::set<std::string, std::less<>> seen;
    std::string_view key;
    for (;;) {
      auto more = r.next_key(key);
      if (!more) return std::nullopt;
      if (!*more) break;
      // The check comes before the name is looked up, so a repeated name fails the record even
      // when it is one that would be skipped.
      if (!seen.emplace(key).second) return std::nullopt;
      std::size_t index = 0;
      while (index < kKeyCount && kKeys[index] != key) ++index;
      // An unknown name is passed over with its value, so an object may hold more than kKeys
      // lists. An array has no such room: a tenth element reaches read_field as index 9 and fails.
      if (index == kKeyCount) {
        if (!r.skip_value()) return std::nullopt;
      } else if (!read_field(r, index, w)) {
        return std::nullopt;
      }
    }
  } else if (next == JsonReader::Next::Array) {
    if (!r.begin_array()) return std::nullopt;
    // An array may stop early: ["1080"] sets the resolution and leaves the other fields at their
    // defaults.
    for (std::size_t index = 0;; ++index) {
      auto more = r.next_element();
      if (!more) return std::nullopt;
      if (!*more) break;
      if (!read_field(r, index, w)) return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  if (!r.finish()) return std::nullopt;
  return w;
}

/// `text` with each "_" written as "-".
std::string dashed(std::string text) {
  for (char& c : text) {
    if (c == '_') c = '-';
  }
  return text;
}

bool is_one_of(const std::optional<std::string>& value, std::initializer_list<std::string_view> words) {
  if (!value) return false;
  for (auto word : words) {
    if (*value == word) return true;
  }
  return false;
}

}  // namespace

// A failed parse becomes a default record, so a caller cannot tell it from a file that sets
// nothing.
Watching parse_watching(std::string_view text) { return parse(text).value_or(Watching{}); }

Watching read_watching(const std::filesystem::path& host_folder) {
  const int fd = ::open((host_folder / "watching.json").c_str(), O_RDONLY | O_CLOEXEC);
  // A file that is missing or cannot be opened means default choices, not an error.
  if (fd < 0) return {};
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // An interrupted read has taken nothing, so it is tried again with the text gathered so far
    // kept.
    if (n < 0 && errno == EINTR) continue;
    // Text read before the failure is dropped too, so a cut-off file is never parsed as if it were
    // whole.
    if (n < 0) {
      ::close(fd);
      return {};
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return parse_watching(text);
}

// A text choice reaches the arguments when it equals one of the words listed here; another value
// yields no option and no error, which leaves the started program to its own default.
std::vector<std::string> viewing_options(const Watching& w) {
  std::vector<std::string> a;
  if (is_one_of(w.resolution, {"720", "1080", "1440", "2160"})) a.insert(a.end(), {"--tier", *w.resolution});
  // Both bounds are included: 500 and 500000 are passed on, while 499 gives no option at all
  // instead of being raised to 500.
  if (w.bandwidth_kbps && *w.bandwidth_kbps >= 500 && *w.bandwidth_kbps <= 500'000) {
    a.insert(a.end(), {"--bitrate", std::to_string(*w.bandwidth_kbps)});
  }
  if (is_one_of(w.other_screen_shapes, {"fill"})) a.insert(a.end(), {"--view", "fill"});
  if (is_one_of(w.codec, {"av1", "h264", "hevc"})) a.insert(a.end(), {"--codec", *w.codec});
  if (w.show_stats) a.emplace_back("--overlay");
  if (w.send_microphone) a.emplace_back("--mic");
  // The check uses the file's spelling and must come before the change: "full_screen" is matched
  // first, then passed as "full-screen".
  if (is_one_of(w.system_keys, {"never", "full_screen"})) a.insert(a.end(), {"--system-keys", dashed(*w.system_keys)});
  if (is_one_of(w.let_go_with, {"right_command", "right_control", "right_alt"})) {
    a.insert(a.end(), {"--let-go-with", dashed(*w.let_go_with)});
  }
  return a;
}

}  // namespace brindlet_shell::player
