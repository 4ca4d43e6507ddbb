// Steps that record what the loop asked of them, for in-process loop tests.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "brindlet_shell/app/shell_app.hpp"

namespace brindlet_shell::test_support {

// Replaces the loop's real steps with ones that turn each call into a short text, so a test can
// compare the order and details of what the loop did. Except for the door reading, which also runs
// the real step, the overrides act on nothing themselves.
class RecordingSteps : public app::Steps {
 public:
  std::vector<std::string> calls;
  /// Called after every recorded step; may end the loop by setting the status.
  std::function<void(app::ShellApp&)> after;

  void open_journey_door(app::ShellApp& a) override { note(a, "journey_door"); }
  std::expected<void, std::string> watch_host_folder(app::ShellApp& a) override {
    note(a, "watch");
    // The attempt is already in `calls` here, so a failing watch is recorded too; an empty
    // `watch_error` means success.
    if (watch_error.empty()) return {};
    return std::unexpected(watch_error);
  }
  void read_door(app::ShellApp& a, bool start_host) override {
    // The real reading comes first, so `after` sees the app as that reading left it.
    Steps::read_door(a, start_host);
    note(a, start_host ? "read_door+start" : "read_door");
  }
  void make_tray(app::ShellApp& a) override { note(a, "make_tray"); }
  void refresh_tray(app::ShellApp& a) override { note(a, "refresh_tray"); }
  void refresh_pill(app::ShellApp& a) override { note(a, "refresh_pill"); }
  void show_main(app::ShellApp& a, const std::optional<std::string>&) override { note(a, "show_main"); }
  void send_page_event(app::ShellApp& a, const std::string& label, const std::string& name,
                       const nlohmann::json& body) override {
    // For example, label `main`, name `host` and body {"state":"starting"} give
    // `page:main:host:{"state":"starting"}`.
    note(a, "page:" + label + ":" + name + ":" + body.dump());
  }
  void remember_main_frame(app::ShellApp& a) override { note(a, "remember_main"); }
  void handle(app::ShellApp& a, app::ShellEvent& event) override {
    note(a, "event:" + std::to_string(event.index()));
  }

  std::string watch_error;

 private:
  void note(app::ShellApp& a, std::string what) {
    // Recorded before `after` runs, so the callback finds its own step last in `calls`.
    calls.push_back(std::move(what));
    if (after) after(a);
  }
};

}  // namespace brindlet_shell::test_support
