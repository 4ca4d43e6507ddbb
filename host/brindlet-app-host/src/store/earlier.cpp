// Finding and reading the earlier desktop app's choices.
#include "brindlet_app_host/files.hpp"
#include "brindlet_app_host/store/settings_earlier.hpp"

#include "store/earlier_paths.hpp"
#include "store/settings_text.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>

namespace brindlet_app_host::store {
namespace {

// Both version limits count bytes; the device name limit counts characters.
constexpr std::size_t bundle_version_max = 32;
constexpr std::size_t earlier_json_version_max = 16;
constexpr std::size_t device_name_max = 128;

// A variable that is set but empty comes back as an empty string, not as nothing, so it still
// counts as set for the callers.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// The version the shell left in earlier.json when it replaced an earlier install.
std::optional<std::string> version_from_earlier_json(const std::filesystem::path& host_folder) {
  const auto bytes = files::read_data_file(host_folder / "earlier.json", host_folder, files::small_file_limit,
                                           "brindlet_app_host::store");
  if (!bytes) return std::nullopt;
  // With exceptions off, malformed text gives a discarded value, which is not an object, so the
  // next check covers both bad JSON and JSON of another shape.
  nlohmann::json doc = nlohmann::json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find("version");
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  const std::string& version = it->get_ref<const std::string&>();
  if (!is_valid_earlier_version(version, earlier_json_version_max)) return std::nullopt;
  return version;
}

std::optional<std::string> version_from_bundle(const std::filesystem::path& info_plist) {
  std::optional<std::string> plist = files::read_small_file(info_plist);
  if (!plist) return std::nullopt;
  // A property list with another identifier, or with none, yields no version, so a different app's
  // number is not taken for the earlier one's.
  if (files::plist_string_value(*plist, "CFBundleIdentifier") != "app.ferrowind.desktop")
    return std::nullopt;
  std::optional<std::string> version = files::plist_string_value(*plist, "CFBundleShortVersionString");
  if (!version || !is_valid_earlier_version(*version, bundle_version_max)) return std::nullopt;
  return version;
}

// Counts the bytes that do not have the form 10xxxxxx, which in UTF-8 only continue a character: a
// two-byte "é" counts once.
std::size_t count_characters(std::string_view utf8) {
  std::size_t n = 0;
  for (char c : utf8)
    if ((static_cast<unsigned char>(c) & 0xc0) != 0x80) ++n;
  return n;
}

// A size of `height` lines, 16:9 wide, rounded down to an even width; nothing
// when the width would not fit 64 bits.
std::optional<StoredSize> size_for_height(std::int64_t height) {
  // The product is taken in 128 bits because height * 16 can pass 64 bits. 1080 lines give 1920;
  // 768 give 1365, which the next line lowers to 1364.
  __int128 width = static_cast<__int128>(height) * 16 / 9;
  width -= width % 2;
  if (width > std::numeric_limits<std::int64_t>::max()) return std::nullopt;
  return StoredSize{static_cast<std::int64_t>(width), height};
}

}  // namespace

namespace detail {

// Settles where to look, without checking that either settings file exists. BRINDLET_EARLIER_DIR
// wins and holds both files directly; otherwise a set BRINDLET_DATA_DIR means there is no earlier
// app to import; otherwise the paths are built under HOME. The bundle is asked for its version
// only in that last case.
std::optional<EarlierApp> import_earlier_settings(const std::filesystem::path& host_folder,
                                                  const std::filesystem::path& info_plist) {
  EarlierApp app;
  if (std::optional<std::string> dir = env("BRINDLET_EARLIER_DIR")) {
    std::filesystem::path folder(*dir);
    app.conf = folder / "ember.conf";
    app.prefs = folder / "prefs.json";
  } else if (env("BRINDLET_DATA_DIR")) {
    return std::nullopt;
  } else {
    std::optional<std::string> home = env("HOME");
    if (!home) return std::nullopt;
    std::filesystem::path folder(*home);
    app.conf = folder / ".config" / "ember" / "ember.conf";
    app.prefs = folder / "Library" / "Application Support" / "app.ferrowind.desktop" / "prefs.json";
    app.version = version_from_bundle(info_plist);
  }
  // The bundle's version takes precedence; earlier.json fills in when the bundle gave none or was
  // not consulted. The version may stay empty without failing the import.
  if (!app.version) app.version = version_from_earlier_json(host_folder);
  return app;
}

}  // namespace detail

std::optional<EarlierApp> import_earlier_settings(const std::filesystem::path& host_folder) {
  return detail::import_earlier_settings(host_folder, detail::earlier_bundle_info_plist);
}

std::optional<EarlierSettings> read_ember_conf(const EarlierApp& app) {
  std::optional<std::string> conf = files::read_small_file(app.conf);
  std::optional<std::string> prefs = files::read_small_file(app.prefs);
  // The views point into the two local strings, which outlive this call. A file that could not be
  // read is passed on as nothing.
  return earlier_settings_from_texts(conf ? std::optional<std::string_view>(*conf) : std::nullopt,
                                     prefs ? std::optional<std::string_view>(*prefs) : std::nullopt,
                                     app.version);
}

// Builds the list of changes setting by setting, in a fixed order. A missing or unreadable value
// drops only its own change, and the rest are still imported.
std::optional<EarlierSettings> earlier_settings_from_texts(std::optional<std::string_view> conf,
                                                           std::optional<std::string_view> prefs,
                                                           const std::optional<std::string>& version) {
  // Starting as discarded makes absent preferences look the same as malformed ones, so one flag
  // covers both.
  nlohmann::json prefs_doc = nlohmann::json::value_t::discarded;
  if (prefs) prefs_doc = nlohmann::json::parse(*prefs, nullptr, /*allow_exceptions=*/false);
  bool prefs_parsed = !prefs_doc.is_discarded();
  if (!conf && !prefs_parsed) return std::nullopt;

  // Without a conf the text is empty, every lookup in it finds nothing, and only the preferences
  // can add a change.
  std::string_view text = conf.value_or(std::string_view{});
  std::vector<SettingChange> changes;

  if (std::optional<std::string> name = conf_value(text, "ember_name"))
    changes.push_back(change::Name{std::move(*name)});

  if (std::optional<std::string> v = conf_value(text, "stream_audio"))
    if (std::optional<bool> on = earlier_flag(*v)) changes.push_back(change::SendSound{*on});

  // The second key of each pair is consulted only when no line gives the first
  // one a value, even when that value is not a number.
  change::BestPicture picture;
  std::optional<std::string> height = conf_value(text, "stream_guest_max_height");
  if (!height) height = conf_value(text, "webrtc_max_height");
  if (height)
    if (std::optional<std::int64_t> lines = earlier_number(*height); lines && *lines > 0)
      picture.size = size_for_height(*lines);
  std::optional<std::string> fps = conf_value(text, "stream_guest_max_fps");
  if (!fps) fps = conf_value(text, "webrtc_fps");
  if (fps) picture.fps = earlier_number(*fps);
  // Either half is enough. A height of "0" with a frame rate of "60" gives a change that carries
  // only the rate.
  if (picture.size || picture.fps) changes.push_back(picture);

  if (std::optional<std::string> v = conf_value(text, "webrtc_bitrate_kbps"))
    if (std::optional<std::int64_t> kbps = earlier_number(*v); kbps && *kbps > 0)
      changes.push_back(change::BandwidthPerPerson{*kbps});

  if (prefs_parsed && prefs_doc.is_object()) {
    auto it = prefs_doc.find("one_controller");
    if (it != prefs_doc.end() && it->is_boolean())
      changes.push_back(change::OnePersonPlays{it->get<bool>()});
  }

  // Zero is kept here, unlike for the height and the bitrate: "0" becomes a change that turns
  // removal off, while "15" turns it on with 15 minutes.
  if (std::optional<std::string> v = conf_value(text, "idle_kick_minutes"))
    if (std::optional<std::int64_t> minutes = earlier_number(*v))
      changes.push_back(change::IdleRemoval{*minutes > 0, *minutes});

  if (std::optional<std::string> v = conf_value(text, "host_priority"))
    if (std::optional<bool> on = earlier_flag(*v)) changes.push_back(change::OwnerInputFirst{*on});

  if (std::optional<std::string> v = conf_value(text, "owner_mic"))
    if (std::optional<bool> on = earlier_flag(*v)) changes.push_back(change::TalkThroughOn{*on});

  // A name over the limit is dropped whole rather than cut, since a shortened name would no longer
  // match the device. 100 two-byte letters fit, though they take 200 bytes.
  if (std::optional<std::string> device = conf_value(text, "mic_device");
      device && count_characters(*device) <= device_name_max)
    changes.push_back(change::VoicePlaysInto{std::move(*device)});

  // Readable files that hold no usable setting give the same answer as no files at all.
  if (changes.empty()) return std::nullopt;
  return EarlierSettings{version.value_or(std::string(unknown_earlier_version)), std::move(changes)};
}

// Returns the first non-empty value given for the key. A line with the key but no value is passed
// over: "webrtc_fps =" followed by "webrtc_fps = 30" gives "30".
std::optional<std::string> conf_value(std::string_view conf, std::string_view key) {
  while (!conf.empty()) {
    std::size_t end = conf.find('\n');
    std::string_view line = conf.substr(0, end);
    // The rest is advanced before the line is examined, so each `continue` below moves on; a last
    // line without a newline leaves it empty and ends the loop.
    conf = end == std::string_view::npos ? std::string_view{} : conf.substr(end + 1);
    // A '#' starts a comment anywhere in the line, also inside a value: "ember_name = Den #2"
    // reads as "Den".
    line = line.substr(0, line.find('#'));
    // Only the first '=' splits the line, so later ones stay part of the value.
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (text::trim_white_space(line.substr(0, eq)) != key) continue;
    std::string_view value = text::trim_white_space(line.substr(eq + 1));
    if (!value.empty()) return std::string(value);
  }
  return std::nullopt;
}

// Matches whole words, ignoring ASCII case: "On" is true and "OFF" is false. Any other word, such
// as "2", gives nothing, and the callers then make no change.
std::optional<bool> earlier_flag(std::string_view value) {
  std::string lower(value);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (std::string_view word : {"1", "on", "yes", "true", "enabled"})
    if (lower == word) return true;
  for (std::string_view word : {"0", "no", "off", "false", "disabled"})
    if (lower == word) return false;
  return std::nullopt;
}

// Accepts one optional sign and then decimal digits only. "+60" gives 60 and "-0" gives 0; "-5",
// "6.5" and an empty text give nothing, so a result is never negative.
std::optional<std::int64_t> earlier_number(std::string_view value) {
  bool negative = false;
  if (!value.empty() && (value.front() == '+' || value.front() == '-')) {
    negative = value.front() == '-';
    value.remove_prefix(1);
  }
  if (value.empty()) return std::nullopt;
  // from_chars would take a minus sign itself, so without this check "+-5" would come out as -5.
  for (char c : value)
    if (c < '0' || c > '9') return std::nullopt;
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  // Only digits get this far, so what fails here is a number too large for 64 bits, such as
  // 9223372036854775808.
  if (ec != std::errc{} || end != value.data() + value.size()) return std::nullopt;
  if (negative && n != 0) return std::nullopt;
  return n;
}

// Allows ASCII letters, digits, dots and hyphens, from one byte up to `max_length`. "1.4.0-beta"
// passes at 10 bytes; "1.4 beta" fails on its space.
bool is_valid_earlier_version(std::string_view version, std::size_t max_length) {
  if (version.empty() || version.size() > max_length) return false;
  for (char c : version) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
              c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace brindlet_app_host::store
