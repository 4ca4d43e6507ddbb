// The status item on a private X display: the menu built from a description,
// its picture and title, a rebuild only on change, and a chosen entry coming
// back to the loop as its "tray:" identifier.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <png.h>

#include "brindlet_shell/tray.hpp"
#include "support/recording_steps.hpp"
#include "support/temp_folder.hpp"
#include "support/x_session.hpp"
#include "tray_native.hpp"

namespace tray_native_test {

using namespace brindlet_shell;
namespace fs = std::filesystem;

/// Writes a one-pixel grey PNG at `path`.
bool write_pixel(const fs::path& path) {
  // Zeroing the struct gives libpng the null internal pointer its simplified interface needs, and
  // the version field must be set before any call that takes the image.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = 1;
  image.height = 1;
  image.format = PNG_FORMAT_GRAY;
  const unsigned char pixel = 128;
  // The first 0 says the data is already eight-bit. The second lets libpng work out the row
  // stride, which is one byte here. A nonzero result means the file was written.
  return png_image_write_to_file(&image, path.c_str(), 0, &pixel, 0, nullptr) != 0;
}

// Only the paused picture is put in the interface folder, so a test that moves to any other state
// meets a missing picture on purpose.
struct TrayNative : ::testing::Test {
  void SetUp() override {
    // GTK connects to a display when it initialises, so the private X session has to be up first.
    // A failed assertion here keeps the test body from running.
    ASSERT_TRUE(session.start());
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    fs::create_directories(ui.path / "brand");
    ASSERT_TRUE(write_pixel(ui.path / "brand" / "brindlet-tray-paused.png"));
    app.ui_folder = ui.path;
    app.loop_proxy = loop.proxy();
    app.started_at = app::Clock::now();
  }

