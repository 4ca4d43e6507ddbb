// The lists of programs of the real `brindlet` program: on an X server of the
// test's own, with two windows of two programs that the test opens itself, and
// with XDG data folders of its own holding desktop entries, a viewer that opens
// `apps` of the host domain reads the programs with a window open and those
// installed; a window closed goes from the open list while the viewer looks.
#include "e2e/program_host.hpp"

#include "brindlet_capture_mac_testing/xvfb.hpp"

#include <brindlet_model/record.hpp>
#include <brindlet_model/replica.hpp>

#include <xcb/xcb.h>

#include <cstring>
#include <deque>
#include <fstream>

namespace brindlet_app_host::test_support {
namespace {

namespace bm = brindlet_model;

// The test's own X client: top-level windows with a class and a title.
struct AppsClient {
  xcb_connection_t* c = nullptr;
  xcb_screen_t* screen = nullptr;

  explicit AppsClient(const std::string& display) {
    c = xcb_connect(display.c_str(), nullptr);
    screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  }
  ~AppsClient() { xcb_disconnect(c); }
  void sync() { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }
  xcb_atom_t atom(const char* name) {
    auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
    const xcb_atom_t a = r != nullptr ? r->atom : 0;
    std::free(r);
    return a;
  }
  xcb_window_t window(int x, std::string_view title, std::string_view klass) {
    const xcb_window_t id = xcb_generate_id(c);
    const std::uint32_t values[] = {0x336699};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, id, screen->root, x, 40, 200, 150, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_BACK_PIXEL, values);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, title.size(),
                        title.data());
    const std::string cls = std::string(klass) + '\0' + std::string(klass) + '\0';
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, cls.size(), cls.data());
    xcb_map_window(c, id);
    sync();
    return id;
  }
  void close(xcb_window_t w) {
    xcb_destroy_window(c, w);
    sync();
  }
};

class NativeProgramApps : public ProgramHost {
 protected:
  void SetUp() override {
    ProgramHost::SetUp();
    // The real platform: the open programs come from the X server's windows.
    fixture_ = false;
    const auto xvfb = brindlet_capture_mac::testing::find_xvfb();
    if (!xvfb || !xvfb_.start(*xvfb, "1280x720x24")) GTEST_SKIP() << "no X server for the host's windows";
  }
  void TearDown() override {
    viewer_.reset();
    host_.reset();
    ProgramHost::TearDown();
  }

  void write(const entry_test::fs::path& path, std::string_view text) const {
    entry_test::fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  // Turns until `done` holds, applying every `model.state` record to the replica.
  bool until(const std::function<bool()>& done) {
    return turn_until(nullptr, io_, {viewer_.get()}, [&] {
      while (auto r = viewer_->take_record()) {
        if (r->track != "model.state") continue;
        auto decoded = bm::ModelRecord::decode(r->record.kind, r->record.body);
        if (decoded) (void)replica_.apply(*decoded, 0);
      }
      return done() || viewer_->closed().has_value();
    }, kProgramLimit) && !viewer_->closed();
  }

  // The rows of `apps.<list>` as "id=name[/store]" texts, in order; empty when absent.
  std::vector<std::string> rows(std::string_view list) const {
    std::vector<std::string> out;
    const auto host = replica_.domain("host");
    if (!host || host->if_map() == nullptr) return out;
    const bm::Value apps = host->get("apps");
    if (apps.if_map() == nullptr) return out;
    const bm::Value listed = apps.get(list);
    if (!listed.is_rows()) return out;
    for (const auto& row : listed.as_rows()) {
      std::string text = row.id + "=" + row.value.get("name").as_text();
      if (const bm::Value store = row.value.get("store"); store.if_text() != nullptr) text += "/" + store.as_text();
      EXPECT_EQ(row.value.get("id"), bm::Value(row.id));
      out.push_back(std::move(text));
    }
    return out;
  }

  brindlet_capture_mac::testing::Xvfb xvfb_;
  boost::asio::io_context io_;
  std::unique_ptr<ViewClient> viewer_;
  bm::Replica replica_;
};

TEST_F(NativeProgramApps, AViewerThatOpensAppsReadsTheOpenWindowsAndTheDesktopEntries) {
  AppsClient client(xvfb_.display);
  const xcb_window_t first = client.window(20, "First program", "BrindletTestFirst");
  client.window(300, "Second program", "BrindletTestSecond");

  const auto home = root_ / "xdg-home";
  const auto system = root_ / "xdg-system";
  write(home / "applications" / "editor.desktop", "[Desktop Entry]\nType=Application\nName=Editor\nExec=editor\n");
  write(system / "applications" / "editor.desktop",
        "[Desktop Entry]\nType=Application\nName=Older Editor\nExec=editor\n");
  write(system / "applications" / "games" / "puzzle.desktop",
        "[Desktop Entry]\nType=Application\nName=Puzzle\nExec=steam steam://rungameid/42\n");
  write(system / "applications" / "helper.desktop",
        "[Desktop Entry]\nType=Application\nName=Helper\nNoDisplay=true\nExec=helper\n");

  ASSERT_TRUE(start_host({"--input", "off"}, {{"DISPLAY", xvfb_.display},
                                              {"XDG_DATA_HOME", home.string()},
                                              {"XDG_DATA_DIRS", system.string()}}))
      << printed();
  auto options = view_options();
  options.track.clear();
  options.records = {"model.state", "model.commands", "facts"};
  viewer_ = std::make_unique<ViewClient>(io_, std::move(options));
  // The model tracks can carry an Open once the host has configured them.
  ASSERT_TRUE(until([&] { return viewer_->records_configs().contains("model.state"); })) << printed();
  ASSERT_TRUE(viewer_->send_model("model.state", bm::ModelRecord::Open{"host", {"apps"}, {}, {}, false}));

  const std::vector<std::string> installed{"editor=Editor", "games-puzzle=Puzzle/steam"};
  const auto both_open = [&] {
    const auto open = rows("open");
    return std::ranges::find(open, "BrindletTestFirst=BrindletTestFirst") != open.end() &&
           std::ranges::find(open, "BrindletTestSecond=BrindletTestSecond") != open.end();
  };
  ASSERT_TRUE(until([&] { return both_open() && rows("installed") == installed; }))
      << ::testing::PrintToString(rows("open")) << " " << ::testing::PrintToString(rows("installed")) << "\n"
      << printed();

  // While the viewer looks, a program whose window closed leaves the open list.
  client.close(first);
  ASSERT_TRUE(until([&] {
    const auto open = rows("open");
    return std::ranges::find(open, "BrindletTestFirst=BrindletTestFirst") == open.end() &&
           std::ranges::find(open, "BrindletTestSecond=BrindletTestSecond") != open.end();
  })) << ::testing::PrintToString(rows("open"));
  EXPECT_EQ(rows("installed"), installed);
}

}  // namespace
}  // namespace brindlet_app_host::test_support
