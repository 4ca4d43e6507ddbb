// The link's results reach the main loop as the loop's own events: a tray answer as
// `ModelAnswer` with the kind of its tag, a tray state as `ModelState`; once the loop
// has ended a post fails and the link carries on.
#include "brindlet_shell/app/shell_app.hpp"
#include "brindlet_shell/link_state.hpp"

#include <gtest/gtest.h>

#include "support/recording_steps.hpp"

namespace brindlet_shell::link_state_proxy_test {
namespace {

TEST(LinkStateProxy, AnswersAndStatesArriveAsTheLoopsEvents) {
  app::EventLoop loop;
  link::LinkState state(link::proxy_poster(loop.proxy()));
  state.replica.outbox.clear();
  state.send_tray_request(link::TrayRequest{"link.copy", brindlet_model::Value(brindlet_model::Map{}), std::nullopt,
                                            std::nullopt, link::tray_tag::link_copy});
  state.publish_tray(state.replica.fail_pending());

  struct Steps : test_support::RecordingSteps {
    std::vector<std::string> seen;
    void handle(app::ShellApp& app, app::ShellEvent& event) override {
      if (auto* answer = std::get_if<app::ModelAnswer>(&event)) {
        seen.push_back(answer->kind + "=" + std::get<std::string>(answer->result));
        app.exit_status = 0;
      } else if (auto* s = std::get_if<app::ModelState>(&event)) {
        seen.push_back(std::string("state linked=") + (s->state.linked ? "1" : "0"));
      }
    }
  } steps;
  app::ShellApp a;
  a.started_at = app::Clock::now();
  a.host_state = app::HostState::running;
  a.login = true;
  EXPECT_EQ(loop.run(a, steps), 0);
  EXPECT_EQ(steps.seen, (std::vector<std::string>{"state linked=0", "link_copy=lost"}));

  // The loop is gone: the next state is still kept as the last one posted.
  state.linked = true;
  brindlet_model::Map host;
  host["hosting"] = brindlet_model::Value(brindlet_model::Map{{"scope", brindlet_model::Value("off")}});
  state.publish_tray(state.replica.take(
      brindlet_model::ModelRecord::Snapshot{"host", 2, brindlet_model::Shared<brindlet_model::Value>(brindlet_model::Value(host))},
      0));
  ASSERT_TRUE(state.last_posted);
  EXPECT_EQ(state.last_posted->scope, "off");
  EXPECT_TRUE(state.last_posted->linked);
}

}  // namespace
}  // namespace brindlet_shell::link_state_proxy_test