  // Members are destroyed in reverse order: the app with its status item goes before the loop it
  // posts to, and the X session goes last.
  test_support::XSession session;
  test_support::TempFolder ui;
  app::EventLoop loop;
  app::ShellApp app;
  test_support::RecordingSteps steps;
};

TEST_F(TrayNative, TheMenuShowsTheDescriptionEntryByEntry) {
  // Loading the picture first shows that the fixture's file can be decoded, so a wrong path below
  // can't be blamed on a bad PNG.
  ASSERT_TRUE(tray::load_icon(ui.path, tray::TrayIcon::paused).has_value());
  tray::create(app);
  ASSERT_NE(app.tray, nullptr);
  EXPECT_EQ(app.tray->title, "brindlet");
  EXPECT_EQ(app.tray->picture, (ui.path / "brand" / "brindlet-tray-paused.png").string());

  app.host_state = app::HostState::absent;
  app.login_item = true;
  tray::refresh(app, steps);
  ASSERT_NE(app.tray_model, nullptr);
  const auto native = tray::native_items(*app.tray);
  ASSERT_EQ(native.size(), app.tray_model->items.size());
  // The sizes were asserted equal just above, so one index can walk both lists.
  for (std::size_t i = 0; i < native.size(); ++i) {
    const auto& want = app.tray_model->items[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(native[i].kind, want.kind);
    EXPECT_EQ(native[i].label, want.label);
    if (want.kind != tray::TrayItem::Kind::separator) {
      EXPECT_EQ(native[i].sensitive, want.enabled);
    }
    EXPECT_EQ(native[i].active, want.checked);
    // Headings and separators carry no identifier. An item with the id "login" carries
    // "tray:login".
    EXPECT_EQ(native[i].identifier, want.kind == tray::TrayItem::Kind::item ? "tray:" + want.id : "");
  }
  EXPECT_EQ(native[0].label, "brindlet is not running on this computer.");
  EXPECT_EQ(app.tray->title, "brindlet is not running on this computer.");
}

TEST_F(TrayNative, PeoplesNamesAreShownAsTheyAreWithoutMnemonics) {
  tray::create(app);
  ASSERT_NE(app.tray, nullptr);
  app::TrayState s;
  s.linked = true;
  s.scope = "everyone";
  // The name holds an underscore, which GTK would turn into a mnemonic, and characters that have a
  // meaning in markup. The heading must show them all unchanged.
  s.people = {{"a", "_Ann & <Bo>", "friend", "control", std::nullopt, false}};
  app.tray_state = s;
  app.host_state = app::HostState::running;
  tray::refresh(app, steps);
  const auto native = tray::native_items(*app.tray);
  ASSERT_FALSE(native.empty());
  EXPECT_EQ(native[0].label, "Everyone · 1 person connected · _Ann & <Bo> has control");
  GList* children = gtk_container_get_children(GTK_CONTAINER(app.tray->menu));
  GtkWidget* heading = GTK_WIDGET(children->data);
  // This frees the list cells alone. The widgets still belong to the menu, so the heading can be
  // used afterwards.
  g_list_free(children);
  EXPECT_FALSE(gtk_menu_item_get_use_underline(GTK_MENU_ITEM(heading)));
}

TEST_F(TrayNative, AnUnchangedDescriptionKeepsTheMenuAndAMissingPictureStillSetsTheRest) {
  tray::create(app);
  ASSERT_NE(app.tray, nullptr);
  app.host_state = app::HostState::starting;
  tray::refresh(app, steps);
  // The widget's address stands for the built menu: the same address after a second refresh means
  // no rebuild. Later the pointer is only compared, never followed, as its menu may be gone.
  GtkWidget* const first = app.tray->menu;
  tray::refresh(app, steps);
  EXPECT_EQ(app.tray->menu, first);

  // Answering with nobody in only me: the idle picture, which the folder lacks.
  app::TrayState s;
  s.linked = true;
  s.scope = "only_me";
  app.tray_state = s;
  app.host_state = app::HostState::running;
  tray::refresh(app, steps);
  EXPECT_EQ(app.tray_model->icon, tray::TrayIcon::idle);
  EXPECT_NE(app.tray->menu, first);
  // The picture path becomes empty instead of keeping the paused one, while title and entries
  // still follow the new description.
  EXPECT_EQ(app.tray->picture, "");
  EXPECT_EQ(app.tray->title, "brindlet · Only me · Only your own devices can connect");
  EXPECT_EQ(tray::native_items(*app.tray).size(), app.tray_model->items.size());
}

TEST_F(TrayNative, AChosenEntryReachesTheLoopAndACheckWaitsForTheNextDescription) {
  tray::create(app);
  ASSERT_NE(app.tray, nullptr);
  app.host_state = app::HostState::absent;
  tray::refresh(app, steps);
  auto native = tray::native_items(*app.tray);
  // The list's size means "not found", which the assertion after the loop catches before the index
  // is used.
  std::size_t login = native.size();
  for (std::size_t i = 0; i < native.size(); ++i) {
    if (native[i].identifier == "tray:login") login = i;
  }
  ASSERT_LT(login, native.size());
  ASSERT_EQ(native[login].active, false);
  tray::native_choose(*app.tray, login);
  // A GTK check item flips itself when activated, yet the entry must still read as off: its mark
  // follows the description, not the click.
  EXPECT_EQ(tray::native_items(*app.tray)[login].active, false);

  struct Catch : test_support::RecordingSteps {
    std::vector<std::string> chosen;
    void handle(app::ShellApp& a, app::ShellEvent& event) override {
      if (auto* menu = std::get_if<app::TrayMenu>(&event)) chosen.push_back(menu->item);
      // Setting the exit status at the first event is what lets the run below return.
      a.exit_status = 0;
    }
  } caught;
  // The choice was posted to the loop before it runs, so it waits in the queue. A second,
  // offscreen app drives the loop, and the handler receives "login" without the "tray:" prefix.
  app::ShellApp looping;
  looping.offscreen = true;
  looping.host_state = app::HostState::running;
  loop.run(looping, caught);
  EXPECT_EQ(caught.chosen, (std::vector<std::string>{"login"}));
}

// A shell run from the build tree looks in the "ui" folder beside its program:
// its status item gets a picture from the start and in every state.
TEST_F(TrayNative, TheBuiltShellsStatusItemHasAPictureInEveryState) {
  const fs::path built = fs::path(BRINDLET_SHELL_PROGRAM).parent_path() / "ui";
  app.ui_folder = built;
  tray::create(app);
  ASSERT_NE(app.tray, nullptr);
  EXPECT_EQ(app.tray->picture, tray::icon_path(built, tray::TrayIcon::paused).string());
  for (const auto icon : {tray::TrayIcon::idle, tray::TrayIcon::live, tray::TrayIcon::waiting, tray::TrayIcon::paused}) {
    SCOPED_TRACE(tray::icon_word(icon));
    app::TrayModel model;
    model.tooltip = std::string(tray::icon_word(icon));
    model.icon = icon;
    // The model is applied directly, without a description or a refresh, so each picture is tested
    // apart from the host state that would select it.
    tray::apply(*app.tray, model, built);
    EXPECT_EQ(app.tray->picture, tray::icon_path(built, icon).string());
  }
}

TEST_F(TrayNative, AnOffscreenShellMakesNoStatusItem) {
  app.offscreen = true;
  tray::create(app);
  EXPECT_EQ(app.tray, nullptr);
}

}  // namespace tray_native_test
