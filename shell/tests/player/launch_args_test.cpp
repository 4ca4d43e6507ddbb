// The arguments of `player.launch`: which calls are refused, and the Player
// command line an accepted one becomes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "brindlet_shell/player.hpp"

namespace {

using brindlet_shell::player::arguments;
using brindlet_shell::player::Launch;
using brindlet_shell::player::Watching;
using json = nlohmann::json;

// 64 hex digits for 32 bytes. The first half has its letters in capitals and the second in small
// letters, so one constant serves both the mixed case check and the lowering check.
const std::string kCert = "00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff";

// The smallest call that is accepted: a host, a port and one of the two keys. Most cases change
// one thing in it, so a refusal can be put down to that change. The capitals in the pin make its
// lowering visible later on.
json base() { return {{"host", "192.168.1.20"}, {"msp_port", 9443}, {"pin", "0123456789ABCDEF"}}; }

// `j` comes by value, so the caller's object stays as it was and calls can be nested. A key that
// exists is replaced. A null value is stored as null and does not remove the key; `without` does
// that.
json with(json j, const std::string& key, json value) {
  j[key] = std::move(value);
  return j;
}
json without(json j, const std::string& key) {
  j.erase(key);
  return j;
}
// Needed for pieces longer than one byte, which the filling constructor of std::string cannot
// repeat. "\xC3\xA9" is one character of two bytes, so 64 of them make 128 bytes.
std::string repeat(const std::string& piece, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += piece;
  return s;
}
json doors(int n) {
  json list = json::array();
  for (int i = 0; i < n; ++i) list.push_back("10.0.0." + std::to_string(i + 1) + ":9443");
  return list;
}

// `args` is the whole value handed to `Launch::from_args`, so it may also be an array, a text or
// null. `what` is printed when the case fails.
struct ArgsCase {
  const char* what;
  json args;
  bool accepted;
};

TEST(LaunchArgs, EachCallIsAcceptedOrRefusedWithTheOneCode) {
  // Despite its name this holds a slug and no relay. Used as it is, it is the refused call of a
  // slug alone; the relay cases add the other half.
  const json relay = with(base(), "slug", "desk-1");
  const std::vector<ArgsCase> cases{
      {"the base call", base(), true},
      {"unknown keys are ignored", with(base(), "colour", json::array({1, 2})), true},
      {"both pin and certificate hash", with(base(), "cert_sha256", kCert), false},
      {"neither pin nor certificate hash", without(base(), "pin"), false},
      {"a null pin counts as none", with(with(base(), "pin", nullptr), "cert_sha256", kCert), true},
      {"a certificate hash of mixed case", with(without(base(), "pin"), "cert_sha256", kCert), true},
      {"a certificate hash one digit short", with(without(base(), "pin"), "cert_sha256", kCert.substr(1)), false},
      {"a pin with a letter past f", with(base(), "pin", "0123456789ABCDEG"), false},
      {"a pin of 17 digits", with(base(), "pin", "0123456789ABCDEF0"), false},
      {"no host", without(base(), "host"), false},
      {"a number for the host", with(base(), "host", 7), false},
      {"a host starting with a dash", with(base(), "host", "-desk"), false},
      {"a host of 254 bytes", with(base(), "host", std::string(254, 'a')), false},
      {"a bracketed IPv6 host", with(base(), "host", "[fe80::1]"), true},
      {"port 0", with(base(), "msp_port", 0), false},
      {"port 65536", with(base(), "msp_port", 65536), false},
      {"a negative port", with(base(), "msp_port", -1), false},
      {"a fractional port", with(base(), "msp_port", 443.0), false},
      {"no port", without(base(), "msp_port"), false},
      {"8 doors", with(base(), "doors", doors(8)), true},
      {"9 doors", with(base(), "doors", doors(9)), false},
      {"door addresses of each kind", with(base(), "doors", {"[fe80::1]:9443", "desk.local:+9443", "10.1.2.3:1"}), true},
      {"a door without a port", with(base(), "doors", {"desk.local"}), false},
      {"a door with port 0", with(base(), "doors", {"desk.local:0"}), false},
      {"a door with port 65536", with(base(), "doors", {"desk.local:65536"}), false},
      {"a door with a sign and no digits", with(base(), "doors", {"desk.local:+"}), false},
      {"a door that is not a text", with(base(), "doors", {9443}), false},
      {"null doors", with(base(), "doors", nullptr), false},
      {"null fullscreen", with(base(), "fullscreen", nullptr), false},
      {"a text for fullscreen", with(base(), "fullscreen", "yes"), false},
      {"relay and slug", with(relay, "relay", "203.0.113.5:443 192.168.1.7:9443"), true},
      {"a relay without its local address", with(relay, "relay", "relay.example:443"), true},
      {"a relay with a bracketed IPv6 local address", with(relay, "relay", "203.0.113.5:443 [fd00::7]:9443"), true},
      {"a relay without a slug", with(base(), "relay", "203.0.113.5:443"), false},
      {"a slug without a relay", relay, false},
      {"two spaces in the relay", with(relay, "relay", "203.0.113.5:443  192.168.1.7:9443"), false},
      {"three parts in the relay", with(relay, "relay", "203.0.113.5:443 192.168.1.7:9443 10.0.0.1:1"), false},
      {"a DNS name as the local address", with(relay, "relay", "203.0.113.5:443 desk.local:9443"), false},
      {"a local address with port 0", with(relay, "relay", "203.0.113.5:443 192.168.1.7:0"), false},
      {"a relay of 260 bytes", with(relay, "relay", std::string(246, 'r') + ":443 1.2.3.4:9"), true},
      {"a relay of 261 bytes", with(relay, "relay", std::string(247, 'r') + ":443 1.2.3.4:9"), false},
      {"a slug with a capital", with(with(relay, "relay", "203.0.113.5:443"), "slug", "Desk-1"), false},
      {"a slug of 65 letters", with(with(relay, "relay", "203.0.113.5:443"), "slug", std::string(65, 'd')), false},
      {"a name of 64 characters outside ASCII", with(base(), "name", repeat("\xC3\xA9", 64)), true},
      {"a name of 65 characters outside ASCII", with(base(), "name", repeat("\xC3\xA9", 65)), false},
      {"a name holding a line feed", with(base(), "name", "Ann\nB"), false},
      {"an owner holding U+0085", with(base(), "owner", "Ann\xC2\x85"), false},
      {"an empty computer name", with(base(), "computer", ""), true},
      {"a ticket", with(base(), "ticket", "tk_A1!~"), true},
      {"a ticket with a space", with(base(), "ticket", "tk A1"), false},
      {"an empty ticket", with(base(), "ticket", ""), false},
      {"a ticket of 4097 bytes", with(base(), "ticket", std::string(4097, 't')), false},
      {"the array form with 2 values has no key", json::array({"192.168.1.20", 9443}), false},
      {"the array form with 3 values", json::array({"192.168.1.20", 9443, kCert}), true},
      {"the array form with 12 values",
       json::array({"desk.local", 9443, nullptr, "0123456789abcdef", "tk", "n", "c", "o", true, "203.0.113.5:443",
                    "desk-1", doors(2)}),
       true},
      {"the array form with 13 values",
       json::array({"desk.local", 9443, nullptr, "0123456789abcdef", "tk", "n", "c", "o", true, "203.0.113.5:443",
                    "desk-1", doors(2), 1}),
       false},
      {"the array form with 1 value", json::array({"desk.local"}), false},
      {"null", nullptr, false},
      {"a text", "192.168.1.20:9443", false},
  };
  // EXPECT is used instead of ASSERT so that one wrong case does not hide those after it. The
  // error is read only after a refusal, since an accepted launch holds none.
  for (const auto& c : cases) {
    const auto launch = Launch::from_args(c.args);
    EXPECT_EQ(launch.has_value(), c.accepted) << c.what;
    if (!launch) {
      EXPECT_EQ(launch.error(), "bad_args") << c.what;
    }
  }
}

TEST(LaunchArgs, TheArrayFormReadsAsTheObjectForm) {
  // The places are host, port, certificate hash, pin, ticket, name, computer, owner, fullscreen,
  // relay, slug and doors. The null in third place leaves out the certificate hash so that the pin
  // after it can be given.
  const json array = json::array({"desk.local", 9443, nullptr, "0123456789abcdef", "tk", "n", "c", "o", true,
                                  "203.0.113.5:443", "desk-1", doors(2)});
  const json object = {{"host", "desk.local"}, {"msp_port", 9443},  {"pin", "0123456789abcdef"},
                       {"ticket", "tk"},       {"name", "n"},       {"computer", "c"},
                       {"owner", "o"},         {"fullscreen", true}, {"relay", "203.0.113.5:443"},
                       {"slug", "desk-1"},     {"doors", doors(2)}};
  const auto from_array = Launch::from_args(array);
  // Two refusals with the same code would compare equal below, so the array form has to be
  // accepted first.
  ASSERT_TRUE(from_array);
  EXPECT_EQ(from_array, Launch::from_args(object));
  // Checked against written-out values as well, because two forms that both lost the doors would
  // still be equal to each other.
  EXPECT_EQ(from_array->doors, (std::vector<std::string>{"10.0.0.1:9443", "10.0.0.2:9443"}));
  // Values missing at the end of the array take their defaults.
  const auto short_form = Launch::from_args(json::array({"desk.local", 9443, nullptr, "0123456789abcdef"}));
  ASSERT_TRUE(short_form);
  EXPECT_FALSE(short_form->fullscreen);
  EXPECT_TRUE(short_form->doors.empty());
  EXPECT_FALSE(short_form->ticket);
}

// Turns a call into the Player's arguments in one step. A refused call gives the single word
// "refused", so the comparison in the test fails with a readable list and an empty launch is never
// dereferenced. "/data/player" is the folder that must come back after --identity-dir.
std::vector<std::string> args_of(const json& call, const Watching& watching = {},
                                 const std::optional<std::filesystem::path>& evidence = {}) {
  const auto launch = Launch::from_args(call);
  if (!launch) return {"refused"};
  return arguments(*launch, "/data/player", watching, evidence);
}

TEST(LaunchArgs, AnUpperCasePinGivesTheLoweredPinAndSession) {
  // The session is the same lowered key as the pin. The list is compared whole, so an argument
  // that is added, lost or moved fails here too.
  EXPECT_EQ(args_of(base()), (std::vector<std::string>{"stream", "--host", "192.168.1.20", "--msp-port", "9443", "--pin",
                                                       "0123456789abcdef", "--identity-dir", "/data/player",
                                                       "--session", "0123456789abcdef", "--windowed"}));
}

// The ticket is part of the call but not of the expected list. Since the two lists must be equal,
// that also proves it appears nowhere on the command line.
TEST(LaunchArgs, EveryOptionComesInItsPlaceAndTheTicketInNone) {
  json call = {{"host", "desk.local"},
               {"msp_port", 9443},
               {"cert_sha256", kCert},
               {"ticket", "tk_secret"},
               {"name", "Ann"},
               {"computer", "Desk"},
               {"owner", "Bo"},
               {"fullscreen", true},
               {"relay", "203.0.113.5:443 192.168.1.7:9443"},
               {"slug", "desk-1"},
               {"doors", doors(8)}};
  Watching watching;
  watching.codec = "h264";
  // `kCert` in small letters. It is expected twice, as the certificate hash and as the session,
  // because this call has no pin to name the session by.
  const std::string key = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  std::vector<std::string> expected{"stream", "--host", "desk.local", "--msp-port", "9443", "--cert-sha256", key,
                                    "--identity-dir", "/data/player", "--session", key, "--name", "Ann",
                                    "--computer", "Desk", "--owner", "Bo"};
  // Counts from 1 to 8 as `doors(8)` does. Each address gets a --door of its own, in the order of
  // the call.
  for (int i = 1; i <= 8; ++i) expected.insert(expected.end(), {"--door", "10.0.0." + std::to_string(i) + ":9443"});
  expected.insert(expected.end(), {"--relay", "203.0.113.5:443", "--relay-ws", "wss://203.0.113.5/api/v2/relay/desk-1",
                                   "--slug", "desk-1", "--relay-local", "192.168.1.7:9443", "--codec", "h264",
                                   "--fullscreen", "--evidence", "/j/players/1-0", "--mute"});
  EXPECT_EQ(args_of(call, watching, std::filesystem::path("/j/players/1-0")), expected);
}

TEST(LaunchArgs, AShownPlayerOfAJourneyRunKeepsItsSoundAndWindowAndALatencyLog) {
  const auto launch = Launch::from_args(base());
  ASSERT_TRUE(launch);
  const std::filesystem::path folder("/j/players/1-0");
  // The last argument asks for a shown Player. Together with an evidence folder it puts
  // --latency-log in the place of --evidence and --mute, which the test above expects without it.
  const auto shown = arguments(*launch, "/data/player", {}, folder, true);
  const std::vector<std::string> tail{"--windowed", "--latency-log", "/j/players/1-0/latency.csv"};
  // Stepping back three places from the end is only defined when the list has at least three
  // entries, so the test stops here otherwise.
  ASSERT_GE(shown.size(), tail.size());
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), shown.end() - static_cast<std::ptrdiff_t>(tail.size())))
      << json(shown).dump();
  // The tail covers the last three arguments only, so these two flags are counted over the whole
  // list.
  EXPECT_EQ(std::count(shown.begin(), shown.end(), "--mute"), 0);
  EXPECT_EQ(std::count(shown.begin(), shown.end(), "--evidence"), 0);
  // Outside a journey run there is nothing to keep the log in.
  EXPECT_EQ(arguments(*launch, "/data/player", {}, std::nullopt, true), args_of(base()));
}

