// Bringing over the choices of the maker's earlier desktop app
// (bundle id "app.ferrowind.desktop").
//
// At the start, while the settings record has no `imported_from`, the program asks
// `import_earlier_settings` where the earlier app keeps its files, and
// `read_ember_conf` which of its choices have a place in this host's Settings. The
// result becomes the owner's import offer; nothing is changed until the owner
// accepts it. Who can connect, people's rights, pairings, links and keys are never
// brought over. Every missing, unreadable or malformed file, key or value only
// leaves something out: nothing here fails the start or logs.
#pragma once

#include "brindlet_app_host/store/settings_convert.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindlet_app_host::store {

/// Where the earlier app's choices are read from.
struct EarlierApp {
  std::filesystem::path conf;          ///< the earlier engine's `ember.conf`
  std::filesystem::path prefs;         ///< the earlier app's `prefs.json`
  std::optional<std::string> version;  ///< the earlier app's version, when known
  bool operator==(const EarlierApp&) const = default;
};

/// The choices found: never an empty list. `changes` holds at most one change of
/// each of name, send_sound, best_picture, bandwidth_per_person, one_person_plays,
/// idle_removal, owner_input_first, talk_through and voice_plays_into, in that
/// order.
struct EarlierSettings {
  std::string version;  ///< "0.2" when the version is not known
  std::vector<SettingChange> changes;
  bool operator==(const EarlierSettings&) const = default;
};

/// The version assumed when the earlier app's version is not known.
inline constexpr std::string_view unknown_earlier_version = "0.2";

/// Where the earlier app's files are, given the host data folder:
/// - `BRINDLET_EARLIER_DIR` set: `ember.conf` and `prefs.json` in that folder;
/// - else `BRINDLET_DATA_DIR` set: nothing (a data root of its own has no
///   earlier app);
/// - else, with `HOME` set: `.config/ember/ember.conf` and
///   `Library/Application Support/app.ferrowind.desktop/prefs.json` in the home
///   folder, and the version of an installed earlier bundle
///   ("/Applications/Brindlet.app/Contents/Info.plist" whose CFBundleIdentifier is
///   "app.ferrowind.desktop": its CFBundleShortVersionString, 1 to 32 of
///   0-9 A-Z a-z . -); without `HOME`: nothing.
/// Without a version so far, `earlier.json` in the host data folder may give one
/// (its text member `version`, 1 to 16 of the same characters).
std::optional<EarlierApp> import_earlier_settings(const std::filesystem::path& host_folder);

/// The choices in the earlier app's files: `ember.conf` and `prefs.json` read
/// with `files::read_small_file` (a file over 1 MiB or not UTF-8 reads as
/// missing). Nothing when neither file gives anything or no choice was found.
std::optional<EarlierSettings> read_ember_conf(const EarlierApp& app);

/// `read_ember_conf` on texts already read: `conf` the text of `ember.conf`,
/// `prefs` that of `prefs.json` (nothing for a file that could not be read).
std::optional<EarlierSettings> earlier_settings_from_texts(std::optional<std::string_view> conf,
                                                           std::optional<std::string_view> prefs,
                                                           const std::optional<std::string>& version);

/// The value of `key` in an `ember.conf` text: each line is "key = value", a "#"
/// starts a comment to the end of the line, key and value are trimmed, lines
/// without "=" are skipped, keys match exactly. The first line with that key and a
/// non-empty value gives it; later lines are not seen.
std::optional<std::string> conf_value(std::string_view conf, std::string_view key);

/// A flag of the earlier app: "1", "on", "yes", "true", "enabled" are true and
/// "0", "no", "off", "false", "disabled" false, in any ASCII case; else nothing.
std::optional<bool> earlier_flag(std::string_view value);

/// A number of the earlier app: an optional sign, then decimal digits only,
/// fitting 64 bits and not negative ("-0" is 0); else nothing.
std::optional<std::int64_t> earlier_number(std::string_view value);

/// True for a version text of 1 to `max_length` characters, each 0-9, A-Z, a-z,
/// "." or "-".
bool is_valid_earlier_version(std::string_view version, std::size_t max_length);

}  // namespace brindlet_app_host::store
