// The problem report: one event on one computer, as every program stores it in
// the reports folder and as the host sends it to the service.
//
// A report is written as compact JSON (`Report::to_json`), read back strictly
// (`Report::from_json`) and judged by `Report::check`, which every program runs
// with the same limits before a report is stored or sent. Reading checks only
// the JSON's shape; limits, word lists and character classes are the check's.
//
// Character classes used below (ASCII, so bytes and characters agree):
// - word: 1 to 64 of a-z, 0-9, ".", "_", "+", "-" (no upper case);
// - short text: 0 to 80 of A-Z, a-z, 0-9, space, "#", "(", ")", "+", ",", "-",
//   ".", "/", "_";
// - lowercase hex: 0-9, a-f.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindlet_reports {

/// One encoder the host's probe tried: its backend, codec and result, each a word.
struct Attempt {
  std::string backend;
  std::string codec;
  std::string result;
  bool operator==(const Attempt&) const = default;
};

/// The host's video encoder choice: `chosen` is empty when no encoder was chosen;
/// `why` is a word; `tried` lists the attempts in order (at most 24 pass the check).
struct Encoder {
  std::string chosen;
  std::string why;
  std::vector<Attempt> tried;
  bool operator==(const Encoder&) const = default;
};

/// One attached display: pixel width and height and refresh rate in hertz.
struct Display {
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  std::uint32_t hz = 0;
  bool operator==(const Display&) const = default;
};

/// One graphics processor; `driver` empty when unknown (then not written).
struct Gpu {
  std::string vendor;
  std::string model;
  std::string driver;
  bool operator==(const Gpu&) const = default;
};

/// One code frame: `m` indexes the stack's modules, `o` is the frame's address
/// minus the start address of that module.
struct Frame {
  std::uint16_t m = 0;
  std::uint64_t o = 0;
  bool operator==(const Frame&) const = default;
};

/// One loaded module: its file name and the lowercase hex id of its build (may be empty).
struct Module {
  std::string name;
  std::string id;
  bool operator==(const Module&) const = default;
};

/// A code stack: frames in capture order, the modules they point into, and an
/// optional source location "file:line".
struct Stack {
  std::vector<Frame> frames;
  std::vector<Module> modules;
  std::optional<std::string> at;
  bool operator==(const Stack&) const = default;
};

/// Timings in milliseconds; `steps` maps step words to their times and is kept
/// (and written) in ascending byte order of the step words.
struct Durations {
  std::optional<std::uint64_t> start_to_ready_ms;
  std::optional<std::uint64_t> join_to_first_frame_ms;
  std::map<std::string, std::uint64_t> steps;
  /// True when all three parts are absent or empty (the report then leaves the key out).
  bool empty() const { return !start_to_ready_ms && !join_to_first_frame_ms && steps.empty(); }
  bool operator==(const Durations&) const = default;
};

/// Why `Report::from_json` read nothing. `key` names the missing, repeated,
/// mistyped or out-of-range key (empty for malformed text); the wording of
/// `message` is for logs only.
struct ReadError {
  enum class Kind : std::uint8_t { malformed, missing_key, repeated_key, wrong_type, out_of_range };
  Kind kind = Kind::malformed;
  std::string key;
  std::string message() const;
  bool operator==(const ReadError&) const = default;
};

/// The report. Fields are in the order of the JSON keys; "written" rules are on
/// each optional part. A report owns everything in it.
struct Report {
  std::uint32_t v = 1;           ///< format version; the check wants 1
  std::string id;                ///< 16 to 32 lowercase hex digits
  std::string install;           ///< the install id, 16 to 32 lowercase hex digits
  std::uint64_t at = 0;          ///< whole seconds since 1970 UTC when it was made
  std::string program;           ///< "host", "shell", "player" or "web"
  std::string version;           ///< a word
  std::string channel;           ///< a word
  std::string os;                ///< a word
  std::string os_version;        ///< a short text, may be empty
  std::string arch;              ///< a word
  std::vector<Gpu> gpus;         ///< left out when empty
  std::vector<Display> displays; ///< left out when empty
  std::optional<Encoder> encoder;
  std::string kind;              ///< one of the nine kind words
  std::string reason;            ///< a word
  std::optional<std::string> step;
  std::optional<std::string> path;  ///< a path word
  Durations durations;              ///< left out when empty
  std::optional<std::uint32_t> count;
  std::optional<Stack> stack;
  std::optional<std::string> note;  ///< the person's own text; only in "asked" reports

  /// Compact JSON: keys in field order, no white space, optional parts left out
  /// as each says; control bytes escaped, every other byte (non-ASCII UTF-8 and
  /// DEL included) copied. Cannot fail.
  std::string to_json() const;

  /// Reads one JSON object. Unknown keys are skipped with their values at every
  /// level; a key twice in one object fails (in "durations"."steps", a map, the
  /// last value wins); a missing required key fails naming it; null reads as
  /// absent for the optional fields and fails elsewhere; negative, fractional or
  /// too wide numbers fail. Nothing else is judged here.
  static std::expected<Report, ReadError> from_json(std::string_view bytes);

  /// Nothing when the report is valid; otherwise the key of the first failing
  /// field in the check's order ("v", "id", "install", "program", "version",
  /// "channel", "os", "os_version", "arch", "gpus", "displays", "encoder",
  /// "kind", "reason", "step", "path", "durations", "stack", "note"), or "size"
  /// when the JSON is longer than 16384 bytes. The name is safe to log.
  std::optional<std::string> check() const;

  bool operator==(const Report&) const = default;
};

/// Longest JSON text of a valid report, in bytes.
inline constexpr std::size_t kMaxReportBytes = 16384;

/// The nine kinds of report.
inline constexpr std::string_view kKindWords[] = {"crash",         "asked",         "reconnect_storm",
                                                  "slow_start",    "share_failed",  "encoder_probe",
                                                  "join_failed",   "update_failed", "credential_store_fallback"};
/// The connection path words.
inline constexpr std::string_view kPathWords[] = {"this_computer", "lan",   "tailscale",   "relay",
                                                  "relay-tcp",     "doors", "doors+relay", "public"};
/// The program words.
inline constexpr std::string_view kProgramWords[] = {"host", "shell", "player", "web"};

/// 1 to 64 of a-z, 0-9, ".", "_", "+", "-".
bool is_word(std::string_view text);
/// 0 to 80 short-text characters.
bool is_short_text(std::string_view text);
/// Nothing when `text` is absent or a word; otherwise the name "step".
std::optional<std::string> is_optional_word(const std::optional<std::string>& text);
/// "file:line": at most 120 bytes; digits after the last ":", at least one; before
/// it at least one of A-Z, a-z, 0-9, "-", ".", "/", "_", not starting with "/" and
/// without "..".
bool is_frame_location(std::string_view text);
/// Valid UTF-8 that is not only white space, at most 500 characters, with no
/// control character but tab and line feed (U+007F..U+009F refused too).
bool is_note(std::string_view text);

}  // namespace brindlet_reports
