/*
 * Reads text commands line by line from a descriptor and turns them into messages for the main
 * loop. run gathers bytes into lines and passes each to answer, which trims it and calls parse;
 * parse picks a sub-parser by the first word. A command goes to the loop, an unknown line becomes
 * an error event, and an empty one is ignored. However reading ends, run finally sends loop::Quit.
 * Words are views into the line being parsed, so that line must outlive them.
 */
#include "brindlet_player/control_stdin.hpp"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <algorithm>
#include <cstdlib>

#include "brindlet_model/utf8.hpp"
#include "brindlet_player/events.hpp"
#include "option_values.hpp"

namespace brindlet_player {
namespace {

// Every word of the line, in order.
std::vector<std::string_view> split(std::string_view line) {
  // The views point into `line` and are valid only as long as its bytes are.
  std::vector<std::string_view> out;
  ControlStdin::Words words(line);
  while (auto word = words.next()) out.push_back(*word);
  return out;
}

// The length of the white space character at the front of `text`, 0 when
// the front is not white space (bytes that do not decode are not).
std::size_t space_at(std::string_view text) {
  const auto c = brindlet_model::utf8::decode_one(text);
  return c && brindlet_model::utf8::is_space(c->code_point) ? c->length : 0;
}

template <class T>
std::optional<T> parse_unsigned(std::string_view word) {
  return option_values::decimal<T>(word);
}

// A decimal number as strtof reads it, the whole word, finite.
std::optional<float> parse_float(std::string_view word) {
  if (word.empty()) return std::nullopt;
  // strtof needs a terminating zero, which a view into the line does not have.
  const std::string text(word);
  errno = 0;
  char* end = nullptr;
  const float value = std::strtof(text.c_str(), &end);
  // The number must fill the word: for "1.5px" strtof stops at "p", so the word is refused. A
  // value too large for a float, such as "1e99", becomes infinity and fails the next check.
  if (end != text.c_str() + text.size()) return std::nullopt;
  // strtof also reads hexadecimal forms and "inf"/"nan"; only decimal finite numbers count.
  if (!std::isfinite(value)) return std::nullopt;
  if (text.find_first_of("xXpP") != std::string::npos) return std::nullopt;
  return value;
}

// Accepts a fixed name, which carries index 0, or "act:N" and "item:N" with N read as an 8-bit
// number. "act:3" gives kind Act with index 3.
std::optional<PressItem> parse_press(std::string_view word) {
  using K = PressItem::Kind;
  static constexpr std::pair<std::string_view, K> named[] = {
      {"mine", K::Mine}, {"draw", K::Draw}, {"erase", K::Erase}, {"mic", K::Mic},   {"back", K::Back},   {"clip", K::Clip},
      {"full", K::Full}, {"more", K::More}, {"live", K::Live},   {"leave", K::Leave}, {"notice", K::Notice}};
  for (const auto& [name, kind] : named) {
    if (word == name) return PressItem{kind, 0};
  }
  const auto colon = word.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto head = word.substr(0, colon);
  if (head != "act" && head != "item") return std::nullopt;
  const auto index = parse_unsigned<std::uint8_t>(word.substr(colon + 1));
  if (!index) return std::nullopt;
  return PressItem{head == "act" ? K::Act : K::Item, *index};
}

// Gets the words after "input". The word counts must match exactly, and a number that cannot be
// read falls through to the common refusal at the end.
std::optional<ControlCommand> parse_input(std::span<const std::string_view> w) {
  if (w.size() == 2 && w[0] == "key") {
    if (auto code = parse_unsigned<std::uint32_t>(w[1])) return ControlCommand{InputCommand{InputCommand::Key{*code}}};
  } else if (w.size() == 2 && w[0] == "click") {
    // The names are checked first, so the optional from parse_button certainly holds a value when
    // it is dereferenced.
    if (w[1] == "left" || w[1] == "middle" || w[1] == "right") {
      return ControlCommand{InputCommand{InputCommand::Click{*ControlStdin::parse_button(w[1])}}};
    }
  } else if (w.size() == 2 && w[0] == "scroll") {
    if (auto amount = parse_float(w[1])) return ControlCommand{InputCommand{InputCommand::Scroll{*amount}}};
  } else if (w.size() == 3 && w[0] == "mouse") {
    const auto dx = parse_float(w[1]);
    const auto dy = parse_float(w[2]);
    if (dx && dy) return ControlCommand{InputCommand{InputCommand::Mouse{*dx, *dy}}};
  }
  return std::nullopt;
}

// Gets the words after "mark". "clear", "up" and "draw" need an exact word count; "down" and
// "move" leave theirs to parse_point, which ignores words after the third.
std::optional<ControlCommand> parse_mark(std::span<const std::string_view> w) {
  if (w.empty()) return std::nullopt;
  if (w.size() == 1 && w[0] == "clear") return ControlCommand{ControlCommand::MarkClear{}};
  if (w.size() == 1 && w[0] == "up") return ControlCommand{ControlCommand::MarkUp{}};
  if (w.size() == 2 && w[0] == "draw") {
    if (w[1] == "on") return ControlCommand{ControlCommand::MarkDraw{true}};
    if (w[1] == "off") return ControlCommand{ControlCommand::MarkDraw{false}};
    return std::nullopt;
  }
  if (w[0] == "down" || w[0] == "move") {
    const auto point = ControlStdin::parse_point(w.subspan(1));
    if (!point) return std::nullopt;
    if (w[0] == "down") return ControlCommand{ControlCommand::MarkDown{*point}};
    return ControlCommand{ControlCommand::MarkMove{*point}};
  }
  return std::nullopt;
}

std::optional<ControlCommand> window(WindowCommand command) { return ControlCommand{std::move(command)}; }

// Gets the words after "window". Forms with optional words at the end test for a minimum count, so
// further words are ignored there; the other forms need an exact count.
std::optional<ControlCommand> parse_window(std::span<const std::string_view> w) {
  if (w.empty()) return std::nullopt;
  const auto verb = w[0];
  if (w.size() == 1) {
    if (verb == "focus") return window({WindowCommand::Focus{true}});
    if (verb == "blur") return window({WindowCommand::Focus{false}});
    if (verb == "pointer-leave") return window({WindowCommand::PointerLeave{}});
    return std::nullopt;
  }
  if (verb == "host-cursor" && w.size() == 2) {
    if (w[1] == "shown") return window({WindowCommand::HostCursor{true}});
    if (w[1] == "hidden") return window({WindowCommand::HostCursor{false}});
    return std::nullopt;
  }
  if ((verb == "move" || verb == "rel") && w.size() == 3) {
    const auto a = parse_float(w[1]);
    const auto b = parse_float(w[2]);
    if (!a || !b) return std::nullopt;
    if (verb == "move") return window({WindowCommand::Move{*a, *b}});
    return window({WindowCommand::Rel{*a, *b}});
  }
  if ((verb == "press" || verb == "release") && w.size() >= 3) {
    const auto x = parse_float(w[1]);
    const auto y = parse_float(w[2]);
    // Without a fourth word the button is the left one: "press 10 20" means button 1 at 10, 20. An
    // unknown name is refused and not taken as left.
    const auto button = ControlStdin::parse_button(w.size() >= 4 ? std::optional(w[3]) : std::nullopt);
    if (!x || !y || !button) return std::nullopt;
    return window({WindowCommand::Button{verb == "press", *x, *y, *button}});
  }
  if (verb == "key" && w.size() >= 3) {
    const auto code = parse_unsigned<std::uint32_t>(w[1]);
    if (!code || (w[2] != "up" && w[2] != "down")) return std::nullopt;
    // Modifiers are optional and default to 0, but a word that is given must be readable or the
    // whole command is refused.
    std::uint16_t mods = 0;
    if (w.size() >= 4) {
      const auto parsed = ControlStdin::parse_mods(w[3]);
      if (!parsed) return std::nullopt;
      mods = *parsed;
    }
    return window({WindowCommand::Key{*code, w[2] == "down", mods}});
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> ControlStdin::Words::next() {
  for (;;) {
    // Skips leading white space one decoded character at a time, since Unicode spaces can be
    // several bytes long.
    while (!rest.empty()) {
      const std::size_t n = space_at(rest);
      if (n == 0) break;
      rest.remove_prefix(n);
    }
    if (rest.empty()) return std::nullopt;
    std::size_t end = 0;
    while (end < rest.size()) {
      if (space_at(rest.substr(end)) != 0) break;
      const auto c = brindlet_model::utf8::decode_one(rest.substr(end));
      // Bytes that do not decode belong to the word. At least one byte is taken, because a step of
      // 0 would loop forever.
      end += c ? c->length : std::max<std::size_t>(c.error(), 1);
    }
    const std::string_view word = rest.substr(0, end);
    rest.remove_prefix(end);
    // While words are owed, each one found is dropped and the search goes on.
    if (owed == 0) return word;
    --owed;
  }
}

std::optional<std::string_view> ControlStdin::nth_word(Words& words, std::size_t n) {
  // Skips n words and returns the one after: n = 2 on "a b c" gives "c", and n = 0 is the same as
  // next. The skipping itself is done by next.
  words.owed += n;
  return words.next();
}

// Collects the words still left. The argument is taken by value, so the caller's own Words keeps
// its place.
std::vector<std::string_view> ControlStdin::words(Words words) {
  std::vector<std::string_view> out;
  out.reserve(4);
  while (auto word = words.next()) out.push_back(*word);
  return out;
}

std::vector<std::string_view> ControlStdin::words(std::string_view line) {
  auto all = split(line);
  // Drops the command word, leaving its arguments; a line without words gives an empty list.
  if (!all.empty()) all.erase(all.begin());
  return all;
}

// Needs two readable numbers. The third value is optional: when it is missing or cannot be read,
// it stays empty and the point is still accepted.
std::optional<MarkPoint> ControlStdin::parse_point(std::span<const std::string_view> words) {
  if (words.size() < 2) return std::nullopt;
  const auto x = parse_float(words[0]);
  const auto y = parse_float(words[1]);
  if (!x || !y) return std::nullopt;
  return MarkPoint{*x, *y, words.size() >= 3 ? parse_float(words[2]) : std::nullopt};
}

// A missing word means the left button, while an unknown word gives nothing, so callers can tell a
// default from a mistake.
std::optional<std::uint8_t> ControlStdin::parse_button(std::optional<std::string_view> word) {
  if (!word || *word == "left") return 1;
  if (*word == "middle") return 2;
  if (*word == "right") return 3;
  return std::nullopt;
}

std::optional<std::uint16_t> ControlStdin::parse_mods(std::string_view word) { return parse_unsigned<std::uint16_t>(word); }

std::string ControlStdin::raw_line(std::string_view line) { return std::string(brindlet_model::utf8::trim_space(line)); }

std::string ControlStdin::fmt_bad_line(std::string_view trimmed) {
  return "unknown stdin command: " + std::string(trimmed);
}

// A blank line gives neither a command nor an error. Any other line gives exactly one of the two,
// and the error quotes the trimmed line.
ControlStdin::Answer ControlStdin::answer(std::string_view line) {
  const auto trimmed = brindlet_model::utf8::trim_space(line);
  if (trimmed.empty()) return {};
  if (auto command = parse(trimmed)) return Answer{std::move(command), std::nullopt};
  return Answer{std::nullopt, fmt_bad_line(raw_line(trimmed))};
}

// Words are compared exactly, so case matters. An empty result is the one sign of refusal, whether
// the command is unknown or its arguments are wrong.
std::optional<ControlCommand> ControlStdin::parse(std::string_view trimmed) {
  const auto all = split(trimmed);
  if (all.empty()) return std::nullopt;
  const auto first = all[0];
  // A view into `all`, which therefore has to live until the sub-parser has returned.
  const auto rest = std::span(all).subspan(1);
  // "quit" counts only when it stands alone; with more words it is refused like an unknown
  // command.
  if (first == "quit" && rest.empty()) return ControlCommand{ControlCommand::Quit{}};
  if (first == "view" && rest.size() == 1) {
    if (rest[0] == "fit") return ControlCommand{ControlCommand::ViewCmd{false}};
    if (rest[0] == "fill") return ControlCommand{ControlCommand::ViewCmd{true}};
    return std::nullopt;
  }
  if (first == "press" && rest.size() == 1) {
    if (auto item = parse_press(rest[0])) return ControlCommand{*item};
    return std::nullopt;
  }
  if (first == "input") return parse_input(rest);
  if (first == "mark") return parse_mark(rest);
  if (first == "window") return parse_window(rest);
  return std::nullopt;
}

// Blocks until the input ends, so it needs a thread of its own if other work is to go on. A "quit"
// command is passed on like the others and does not stop the reading.
void ControlStdin::run(int fd, const LoopSender& to_loop) {
  std::string buffer;  // bytes read but not yet a whole line
  std::string line;    // reused from line to line
  char chunk[4096];
  bool ended = false;
  while (true) {
    const auto newline = buffer.find('\n');
    // Reads only when no whole line is buffered, so several lines that arrive in one read are
    // handled in order before the next read.
    if (newline == std::string::npos && !ended) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;  // a read error ends the reader as the end of input does
      if (n == 0) {
        // Does not leave yet: the next pass still has to handle an unfinished last line.
        ended = true;
      } else {
        buffer.append(chunk, static_cast<std::size_t>(n));
      }
      continue;
    }
    if (newline == std::string::npos) {
      if (buffer.empty()) break;  // the end of input
      line.assign(buffer);        // the last line needs no line feed
      buffer.clear();
    } else {
      // The line feed is taken along and removed by the trimming in answer.
      line.assign(buffer, 0, newline + 1);
      buffer.erase(0, newline + 1);
    }
    // Checked on a whole line, since one read can end in the middle of a character. A line that is
    // not valid UTF-8 ends the reader, just as the end of input does.
    if (!brindlet_model::utf8::valid(line)) break;
    auto answered = answer(line);
    if (answered.command) {
      to_loop.send(LoopMessage{loop::Control{std::move(*answered.command)}});
    } else if (answered.error) {
      events::emit(Event::Error{"stdin", std::move(*answered.error)});
    }
  }
  // Reached from every break above, so the loop is told to quit when its control input is gone.
  to_loop.send(LoopMessage{loop::Quit{}});
}

}  // namespace brindlet_player
