// The status item on Ayatana AppIndicator: a GTK menu built from a
// `TrayModel`, the picture as a file the indicator shows, and the title in the
// place of a tooltip (an indicator has none). Main thread only.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brindlet_shell/app/events.hpp"
#include "brindlet_shell/tray.hpp"

typedef struct _AppIndicator AppIndicator;
typedef struct _GtkWidget GtkWidget;

namespace brindlet_shell::app {

/// The status item: the indicator and the menu it shows.
struct TrayIcon {
  TrayIcon() = default;
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;
  ~TrayIcon();

  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;  ///< held by the indicator too
  std::optional<EventProxy> proxy;  ///< where menu choices are posted
  std::string title;
  std::string picture;  ///< the picture file shown, empty when none
};

}  // namespace brindlet_shell::app

namespace brindlet_shell::tray {

/// Makes the indicator with `title`, the `paused` picture when it loads, and
/// no menu; none when the toolkit is not up or the indicator cannot be made.
[[nodiscard]] std::shared_ptr<app::TrayIcon> make_status_item(const std::filesystem::path& ui_folder,
                                                              const std::optional<app::EventProxy>& proxy);

/// Shows `model` on the status item: the picture (none when it does not
/// load), the title, and a new menu in place of the old one.
void apply(app::TrayIcon& icon, const TrayModel& model, const std::filesystem::path& ui_folder);

/// One entry of the native menu as the toolkit holds it, for checks.
struct NativeItem {
  TrayItem::Kind kind = TrayItem::Kind::item;
  std::string identifier;  ///< "tray:<id>" on items
  std::string label;
  bool sensitive = false;
  std::optional<bool> active;  ///< check items only
};
[[nodiscard]] std::vector<NativeItem> native_items(const app::TrayIcon& icon);

/// Chooses the menu's entry at `index` as a click would.
void native_choose(app::TrayIcon& icon, std::size_t index);

}  // namespace brindlet_shell::tray
