/*
 * Posts tray menu items, icon clicks and a quit request through a loop's proxy, then runs the loop
 * and checks what its handler saw. Accepted events wait in the queue until the run starts, and
 * posting a menu item fails once the loop has ended.
 */
#include "brindlet_shell/app/posters.hpp"

#include <gtest/gtest.h>

#include "brindlet_shell/app/shell_app.hpp"
#include "support/recording_steps.hpp"

namespace {

using namespace brindlet_shell;

TEST(Posters, OnlyTrayItemsAndLeftButtonUpReachTheLoop) {
  app::EventLoop loop;
  const auto proxy = loop.proxy();
  EXPECT_FALSE(app::on_menu_item(proxy, "window:close"));
  EXPECT_FALSE(app::on_menu_item(proxy, "Tray:quit"));
  EXPECT_TRUE(app::on_menu_item(proxy, "tray:quit"));
  // An empty name after the prefix still counts; it arrives below as "menu:".
  EXPECT_TRUE(app::on_menu_item(proxy, "tray:"));
  EXPECT_FALSE(app::on_tray_icon(proxy, app::MouseButton::left, app::ButtonState::down));
  EXPECT_FALSE(app::on_tray_icon(proxy, app::MouseButton::right, app::ButtonState::up));
  EXPECT_TRUE(app::on_tray_icon(proxy, app::MouseButton::left, app::ButtonState::up));
  // Posted last, so the run handles the earlier events before this ends it.
  proxy.post(app::Instance{{"--quit"}});

  struct Steps : test_support::RecordingSteps {
    std::vector<std::string> seen;
    void handle(app::ShellApp&, app::ShellEvent& event) override {
      if (auto* menu = std::get_if<app::TrayMenu>(&event)) seen.push_back("menu:" + menu->item);
    }
  } steps;
  app::ShellApp a;
  a.started_at = app::Clock::now();
  a.host_state = app::HostState::running;
  a.login = true;
  EXPECT_EQ(loop.run(a, steps), 0);
  // The icon click reaches the loop and changes nothing there.
  EXPECT_EQ(steps.seen, (std::vector<std::string>{"menu:quit", "menu:"}));
  EXPECT_FALSE(app::on_menu_item(proxy, "tray:quit"));  // the loop has ended
}

}  // namespace
