// Report::check: one table of changes to a valid report and the name each gives.
#include "brindlet_reports/report.hpp"
#include "support/sample_report.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

namespace brindlet_reports {
namespace {

using testing::grow_to;
using testing::minimal_report;
using testing::with_big_stack;

// Gives `n` lower-case hex digits by repeating the sixteen in order, so hex(16) contains each
// digit once and hex(33) ends in "0". Only the length can then make an id fail.
std::string hex(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += "0123456789abcdef"[i % 16];
  return out;
}

// Builds the one combination in which a note is accepted: kind "asked" together with reason
// "report_a_problem". Cases built on it can then blame the note's text, or the single field they
// change afterwards, for a failure.
Report asked(std::string note) {
  Report r = minimal_report();
  r.kind = "asked";
  r.reason = "report_a_problem";
  r.note = std::move(note);
  return r;
}

std::string note_of(std::size_t chars) {
  // Three of every four characters take more than one byte.
  std::string out;
  // Each round of four characters takes 2 + 3 + 4 + 1 = 10 bytes, so note_of(500) is 1250 bytes
  // long and still passes. That pins the note's limit as 500 characters, not bytes.
  for (std::size_t i = 0; i < chars; ++i) {
    switch (i % 4) {
      case 0: out += "é"; break;
      case 1: out += "€"; break;
      case 2: out += "😀"; break;
      default: out += "a"; break;
    }
  }
  return out;
}

// The widest GPUs the check allows.
std::vector<Gpu> gpus(std::size_t n) {
  // The fixed part has 42 characters and covers the punctuation short text allows; 38 more bring
  // it to 80. The table shows 81 characters failing for os_version, so these texts sit right at
  // the limit, and "4 gpus" tests the count and the widest texts together.
  const std::string text = "Intel (R) #1 UHD 620, rev/2 i915_drm+x-y.z" + std::string(38, 'x');
  return std::vector<Gpu>(n, Gpu{text, text, text});
}
std::vector<Display> displays(std::size_t n) { return std::vector<Display>(n, Display{1920, 1080, 60}); }
// All three words are valid, so in the 24 and 25 attempt cases the count alone decides.
std::vector<Attempt> attempts(std::size_t n) { return std::vector<Attempt>(n, Attempt{"libavcodec", "h264", "passed"}); }

std::map<std::string, std::uint64_t> steps(std::size_t n) {
  std::map<std::string, std::uint64_t> out;
  // The widest step words: 64 characters each.
  for (std::size_t i = 0; i < n; ++i) {
    // The number keeps the map's keys apart; equal keys would collapse and leave fewer than `n`
    // entries. Padding then fills each to 64 characters: "step0" gets 59 underscores and "step10"
    // gets 58.
    std::string word = "step" + std::to_string(i);
    out[word + std::string(64 - word.size(), '_')] = i;
  }
  return out;
}

// Frames and modules stay empty, which the check accepts, so a "stack" result can come only from
// the location text `at`.
Report located(std::string at) {
  Report r = minimal_report();
  r.stack = Stack{{}, {}, std::move(at)};
  return r;
}

// `make` is a function so that the report is built while the test runs and not when the table is
// initialised. The size cases need this, because grow_to makes a gtest assertion. An empty
// `expected` means the report must pass; otherwise it holds the name check() must give.
struct Case {
  const char* what;
  std::function<Report()> make;
  std::optional<std::string> expected;
};

// Starts from a valid report each time, so whatever check() names was caused by `change` and cases
// cannot affect each other.
Report changed(const std::function<void(Report&)>& change) {
  Report r = minimal_report();
  change(r);
  return r;
}

// Limits are mostly tested in pairs, the last value that passes beside the first that fails: 120
// characters of location are 116 letters plus ":123", and one more letter gives 121. A failure
// inside a nested part is named after the top-level field, so an empty codec gives "encoder" and a
// bad module id gives "stack". With two faults the earlier field is named, as "bad id and bad
// kind" shows. The two size cases fill the other parts first, then grow_to adds the exact
// remainder, so just one byte separates passing from "size".
const Case kCases[] = {
    {"the minimal report", [] { return minimal_report(); }, std::nullopt},
    {"v 2", [] { return changed([](Report& r) { r.v = 2; }); }, "v"},
    {"id of 15", [] { return changed([](Report& r) { r.id = hex(15); }); }, "id"},
    {"id of 16", [] { return changed([](Report& r) { r.id = hex(16); }); }, std::nullopt},
    {"id of 32", [] { return changed([](Report& r) { r.id = hex(32); }); }, std::nullopt},
    {"id of 33", [] { return changed([](Report& r) { r.id = hex(33); }); }, "id"},
    {"id in upper case", [] { return changed([](Report& r) { r.id = "0123456789ABCDEF"; }); }, "id"},
    {"bad id and bad kind", [] { return changed([](Report& r) { r.id = "x"; r.kind = "nope"; }); }, "id"},
    {"install of upper case", [] { return changed([](Report& r) { r.install = "0123456789ABCDEF0123456789ABCDEF"; }); }, "install"},
    {"program web", [] { return changed([](Report& r) { r.program = "web"; }); }, std::nullopt},
    {"program app", [] { return changed([](Report& r) { r.program = "app"; }); }, "program"},
    {"version with upper case", [] { return changed([](Report& r) { r.version = "0.3.8-Beta"; }); }, "version"},
    {"empty channel", [] { return changed([](Report& r) { r.channel = ""; }); }, "channel"},
    {"empty os_version", [] { return changed([](Report& r) { r.os_version = ""; }); }, std::nullopt},
    {"os_version with a colon", [] { return changed([](Report& r) { r.os_version = "12: x"; }); }, "os_version"},
    {"os_version of 81", [] { return changed([](Report& r) { r.os_version = std::string(81, 'A'); }); }, "os_version"},
    {"empty os", [] { return changed([](Report& r) { r.os = ""; }); }, "os"},
    {"arch of 65", [] { return changed([](Report& r) { r.arch = std::string(65, 'x'); }); }, "arch"},
    {"4 gpus", [] { return changed([](Report& r) { r.gpus = gpus(4); }); }, std::nullopt},
    {"5 gpus", [] { return changed([](Report& r) { r.gpus = gpus(5); }); }, "gpus"},
    {"gpu driver with a tab", [] { return changed([](Report& r) { r.gpus = {Gpu{"a", "b", "c\td"}}; }); }, "gpus"},
    {"8 displays", [] { return changed([](Report& r) { r.displays = displays(8); }); }, std::nullopt},
    {"9 displays", [] { return changed([](Report& r) { r.displays = displays(9); }); }, "displays"},
    {"100000 x 100000 at 2000", [] { return changed([](Report& r) { r.displays = {Display{100000, 100000, 2000}}; }); }, std::nullopt},
    {"100000 x 100000 at 2001", [] { return changed([](Report& r) { r.displays = {Display{100000, 100000, 2001}}; }); }, "displays"},
    {"100001 wide", [] { return changed([](Report& r) { r.displays = {Display{100001, 1, 0}}; }); }, "displays"},
    {"empty chosen", [] { return changed([](Report& r) { r.encoder = Encoder{"", "none_passed", {}}; }); }, std::nullopt},
    {"empty why", [] { return changed([](Report& r) { r.encoder = Encoder{"libavcodec", "", {}}; }); }, "encoder"},
    {"24 attempts", [] { return changed([](Report& r) { r.encoder = Encoder{"x", "y", attempts(24)}; }); }, std::nullopt},
    {"25 attempts", [] { return changed([](Report& r) { r.encoder = Encoder{"x", "y", attempts(25)}; }); }, "encoder"},
    {"attempt with empty codec", [] { return changed([](Report& r) { r.encoder = Encoder{"x", "y", {Attempt{"a", "", "c"}}}; }); }, "encoder"},
    {"kind asked-ish", [] { return changed([](Report& r) { r.kind = "Crash"; }); }, "kind"},
    {"reason with a space", [] { return changed([](Report& r) { r.reason = "no reason"; }); }, "reason"},
    {"step in upper case", [] { return changed([](Report& r) { r.step = "Door"; }); }, "step"},
    {"path relay-tcp", [] { return changed([](Report& r) { r.path = "relay-tcp"; }); }, std::nullopt},
    {"path web", [] { return changed([](Report& r) { r.path = "web"; }); }, "path"},
    {"path player", [] { return changed([](Report& r) { r.path = "player"; }); }, "path"},
    {"16 steps", [] { return changed([](Report& r) { r.durations.steps = steps(16); }); }, std::nullopt},
    {"17 steps", [] { return changed([](Report& r) { r.durations.steps = steps(17); }); }, "durations"},
    {"a step in upper case", [] { return changed([](Report& r) { r.durations.steps = {{"Ready", 1}}; }); }, "durations"},
    {"64 frames, 32 modules", [] { return with_big_stack(minimal_report()); }, std::nullopt},
    {"65 frames", [] { Report r = with_big_stack(minimal_report()); r.stack->frames.push_back({}); return r; }, "stack"},
    {"33 modules", [] { Report r = with_big_stack(minimal_report()); r.stack->modules.push_back({"m", ""}); return r; }, "stack"},
    {"module name of 65", [] { return changed([](Report& r) { r.stack = Stack{{}, {Module{std::string(65, 'a'), ""}}, {}}; }); }, "stack"},
    {"empty module name", [] { return changed([](Report& r) { r.stack = Stack{{}, {Module{"", ""}}, {}}; }); }, "stack"},
    {"module id of 49", [] { return changed([](Report& r) { r.stack = Stack{{}, {Module{"a", std::string(49, 'a')}}, {}}; }); }, "stack"},
    {"module id in upper case", [] { return changed([](Report& r) { r.stack = Stack{{}, {Module{"a", "AB"}}, {}}; }); }, "stack"},
    {"location relative", [] { return located("src/net/door.cpp:120"); }, std::nullopt},
    {"location from /", [] { return located("/src/door.cpp:1"); }, "stack"},
    {"location with ..", [] { return located("src/../door.cpp:1"); }, "stack"},
    {"location without line", [] { return located("door.cpp:"); }, "stack"},
    {"location without file", [] { return located(":12"); }, "stack"},
    {"location with a letter line", [] { return located("door.cpp:1a"); }, "stack"},
    {"location without colon", [] { return located("door.cpp"); }, "stack"},
    {"location of 120", [] { return located(std::string(116, 'a') + ":123"); }, std::nullopt},
    {"location of 121", [] { return located(std::string(117, 'a') + ":123"); }, "stack"},
    {"location with two colons", [] { return located("a:b:1"); }, "stack"},
    {"asked without note", [] { Report r = asked(""); r.note.reset(); return r; }, "note"},
    {"asked with a blank note", [] { return asked(" \n \n\t"); }, "note"},
    {"asked with another reason", [] { Report r = asked("it froze"); r.reason = "froze"; return r; }, "note"},
    {"asked with a note", [] { return asked("it froze"); }, std::nullopt},
    {"crash with a note", [] { return changed([](Report& r) { r.kind = "crash"; r.note = "x"; }); }, "note"},
    {"note of 500 with multi-byte", [] { return asked(note_of(500)); }, std::nullopt},
    {"note of 501 with multi-byte", [] { return asked(note_of(501)); }, "note"},
    {"note with tab and line feeds", [] { return asked("one\ttwo\nthree\n"); }, std::nullopt},
    {"note with U+0085", [] { return asked("one\xC2\x85two"); }, "note"},
    {"note with a carriage return", [] { return asked("one\rtwo"); }, "note"},
    {"note with DEL", [] { return asked("one\x7ftwo"); }, "note"},
    {"note of broken UTF-8", [] { return asked("one\xC3"); }, "note"},
    {"note of only U+3000", [] { return asked("\xE3\x80\x80"); }, "note"},
    {"16384 bytes", [] { Report r = asked("x"); r = with_big_stack(r); r.gpus = gpus(4); r.durations.steps = steps(16); grow_to(r, 16384); return r; }, std::nullopt},
    {"16385 bytes", [] { Report r = asked("x"); r = with_big_stack(r); r.gpus = gpus(4); r.durations.steps = steps(16); grow_to(r, 16385); return r; }, "size"},
};

TEST(ReportCheck, EachCaseGivesItsName) {
  for (const auto& c : kCases) {
    const Report r = c.make();
    // Both sides may be empty, and two empty optionals compare equal, so passing reports and named
    // failures need no separate branches. `what` identifies the row in the output.
    EXPECT_EQ(r.check(), c.expected) << c.what;
  }
}

TEST(ReportCheck, FieldChecks) {
  // The word limit is tested here on its own, at 64 and 65 characters, apart from the report
  // fields that depend on it.
  EXPECT_TRUE(is_word(std::string(64, 'a')));
  EXPECT_FALSE(is_word(std::string(65, 'a')));
  EXPECT_TRUE(is_word("a.b_c+d-e9"));
  EXPECT_FALSE(is_word(""));
  // Empty text is valid short text but not a valid word. The table shows the same difference: an
  // empty os_version passes, while an empty os or channel fails.
  EXPECT_TRUE(is_short_text(""));
  EXPECT_TRUE(is_short_text("Intel(R) Core #2, 3.1/4_x+y-z"));
  // Short text is limited to ASCII, so an accented letter fails even though it is a single
  // character.
  EXPECT_FALSE(is_short_text("é"));
  // This check answers with a problem name, not a bool, so an empty result means the value is
  // fine. An absent word passes, but a present empty one fails: leaving a field out and sending it
  // empty are different things.
  EXPECT_EQ(is_optional_word(std::nullopt), std::nullopt);
  EXPECT_EQ(is_optional_word(std::string("door")), std::nullopt);
  EXPECT_EQ(is_optional_word(std::string("")), "step");
}

}  // namespace
}  // namespace brindlet_reports
