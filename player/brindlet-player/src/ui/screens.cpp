/*
 * Supplies the words of the waiting and ended screens and the avatar made from a name. For an
 * ended session, a phase word is first translated to a reason, and the reason then picks a title,
 * a subtitle and an optional button. The texts use the owner's name where one is known and the
 * computer's name otherwise. Names are read as UTF-8 one character at a time, with a replacement
 * for broken bytes, so a damaged name still gives an avatar.
 */
#include "brindlet_player/ui/screens.hpp"

#include <locale.h>
#include <wctype.h>

#include <array>
#include <clocale>
#include <cstdint>
#include <utility>

#include "brindlet_model/utf8.hpp"

namespace brindlet_player::ui {
namespace {

namespace utf8 = brindlet_model::utf8;

/// The next Unicode scalar value of `text` (a byte that does not decode stands
/// for U+FFFD), and the rest.
std::pair<char32_t, std::string_view> next_char(std::string_view text) {
  const auto got = utf8::decode_one(text);
  if (got) return {got->code_point, text.substr(got->length)};
  // An error length of 0 still skips one byte; without that, a loop over the rest would never end.
  const std::size_t skip = got.error() == 0 ? 1 : got.error();
  // The skip is held to the text's size because substr throws when it starts past the end.
  return {U'\uFFFD', text.substr(std::min(skip, text.size()))};
}

/// The simple upper-case mapping of `c`, from the C library's Unicode tables
/// (the built-in C.UTF-8 locale, so the user's locale cannot change it).
char32_t simple_upper(char32_t c) {
  // Made once on first use and kept for the life of the process. If it cannot be made, characters
  // are returned unchanged.
  static const locale_t unicode = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (unicode == static_cast<locale_t>(nullptr)) return c;
  const wint_t upper = towupper_l(static_cast<wint_t>(c), unicode);
  return static_cast<char32_t>(upper);
}

// The position in this list comes from a hash of the name, so changing the order or the count
// gives people different colours.
constexpr std::array<std::uint32_t, 5> avatar_palette{0xFFB45E, 0xC08BFF, 0xE8779F, 0x5EF2C2, 0x5B82FF};

struct ReasonWord {
  std::string_view word;
  std::string_view reason;
};

// Several phase words share one reason, and so one screen. A word missing here is used as the
// reason itself.
constexpr std::array<ReasonWord, 17> reason_words{{
    {"rejoin", "host_ended"},
    {"no_host", "unreachable"},
    {"host_gone", "unreachable"},
    {"host_reattached", "unreachable"},
    {"expired", "link_dead"},
    {"revoked", "link_dead"},
    {"link_ended", "link_dead"},
    {"not_admitted", "link_dead"},
    {"wrong_computer", "link_dead"},
    {"held_out", "removed"},
    {"link_full", "full"},
    {"host_full", "full"},
    {"relay_full", "full"},
    {"timed_out", "timeout"},
    {"not_hosting", "not_open"},
    {"hosting_changed", "not_open"},
    {"too_many_failures", "too_many"},
}};

// The parts are only viewed, so they must live until the call returns; a nested cat() does, as a
// temporary of the same full expression.
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (const std::string_view p : parts) out += p;
  return out;
}

}  // namespace