TEST(LaunchArgs, TheRelaysWebSocketAddressHasNeitherBracketsNorPort) {
  const json relay = with(with(base(), "slug", "s-2"), "relay", "[2001:db8::1]:443");
  const auto a = args_of(relay);
  std::vector<std::string> expected{"--relay", "[2001:db8::1]:443", "--relay-ws", "wss://2001:db8::1/api/v2/relay/s-2",
                                    "--slug", "s-2"};
  // Looks for the six arguments as one unbroken run at any place in the list. What stands before
  // and after them is left to the test that compares the full list.
  const auto at = std::search(a.begin(), a.end(), expected.begin(), expected.end());
  EXPECT_NE(at, a.end()) << json(a).dump();
  // This relay text has no second part, so the flag for the local address has to be left out
  // altogether.
  EXPECT_EQ(std::count(a.begin(), a.end(), "--relay-local"), 0);
}

TEST(LaunchArgs, FullScreenComesFromTheCallOrTheWatchingChoice) {
  Watching full;
  full.start_full_screen = true;
  // All four combinations: either wish alone is enough for --fullscreen, and --windowed is left
  // for the case where neither asks. A false in the call does not overrule the choice.
  struct {
    bool call_full;
    bool choice_full;
    const char* expected;
  } cases[] = {{false, false, "--windowed"}, {true, false, "--fullscreen"}, {false, true, "--fullscreen"},
               {true, true, "--fullscreen"}};
  for (const auto& c : cases) {
    const auto a = args_of(with(base(), "fullscreen", c.call_full), c.choice_full ? full : Watching{});
    // No evidence folder is given here, so the window flag is the last argument. With one,
    // --evidence and --mute would follow it.
    EXPECT_EQ(a.back(), c.expected);
    // The last argument alone would not show a contradicting flag earlier in the list, so both
    // flags are counted together and must come to one.
    EXPECT_EQ(std::count(a.begin(), a.end(), "--windowed") + std::count(a.begin(), a.end(), "--fullscreen"), 1);
  }
}

}  // namespace
