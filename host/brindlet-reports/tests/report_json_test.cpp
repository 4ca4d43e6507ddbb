// The report's JSON: what is written and left out, and what reading accepts.
#include "brindlet_reports/report.hpp"
#include "support/sample_report.hpp"

#include <gtest/gtest.h>

#include <string>

namespace brindlet_reports {
namespace {

using testing::minimal_report;
using ReportJsonKind = ReadError::Kind;

// The minimal report's JSON with `middle` in place of ",MID".
std::string minimal_with(std::string_view middle) {
  // Inserts `middle` just before the comma that leads into "kind", so `middle` must bring its own
  // leading comma and no trailing one. Passing ,"count":1 gives
  // "arch":"x86_64","count":1,"kind":... Keys such as "step" or "stack" then stand earlier than
  // they are written, so the tests that read them also show that reading does not depend on key
  // order.
  std::string text = minimal_report().to_json();
  const auto at = text.find(",\"kind\"");
  text.insert(at, middle);
  return text;
}

// Fills every optional part, with values at the edges of their types. It is made for the round
// trip and not for check(): the step "Zeta" has upper case, the second frame's index points past
// the single module, and the note contains control characters.
Report full_report() {
  Report r = minimal_report();
  r.gpus = {Gpu{"0x8086", "0x46a6", "i915"}, Gpu{"apple", "Apple M2", ""}};
  r.displays = {Display{2560, 1440, 60}, Display{0, 0, 0}};
  r.encoder = Encoder{"libavcodec", "first_passed", {Attempt{"libavcodec", "h264", "passed"}}};
  r.step = "door";
  r.path = "relay-tcp";
  r.durations.start_to_ready_ms = 5200;
  r.durations.join_to_first_frame_ms = 18446744073709551615ull;
  // The largest 64-bit value; a reader that went through a double would lose digits here. The
  // count and the frame index below are likewise the largest that 32 and 16 bits hold.
  r.durations.steps = {{"ready", 10}, {"data", 5}, {"Zeta", 1}};
  r.count = 4294967295u;
  r.stack = Stack{{Frame{0, 4096}, Frame{65535, 0}}, {Module{"brindlet", "00ff"}}, "src/main.cpp:12"};
  r.kind = "asked";
  r.reason = "report_a_problem";
  r.note = "it \"froze\"\\ \b\t\n\f\r\x01\x1f\x7f é 😀";
  return r;
}

TEST(ReportJson, AnEmptyReportWritesExactlyTheTwelveAlwaysWrittenKeysInOrderAndReadsBackEqual) {
  const Report r = minimal_report();
  const std::string json = r.to_json();
  // The middle piece needs its own raw-string delimiter because the os_version text contains )"
  // and would end a plain raw string early.
  EXPECT_EQ(json,
            R"({"v":1,"id":"0123456789abcdef","install":"fedcba98765432100123456789abcdef","at":1765000000,)"
            R"x("program":"host","version":"0.3.8","channel":"release","os":"linux","os_version":"12 (6.1.0-18-amd64)",)x"
            R"("arch":"x86_64","kind":"join_failed","reason":"not_admitted"})");
  const auto back = Report::from_json(json);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, r);
}

TEST(ReportJson, EveryPartWritesInDeclarationOrderWithItsEscapesAndReadsBackByteEqual) {
  const Report r = full_report();
  const std::string json = r.to_json();
  EXPECT_NE(json.find(R"("note":"it \"froze\"\\ \b\t\n\f\r\u0001\u001f)" "\x7f" " é 😀\"}"), std::string::npos) << json;
  // Steps come out in the map's byte order, not the order they were given, so upper-case "Zeta"
  // comes before "data".
  EXPECT_NE(json.find(R"("durations":{"start_to_ready_ms":5200,"join_to_first_frame_ms":18446744073709551615,)"
                      R"("steps":{"Zeta":1,"data":5,"ready":10}})"),
            std::string::npos)
      << json;
  // The second GPU's empty driver drops its key entirely.
  EXPECT_NE(json.find(R"("gpus":[{"vendor":"0x8086","model":"0x46a6","driver":"i915"},{"vendor":"apple","model":"Apple M2"}])"),
            std::string::npos);
  EXPECT_NE(json.find(R"("stack":{"frames":[{"m":0,"o":4096},{"m":65535,"o":0}],"modules":[{"name":"brindlet","id":"00ff"}],"at":"src/main.cpp:12"})"),
            std::string::npos);
  // Keys in declaration order.
  std::size_t last = 0;
  for (const char* key : {"\"v\"", "\"id\"", "\"install\"", "\"at\"", "\"program\"", "\"version\"", "\"channel\"",
                          "\"os\"", "\"os_version\"", "\"arch\"", "\"gpus\"", "\"displays\"", "\"encoder\"",
                          "\"kind\"", "\"reason\"", "\"step\"", "\"path\"", "\"durations\"", "\"count\"",
                          "\"stack\"", "\"note\""}) {
    // Each search starts where the previous key was found, so a key written too early is missed
    // and fails. The quotes are part of the search text, which stops "os" from matching inside
    // "os_version".
    const auto at = json.find(key, last);
    ASSERT_NE(at, std::string::npos) << key;
    last = at;
  }
  const auto back = Report::from_json(json);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, r);
  // Writing the parsed report again must give the same bytes, which also catches differences that
  // comparing the fields could miss.
  EXPECT_EQ(back->to_json(), json);
}

