/*
 * Turns tray menu choices and left-button releases on the tray icon into events posted through the
 * proxy.
 */
#include "brindlet_shell/app/posters.hpp"

#include <string>

namespace brindlet_shell::app {

bool on_menu_item(const EventProxy& proxy, std::string_view item_id) {
  // The prefix is cut off: "tray:open" is posted as "open".
  constexpr std::string_view prefix = "tray:";
  if (!item_id.starts_with(prefix)) return false;
  return proxy.post(TrayMenu{std::string(item_id.substr(prefix.size()))});
}

bool on_tray_icon(const EventProxy& proxy, MouseButton button, ButtonState state) {
  return button == MouseButton::left && state == ButtonState::up && proxy.post(TrayIconClick{});
}

}  // namespace brindlet_shell::app