// A name made only of space counts as no owner, so callers fall back to the computer's name
// instead of printing a gap.
std::optional<std::string> owner_name(const SessionTarget& target) {
  if (!target.owner) return std::nullopt;
  const std::string_view trimmed = utf8::trim_space(*target.owner);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Only a text that begins with this phrase changes: "the computer is full" becomes "The computer
// is full". A real computer name keeps its own spelling.
std::string capitalise_computer(std::string text) {
  if (text.starts_with("the computer")) text[0] = 'T';
  return text;
}

// Seconds get two digits and minutes have no upper limit: 65 gives 1:05 and 3600 gives 60:00.
std::string minutes_seconds(std::uint64_t seconds) {
  const std::uint64_t s = seconds % 60;
  return std::to_string(seconds / 60) + (s < 10 ? ":0" : ":") + std::to_string(s);
}

// The same name gives the same colour each time, as it depends on nothing but the characters. No
// name gives no avatar, while a blank one gives a question mark.
std::optional<Avatar> Avatar::for_name(std::optional<std::string_view> name) {
  if (!name) return std::nullopt;
  std::uint32_t hash = 0;  // wrapping: the same bits as signed 32-bit arithmetic
  // Hashes the name as given, before trimming, so spaces around it count towards the colour. For
  // "Al" the hash is 65 * 31 + 108 = 2123, and 2123 % 5 picks entry 3.
  for (std::string_view rest = *name; !rest.empty();) {
    const auto [c, after] = next_char(rest);
    hash = hash * 31U + static_cast<std::uint32_t>(c);
    rest = after;
  }
  Avatar avatar;
  avatar.colour = avatar_palette[hash % avatar_palette.size()];
  const std::string_view trimmed = utf8::trim_space(*name);
  if (trimmed.empty()) {
    avatar.initial = "?";
    return avatar;
  }
  char32_t first = next_char(trimmed).first;
  // Plain letters are raised without the locale, so they work even if it could not be made. Other
  // characters up to 0xB4, such as digits, stay as they are.
  if (first >= U'a' && first <= U'z') {
    first = first - U'a' + U'A';
  } else if (first > 0xB4) {
    first = simple_upper(first);
  }
  utf8::append(avatar.initial, first);
  return avatar;
}

// Empty for phases other than connecting and asking, which tells the caller that there is no
// waiting screen to show.
std::optional<WaitingContent> WaitingContent::for_phase(const SessionTarget& names, SessionPhase::Kind phase) {
  const auto owner = owner_name(names);
  switch (phase) {
    case SessionPhase::Kind::Connecting:
      return WaitingContent{capitalise_computer(cat({"Connecting to ", names.computer})), std::nullopt};
    case SessionPhase::Kind::Asking:
      if (owner) return WaitingContent{cat({"Waiting for ", *owner}), cat({*owner, " gets a notice with Join."})};
      return WaitingContent{cat({"Waiting for the owner of ", names.computer}), "They get a notice with Join."};
    default:
      return std::nullopt;
  }
}

// For example "relay_full" becomes "full", while "denied" has no row and comes back unchanged.
std::string EndedContent::reason(std::string_view word) {
  for (const ReasonWord& r : reason_words) {
    if (r.word == word) return std::string(r.reason);
  }
  return std::string(word);
}

// Takes a reason from reason(), not a raw phase word. One it does not know ends in the general
// text of the last branch.
EndedContent EndedContent::for_reason(const SessionTarget& names, std::string_view reason) {
  const auto owner = owner_name(names);
  const std::string& computer = names.computer;
  // {s}: the owner when known, else the owner of the computer.
  const std::string someone = owner ? *owner : cat({"the owner of ", computer});
  // Both wordings are built before one is chosen, so building the owner's version must also work
  // when there is no owner.
  const auto either = [&](std::string with_owner, std::string without) {
    return owner ? std::move(with_owner) : std::move(without);
  };
  // Empty without an owner; either() then discards the texts made from it.
  const std::string o = owner.value_or(std::string{});
  EndedContent c;
  // A button left empty means trying again would not help from this screen, and screen_buttons()
  // then adds no button for it.
  const auto set = [&](std::string title, std::string subtitle, std::optional<std::string> button) {
    c = EndedContent{std::move(title), std::move(subtitle), std::move(button)};
  };
  if (reason == "full") {
    set(cat({computer, " is full"}), "Try again when someone leaves.", "Try again");
  } else if (reason == "left") {
    set("You left", "You can join again while the link works.", "Join again");
  } else if (reason == "idle") {
    set("You were idle for a while",
        cat({computer, " removes people who do not play for some time. You can join again with the same link."}),
        "Join again");
  } else if (reason == "lost") {
    set(cat({"The connection to ", computer, " was lost"}), "Check your internet connection, then join again.",
        "Join again");
  } else if (reason == "denied") {
    set(either(cat({o, " said no"}), cat({"No from ", computer})), cat({"Ask ", someone, ", then try again."}),
        "Try again");
  } else if (reason == "removed") {
    set(either(cat({o, " removed you from this session"}), cat({"You were removed from this session on ", computer})),
        either(cat({o, " can invite you back"}), cat({"The owner of ", computer, " can invite you back"})), "Join");
  } else if (reason == "timeout") {
    set(either(cat({o, " did not answer"}), cat({"Nobody answered on ", computer})),
        cat({"Let ", someone, " know you are waiting, then try again."}), "Try again");
  } else if (reason == "too_old") {
    set("This Player needs a newer brindlet", "Update brindlet on this computer, then join again.", std::nullopt);
  } else if (reason == "not_open") {
    set(either(cat({o, " stopped sharing"}), cat({computer, " is not open to guests right now"})),
        either(cat({"Join again when ", o, " shares again."}), cat({"Ask ", someone, ", then try again."})),
        "Try again");
  } else if (reason == "too_many") {
    set("Too many tries", "Wait a few minutes, then try again.", std::nullopt);
  } else if (reason == "link_dead") {
    set("This link no longer works", cat({"It ran out or was removed. Ask ", someone, " for a new one."}),
        std::nullopt);
  } else if (reason == "host_ended") {
    set(either(cat({o, " ended the session"}), cat({"The session on ", computer, " ended"})),
        "You can join again with the same link.", "Join again");
  } else if (reason == "unreachable") {
    set(either(cat({"Can't reach ", o, "'s PC"}), cat({"Can't reach ", computer})),
        cat({"Check that ", owner ? cat({"you and ", o, " are"}) : std::string("both computers are"),
             " online, then try again."}),
        "Try again");
  } else if (reason == "out_of_reach") {
    set(cat({computer, " does not let people in from where you are"}), "Its links work only on its own network.",
        std::nullopt);
  } else if (reason == "host_too_old") {
    set(either(cat({o, "'s computer needs a newer brindlet"}), cat({computer, " needs a newer brindlet"})),
        cat({"Ask ", someone, " to update brindlet, then try again."}), "Try again");
  } else if (reason == "device_too_new") {
    set(cat({"Could not join ", computer}), "This device is new. That unlocks later.", std::nullopt);
  } else if (reason == "changed_identity") {
    set("This link no longer works", "That link now points at a different computer. Ask for a new one.", std::nullopt);
  } else {
    set("The session ended", "You can join again while the link works.", "Join again");
  }
  // Done once for all branches, because a title or subtitle may begin with the computer's name,
  // which can be "the computer".
  c.title = capitalise_computer(std::move(c.title));
  c.subtitle = capitalise_computer(std::move(c.subtitle));
  return c;
}

}  // namespace brindlet_player::ui
