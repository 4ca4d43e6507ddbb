/*
 * Sends GLib log messages of several levels through the shell's routing and compares everything
 * the log sink received with the exact JSON lines expected. Warnings and criticals both come out
 * as `error` events with the stage `toolkit`.
 */
#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brindlet_shell/main.hpp"

namespace {

namespace shell_main = brindlet_shell::main;

// The writer can be set once per process: this binary holds this test alone.
TEST(ToolkitMessages, WarningsBecomeLogLinesAndChatterIsDropped) {
  std::vector<std::string> lines;
  shell_main::set_log_sink([&](std::string_view line) { lines.emplace_back(line); });
  shell_main::route_toolkit_messages();
  g_log("dbind", G_LOG_LEVEL_WARNING, "Couldn't connect to accessibility bus: %s", "no socket");
  g_log("Gtk", G_LOG_LEVEL_CRITICAL, "gtk_widget_show: assertion 'GTK_IS_WIDGET (widget)' failed");
  // Without a domain the text stands alone, with no "domain: " prefix.
  g_log(nullptr, G_LOG_LEVEL_WARNING, "no domain");
  g_log("Gtk", G_LOG_LEVEL_MESSAGE, "a message");
  g_log("Gtk", G_LOG_LEVEL_INFO, "information");
  g_log("Gtk", G_LOG_LEVEL_DEBUG, "debugging");
  // The sink holds a reference to the local `lines`, so it is replaced before the test returns.
  shell_main::set_log_sink({});
  // Comparing the whole vector also proves that the last three messages left no line.
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                R"({"event":"error","message":"dbind: Couldn't connect to accessibility bus: no socket","stage":"toolkit"})",
                R"({"event":"error","message":"Gtk: gtk_widget_show: assertion 'GTK_IS_WIDGET (widget)' failed","stage":"toolkit"})",
                R"({"event":"error","message":"no domain","stage":"toolkit"})"}));
}

}  // namespace
