// A Player's typed key reaching the host: the host on loopback with the
// fixture and `--input log` (the whole input path, each injection written to
// its log instead of posted), the owner's link tool raising every link visitor
// to mouse and keys, and a Player without a display that came by the link and
// is driven through `--control-stdin`. What counts is the host's own log line
// for the key going down and then up.
#include "support/program.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace brindlet_system_test {
namespace {

constexpr std::string_view key_down = "inject key KeyStroke { vk: 65, down: true, flags: 0, extended: false }";
constexpr std::string_view key_up = "inject key KeyStroke { vk: 65, down: false, flags: 0, extended: false }";

// The host's log lines for injected keys, in order, each from its
// "inject key" on.
std::vector<std::string> key_lines(const std::string& log) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (const auto at = line.find("inject key "); at != std::string::npos) out.push_back(line.substr(at));
  }
  return out;
}

// The link tool's first line: port, certificate pin and ticket.
struct LinkLine {
  std::string port, pin, ticket;
};

std::optional<LinkLine> link_line(Program& tool, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    const std::string out = tool.out();
    if (const auto eol = out.find('\n'); eol != std::string::npos) {
      std::istringstream words(out.substr(0, eol));
      LinkLine line;
      if (words >> line.port >> line.pin >> line.ticket) return line;
      return std::nullopt;
    }
    if (tool.poll()) return std::nullopt;
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

TEST(SystemPlayerInput, AStdinKeyOfAVisitorRaisedToMouseAndKeysReachesTheHostDownThenUp) {
  const auto folder = run_folder("player-input");
  const std::string home = (folder / "home").string();
  const auto data = folder / "data";
  Program host({"host",
                {BRINDLET_HOST_PROGRAM, "--local", "--fixture", "--input", "log", "--no-netcheck", "--native-port", "0",
                 "--wt-port", "0", "--data", data.string()},
                folder,
                {{"HOME", home}}});
  ASSERT_TRUE(host.wait_event("listening", 150s)) << host.printed();

  Program link({"link",
                {BRINDLET_VIEW_LINK_PROGRAM, "--grant", "mouse_and_keys", (data / "shell.launch").string()},
                folder,
                {{"HOME", home}}});
  const auto door = link_line(link, 60s);
  ASSERT_TRUE(door) << link.err();

  // A test window (480 x 300): the Player's last evidence capture draws the
  // ended screen's blurred picture over the whole window, which a software
  // renderer on a busy 2-core machine takes seconds over at the stream's size
  // fitted to the display, past the watchdog that ends a quitting Player
  // before it says "ended".
  Program player({"player",
                  {BRINDLET_PLAYER_PROGRAM, "stream", "--host", "127.0.0.1", "--msp-port", door->port,
                   "--cert-sha256", door->pin, "--identity-dir", (folder / "player-identity").string(), "--evidence",
                   (folder / "evidence").string(), "--control-stdin", "--test-window"},
                  folder,
                  {{"HOME", home}, {"BRINDLET_TICKET", door->ticket}, {"DISPLAY", std::nullopt},
                   {"SDL_AUDIODRIVER", "dummy"}}});
  ASSERT_TRUE(link.wait_text("granted ", 90s)) << link.err() << player.printed();
  ASSERT_TRUE(player.wait_event(
      [](const nlohmann::json& e) { return e.value("event", "") == "session" && e.value("level", "") == "mouse_and_keys"; },
      60s))
      << player.printed();

  // The level shows in the Player's model before the host's new rights and
  // its input track reach the Player's session; a key typed before then is
  // rightly not sent, so the key is typed again until the host posts one.
  const auto end = std::chrono::steady_clock::now() + 30s;
  bool posted = false;
  while (!posted && std::chrono::steady_clock::now() < end && !player.poll()) {
    ASSERT_TRUE(player.send_line("input key 4"));
    for (int i = 0; i < 10 && !posted; ++i) {
      std::this_thread::sleep_for(100ms);
      posted = host.err().find(key_down) != std::string::npos;
    }
  }
  ASSERT_TRUE(posted) << host.printed() << player.printed();
  // Give the release of the last tap its time, then read every key line.
  const auto release_end = std::chrono::steady_clock::now() + 5s;
  std::vector<std::string> keys;
  do {
    std::this_thread::sleep_for(100ms);
    keys = key_lines(host.err());
  } while (keys.size() % 2 != 0 && std::chrono::steady_clock::now() < release_end);
  ASSERT_GE(keys.size(), 2U) << host.printed();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(keys[i], i % 2 == 0 ? key_down : key_up) << "key line " << i << " of " << host.printed();
  }

  ASSERT_TRUE(player.send_line("quit"));
  EXPECT_TRUE(player.wait_event("ended", 30s)) << player.printed();
  link.close_input();
  EXPECT_TRUE(link.wait(30s)) << link.printed();
  EXPECT_EQ(host.stop(), 0) << host.printed();
  // The link tool hands the ticket to the test on its output, as the shell's
  // link does to the Player; that file keeps it no longer. The programs' own
  // output and logs must never have held it.
  std::string handed = slurp(folder / "link.out");
  for (auto at = handed.find(door->ticket); at != std::string::npos; at = handed.find(door->ticket, at)) {
    handed.replace(at, door->ticket.size(), "(ticket)");
  }
  std::ofstream(folder / "link.out", std::ios::trunc) << handed;
  EXPECT_EQ(secret_sightings(folder, {door->ticket}), std::vector<std::string>{});
  if (!HasFailure()) fs::remove_all(folder);
}

}  // namespace
}  // namespace brindlet_system_test
