// The host's settings file, `settings.json`, and the record it holds.
//
// The owner's choices live in one file in the host data folder. It is read once,
// when the host program starts (`load`), and rewritten whole after the program
// changed a stored value (`Stored::write`). The record keeps the values exactly as
// the file holds them: words, flags and optional numbers. What they become inside
// the running host, and the defaults for absent values, is settings_convert.hpp's.
//
// File form: a JSON object whose `format` is "brindlet.host-settings" and whose `v`
// is 1 (0 and 1 are read). A file of another format or version, or one that does
// not parse under the strict rules of `parse_settings`, is put aside beside the
// original and the host runs with the default (all-absent) record.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace brindlet_app_host::store {

/// The `format` word of the settings file.
inline constexpr std::string_view settings_format = "brindlet.host-settings";
/// The version this host writes; versions 0 and 1 are read.
inline constexpr std::uint32_t settings_version = 1;
/// The settings file's name in the host data folder.
inline constexpr std::string_view settings_file_name = "settings.json";

/// A picture size. In the file both keys are required and neither may be null.
struct StoredSize {
  std::int64_t width = 0;
  std::int64_t height = 0;
  bool operator==(const StoredSize&) const = default;
};

/// The remembered shared source: `kind` "screen" or "window", and the platform
/// layer's identifier of that screen or window. Both are required texts.
struct StoredSource {
  std::string kind;
  std::string id;
  bool operator==(const StoredSource&) const = default;
};

/// What guests hear. `mode` is "automatic", "all", "all_but", "none" or "app" as
/// the host writes it (any text as read); with "all_but" `apps` holds the ids of
/// the apps left out, with "app" the one app's id, otherwise it is empty.
struct StoredSound {
  std::string mode;
  std::vector<std::string> apps;
  bool operator==(const StoredSound&) const = default;
};

/// Rewind and clips. Every member has a default that a missing key takes; only
/// `size` may be null.
struct StoredRewind {
  bool on = false;                          ///< Rewind keeps the last moments for watchers
  std::int64_t length_s = 30;               ///< how far back, in seconds
  std::optional<StoredSize> size;           ///< clip size; absent when none chosen
  std::string before_joined = "nobody";     ///< "nobody", "friends" or "everyone"
  bool clips = true;                        ///< people watching may clip
  std::vector<std::string> never_recorded = {"1Password", "Bitwarden", "KeePassXC",
                                             "Keychain Access"};
  bool recording = false;                   ///< keep the last moments for the owner's clips
  bool first_on_told = false;               ///< the one-time "Rewind is on" notice was told
  bool save_to_disk = false;                ///< clips are saved as video files
  std::string folder;                       ///< clips folder; empty means the default one
  bool operator==(const StoredRewind&) const = default;
};

struct SettingsStore;

/// The settings record: 31 values, in file order. Every value except `format`, `v`
/// and `person_clipboard` is optional; absent is written as null and null reads
/// as absent. The host program applies the defaults (settings_convert.hpp).
struct Stored {
  std::string format;                                ///< empty when missing
  std::uint32_t v = 0;                               ///< 0 when missing
  std::optional<std::string> name;                   ///< the name friends see
  std::optional<std::string> scope;                  ///< "off", "only_me", "everyone"
  std::optional<std::string> sign_mode;              ///< "always", "while_watched"
  std::optional<bool> send_sound;
  std::optional<bool> clipboard;
  std::map<std::string, bool> person_clipboard;      ///< a person's id → explicit choice
  std::optional<StoredSize> best_picture;            ///< "Picture for guests"; absent = Full
  std::optional<std::int64_t> best_picture_lines;    ///< older form, read only; see `upgrade`
  std::optional<std::int64_t> best_picture_fps;
  std::optional<std::int64_t> bandwidth_kbps;
  std::optional<bool> one_person_plays;
  std::optional<bool> hdr;
  std::optional<bool> full_colour;
  std::optional<std::int64_t> idle_minutes;
  std::optional<bool> owner_input_first;
  std::optional<std::string> reach;                  ///< "anywhere", "this_network", "nowhere"
  std::optional<bool> show_sign_to_watchers;
  std::optional<bool> show_playing;
  std::optional<bool> update_by_itself;
  std::optional<bool> problem_reports;
  std::optional<std::string> this_window;            ///< "blank", "shown"
  std::optional<StoredSource> source;
  std::optional<StoredSound> sound;
  std::optional<std::string> imported_from;          ///< earlier install's version, once brought over
  std::optional<StoredRewind> rewind;
  std::optional<bool> marks_show;
  std::optional<std::string> marks_fade;             ///< "2s", "4s", "8s", "never"
  std::optional<bool> talk_through;
  std::optional<std::string> voice_plays_into;       ///< output device name; absent = Automatic

