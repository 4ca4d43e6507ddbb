// A watcher who asks for a small picture of a larger screen still gets one:
// the host on a 1280x1024 display shares the fixture, and a Player asking for
// 450x360 (the rung the host's rate control also steps down to on a slow
// path) must see a first picture.
#include "support/program.hpp"

#include "support/x_session.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

namespace brindlet_system_test {
namespace {

// The 360 rung of a 5:4 screen is 450 pixels wide, narrower than the fixture
// pattern's 512-pixel frame code: the pattern squeezes its code to the width,
// and a rung that does fail to build is closed at the doors so that its retry
// can take the track again.
TEST(ShareAndWatchSizes, ASmallPictureOfALargeFixtureScreenReachesTheWatcher) {
  const auto folder = run_folder("share-watch-sizes");
  brindlet_shell::test_support::AnnouncingServer xvfb;
  ASSERT_TRUE(xvfb.start("Xvfb", {"-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"}));
  const EndsWithTheTest xvfb_ends(xvfb.pid());
  const fs::path data = folder / "data";
  Program host({"host",
                {BRINDLET_HOST_PROGRAM, "--local", "--fixture", "--no-netcheck", "--native-port", "0", "--wt-port", "0",
                 "--data", data.string()},
                folder,
                {{"DISPLAY", ":" + xvfb.announced()}}});
  ASSERT_TRUE(host.wait_event("listening", 120s)) << host.printed();

  std::string link_line;
  {
    const std::string command = std::string("'") + BRINDLET_VIEW_LINK_PROGRAM + "' '" +
                                (data / "shell.launch").string() + "' 2>/dev/null";
    FILE* tool = ::popen(command.c_str(), "r");
    ASSERT_NE(tool, nullptr);
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, tool) != nullptr) link_line += buffer;
    ASSERT_EQ(::pclose(tool), 0) << "the link tool failed";
  }
  std::istringstream words(link_line);
  std::string port, cert, ticket;
  words >> port >> cert >> ticket;
  ASSERT_FALSE(ticket.empty());

  Program player({"player",
                  {BRINDLET_PLAYER_PROGRAM, "stream", "--host", "127.0.0.1", "--msp-port", port, "--cert-sha256", cert,
                   "--identity-dir", (folder / "player").string(), "--resolution", "450x360", "--evidence",
                   (folder / "evidence").string()},
                  folder,
                  {{"BRINDLET_TICKET", ticket}, {"SDL_AUDIODRIVER", "dummy"}, {"DISPLAY", std::nullopt}}});
  EXPECT_TRUE(player.wait_event("first_picture", 30s)) << player.printed() << host.err();
  EXPECT_EQ(player.stop(), 0) << player.printed();
  EXPECT_EQ(host.stop(), 0) << host.printed();
  EXPECT_EQ(secret_sightings(folder, {ticket}), std::vector<std::string>{});
}

}  // namespace
}  // namespace brindlet_system_test
