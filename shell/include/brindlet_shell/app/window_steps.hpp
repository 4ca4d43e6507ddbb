// The loop's steps with windows and pages in place: on top of supervision and
// the tray, the main window, replies and events to pages, the page messages,
// the model link's events and, in journey runs, the journey door and its
// operations.
#pragma once

#include "brindlet_shell/tray.hpp"

namespace brindlet_shell::app {

class WindowSteps : public tray::TraySteps {
 public:
  void open_journey_door(ShellApp& app) override;
  void show_main(ShellApp& app, const std::optional<std::string>& place) override;
  void remember_main_frame(ShellApp& app) override;
  /// Creates or removes the indicator pill by its show rule.
  void refresh_pill(ShellApp& app) override;
  void send_page_event(ShellApp& app, const std::string& label, const std::string& name,
                       const nlohmann::json& body) override;
  void reply(ShellApp& app, const std::string& label, const std::string& call_id,
             const std::expected<nlohmann::json, std::string>& answer) override;
  void handle(ShellApp& app, ShellEvent& event) override;
};

}  // namespace brindlet_shell::app
