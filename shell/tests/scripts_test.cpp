// The texts the shell runs in its pages.
#include <gtest/gtest.h>

#include "brindlet_shell/app/scripts.hpp"

namespace {

using namespace brindlet_shell::app;
using nlohmann::json;

// Objects print with their keys sorted, as nlohmann's default object type keeps them, so `b`,
// given first, comes out after `a`. The exact texts in these tests rely on that order.
TEST(PageScripts, ScriptValuesEscapeTheLineSeparatorsAndFallBackToNull) {
  EXPECT_EQ(js_value(json{{"b", 1}, {"a", "x"}}), R"({"a":"x","b":1})");
  // The literal is split because a hex escape takes every hex digit after it: `\xA8b` would be
  // read as one escape.
  EXPECT_EQ(js_value("a\xE2\x80\xA8" "b\xE2\x80\xA9" "c"), R"("a\u2028b\u2029c")");
  // A text that is not UTF-8 cannot be JSON.
  EXPECT_EQ(js_value("\xFF"), "null");
  // One bad string deep inside turns the whole value into null, not just its own element.
  EXPECT_EQ(js_value(json::array({"\xC3"})), "null");
}

TEST(PageScripts, RepliesAndEventsCallTheBridgeOnlyWhenItExists) {
  EXPECT_EQ(ok_reply_script(7, json{{"player", "opened"}}),
            R"(window.__brindletShellReply&&window.__brindletShellReply(7,true,{"player":"opened"}))");
  // The id is 2^64 - 1, so it must print as an unsigned integer in full: a signed one would show
  // -1 and a double would lose digits.
  EXPECT_EQ(error_reply_script(18446744073709551615ull, "bad_args"),
            R"(window.__brindletShellReply&&window.__brindletShellReply(18446744073709551615,false,"bad_args"))");
  EXPECT_EQ(event_script("link", json{{"url", "brindlet:a\xE2\x80\xA8"}}),
            R"(window.__brindletShellEvent&&window.__brindletShellEvent("link",{"url":"brindlet:a\u2028"}))");
}

TEST(PageScripts, TheBridgeTellsTheKindAndGivesFramesToMainAndSquadPagesOnly) {
  for (const char* kind : {"main", "squad", "indicator"}) {
    const std::string bridge = bridge_script(kind);
    EXPECT_EQ(bridge.find("__WINDOW__"), std::string::npos);
    EXPECT_EQ(bridge.find("__NAME__"), std::string::npos);
    EXPECT_EQ(bridge.find("__FRAME__"), std::string::npos);
    EXPECT_NE(bridge.find("window: \"" + std::string(kind) + "\""), std::string::npos) << kind;
    EXPECT_NE(bridge.find("name: \"brindlet\""), std::string::npos);
    const bool framed = std::string_view(kind) != "indicator";
    // Exactly one of the two `platform` lines may be present: `main` has the first and lacks the
    // second, `indicator` the reverse.
    EXPECT_EQ(bridge.find("const platform = \"linux\";") != std::string::npos, framed) << kind;
    EXPECT_EQ(bridge.find("const platform = null;") != std::string::npos, !framed) << kind;
  }
}

TEST(PageScripts, ThePageScriptCarriesItsKeyAndTheQuietScriptOnlyInJourneys) {
  const std::string plain = page_script("main", "k3y", false);
  EXPECT_NE(plain.find("const key = \"k3y\";"), std::string::npos);
  EXPECT_EQ(plain.find(quiet_script()), std::string::npos);
  const std::string quiet = page_script("main", "k3y", true);
  // The quiet script is appended after a newline, so the plain script stays an unchanged prefix.
  EXPECT_EQ(quiet, plain + "\n" + std::string(quiet_script()));
}

}  // namespace
