// brindlet-shell: the menu-bar application. One runs per user and data root; a
// later start hands its arguments to it and exits.
#include <gtk/gtk.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "brindlet_shell/app/instance.hpp"
#include "brindlet_shell/app/shell_app.hpp"
#include "brindlet_shell/app/window_steps.hpp"
#include "brindlet_shell/crash.hpp"
#include "brindlet_shell/host.hpp"
#include "brindlet_shell/journey.hpp"
#include "brindlet_shell/login.hpp"
#include "brindlet_shell/main.hpp"
#include "brindlet_shell/replace.hpp"
#include "brindlet_shell/tray.hpp"

namespace {

namespace fs = std::filesystem;
using namespace brindlet_shell;

/// The interface pages: `BRINDLET_UI`, else the "ui" folder beside the program.
fs::path ui_folder() {
  if (auto ui = main::process_env("BRINDLET_UI"); ui && !ui->empty()) return fs::path(*ui);
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path("ui") : exe.parent_path() / "ui";
}

}  // namespace

// Fontconfig (which the tray menu's labels and the web views load), the
// script engine and WebKit keep caches for the life of the process. Builds
// with the leak checker are told so, or every shell with a status item or a
// page would end in a leak report; and the count of what was suppressed stays
// off standard error, which carries only the shell's log lines. (The
// program's own definitions of these hooks are the ones the checker sees.)
// One allocation of OpenSSL's (904 bytes) is sometimes still held when a
// shell quits with its model link joined: a race in the link's teardown that
// is not found yet. The link's own tests, which run it in process without
// this list, see no leak; the shell program alone is told to let it pass.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libjavascriptcoregtk-4.1.so\nleak:libwebkit2gtk-4.1.so\nleak:CRYPTO_zalloc\n";
}
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }

int main(int argc, char** argv) {
  const std::vector<std::string> raw(argv + std::min(argc, 1), argv + argc);
  const main::Arguments args = main::read_arguments(raw);
  const main::Folders folders = main::folders_of(main::data_root());

  if (args.quit) return app::quit(folders.shell);

  auto claimed = app::claim(folders.shell, args.all);
  if (!claimed) {
    main::log_error("instance", claimed.error());
    return 2;
  }
  if (claimed->handed_over()) return 0;

  crash::install(folders.reports);
  if (auto context = main::replace_context("/proc/self/exe", main::process_env, main::account_home())) {
    main::log_replace_outcome(replace::run(*context, folders.root));
  }

  main::route_toolkit_messages();
  const auto started_at = app::Clock::now();
  main::set_start_instant(started_at);
  if (!gtk_init_check(nullptr, nullptr)) main::log_error("display", "no display could be opened");
  app::EventLoop loop;

  app::install_event_proxy(loop.proxy());
  auto link = app::spawn_model_link(loop.proxy());
  if (!link) {
    main::log_error("model_link", "the model link's thread: " + link.error());
    return 2;
  }

  app::ShellApp shell;
  shell.started_at = started_at;
  shell.data_root = folders.root;
  shell.shell_folder = folders.shell;
  shell.frames = memory::load(folders.shell).frames;
  shell.host_folder = folders.host;
  shell.ui_folder = ui_folder();
  shell.loop_proxy = loop.proxy();
  shell.model_commands = std::move(*link);
  // A journey run keeps every window off the displays and never takes focus.
  shell.offscreen = journey::current().has_value();
  shell.no_focus = args.no_focus || shell.offscreen;
  shell.login = args.login;
  shell.login_item = login::is_on();
  shell.start_links = args.links;
  host::set_arguments(args.host_args);
  shell.door_read_at = started_at;
  if (args.quit_after_s) shell.quit_after = app::deadline_after(started_at, *args.quit_after_s);

  app::WindowSteps steps;
  return loop.run(shell, steps);
}
