/*
 * Pins the exact text of the events the host reports, each a JSON object on a single line. Each
 * case builds a HostEvent through one of its factory functions and compares line() byte for byte,
 * so key order, spacing and escaping all count.
 */
#include "brindlet_app_host/events.hpp"

#include <gtest/gtest.h>

using brindlet_app_host::HostEvent;

namespace {

// The arguments of listening() come in another order than the printed keys: the third, "aa", is
// native_cert_sha256 and the fourth, "bb", is cert_sha256. Differing values make a swap show. A
// missing instance is printed as null and its key stays.
TEST(HostEvent, LinesAreCompactAndKeysInByteOrder) {
  struct Case {
    HostEvent event;
    std::string line;
  };
  const Case cases[] = {
      {HostEvent::not_running(), R"({"event":"not_running"})"},
      {HostEvent::stop_requested(), R"({"event":"stop_requested"})"},
      {HostEvent::stopped(), R"({"event":"stopped"})"},
      {HostEvent::updating(), R"({"event":"updating"})"},
      {HostEvent::already_running(std::nullopt), R"({"event":"already_running","instance":null})"},
      {HostEvent::already_running("0123456789abcdef0123456789abcdef"),
       R"({"event":"already_running","instance":"0123456789abcdef0123456789abcdef"})"},
      {HostEvent::restarting(4711), R"({"event":"restarting","pid":4711})"},
      {HostEvent::carried_secrets("done"), R"({"event":"carried_secrets","outcome":"done"})"},
      {HostEvent::error("--input LOG: real, log or off"),
       R"({"event":"error","message":"--input LOG: real, log or off"})"},
      {HostEvent::listening("https://127.0.0.1:48301/msp", "127.0.0.1:48302", "aa", "bb", "id"),
       R"({"cert_sha256":"bb","event":"listening","instance":"id","native":"127.0.0.1:48302","native_cert_sha256":"aa","webtransport":"https://127.0.0.1:48301/msp"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.event.line(), c.line);
}

TEST(HostEvent, TextsAreEscapedOnOneLine) {
  struct Case {
    std::string message;
    std::string line;
  };
  const Case cases[] = {
      {"say \"hi\"\n", R"({"event":"error","message":"say \"hi\"\n"})"},
      {"a\\b\t\r\b\f", R"({"event":"error","message":"a\\b\t\r\b\f"})"},
      {std::string("\x01\x1f", 2), R"({"event":"error","message":"\u0001\u001f"})"},
      {"caf\xc3\xa9 \xe2\x80\x94", "{\"event\":\"error\",\"message\":\"caf\xc3\xa9 \xe2\x80\x94\"}"},
      {"/slash", R"({"event":"error","message":"/slash"})"},
  };
  for (const auto& c : cases) {
    std::string line = HostEvent::error(c.message).line();
    EXPECT_EQ(line, c.line);
    EXPECT_EQ(line.find('\n'), std::string::npos);
  }
}

}  // namespace
