// Going back and coming back as a viewer does it: from the Player's own bar. With
// rewind on, Go back takes the picture into the past, and the bar then shows
// Back to live for as long as the picture stays behind; pressing it brings the
// picture back to live.
#include "support/owner_tool.hpp"
#include "support/program.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace brindlet_system_test {
namespace {

// A `shift` event whose "behind" is `behind`.
std::function<bool(const nlohmann::json&)> shift_to(bool behind) {
  return [behind](const nlohmann::json& e) {
    return e.value("event", "") == "shift" && e.value("behind", !behind) == behind;
  };
}

TEST(SystemRewindBar, GoBackThenBackToLiveFromThePlayersBar) {
  const auto folder = run_folder("rewind-bar");
  OwnedHost owned(folder, {"--fixture", "--fixture-audio"});
  ASSERT_TRUE(owned.start_owner()) << owned.why();
  auto answer = owned.command("rewind.set", "on=true");
  ASSERT_TRUE(answer && answer->starts_with("answer rewind.set ok")) << owned.owner_printed();
  Program player(owned.player("player", folder, {"--evidence", (folder / "evidence").string(), "--control-stdin"}));
  ASSERT_TRUE(player.wait_event("connected", 120s)) << player.printed();
  std::this_thread::sleep_for(8s);  // something kept to go back to

  // Only what the bar shows can be pressed, and it shows once the pointer moves
  // over the picture. The window is narrow, so Go back sits in the bar's menu
  // after Sound.
  std::optional<nlohmann::json> behind;
  for (int attempt = 0; attempt < 5 && !behind; ++attempt) {
    ASSERT_TRUE(player.send_line(attempt % 2 == 0 ? "window move 200 200" : "window move 210 210"));
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(player.send_line("press more"));
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(player.send_line("press item:1"));
    behind = player.wait_event(shift_to(true), 3s);
  }
  ASSERT_TRUE(behind) << player.printed();

  // Seconds later, long after the bar last drew the press, Back to live is still
  // there to press.
  std::this_thread::sleep_for(4s);
  std::optional<nlohmann::json> live;
  for (int attempt = 0; attempt < 5 && !live; ++attempt) {
    ASSERT_TRUE(player.send_line(attempt % 2 == 0 ? "window move 220 220" : "window move 230 230"));
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(player.send_line("press live"));
    live = player.wait_event(shift_to(false), 3s);
  }
  ASSERT_TRUE(live) << "Back to live could not be pressed\n" << player.printed();

  EXPECT_EQ(player.stop(60s), 0) << player.printed();
  owned.owner().close_input();
  EXPECT_EQ(owned.owner().wait(60s), 0);
  EXPECT_EQ(owned.host().stop(60s), 0) << owned.host().printed();
}

}  // namespace
}  // namespace brindlet_system_test