TEST(ReportJson, EmptyPartsAreLeftOutAsTheirRulesSay) {
  Report r = minimal_report();
  r.durations.steps = {{"door", 3}};
  r.encoder = Encoder{"", "none_passed", {}};
  r.gpus = {Gpu{"v", "m", ""}};
  // A present stack writes both arrays even when they are empty, so it stays distinct from no
  // stack at all. An encoder likewise keeps its empty "chosen" but leaves out an empty "tried".
  r.stack = Stack{};
  const std::string json = r.to_json();
  EXPECT_NE(json.find(R"("durations":{"steps":{"door":3}})"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("encoder":{"chosen":"","why":"none_passed"})"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("gpus":[{"vendor":"v","model":"m"}])"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("stack":{"frames":[],"modules":[]})"), std::string::npos) << json;
  // With no timings and no steps the whole "durations" object disappears, not just its contents.
  r.durations = {};
  EXPECT_EQ(r.to_json().find("durations"), std::string::npos);
}

TEST(ReportJson, UnknownKeysAreSkippedAtEveryLevel) {
  // Unknown keys are placed in the report, the encoder, an attempt and the stack. Their values
  // include nesting, null and the fraction 1.5, which a known number field would refuse, so
  // skipping must accept any JSON value.
  const std::string text = minimal_with(
      R"(,"later":{"a":[1,{"b":null}],"c":"d"},"encoder":{"chosen":"x","why":"y","extra":[true],)"
      R"("tried":[{"backend":"b","codec":"c","result":"r","when":1.5}]},"stack":{"frames":[],"modules":[],"z":{}})");
  const auto r = Report::from_json(text);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->encoder);
  EXPECT_EQ(r->encoder->tried, (std::vector<Attempt>{{"b", "c", "r"}}));
  EXPECT_TRUE(r->stack);
}

TEST(ReportJson, RepeatedKeysFailExceptInsideTheStepsMap) {
  // The inserted "kind" comes first and the report's own second. Neither wins: the read fails and
  // names the key.
  const auto twice = Report::from_json(minimal_with(R"(,"kind":"crash")"));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), (ReadError{ReportJsonKind::repeated_key, "kind"}));

  const auto nested = Report::from_json(minimal_with(R"(,"encoder":{"chosen":"","why":"a","why":"b"})"));
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error(), (ReadError{ReportJsonKind::repeated_key, "why"}));

  // Step names are data, not fixed keys, so a repeat is allowed and the last value, 7, replaces
  // the 1.
  const auto steps = Report::from_json(minimal_with(R"(,"durations":{"steps":{"door":1,"door":7}})"));
  ASSERT_TRUE(steps) << steps.error().message();
  EXPECT_EQ(steps->durations.steps.at("door"), 7u);
}

