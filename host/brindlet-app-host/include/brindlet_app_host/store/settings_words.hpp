// The enumerations the settings file keeps as words, and their readers.
//
// Each enumeration is stored as one word, matched exactly (same case, no white
// space). A reader takes a model value: the word as a `Text`, or a `Map` whose
// `kind` member is that word as a `Text`. Anything else is refused with the model's
// `FieldError`: `UnknownVariant` with the word, `BadField` "kind" for a map without
// a text `kind`, `Expected` "enum" for any other kind of value.
#pragma once

#include <brindlet_model/node.hpp>
#include <brindlet_model/value.hpp>

#include <array>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brindlet_app_host::store {

/// Who can connect.
enum class Scope { off, only_me, everyone };
/// When the on-screen sign shows.
enum class SignMode { always, while_watched };
/// What people watching see of the host's own windows.
enum class ThisWindow { blank, shown };
/// How long viewers' drawings stay.
enum class Fade { two_s, four_s, eight_s, never };
/// Where links work.
enum class ReachMode { anywhere, this_network, nowhere };
/// What was shared: a screen or a window.
enum class SourceKind { screen, window };
/// Who may go back to before they joined.
enum class BeforeJoined { nobody, friends, everyone };
/// The word of what guests hear; `SoundMode` carries its data.
enum class SoundModeKind { automatic, all, all_but, none, app };

/// What guests hear: all sound but `apps` (with `all_but`), only the app `id`
/// (with `app`), or one of the plain choices.
struct SoundMode {
  SoundModeKind kind = SoundModeKind::automatic;
  std::vector<std::string> apps;  ///< apps left out, with all_but
  std::string id;                 ///< the one app, with app
  bool operator==(const SoundMode&) const = default;
};

/// The words of an enumeration, in the order of its values.
template <typename E>
constexpr auto words();

template <> constexpr auto words<Scope>() {
  return std::array<std::string_view, 3>{"off", "only_me", "everyone"};
}
template <> constexpr auto words<SignMode>() {
  return std::array<std::string_view, 2>{"always", "while_watched"};
}
template <> constexpr auto words<ThisWindow>() {
  return std::array<std::string_view, 2>{"blank", "shown"};
}
template <> constexpr auto words<Fade>() {
  return std::array<std::string_view, 4>{"2s", "4s", "8s", "never"};
}
template <> constexpr auto words<ReachMode>() {
  return std::array<std::string_view, 3>{"anywhere", "this_network", "nowhere"};
}
template <> constexpr auto words<SourceKind>() {
  return std::array<std::string_view, 2>{"screen", "window"};
}
template <> constexpr auto words<BeforeJoined>() {
  return std::array<std::string_view, 3>{"nobody", "friends", "everyone"};
}
template <> constexpr auto words<SoundModeKind>() {
  return std::array<std::string_view, 5>{"automatic", "all", "all_but", "none", "app"};
}

/// The word that stands for `value` in the file and in the model.
template <typename E>
constexpr std::string_view to_word(E value) {
  return words<E>()[static_cast<std::size_t>(value)];
}

/// The word a value carries: its text, or the text `kind` of a map.
std::expected<std::string_view, brindlet_model::FieldError> word_of(const brindlet_model::Value& value);

/// Reads one enumeration from a model value (see the top of this file).
template <typename E>
std::expected<E, brindlet_model::FieldError> deserialize(const brindlet_model::Value& value) {
  auto word = word_of(value);
  if (!word) return std::unexpected(word.error());
  constexpr auto table = words<E>();
  for (std::size_t i = 0; i < table.size(); ++i)
    if (table[i] == *word) return static_cast<E>(i);
  return std::unexpected(brindlet_model::FieldError::unknown_variant(std::string(*word)));
}

/// Reads what guests hear. The texts "automatic", "all" and "none" stand alone;
/// "all_but" and "app" need a map that also carries their data: "all_but" the
/// text list `apps` (absent or null: nobody left out), "app" the text `id`. As
/// bare texts they are refused like any other word; missing or wrong data is
/// `BadField` "apps" or "id".
std::expected<SoundMode, brindlet_model::FieldError> sound_mode_from_value(const brindlet_model::Value& value);

}  // namespace brindlet_app_host::store
