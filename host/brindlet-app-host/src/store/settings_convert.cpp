// Stored words and flags to the program's settings, and changes back.
#include "brindlet_app_host/store/settings_convert.hpp"

#include "store/settings_text.hpp"

#include <array>
#include <cstdint>

namespace brindlet_app_host::store {
namespace {

// An enumeration from its stored word: absent or not a word gives the default.
template <typename E>
E word_or(const std::optional<std::string>& stored, E fallback) {
  // An absent word has to return here, because the next line dereferences the optional.
  if (!stored) return fallback;
  // The word is wrapped in a Value because deserialize reads from that type. Its error is dropped,
  // so one unknown word costs only its own setting and the rest of the record stays usable.
  auto read = deserialize<E>(brindlet_model::Value(*stored));
  return read ? *read : fallback;
}

// The default is applied on reading and never put into the record, so a flag nobody has set stays
// absent in the file.
bool flag_or(const std::optional<bool>& stored, bool fallback) { return stored.value_or(fallback); }

// Joins several lambdas into one visitor for std::visit. The using line puts their call operators
// into one overload set. As the lambdas below each name their type, a change without one of its
// own does not compile unless it converts to another's type.
template <class... Ts>
struct Overload : Ts... {
  using Ts::operator()...;
};
// Lets Overload{...} take its template arguments from the lambdas, whose types cannot be written
// out.
template <class... Ts>
Overload(Ts...) -> Overload<Ts...>;

}  // namespace

// An empty name counts as no name. apply_setting trims before it stores, so a name of nothing but
// white space is kept as an empty string and comes back from here as nullopt.
std::optional<std::string> stored_name(const Stored& stored) {
  if (!stored.name || stored.name->empty()) return std::nullopt;
  return stored.name;
}

// Hosting is off unless the record holds a readable word that says otherwise.
Scope hosting_scope(const Stored& stored) { return word_or(stored.scope, Scope::Off); }

// True for WhileWatched, which is also what an absent or unknown word gives; false therefore needs
// a readable word for another mode.
bool always_or_while_watched(const Stored& stored) {
  return word_or(stored.sign_mode, SignMode::WhileWatched) == SignMode::WhileWatched;
}

// The first member is always false here, as no stored field feeds it; marks show by default and
// fade as Seconds4.
MarksSettings marks_settings(const Stored& stored) {
  return MarksSettings{false, flag_or(stored.marks_show, true),
                       word_or(stored.marks_fade, Fade::Seconds4)};
}

SharingSettings sharing_settings(const Stored& stored) {
  SharingSettings s;
  s.send_sound = flag_or(stored.send_sound, true);
  s.clipboard = flag_or(stored.clipboard, true);
  // Unlike the sound and the clipboard, this one is off until it is turned on.
  s.show_sign_to_watchers = flag_or(stored.show_sign_to_watchers, false);
  s.this_window = word_or(stored.this_window, ThisWindow::Shown);
  // The device is passed on as an optional, so having chosen none stays distinct from a named
  // device.
  s.talk_through = TalkThrough{flag_or(stored.talk_through, true), stored.voice_plays_into};
  return s;
}

// The members are filled by position, so this order must match their declaration in AppSettings;
// three flags swapped would still compile.
AppSettings app_settings(const Stored& stored) {
  return AppSettings{flag_or(stored.show_playing, false), flag_or(stored.update_by_itself, true),
                     flag_or(stored.problem_reports, true)};
}

// Size, rate, bandwidth and idle minutes stay optional, so the caller sees when none is set. The
// older best_picture_lines is not looked at, because upgrade has already turned it into
// best_picture when the file was loaded.
GuestDefaults guest_defaults(const Stored& stored) {
  GuestDefaults d;
  d.best_picture = stored.best_picture;
  d.best_picture_fps = stored.best_picture_fps;
  d.bandwidth_kbps = stored.bandwidth_kbps;
  d.idle_minutes = stored.idle_minutes;
  d.one_person_plays = flag_or(stored.one_person_plays, false);
  d.hdr = flag_or(stored.hdr, false);
  d.full_colour = flag_or(stored.full_colour, false);
  d.owner_input_first = flag_or(stored.owner_input_first, true);
  return d;
}

StoredRewind rewind_settings(const Stored& stored) { return stored.rewind.value_or(StoredRewind{}); }

// The field is a plain string, so it is wrapped to fit word_or; the fallback to Nobody then serves
// unreadable words only.
BeforeJoined before_joined(const StoredRewind& rewind) {
  return word_or(std::optional<std::string>(rewind.before_joined), BeforeJoined::Nobody);
}

// No default is chosen here: an absent word and an unreadable one both give nullopt, and the
// caller decides.
std::optional<ReachMode> stored_reach(const Stored& stored) {
  if (!stored.reach) return std::nullopt;
  auto read = deserialize<ReachMode>(brindlet_model::Value(*stored.reach));
  if (!read) return std::nullopt;
  return *read;
}

SoundMode stored_sound(const Stored& stored) {
  if (!stored.sound) return SoundMode{};
  const StoredSound& sound = *stored.sound;
  // The two kinds with data are handled before sound_mode_from_value, which wants a map for them
  // and would refuse the bare word. The record keeps their data beside the word, in apps.
  if (sound.mode == enum_word(SoundMode::Kind::AllBut))
    return SoundMode{SoundMode::Kind::AllBut, sound.apps, {}};
  if (sound.mode == enum_word(SoundMode::Kind::App)) {
    // App without an app to name cannot be honoured, so it falls back to the default; the check
    // also guards front() below. With several apps stored, the first is taken.
    if (sound.apps.empty()) return SoundMode{};
    return SoundMode{SoundMode::Kind::App, {}, sound.apps.front()};
  }
  auto read = sound_mode_from_value(brindlet_model::Value(sound.mode));
  return read ? *read : SoundMode{};
}

// Only the kind is checked; the id is handed on as stored, whether or not such a source still
// exists.
std::optional<RememberedSource> stored_source(const Stored& stored) {
  if (!stored.source) return std::nullopt;
  auto kind = deserialize<SourceKind>(brindlet_model::Value(stored.source->kind));
  if (!kind) return std::nullopt;
  return RememberedSource{*kind, stored.source->id};
}

// The names stand in the order of the variant's alternatives, because index() picks them. A new
// alternative needs its name at the same position: a missing one still compiles and gives an empty
// name. They are not all file keys, for example bandwidth_per_person is stored as bandwidth_kbps.
std::string_view setting_name(const SettingChange& change) {
  static constexpr std::array<std::string_view, std::variant_size_v<SettingChange>> names{
      "name",          "sign_mode",         "send_sound",         "clipboard",
      "person_clipboard", "best_picture",   "bandwidth_per_person", "one_person_plays",
      "hdr",           "full_colour",       "idle_removal",       "owner_input_first",
      "reach",         "show_sign_to_watchers", "this_window",    "talk_through",
      "voice_plays_into", "show_playing",   "update_by_itself",   "problem_reports"};
  return names[change.index()];
}

// Changes the record in memory only; it reaches the disk when Stored::write is called.
void apply_setting(Stored& s, const SettingChange& change) {
  std::visit(
      Overload{
          [&](const change::Name& c) { s.name = std::string(text::trim_white_space(c.value)); },
          [&](const change::SignModeSet& c) { s.sign_mode = std::string(enum_word(c.mode)); },
          [&](const change::SendSound& c) { s.send_sound = c.on; },
          [&](const change::Clipboard& c) { s.clipboard = c.on; },
          [&](const change::PersonClipboard& c) { s.person_clipboard[c.id] = c.on; },
          [&](const change::BestPicture& c) {
            // Size and rate are replaced together, so a new size never keeps the rate of the one
            // before.
            s.best_picture = c.size;
            s.best_picture_fps = c.fps;
          },
          [&](const change::BandwidthPerPerson& c) { s.bandwidth_kbps = c.kbps; },
          [&](const change::OnePersonPlays& c) { s.one_person_plays = c.on; },
          [&](const change::Hdr& c) { s.hdr = c.on; },
          [&](const change::FullColour& c) { s.full_colour = c.on; },
          [&](const change::IdleRemoval& c) {
            // Switching off clears the number: on with 10 minutes stores 10, and off stores
            // nothing, so the 10 is not remembered.
            s.idle_minutes = c.on ? std::optional<std::int64_t>(c.minutes) : std::nullopt;
          },
          [&](const change::OwnerInputFirst& c) { s.owner_input_first = c.on; },
          [&](const change::Reach& c) { s.reach = std::string(enum_word(c.mode)); },
          [&](const change::ShowSignToWatchers& c) { s.show_sign_to_watchers = c.on; },
          [&](const change::ThisWindowSet& c) { s.this_window = std::string(enum_word(c.mode)); },
          [&](const change::TalkThroughOn& c) { s.talk_through = c.on; },
          [&](const change::VoicePlaysInto& c) { s.voice_plays_into = c.device; },
          [&](const change::ShowPlaying& c) { s.show_playing = c.on; },
          [&](const change::UpdateByItself& c) { s.update_by_itself = c.on; },
          [&](const change::ProblemReports& c) { s.problem_reports = c.on; },
      },
      change);
}

void record_scope(Stored& stored, Scope scope) { stored.scope = std::string(enum_word(scope)); }

void record_sound(Stored& stored, const SoundMode& sound) {
  // The list starts empty and is filled only for the kinds that use it, so apps or an id left over
  // in the SoundMode from another kind are not saved.
  StoredSound out{std::string(enum_word(sound.kind)), {}};
  if (sound.kind == SoundMode::Kind::AllBut) out.apps = sound.apps;
  // The single id is kept as a list of one, which is where stored_sound takes it from again.
  if (sound.kind == SoundMode::Kind::App) out.apps = {sound.id};
  stored.sound = std::move(out);
}

void record_marks(Stored& stored, bool show, Fade fade) {
  stored.marks_show = show;
  stored.marks_fade = std::string(enum_word(fade));
}

void record_rewind(Stored& stored, const StoredRewind& rewind) { stored.rewind = rewind; }

void record_source(Stored& stored, SourceKind kind, std::string id) {
  stored.source = StoredSource{std::string(enum_word(kind)), std::move(id)};
}

void record_imported_from(Stored& stored, std::string version) {
  stored.imported_from = std::move(version);
}

}  // namespace brindlet_app_host::store