TEST(ReportJson, MissingAndNullKeysReadAsTheirColumnsSay) {
  std::string no_install = minimal_report().to_json();
  // The value and its trailing comma are removed along with the key, which keeps the text valid
  // JSON. The error is then about the missing key and not about malformed text.
  no_install.erase(no_install.find(R"("install")"), std::string(R"("install":"fedcba98765432100123456789abcdef",)").size());
  const auto missing = Report::from_json(no_install);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), (ReadError{ReportJsonKind::missing_key, "install"}));

  // For these parts null means the same as leaving the key out, so the result equals the untouched
  // minimal report.
  const auto nulls = Report::from_json(minimal_with(
      R"(,"encoder":null,"step":null,"path":null,"count":null,"stack":null,"durations":{"start_to_ready_ms":null})"));
  ASSERT_TRUE(nulls) << nulls.error().message();
  EXPECT_EQ(*nulls, minimal_report());

  // A list does not accept null, although leaving "gpus" out is fine. The same holds for "driver"
  // below, while "model" may not be left out at all.
  const auto null_gpus = Report::from_json(minimal_with(R"(,"gpus":null)"));
  ASSERT_FALSE(null_gpus);
  EXPECT_EQ(null_gpus.error().key, "gpus");

  const auto null_driver = Report::from_json(minimal_with(R"(,"gpus":[{"vendor":"v","model":"m","driver":null}])"));
  ASSERT_FALSE(null_driver);
  EXPECT_EQ(null_driver.error().key, "driver");

  const auto no_model = Report::from_json(minimal_with(R"(,"gpus":[{"vendor":"v"}])"));
  ASSERT_FALSE(no_model);
  EXPECT_EQ(no_model.error(), (ReadError{ReportJsonKind::missing_key, "model"}));
}

TEST(ReportJson, NumbersAndTypesOutsideTheFieldsFailTheRead) {
  struct Case {
    std::string middle;
    std::string key;
  };
  // The large numbers are each one past their field: 65536 for 16 bits, 4294967296 for 32 and
  // 18446744073709551616 for 64. 1.0 and 1e2 fail although their values are whole, because a
  // fraction or exponent is refused by its form. Errors name the nearest declared key, so a bad
  // element gives "displays" and a bad step value gives "steps", not "door".
  const Case cases[] = {
      {R"(,"stack":{"frames":[{"m":65536,"o":0}],"modules":[]})", "m"},
      {R"(,"count":4294967296)", "count"},
      {R"(,"count":-1)", "count"},
      {R"(,"count":1.0)", "count"},
      {R"(,"count":1e2)", "count"},
      {R"(,"count":"3")", "count"},
      {R"(,"durations":{"start_to_ready_ms":18446744073709551616})", "start_to_ready_ms"},
      {R"(,"displays":[{"w":1,"h":2,"hz":-3}])", "hz"},
      {R"(,"displays":{"w":1})", "displays"},
      {R"(,"displays":[7])", "displays"},
      {R"(,"durations":{"steps":{"door":"1"}})", "steps"},
      {R"(,"step":5)", "step"},
  };
  for (const auto& c : cases) {
    const auto r = Report::from_json(minimal_with(c.middle));
    ASSERT_FALSE(r) << c.middle;
    EXPECT_EQ(r.error().key, c.key) << c.middle;
  }
}

TEST(ReportJson, OnlyOneObjectWithWhiteSpaceAroundReads) {
  const std::string json = minimal_report().to_json();
  EXPECT_TRUE(Report::from_json(" \n\t" + json + "\r\n "));
  // Covers text after the object, a second object, an array around it, a byte order mark, a
  // cut-off object and empty input. The NUL followed by "x" makes sure that reading goes by the
  // string's length and does not stop at the NUL.
  for (const std::string& bad : {json + "x", json + json, "[" + json + "]", std::string("\xEF\xBB\xBF") + json,
                                 json + std::string(1, '\0') + "x", std::string("{\"v\":1"), std::string()}) {
    const auto r = Report::from_json(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, ReportJsonKind::malformed);
  }
}

TEST(ReportJson, AFrameIndexPastTheModulesReadsButFailsTheCheck) {
  // Three modules allow indexes 0 to 2, so 3 is one too far. Reading only requires the number to
  // fit its field; comparing it with the module list is left to check().
  const auto r = Report::from_json(minimal_with(
      R"(,"stack":{"frames":[{"m":3,"o":1}],"modules":[{"name":"a","id":""},{"name":"b","id":""},{"name":"c","id":""}]})"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->check(), "stack");
}

}  // namespace
}  // namespace brindlet_reports
