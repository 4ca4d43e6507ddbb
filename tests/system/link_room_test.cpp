// A view link as the people the owner hands it to meet it.
//
// Its room: a link for four viewers lets a fifth Player in as soon as one of
// the four quits; the quitter's goodbye gives its place back at once, it is
// not held for the minute a dropped viewer keeps.
//
// Its life across a crash: a host killed outright (no restart record) and
// started again on the same doors still admits by the link its owner handed
// out, so the Player's renewal joins it again by itself.
#include "support/owner_tool.hpp"
#include "support/program.hpp"
#include "support/viewer_evidence.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

namespace brindlet_system_test {
namespace {

std::size_t count(const std::vector<nlohmann::json>& events, const std::string& event) {
  return static_cast<std::size_t>(std::count_if(
      events.begin(), events.end(), [&](const nlohmann::json& e) { return e.value("event", "") == event; }));
}

TEST(SystemLinks, AFifthPlayerComesInAsSoonAsOneOfFourQuits) {
  const auto folder = run_folder("link-room");
  OwnedHost owned(folder, {"--fixture"});
  ASSERT_TRUE(owned.start_owner()) << owned.why();

  std::vector<std::unique_ptr<Program>> players;
  for (int i = 1; i <= 4; ++i) {
    const std::string name = "player" + std::to_string(i);
    players.push_back(std::make_unique<Program>(
        owned.player(name, folder, {"--evidence", (folder / (name + "-evidence")).string()})));
  }
  for (auto& player : players) ASSERT_TRUE(player->wait_event("connected", 120s)) << player->printed();
  ASSERT_TRUE(owned.owner().wait_text("\npeople 4 ", 60s)) << owned.owner_printed();

  // The link is full now: the fifth is turned away...
  {
    Program turned(owned.player("turned", folder, {"--close-after-end-ms", "0"}));
    const auto error = turned.wait_event("error", 120s);
    ASSERT_TRUE(error) << turned.printed();
    EXPECT_EQ(error->value("message", ""), "link_full") << turned.printed();
    EXPECT_TRUE(turned.wait(60s)) << turned.printed();
  }
  // ...until one of the four quits: then the fifth comes in at once, long
  // before the quitter's minute is over.
  EXPECT_EQ(players[0]->stop(60s), 0) << players[0]->printed();
  Program fifth(owned.player("fifth", folder, {"--evidence", (folder / "fifth-evidence").string()}));
  const auto joined = fifth.wait_event(
      [](const nlohmann::json& e) { return e.value("event", "") == "connected" || e.value("event", "") == "error"; },
      120s);
  ASSERT_TRUE(joined) << fifth.printed();
  EXPECT_EQ(joined->value("event", ""), "connected") << fifth.printed() << owned.host().printed();

  EXPECT_EQ(fifth.stop(60s), 0) << fifth.printed();
  for (std::size_t i = 1; i < players.size(); ++i) EXPECT_EQ(players[i]->stop(60s), 0) << players[i]->printed();
  owned.owner().close_input();
  EXPECT_EQ(owned.owner().wait(60s), 0) << owned.owner_printed();
  EXPECT_EQ(owned.host().stop(60s), 0) << owned.host().printed();
}

// A UDP port on loopback that nothing holds now.
std::uint16_t free_udp_port() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

TEST(SystemLinks, APlayerComesBackByItsLinkAfterItsHostWasKilledAndStartedAgain) {
  const auto folder = run_folder("link-crash");
  const fs::path data = folder / "data";
  const std::uint16_t native = free_udp_port();
  ASSERT_NE(native, 0);
  const auto host_args = [&] {
    return std::vector<std::string>{BRINDLET_HOST_PROGRAM, "--local",  "--fixture", "--no-netcheck",
                                    "--native-port",       std::to_string(native), "--wt-port", "0",
                                    "--page-port",         "0",        "--data",    data.string()};
  };
  auto host = std::make_unique<Program>(ProgramStart{"host", host_args(), folder, {}});
  ASSERT_TRUE(host->wait_event("listening", 120s)) << host->printed();
  const auto link = make_view_link(BRINDLET_VIEW_LINK_PROGRAM, data / "shell.launch", folder, "link");
  ASSERT_TRUE(link);
  Program player(evidence_player(BRINDLET_PLAYER_PROGRAM, "player", folder, *link, {}));
  ASSERT_TRUE(player.wait_event("connected", 120s)) << player.printed();

  // Killed outright: nothing of the host's own runs, no record is written.
  ASSERT_EQ(::kill(host->pid(), SIGKILL), 0);
  ASSERT_TRUE(host->wait(30s));
  EXPECT_FALSE(fs::exists(data / "restart.json"));
  ASSERT_TRUE(player.wait_text("connection lost (", 90s, true)) << player.printed();

  // Started again on the same doors, as the shell would: the Player's renewal
  // joins it by the same link (its visit may have lapsed with the host).
  auto again = std::make_unique<Program>(ProgramStart{"host-again", host_args(), folder, {}});
  ASSERT_TRUE(again->wait_event("listening", 120s)) << again->printed();
  EXPECT_TRUE(player.wait_events([](const auto& events) { return count(events, "connected") >= 2; }, 120s))
      << player.printed() << "--- the host's log:\n"
      << slurp(data / "host.log");
  const auto events = player.events();
  EXPECT_FALSE(std::any_of(events.begin(), events.end(), [](const nlohmann::json& e) {
    return e.value("event", "") == "error" && e.value("message", "") == "not_admitted";
  })) << player.printed();

  EXPECT_EQ(player.stop(60s), 0) << player.printed();
  EXPECT_EQ(again->stop(60s), 0) << again->printed();
  EXPECT_TRUE(secret_sightings(folder, {link->ticket.substr(link->ticket.rfind('.') + 1)}).empty());
}

}  // namespace
}  // namespace brindlet_system_test
