/*
 * Checks the viewing choices and keeps them in `watching.json`. `Watching::apply` is the gate for
 * words and ranges: a change passes as a whole or is refused with the name of the first bad field.
 * A file first goes through `choices_of`, which refuses wrong types, and then through `apply` one
 * choice at a time, so a bad word costs that choice alone. Text that fails before that point gives
 * the defaults and a warning.
 */
#include "brindlet_app_host/device/watching.hpp"

#include "brindlet_app_host/files.hpp"
#include "json_strict.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <limits>

namespace brindlet_app_host::device {

namespace {

// These are texts, so in the file "1080" in quotes passes, while the bare number 1080 is a wrong
// type.
constexpr std::array<std::string_view, 5> resolutions{"auto", "720", "1080", "1440", "2160"};
constexpr std::array<std::string_view, 2> shapes{"fit", "fill"};
// `auto` is not listed, because `apply` takes it without asking what the device can show.
constexpr std::array<std::string_view, 3> codecs{"h264", "hevc", "av1"};
constexpr std::array<std::string_view, 3> system_keys_words{"controlling", "full_screen", "never"};
constexpr std::array<std::string_view, 4> let_go_words{"default", "right_command", "right_control", "right_alt"};
// Both ends are allowed: 500 and 500000 pass, 499 and 500001 are refused. Zero has its own meaning
// in `apply`.
constexpr std::int64_t least_kbps = 500;
constexpr std::int64_t most_kbps = 500000;

// The match is exact, case included: `HEVC` is not `hevc`.
template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& words, std::string_view text) {
  return std::ranges::find(words, text) != words.end();
}

// Gives the text with its quotes and escapes. Bytes that are not UTF-8 become the replacement
// character, where the default handler would throw.
std::string json_quoted(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

/// The choices as the file gives them, before they are checked.
struct FileChoices {
  WatchingSetArgs texts;  // the six checked choices; the flags are kept apart
  std::optional<bool> start_full_screen;
  std::optional<bool> show_stats;
  std::optional<bool> send_microphone;
};

// Looks at types, not at words or ranges. A choice that is missing or null stays empty, and
// unknown keys are passed over. One wrong type refuses the whole object, so the good choices
// beside it are lost too.
std::expected<FileChoices, std::string> choices_of(const nlohmann::json& value) {
  if (!value.is_object()) return std::unexpected(std::string("not a JSON object"));
  FileChoices out;
  const auto text_choice = [&value](const char* key,
                                    std::optional<std::string>& into) -> std::expected<void, std::string> {
    const auto at = value.find(key);
    if (at == value.end() || at->is_null()) return {};
    if (!at->is_string()) return std::unexpected(fmt::format("`{}` is not a text", key));
    into = at->get<std::string>();
    return {};
  };
  const auto flag = [&value](const char* key, std::optional<bool>& into) -> std::expected<void, std::string> {
    const auto at = value.find(key);
    if (at == value.end() || at->is_null()) return {};
    if (!at->is_boolean()) return std::unexpected(fmt::format("`{}` is not a boolean", key));
    into = at->get<bool>();
    return {};
  };
  // Unlike a choice, `format` may not be null. Its text is not compared with anything.
  if (const auto at = value.find("format"); at != value.end() && !at->is_string()) {
    return std::unexpected(std::string("`format` is not a text"));
  }
  if (const auto at = value.find("v"); at != value.end()) {
    // The parser stores a whole number without a minus sign as unsigned, so -1, 1.0 and "1" all
    // fail the first test, and `get` does not run on them. 4294967296 fails the second.
    if (!at->is_number_unsigned() || at->get<std::uint64_t>() > 4294967295ULL) {
      return std::unexpected(std::string("`v` is not a whole number from 0 to 4294967295"));
    }
  }
  if (const auto at = value.find("bandwidth_kbps"); at != value.end() && !at->is_null()) {
    // `is_number_integer` is true for unsigned numbers as well, so both tests are needed to pick
    // out the negative ones. They are let through as whole numbers: -5 is refused later by
    // `apply`, which costs the bandwidth alone, while 800.5 refuses the whole file.
    if (at->is_number_integer() && !at->is_number_unsigned()) {
      out.texts.bandwidth_kbps = at->get<std::int64_t>();
    } else if (at->is_number_unsigned() &&
               at->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      // The bound above keeps this cast exact. 9223372036854775808 is one too many and goes to the
      // error below.
      out.texts.bandwidth_kbps = static_cast<std::int64_t>(at->get<std::uint64_t>());
    } else {
      return std::unexpected(std::string("`bandwidth_kbps` is not a whole number"));
    }
  }
  // The list is built before the loop starts, so all eight checks have run by then. The first
  // error in this order is the one reported, and `out` is dropped with whatever it already holds.
  for (auto r : {text_choice("resolution", out.texts.resolution),
                 text_choice("other_screen_shapes", out.texts.other_screen_shapes),
                 text_choice("codec", out.texts.codec), text_choice("system_keys", out.texts.system_keys),
                 text_choice("let_go_with", out.texts.let_go_with),
                 flag("start_full_screen", out.start_full_screen), flag("show_stats", out.show_stats),
                 flag("send_microphone", out.send_microphone)}) {
    if (!r) return std::unexpected(r.error());
  }
  return out;
}

}  // namespace

// Works on a copy, so a refusal leaves nothing half changed. An empty field in `change` keeps the
// current value, and `allowed` matters for the codec alone. The returned name is a view of a
// literal and stays valid after the call.
std::expected<Watching, std::string_view> Watching::apply(const Watching& current, const WatchingSetArgs& change,
                                                          std::span<const std::string> allowed) {
  Watching next = current;
  if (change.resolution) {
    if (!one_of(resolutions, *change.resolution)) return std::unexpected(std::string_view("resolution"));
    next.resolution = *change.resolution;
  }
  if (change.bandwidth_kbps) {
    const std::int64_t kbps = *change.bandwidth_kbps;
    // Zero clears the number. An empty field could not ask for that, since it means "keep what is
    // there".
    if (kbps == 0) {
      next.bandwidth_kbps.reset();
    } else if (kbps >= least_kbps && kbps <= most_kbps) {
      next.bandwidth_kbps = kbps;
    } else {
      return std::unexpected(std::string_view("bandwidth_kbps"));
    }
  }
  if (change.other_screen_shapes) {
    if (!one_of(shapes, *change.other_screen_shapes)) return std::unexpected(std::string_view("other_screen_shapes"));
    next.other_screen_shapes = *change.other_screen_shapes;
  }
  if (change.codec) {
    const std::string& codec = *change.codec;
    // A named codec must be a known word and also be in `allowed`. With `h264` alone in that list,
    // `hevc` is refused, while `auto` passes even if the list is empty.
    const bool taken = codec == "auto" || (one_of(codecs, codec) && std::ranges::find(allowed, codec) != allowed.end());
    if (!taken) return std::unexpected(std::string_view("codec"));
    next.codec = codec;
  }
  if (change.system_keys) {
    if (!one_of(system_keys_words, *change.system_keys)) return std::unexpected(std::string_view("system_keys"));
    next.system_keys = *change.system_keys;
  }
  if (change.let_go_with) {
    if (!one_of(let_go_words, *change.let_go_with)) return std::unexpected(std::string_view("let_go_with"));
    next.let_go_with = *change.let_go_with;
  }
  // Either value of a flag is valid, so there is nothing to refuse.
  if (change.start_full_screen) next.start_full_screen = *change.start_full_screen;
  if (change.show_stats) next.show_stats = *change.show_stats;
  if (change.send_microphone) next.send_microphone = *change.send_microphone;
  return next;
}

// An empty bandwidth prints as `None` and 8000 as `Some(8000)`. The doubled braces are how fmt
// writes a single one.
std::string debug_form(const Watching& w) {
  const std::string kbps = w.bandwidth_kbps ? fmt::format("Some({})", *w.bandwidth_kbps) : std::string("None");
  return fmt::format(
      "Watching {{ resolution: {}, bandwidth_kbps: {}, other_screen_shapes: {}, codec: {}, start_full_screen: {}, "
      "show_stats: {}, send_microphone: {}, system_keys: {}, let_go_with: {} }}",
      json_quoted(w.resolution), kbps, json_quoted(w.other_screen_shapes), json_quoted(w.codec), w.start_full_screen, w.show_stats,
      w.send_microphone, json_quoted(w.system_keys), json_quoted(w.let_go_with));
}

// Writes each choice, defaults included. An empty bandwidth becomes null, which `choices_of` reads
// back as empty, so the text survives a round trip through `watching_from_text`. A new choice
// needs its key both here and there.
std::string watching_text(const Watching& w) {
  const std::string kbps = w.bandwidth_kbps ? std::to_string(*w.bandwidth_kbps) : std::string("null");
  return fmt::format(
      "{{\n  \"format\": \"brindlet.watching\",\n  \"v\": 1,\n  \"resolution\": {},\n  \"bandwidth_kbps\": {},\n"
      "  \"other_screen_shapes\": {},\n  \"codec\": {},\n  \"start_full_screen\": {},\n  \"show_stats\": {},\n"
      "  \"send_microphone\": {},\n  \"system_keys\": {},\n  \"let_go_with\": {}\n}}",
      json_quoted(w.resolution), kbps, json_quoted(w.other_screen_shapes), json_quoted(w.codec), w.start_full_screen, w.show_stats,
      w.send_microphone, json_quoted(w.system_keys), json_quoted(w.let_go_with));
}

// Replaces the whole file and checks nothing, so pass a complete set that `apply` has accepted,
// not just the choices that changed.
std::expected<void, std::error_code> write_watching(const std::filesystem::path& folder, const Watching& watching) {
  return files::write_file_atomically(folder / "watching.json", watching_text(watching));
}

// The error is for text that is not strict JSON or holds a wrong type. A well-typed choice that
// `apply` refuses is not an error here.
std::expected<Watching, std::string> watching_from_text(std::string_view text) {
  // JSON text has no byte order mark; the parser would skip one silently.
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(std::string("a byte order mark before the object"));
  auto value = json_strict::parse(text);
  if (!value) return std::unexpected(std::move(value.error()));
  auto choices = choices_of(*value);
  if (!choices) return std::unexpected(std::move(choices.error()));

  // One choice at a time, so that a refused one keeps only its own default; a
  // saved codec stays whatever this device shows today.
  Watching watching;
  const WatchingSetArgs& given = choices->texts;
  // `member` points to a field of `WatchingSetArgs`, so one body serves both the texts and the
  // number. A refusal is dropped without a word: resolution "999" beside codec "av1" gives the
  // default resolution and `av1`.
  const auto take = [&watching, &given](auto member, std::span<const std::string> allowed) {
    if (!(given.*member)) return;
    WatchingSetArgs one;
    one.*member = given.*member;
    if (auto next = Watching::apply(watching, one, allowed)) watching = std::move(*next);
  };
  // The empty list is harmless here, as `apply` reads `allowed` for the codec alone.
  take(&WatchingSetArgs::resolution, {});
  take(&WatchingSetArgs::bandwidth_kbps, {});
  take(&WatchingSetArgs::other_screen_shapes, {});
  if (given.codec) {
    // The list holds the saved codec itself, so the test against `allowed` passes and the known
    // words decide. `av1` is kept on a device that cannot show it today, while `vp8` falls back to
    // the default.
    const std::array<std::string, 1> own{*given.codec};
    take(&WatchingSetArgs::codec, own);
  }
  take(&WatchingSetArgs::system_keys, {});
  take(&WatchingSetArgs::let_go_with, {});
  // Types were checked in `choices_of`, so the flags are set directly; an empty one keeps its
  // default.
  if (choices->start_full_screen) watching.start_full_screen = *choices->start_full_screen;
  if (choices->show_stats) watching.show_stats = *choices->show_stats;
  if (choices->send_microphone) watching.send_microphone = *choices->send_microphone;
  return watching;
}

WatchingRead read_watching(const std::filesystem::path& folder) {
  const auto text = files::read_small_file(folder / "watching.json");
  // No text gives the defaults without a warning.
  if (!text) return {};
  auto watching = watching_from_text(*text);
  // The file is left as it is. The warning goes to the caller, and `DeviceState::load` logs it.
  if (!watching) return {Watching{}, fmt::format("watching.json could not be read ({}): the defaults", watching.error())};
  return {std::move(*watching), std::nullopt};
}

}  // namespace brindlet_app_host::device
