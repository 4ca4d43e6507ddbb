// Control commands on standard input (`--control-stdin`): one command a line,
// read by the thread `stdin` and handed to the main loop as
// `LoopMessage::Control`. A line that does not parse gives the `error` event
// {code "stdin", message "unknown stdin command: {trimmed line}"} and nothing
// else; the end of input, a read error or a line that is not UTF-8 sends
// `Quit` and ends the thread.
//
// Grammar (exact, case-sensitive words split at white space):
//   quit | view fit|fill | press <item>
//   input key <u32> | input click left|middle|right | input scroll <f32> | input mouse <f32> <f32>
//   mark clear|up | mark draw on|off | mark down|move <x> <y> [<pressure>]
//   window focus|blur|pointer-leave | window host-cursor shown|hidden
//   window move|rel <f32> <f32> | window press|release <x> <y> [<button>]
//   window key <u32> up|down [<u16 mods>]
// Numbers: f32 as the float reader reads them, finite only; u32, u16 and u8
// indices as decimal digits with an optional "+".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brindlet_player/loop_channel.hpp"
#include "brindlet_player/loop_message.hpp"

namespace brindlet_player {

struct ControlStdin {
  /// The words of one line, split at runs of Unicode white space (white
  /// space at either end ignored), taken one at a time. `owed` words are
  /// still to be skipped before the next one is given.
  struct Words {
    explicit Words(std::string_view line) : rest(line) {}
    /// The next word after the owed ones, or none at the end of the line.
    std::optional<std::string_view> next();

    std::string_view rest;
    std::size_t owed = 0;
  };

  /// Skips `n` words and gives the next one, or none when the line has fewer.
  static std::optional<std::string_view> nth_word(Words& words, std::size_t n);
  /// Every word left (after the owed ones), in order; empty when none remain.
  static std::vector<std::string_view> words(Words words);
  /// The words of `line` after its first word.
  static std::vector<std::string_view> words(std::string_view line);
  /// Two numbers and an optional third (the pressure: a word that is not a
  /// number counts as none); nothing when `x` or `y` is not a finite number.
  static std::optional<MarkPoint> parse_point(std::span<const std::string_view> words);
  /// An optional button word: none or "left" → 1, "middle" → 2, "right" → 3;
  /// any other word → nothing.
  static std::optional<std::uint8_t> parse_button(std::optional<std::string_view> word);
  /// Modifier bits: decimal digits with an optional "+", at most 65535.
  static std::optional<std::uint16_t> parse_mods(std::string_view word);
  /// An owned copy of the line trimmed of white space.
  static std::string raw_line(std::string_view line);
  /// The error event's message for a line that does not parse, given the
  /// line trimmed (`raw_line`): "unknown stdin command: {trimmed}".
  static std::string fmt_bad_line(std::string_view trimmed);

  /// What the reader does with one line: nothing for a blank line, its
  /// command, or the bad line's error message.
  struct Answer {
    std::optional<ControlCommand> command;
    std::optional<std::string> error;
  };
  static Answer answer(std::string_view line);

  /// One trimmed, non-empty line → its command, or nothing when it does not parse.
  static std::optional<ControlCommand> parse(std::string_view trimmed);

  /// The thread's body: reads `fd` (standard input) line by line until it
  /// ends, sending each command on `to_loop`; then `Quit`.
  static void run(int fd, const LoopSender& to_loop);
};

}  // namespace brindlet_player