  bool operator==(const Stored&) const = default;

  /// Stamps `format` and `v` into the store's record, then replaces the file at the
  /// store's path with the whole record (`render_settings`) through the atomic
  /// writer. On a failure the earlier file stays intact and the record keeps the
  /// new values; the error is the writer's, or, when the store is
  /// `refused_in_place`, one of `refused_in_place_category` and nothing is
  /// written. Called on the thread that holds the program state's lock, after the
  /// program changed one or more values.
  static std::expected<void, std::error_code> write(SettingsStore& store);
};

/// The record together with the path it was loaded from; writes go to that path.
struct SettingsStore {
  Stored stored;
  std::filesystem::path path;
  /// The file at `path` was refused and no put-aside name was free, so it is
  /// still there: `Stored::write` leaves it alone, and the record lives in
  /// memory only for this run.
  bool refused_in_place = false;
};

/// The error category of a write refused because the store is
/// `refused_in_place`.
const std::error_category& refused_in_place_category() noexcept;

/// Why a settings text was refused. `message` is for developers only: the host
/// logs a fixed sentence, never this text.
struct SettingsParseError {
  std::string message;
};

/// Reads a settings text with the strict rules:
/// - the top level is an object, or an array of the values in declaration order
///   (values missing at its end stay absent); sub-records may be arrays as well;
/// - keys come in any order; unknown keys are skipped whatever their value; a key
///   that occurs twice in an object of the record or a sub-record is refused
///   (inside `person_clipboard` the later value wins);
/// - null only where a value is optional; a wrong JSON type, a fraction or
///   exponent, or a number outside signed 64 bits (outside 0..4294967295 for `v`)
///   is refused; whitespace only after the value.
/// Does not check `format` or `v` and does not upgrade; `load` does both.
std::expected<Stored, SettingsParseError> parse_settings(std::string_view text);

/// True when `parse_settings` gave a record this host accepts: `format` is exactly
/// "brindlet.host-settings" and `v` is 0 or 1.
bool is_current_settings(const Stored& stored);

/// Brings an older record up to date: a `best_picture_lines` N of at least 1
/// becomes a `best_picture` of N lines, 16:9 wide (N × 16 ÷ 9, then down to an even
/// number) unless `best_picture` was already set; `best_picture_lines` is always
/// cleared. A width that would not fit 64 bits leaves the picture unchanged.
void upgrade(Stored& stored);

/// The file's bytes for a record, in the order and layout the file keeps (two
/// spaces per level, `best_picture_lines` left out, absent values as null, no
/// final line break). Writes the record's `format` and `v` as they are.
std::string render_settings(const Stored& stored);

/// The warning logged when a settings file is refused.
std::string put_aside_warning(const std::filesystem::path& settings_path,
                              const std::filesystem::path& put_aside_as);

/// The warning logged when a settings file is refused and every put-aside name,
/// from `first_name` to its ".1000", is taken.
std::string no_put_aside_name_warning(const std::filesystem::path& settings_path,
                                      const std::filesystem::path& first_name);

/// Loads the settings of the host data folder `host_folder`. Makes the folder
/// exist and private first (which also clears temporaries of interrupted writes);
/// that is the only error, and it is the folder's path, ": " and the system error.
/// A missing or unreadable file, or a folder in its place, gives the default
/// record silently. What is no regular file (a FIFO, a device, a link out of
/// the folder) or holds more than `files::small_file_limit` bytes is never
/// waited on or read, and is refused like a file that does not parse (its
/// warning "{path}: {what}; put aside as {name}"). A refused file is moved to "settings.json.unreadable" beside it or, when an earlier refused
/// file holds that name, to the first free "settings.json.unreadable.N" (N from
/// 2, up to 1000), so that no refused file is ever replaced; a warning with
/// `put_aside_warning`'s text is logged under the target
/// "brindlet_app_host::store" (also when the move failed), and the defaults are
/// used. When every one of those names is taken the file stays in place, the
/// store is `refused_in_place` (so no write replaces it), the warning is
/// `no_put_aside_name_warning`'s, and the defaults are used.
/// The loaded record is upgraded (`upgrade`). Called once, by the holder of the
/// folder's instance lock, before any other task exists.
std::expected<SettingsStore, std::string> load(const std::filesystem::path& host_folder);

}  // namespace brindlet_app_host::store
