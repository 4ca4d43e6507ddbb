// The main window: the one large window showing the interface's start page,
// made on first request and brought forward afterwards. Main thread only.
#pragma once

#include <optional>
#include <string>

#include "brindlet_shell/app/shell_app.hpp"

namespace brindlet_shell::app {

/// The main window's title, content size and minimum content size (points).
inline constexpr const char* kMainTitle = "brindlet";
inline constexpr int kMainWidth = 1180, kMainHeight = 760;
inline constexpr int kMainMinWidth = 820, kMainMinHeight = 560;

/// Shows the main window, making it (label and kind `main`, page
/// `next/index.html`) when there is none; in a journey run it is kept off the
/// displays. Logs `page_built`. With `place`, the main page then receives the
/// event `place` {"place": place}.
void show_main(ShellApp& app, const std::optional<std::string>& place);

/// Whether the shell presents itself as a regular application (the main or a
/// squad window is open, and it is not off screen) or only as a tray extra.
enum class ActivationPolicy { regular, accessory };
[[nodiscard]] ActivationPolicy activation_policy(const ShellApp& app);
/// Applies the policy after a main or squad window is made or closed. The
/// desktops this build runs on have no such switch: it is computed only.
void update_activation_policy(ShellApp& app);

}  // namespace brindlet_shell::app
