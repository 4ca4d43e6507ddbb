// The control command grammar, and the reader over a real pipe.
#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

#include "brindlet_player/control_stdin.hpp"
#include "support/forked.hpp"

namespace brindlet_player {
namespace {

// Shortens the calls below; an empty result means that the line was refused.
std::optional<ControlCommand> parse(std::string_view line) { return ControlStdin::parse(line); }

// The grammar is strict about case, word count and numbers. Forms that the C number functions
// would accept, such as inf, NaN and 0x10, are refused here.
TEST(ControlStdinGrammar, LinesThatFail) {
  // Some of these sit on a limit: 4294967296 is one more than 32 bits can hold, and 70000 is past
  // the 65535 allowed for modifier bits. Others have a word too few or too many, or a number where
  // a word is due.
  for (const char* line :
       {"QUIT", "quit now", "view fit extra", "view", "view Fill", "input key -4", "input key 4294967296", "input key",
        "input key 4 5", "input scroll inf", "input scroll 0x10", "input mouse 1 NaN", "input mouse 1", "input click up",
        "mark down 0.5 x 1", "mark down 0.5", "mark clear now", "mark draw", "mark draw maybe", "window move 10 20 30",
        "window rel 1", "window key 40 down 70000", "window key 40 sideways", "window key 40 down x",
        "window press 10 20 back", "window press 10", "window focus now", "window host-cursor", "press act:300",
        "press act:", "press menu", "press acts:3", "press item:-1", "press", "press mine extra", "frobnicate"}) {
    EXPECT_FALSE(parse(line).has_value()) << line;
  }
}

// Commands are nested variants: the outer one holds the family, such as input or window, and that
// one holds the single command. std::get throws on the wrong alternative, so a line read as
// another command fails the test.
TEST(ControlStdinGrammar, LinesThatParse) {
  using W = WindowCommand;
  auto key = parse("input key +4");
  ASSERT_TRUE(key);
  EXPECT_EQ(std::get<InputCommand::Key>(std::get<InputCommand>(key->what).what).code, 4U);
  // The largest code that fits, one below the value refused above.
  EXPECT_EQ(std::get<InputCommand::Key>(std::get<InputCommand>(parse("input key 4294967295")->what).what).code,
            4294967295U);
  EXPECT_FLOAT_EQ(std::get<InputCommand::Scroll>(std::get<InputCommand>(parse("input scroll -2.5")->what).what).amount,
                  -2.5F);
  // Buttons are numbered 1 for left, 2 for middle and 3 for right, as in SDL.
  EXPECT_EQ(std::get<InputCommand::Click>(std::get<InputCommand>(parse("input click middle")->what).what).button, 2);

  // A third word that is not a number leaves the pressure unset instead of failing the line. The
  // two coordinates get no such leniency.
  const auto soft = parse("mark down 0.5 0.5 soft");
  ASSERT_TRUE(soft);
  const auto& at = std::get<ControlCommand::MarkDown>(soft->what).at;
  EXPECT_FLOAT_EQ(at.x, 0.5F);
  EXPECT_FALSE(at.pressure.has_value());
  // Words after the pressure are ignored, while commands such as quit and view refuse extra words.
  const auto pressed = parse("mark move 0.1 0.2 0.7 ignored words");
  ASSERT_TRUE(pressed);
  EXPECT_FLOAT_EQ(*std::get<ControlCommand::MarkMove>(pressed->what).at.pressure, 0.7F);
  EXPECT_TRUE(std::get<ControlCommand::MarkDraw>(parse("mark draw on")->what).on);
  EXPECT_TRUE(std::holds_alternative<ControlCommand::MarkUp>(parse("mark up")->what));

  EXPECT_TRUE(std::get<ControlCommand::ViewCmd>(parse("view fill")->what).fill);
  EXPECT_FALSE(std::get<ControlCommand::ViewCmd>(parse("view fit")->what).fill);
  EXPECT_TRUE(std::holds_alternative<ControlCommand::Quit>(parse("quit")->what));

  // The button's name may be followed by more words, but an unknown name such as back is refused.
  const auto right = parse("window press 10 20 right extra");
  ASSERT_TRUE(right);
  const auto& b = std::get<W::Button>(std::get<W>(right->what).what);
  EXPECT_TRUE(b.pressed);
  EXPECT_EQ(b.button, 3);
  EXPECT_FLOAT_EQ(b.y, 20.0F);
  // Without a name the button is the left one.
  EXPECT_EQ(std::get<W::Button>(std::get<W>(parse("window release 1 2")->what).what).button, 1);
  const auto k = std::get<W::Key>(std::get<W>(parse("window key 40 down 1024")->what).what);
  EXPECT_EQ(k.code, 40U);
  EXPECT_TRUE(k.down);
  EXPECT_EQ(k.mods, 1024);
  // Leaving out the modifiers means none are held.
  EXPECT_EQ(std::get<W::Key>(std::get<W>(parse("window key 40 up")->what).what).mods, 0);
  EXPECT_FALSE(std::get<W::Focus>(std::get<W>(parse("window blur")->what).what).gained);
  EXPECT_FALSE(std::get<W::HostCursor>(std::get<W>(parse("window host-cursor hidden")->what).what).shown);
  EXPECT_TRUE(std::holds_alternative<W::PointerLeave>(std::get<W>(parse("window pointer-leave")->what).what));
  // Exponents are accepted: 4e1 is 40.
  EXPECT_FLOAT_EQ(std::get<W::Rel>(std::get<W>(parse("window rel -3 4e1")->what).what).dy, 40.0F);

  const auto item = std::get<PressItem>(parse("press item:12")->what);
  EXPECT_EQ(item.kind, PressItem::Kind::Item);
  EXPECT_EQ(item.index, 12);
  // A leading plus is allowed in an index, as it is in a key code.
  const auto act = std::get<PressItem>(parse("press act:+3")->what);
  EXPECT_EQ(act.kind, PressItem::Kind::Act);
  EXPECT_EQ(act.index, 3);
  EXPECT_EQ(std::get<PressItem>(parse("press notice")->what).kind, PressItem::Kind::Notice);
}

// The modifiers fill 16 bits, so 65535 is the last value taken and 65536 the first refused. A sign
// needs digits after it, and a minus is never accepted.
TEST(ControlStdinGrammar, ModifierBits) {
  EXPECT_EQ(ControlStdin::parse_mods("65535"), 65535);
  EXPECT_EQ(ControlStdin::parse_mods("+0"), 0);
  EXPECT_FALSE(ControlStdin::parse_mods("65536"));
  EXPECT_FALSE(ControlStdin::parse_mods("-1"));
  EXPECT_FALSE(ControlStdin::parse_mods("+"));
  EXPECT_FALSE(ControlStdin::parse_mods(""));
}

// Feeds `input` to the reader through a pipe and returns, one a line, what
// reached the loop ("control" or "quit") and what went to standard output.
testing::Forked read_all(std::string input) {
  // The reader prints its error events to standard output, so it runs in a child process whose
  // streams and exit status are collected.
  return testing::run_forked([input] {
    int fds[2];
    // A status of its own, so that a failed pipe is not mistaken for a reader that sent nothing.
    if (::pipe(fds) != 0) return 99;
    // Writing from a second thread lets the reader drain the pipe meanwhile, so long input cannot
    // block. Closing the write end gives the reader its end of input; without it the run below
    // would go on waiting.
    std::thread writer([&] {
      (void)::write(fds[1], input.data(), input.size());
      ::close(fds[1]);
    });
    auto [tx, rx] = make_loop_channel();
    ControlStdin::run(fds[0], tx);
    writer.join();
    std::string kinds;
    // The reader has returned by now, so what it sent is already in the channel and reading
    // without waiting misses nothing.
    while (auto m = rx.try_recv()) {
      if (std::holds_alternative<loop::Control>(m->kind)) kinds += "control\n";
      if (std::holds_alternative<loop::Quit>(m->kind)) kinds += "quit\n";
    }
    // Sent to standard error to keep it apart from the error events on standard output.
    std::fputs(kinds.c_str(), stderr);
    return 0;
  });
}

TEST(ControlStdinReader, BlankLinesAreSkippedBadLinesReportedAndTheLastLineNeedsNoLineEnd) {
  const auto run = read_all("\n   \n\t\nview fill\r\n  QUIT  \nmark up");
  EXPECT_EQ(run.status, 0);
  // The message quotes the line without its surrounding spaces, and the reader goes on to the next
  // line.
  EXPECT_EQ(run.out, "{\"event\":\"error\",\"code\":\"stdin\",\"message\":\"unknown stdin command: QUIT\"}\n");
  // One control for view fill, whose carriage return is dropped, and one for mark up. The quit
  // comes from the end of input.
  EXPECT_EQ(run.err, "control\ncontrol\nquit\n");
}

// Bad bytes stop the reading for good: no error event is written, and the last line is not handled
// as a command. The single quit is the one that the end of reading sends.
TEST(ControlStdinReader, BytesThatAreNotUtf8EndTheReaderSilently) {
  const auto run = read_all("view fit\nview \xff\nquit\n");
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "control\nquit\n");
}

// The end of input counts as a request to quit, even when no line came before it.
TEST(ControlStdinReader, AnEmptyInputQuitsAtOnce) {
  const auto run = read_all("");
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "quit\n");
}

}  // namespace
}  // namespace brindlet_player
