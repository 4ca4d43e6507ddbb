// The X11 platform against a real X server: each run starts its own Xvfb.
#include "brindlet_app_host/platform/x11_platform.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xtest.h>

#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include <brindlet_capture_mac_testing/xvfb.hpp>

#include "brindlet_app_host/platform/picture.hpp"
#include "brindlet_app_host/platform/pictures.hpp"
#include "brindlet_app_host/platform/sources.hpp"
#include "support/main_loop_thread.hpp"

using namespace brindlet_app_host::platform;
using namespace std::chrono_literals;

namespace {

using brindlet_capture_mac::testing::find_xvfb;

// The suite's X server, started once for all its tests.
struct Xvfb : brindlet_capture_mac::testing::Xvfb {
  // Null until `SetUpTestSuite` has a running server, and null again after the suite. `SetUp`
  // reads it to tell a server that did not start from a machine without Xvfb.
  static Xvfb* instance;
};
Xvfb* Xvfb::instance = nullptr;

// The test's own client: it opens the windows the platform is to find.
struct Client {
  xcb_connection_t* c = nullptr;
  xcb_screen_t* screen = nullptr;
  // Windows to destroy with this client. The server is shared by the whole suite, so a window left
  // behind could turn up in the next test's listing.
  std::vector<xcb_window_t> made;

  // Takes the server's first screen. Its root is the parent of the windows made here, and the
  // front app test sets `_NET_ACTIVE_WINDOW` on it.
  explicit Client(const std::string& display) {
    c = xcb_connect(display.c_str(), nullptr);
    screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  }
  // The round trip sits between destroying and disconnecting, so the server has dealt with the
  // windows before the next test starts listing them.
  ~Client() {
    for (auto w : made) xcb_destroy_window(c, w);
    sync();
    xcb_disconnect(c);
  }
  // The 0 means "not only if it exists": the server creates a name it has not met, so a fresh
  // server still answers with a usable atom. The reply is malloc'd by xcb and must be released
  // with `free`.
  xcb_atom_t atom(const char* name) {
    auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
    auto a = r->atom;
    std::free(r);
    return a;
  }
  // The server handles one client's requests in order, so once this cheap request is answered,
  // everything sent before it on this connection has been carried out. Without it, requests may
  // still sit in xcb's output buffer.
  void sync() { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }
  // Format 8 makes the length a count of bytes, so the text needs no terminating zero and UTF-8
  // passes through unchanged.
  void set_text(xcb_window_t w, const char* prop, const char* type, std::string_view text) {
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, atom(prop), atom(type), 8, text.size(), text.data());
  }
  // With format 32 the length counts values, not bytes. The type is the caller's choice because
  // `_NET_ACTIVE_WINDOW` holds a WINDOW while the pid and icon properties hold CARDINALs.
  void set_cardinals(xcb_window_t w, const char* prop, xcb_atom_t type, std::vector<std::uint32_t> v) {
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, atom(prop), type, 32, v.size(), v.data());
  }
  // Makes a window and returns once the server knows it. The properties are set before mapping, so
  // a window that becomes visible already has its title, class and pid. An empty title or a
  // missing pid leaves that property off altogether, and `map` false keeps the window invisible.
  xcb_window_t window(int x, int y, int w, int h, std::string_view title, std::string_view klass,
                      std::optional<std::uint32_t> pid, std::uint32_t colour, bool map = true) {
    // The id is made on the client side, so the requests below can name the window without waiting
    // for a reply.
    xcb_window_t id = xcb_generate_id(c);
    std::uint32_t values[] = {colour};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, id, screen->root, x, y, w, h, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_BACK_PIXEL, values);
    if (!title.empty()) set_text(id, "_NET_WM_NAME", "UTF8_STRING", title);
    // WM_CLASS is two strings, instance and class, each ended by a zero byte: "Editor" becomes 14
    // bytes. The zeros are appended as characters because a plain C string would stop at the first
    // one.
    std::string cls = std::string(klass) + '\0' + std::string(klass) + '\0';
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, cls.size(), cls.data());
    if (pid) set_cardinals(id, "_NET_WM_PID", XCB_ATOM_CARDINAL, {*pid});
    if (map) xcb_map_window(c, id);
    made.push_back(id);
    sync();
    return id;
  }
};

// The result points into `list`, so it holds only while that vector lives unchanged. Null means
// the id is not listed.
const SourceEntry* by_id(const std::vector<SourceEntry>& list, const std::string& id) {
  for (auto& e : list)
    if (e.id == id) return &e;
  return nullptr;
}

// Blue, green, red of one pixel of a picture.
std::array<int, 3> bgr(const Picture& p, std::uint32_t x, std::uint32_t y) {
  // Rows follow each other without padding, four bytes a pixel. In a picture 288 wide, pixel (60,
  // 50) starts at byte (50 * 288 + 60) * 4 = 57840.
  auto* px = &p.pixels[(std::size_t(y) * p.width + x) * 4];
  return {px[0], px[1], px[2]};
}

// Polls for about two seconds (400 rounds of 5 ms) and returns as soon as `f` holds, since
// callbacks and worker results arrive from other threads. `f` may run many times, so it must bear
// being repeated.
template <class F>
bool eventually(F f) {
  for (int i = 0; i < 400; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// Window background pixels as 0xRRGGBB. Pictures are read back as blue, green, red, so `red` is
// expected as {0, 0, 255}.
constexpr std::uint32_t red = 0xff0000, green = 0x00ff00;

// Cairo and fontconfig keep font caches for the life of the process; releasing
// them at the end keeps the leak checker to our own allocations.
class ReleaseFontCaches : public ::testing::Environment {
 public:
  // Cairo goes first: its font cache still holds fontconfig objects, which have to be let go
  // before `FcFini` tears the library down.
  void TearDown() override {
    cairo_debug_reset_static_data();
    FcFini();
  }
};
// Runs during static initialisation, before the tests start. GoogleTest owns the environment from
// here and deletes it, so nothing else may.
const auto* release_font_caches = ::testing::AddGlobalTestEnvironment(new ReleaseFontCaches);

class X11PlatformTest : public ::testing::Test {
 protected:
  // Leaves `instance` null both when no Xvfb is found and when it does not start. A server that
  // failed is deleted here because `TearDownTestSuite` only knows `instance`.
  static void SetUpTestSuite() {
    auto exe = find_xvfb();
    if (!exe) return;
    auto* x = new Xvfb();
    if (x->start(*exe)) Xvfb::instance = x;
    else delete x;
  }
  static void TearDownTestSuite() {
    delete Xvfb::instance;
    Xvfb::instance = nullptr;
  }
  void SetUp() override {
    // A missing program skips the test, while a program that is there but did not start fails it.
    // Either way `client` stays null and the test body is not run.
    if (!find_xvfb()) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_NE(Xvfb::instance, nullptr) << "Xvfb did not start";
    client = std::make_unique<Client>(Xvfb::instance->display);
  }
  // Connects a new platform to the suite's server. The check is an EXPECT because an ASSERT cannot
  // be used in a function that returns a value.
  std::shared_ptr<X11Platform> open(MainLoop& loop, bool test_sign = false) {
    auto p = X11Platform::open(Xvfb::instance->display, nullptr, test_sign, loop, excluded);
    EXPECT_TRUE(p->connected());
    return p;
  }

  ExcludedWindows excluded;
  std::unique_ptr<Client> client;
};

// Opens two windows that should be listed among five that should not, then checks the listing, the
// lookup by id and the geometry against the same windows.
TEST_F(X11PlatformTest, ListsTheDisplayAndOnlyTheEligibleWindowsOfOtherApps) {
  MainLoop loop;
  auto alpha = client->window(100, 100, 400, 300, "Alpha", "Editor", 900001, red);
  auto beta = client->window(600, 200, 300, 200, "Beta \u00e9", "Viewer", 900002, green);
  // Each of the windows left out fails in one way only: 30 × 30 in size, no title, this process's
  // own pid, not mapped, or the class "brindlet". A rule that stops working therefore shows up as
  // one extra id.
  client->window(10, 10, 30, 30, "Tiny", "Editor", 900001, red);
  client->window(10, 500, 200, 200, "", "Editor", 900001, red);
  auto ours = client->window(10, 700, 200, 100, "Ours", "Other", static_cast<std::uint32_t>(::getpid()), red);
  client->window(800, 600, 200, 200, "Unmapped", "Editor", 900001, red, false);
  auto branded = client->window(900, 50, 200, 100, "Shell", "brindlet", 900003, red);
  auto p = open(loop);

  auto listing = p->sources();
  ASSERT_EQ(listing.displays.size(), 1u);
  auto& d = listing.displays[0];
  EXPECT_TRUE(d.id.starts_with("display:"));
  EXPECT_EQ(d.width, 1440);
  EXPECT_EQ(d.height, 900);
  EXPECT_TRUE(d.main);
  // With a server the state is 2; `AnswersEmpty` below expects 1 when there is none.
  EXPECT_EQ(listing.windows_state, 2);

  // Nothing restacks the windows here, and X puts a new window above its older siblings, so the
  // later `beta` has to come first.
  std::vector<std::string> ids;
  for (auto& w : listing.windows) ids.push_back(w.id);
  EXPECT_EQ(ids, (std::vector<std::string>{window_id(beta), window_id(alpha)}));  // front to back
  auto* a = by_id(listing.windows, window_id(alpha));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->name, "Alpha");
  EXPECT_EQ(a->width, 400);
  EXPECT_EQ(a->height, 300);
  EXPECT_EQ(a->app, (SourceApp{"Editor", icon_key("", "Editor")}));
  EXPECT_EQ(by_id(listing.windows, window_id(beta))->name, "Beta \u00e9");

  // The number after "window:" may carry a plus sign and still name the same window. A minus sign
  // or trailing text, checked further down, makes the lookup fail.
  auto info = p->source(SourceKind::Window, "window:+" + std::to_string(alpha));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->spec, (SourceSpec{SourceSpec::Window{alpha}}));
  EXPECT_EQ(info->owner_pid, 900001);
  // The geometry holds the window's rectangle, then that of its display, then the window number.
  // For a whole screen both rectangles are the same and the number is 0.
  auto g = p->geometry(*info);
  ASSERT_TRUE(g);
  EXPECT_EQ(*g, (SourceGeometry{{100, 100, 400, 300}, {0, 0, 1440, 900}, alpha}));
  // The rules of the listing also hold for a direct lookup: knowing the id of a window that is
  // left out does not make it a source.
  EXPECT_FALSE(p->source(SourceKind::Window, window_id(ours)));
  EXPECT_FALSE(p->source(SourceKind::Window, window_id(branded)));
  EXPECT_FALSE(p->source(SourceKind::Window, "window:-" + std::to_string(alpha)));
  EXPECT_FALSE(p->source(SourceKind::Window, window_id(alpha) + "x"));
  auto screen = p->source(SourceKind::Screen, d.id);
  ASSERT_TRUE(screen);
  EXPECT_EQ(p->main_display().entry.id, d.id);
  EXPECT_EQ(*p->geometry(*screen), (SourceGeometry{{0, 0, 1440, 900}, {0, 0, 1440, 900}, 0}));
  EXPECT_FALSE(p->source(SourceKind::Screen, "display:4000000000"));
}

TEST_F(X11PlatformTest, StillPicturesMatchWhatWasDrawn) {
  MainLoop loop;
  auto alpha = client->window(100, 100, 400, 300, "Alpha", "Editor", 900011, red);
  auto beta = client->window(700, 500, 300, 200, "Beta", "Viewer", 900012, green);
  auto p = open(loop);
  auto listing = p->sources();
  auto* a = by_id(listing.windows, window_id(alpha));
  ASSERT_NE(a, nullptr);
  // The picture keeps its proportions inside the box: 400 × 300 into 320 × 180 allows factors of
  // 0.8 and 0.6, and the smaller gives 240 × 180.
  auto pic = p->picture(*a, 320, 180);
  ASSERT_TRUE(pic);
  EXPECT_EQ(pic->width, 240u);
  EXPECT_EQ(pic->height, 180u);
  ASSERT_EQ(pic->pixels.size(), 240u * 180 * 4);
  // Samples every seventh pixel both ways, which covers the whole area, edges included, without a
  // check for each of the 43200 pixels.
  for (std::uint32_t y = 0; y < 180; y += 7)
    for (std::uint32_t x = 0; x < 240; x += 7) {
      ASSERT_EQ(bgr(*pic, x, y), (std::array<int, 3>{0, 0, 255})) << x << "," << y;
      ASSERT_EQ(pic->pixels[(y * 240 + x) * 4 + 3], 255);
    }
  auto jpeg = encode_picture_jpeg(*pic);
  EXPECT_TRUE(jpeg);

  auto display = p->picture(listing.displays[0], 320, 180);
  ASSERT_TRUE(display);
  EXPECT_EQ(display->width, 288u);  // 1440 × 900 fitted into 320 × 180
  EXPECT_EQ(display->height, 180u);
  // The display is shrunk by 0.2, so (60, 50) is screen point (300, 250) in Alpha and (170, 120)
  // is (850, 600) in Beta. The third point, (50, 850) on the screen, lies outside both.
  EXPECT_EQ(bgr(*display, 60, 50), (std::array<int, 3>{0, 0, 255}));     // inside Alpha
  EXPECT_EQ(bgr(*display, 170, 120), (std::array<int, 3>{0, 255, 0}));   // inside Beta
  EXPECT_EQ(bgr(*display, 10, 170), (std::array<int, 3>{0, 0, 0}));      // the black root

  // A window of ours, or one in the excluded set, is never pictured; in a
  // picture of the display it is painted over.
  std::uint64_t nums[] = {beta};
  // The listing was taken before this call and still has Beta in it, so the refusal below is
  // decided when the picture is asked for, not when the window was listed.
  EXPECT_EQ(p->exclude_windows(true, nums), exclude_no_capture);
  EXPECT_FALSE(p->picture(*by_id(listing.windows, window_id(beta)), 320, 180));
  auto covered = p->picture(listing.displays[0], 320, 180);
  ASSERT_TRUE(covered);
  EXPECT_EQ(bgr(*covered, 170, 120), (std::array<int, 3>{0, 0, 0}));
  EXPECT_EQ(bgr(*covered, 60, 50), (std::array<int, 3>{0, 0, 255}));
  // Only the id differs from Alpha's entry, so the name and size left in an entry are not enough
  // to get a picture.
  SourceEntry gone = *a;
  gone.id = "window:12345";
  EXPECT_FALSE(p->picture(gone, 320, 180));
}

// Pins where darkness ends: a window with 8 in all three channels gives no picture, while 9 in red
// alone is enough for one. The lit window is 50 × 50, about 10 × 10 in the shrunken display
// picture, so scaling does not lose it.
TEST_F(X11PlatformTest, AnAllDarkPictureIsNone) {
  MainLoop loop;
  auto dark = client->window(100, 100, 200, 200, "Dark", "Editor", 900021, 0x080808);
  auto p = open(loop);
  auto listing = p->sources();
  auto* d = by_id(listing.windows, window_id(dark));
  ASSERT_NE(d, nullptr);
  EXPECT_FALSE(p->picture(*d, 320, 180));
  client->window(100, 100, 50, 50, "Lit", "Other", 900022, 0x090000);  // red 9 on top
  EXPECT_TRUE(p->picture(listing.displays[0], 320, 180));
}

TEST_F(X11PlatformTest, IconsComeFromNetWmIcon) {
  MainLoop loop;
  auto w = client->window(100, 100, 200, 200, "Iconic", "Painter", 900031, red);
  // The property is a run of images, each a width, a height and then its pixels as 0xAARRGGBB. The
  // second, 2 × 2 in half-transparent red, is there to be passed over.
  std::vector<std::uint32_t> icon{16, 16};
  for (int i = 0; i < 256; ++i) icon.push_back(0xff0000ff);  // opaque blue
  icon.insert(icon.end(), {2, 2, 0x80ff0000, 0x80ff0000, 0x80ff0000, 0x80ff0000});
  client->set_cardinals(w, "_NET_WM_ICON", XCB_ATOM_CARDINAL, icon);
  client->sync();
  auto p = open(loop);
  auto key = icon_key("", "Painter");
  // An icon is known by its key only after `sources` has met a window of that app, so the same
  // call succeeds after the listing.
  EXPECT_FALSE(p->app_icon(key));  // not listed yet
  p->sources();
  auto pic = p->app_icon(key);
  ASSERT_TRUE(pic);
  EXPECT_EQ(pic->width, 64u);
  EXPECT_EQ(pic->height, 64u);
  // Opaque blue in the middle shows that the 16 × 16 image was taken and enlarged to 64 × 64; the
  // small one would have given red.
  EXPECT_EQ(bgr(*pic, 32, 32), (std::array<int, 3>{255, 0, 0}));
  EXPECT_EQ(pic->pixels[(32 * 64 + 32) * 4 + 3], 255);
  EXPECT_TRUE(encode_icon_png(*pic));
}

TEST_F(X11PlatformTest, TheSignIsPlacedDrawnKeptOutOfPicturesAndStops) {
  {
    // No one runs this loop, so `show` has to return an error; if it waited for the loop, the join
    // would hang. Joining first also makes `early` fit to read here.
    MainLoop idle;
    auto p = open(idle);
    std::expected<SignShown, std::string> early;
    std::thread([&] { early = p->host_sign()->show({1, Scope::OnlyMe, 0}, nullptr); }).join();
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error(), "no AppKit main loop to draw on");
  }
  // This loop does run on a thread of its own. It is declared before `p`, so the platform is
  // destroyed while the loop still exists.
  brindlet_app_host::test_support::MainLoopThread main;
  auto p = open(main.loop);
  std::atomic<int> stops{0};
  auto shown = p->host_sign()->show({1, Scope::OnlyMe, 0},
                                    std::make_shared<std::function<void()>>([&] { ++stops; }));
  ASSERT_TRUE(shown) << shown.error();
  ASSERT_EQ(shown->windows.size(), 1u);
  auto w = static_cast<xcb_window_t>(shown->windows[0]);
  auto* geo = xcb_get_geometry_reply(client->c, xcb_get_geometry(client->c, w), nullptr);
  ASSERT_NE(geo, nullptr);
  // The sign is centred at the top: (1440 - 300) / 2 = 570, with 8 pixels above it.
  EXPECT_EQ(geo->x, 570);
  EXPECT_EQ(geo->y, 8);
  EXPECT_EQ(geo->width, 300);
  EXPECT_EQ(geo->height, 44);
  std::free(geo);
  // Showing again changes the sign in place: the window number stays the same, which the later
  // checks on `w` rely on.
  auto again = p->host_sign()->show({2, Scope::Everyone, 0}, nullptr);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->windows, shown->windows);

  // The sign is not offered as a source, and with sharing 0 a display picture
  // shows black where it is.
  auto listing = p->sources();
  EXPECT_EQ(by_id(listing.windows, window_id(w)), nullptr);
  EXPECT_FALSE(p->source(SourceKind::Window, window_id(w)));
  // The root is black already, so black at the sign's place would prove nothing without this green
  // window behind it.
  client->window(0, 0, 1440, 900, "Backdrop", "Editor", 900041, green);
  auto hidden = p->host_sign()->show({1, Scope::OnlyMe, 0},
                                     std::make_shared<std::function<void()>>([&] { ++stops; }));
  ASSERT_TRUE(hidden);
  // Asked for at full size, so picture coordinates are screen coordinates: (720, 30) lies in the
  // sign and (720, 100) below it.
  auto pic = p->picture(p->sources().displays[0], 1440, 900);
  ASSERT_TRUE(pic);
  EXPECT_EQ(bgr(*pic, 720, 30), (std::array<int, 3>{0, 0, 0}));
  EXPECT_EQ(bgr(*pic, 720, 100), (std::array<int, 3>{0, 255, 0}));
  ASSERT_TRUE(p->host_sign()->show({1, Scope::OnlyMe, 1},
                                   std::make_shared<std::function<void()>>([&] { ++stops; })));
  auto shown_pic = p->picture(p->sources().displays[0], 1440, 900);
  ASSERT_TRUE(shown_pic);
  EXPECT_NE(bgr(*shown_pic, 720, 30), (std::array<int, 3>{0, 0, 0}));

  // Pressing Stop (through XTest) calls the handler.
  int bx = 570 + 220 + 35, by = 8 + 8 + 14;
  xcb_test_fake_input(client->c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, client->screen->root, bx, by, 0);
  xcb_test_fake_input(client->c, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  xcb_test_fake_input(client->c, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  client->sync();
  EXPECT_TRUE(eventually([&] { return stops == 1; }));

  p->host_sign()->hide();
  client->sync();
  // A window that was only unmapped would still report its geometry. The null reply shows that
  // `hide` destroyed it.
  auto* gone = xcb_get_geometry_reply(client->c, xcb_get_geometry(client->c, w), nullptr);
  EXPECT_EQ(gone, nullptr);
  std::free(gone);

  auto test_sign = open(main.loop, true);
  auto t = test_sign->host_sign()->show({0, Scope::Off, 0}, nullptr);
  ASSERT_TRUE(t);
  auto* tgeo = xcb_get_geometry_reply(client->c, xcb_get_geometry(client->c, t->windows[0]), nullptr);
  ASSERT_NE(tgeo, nullptr);
  // The test sign sits at the bottom right instead: 1440 - 300 - 12 = 1128 and 900 - 44 - 12 =
  // 844, a margin of 12 for a sign of 300 × 44.
  EXPECT_EQ(tgeo->x, 1128);
  EXPECT_EQ(tgeo->y, 844);
  std::free(tgeo);
  test_sign->host_sign()->hide();
}

// The test itself writes the root's `_NET_ACTIVE_WINDOW`, the property a window manager would
// keep, to move the front app about. Each write is followed by a wait for the watcher before
// `front_app` is read.
TEST_F(X11PlatformTest, FrontAppAndItsWatcher) {
  brindlet_app_host::test_support::MainLoopThread main;
  auto editor = client->window(100, 100, 200, 200, "Doc", "Editor", 900051, red);
  auto shell = client->window(400, 100, 200, 200, "Shell", "Brindlet", 900052, red);
  client->set_text(editor, "_GTK_APPLICATION_ID", "UTF8_STRING", "org.example.Editor");
  auto p = open(main.loop);
  EXPECT_FALSE(p->front_app());
  std::atomic<int> changes{0};
  auto watch = p->watch_front_app(std::make_shared<std::function<void()>>([&] { ++changes; }));
  client->set_cardinals(client->screen->root, "_NET_ACTIVE_WINDOW", XCB_ATOM_WINDOW, {editor});
  client->sync();
  // At least one rather than exactly one, because a single switch may be reported more than once.
  EXPECT_TRUE(eventually([&] { return changes >= 1; }));
  EXPECT_EQ(p->front_app(), (FrontApp{"Editor", "Editor", false}));
  client->set_cardinals(client->screen->root, "_NET_ACTIVE_WINDOW", XCB_ATOM_WINDOW, {shell});
  client->sync();
  EXPECT_TRUE(eventually([&] { return changes >= 2; }));
  // A window of the class "Brindlet" is answered with an empty second field and the flag set,
  // unlike any other app.
  EXPECT_EQ(p->front_app(), (FrontApp{"Brindlet", "", true}));
  // Dropping the handle ends the watch. The count is read after that, so a call made before the
  // end cannot upset the comparison.
  watch.reset();
  int before = changes;
  client->set_cardinals(client->screen->root, "_NET_ACTIVE_WINDOW", XCB_ATOM_WINDOW, {editor});
  client->sync();
  // That nothing happens can only be checked by giving a late callback time to arrive.
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(changes, before);
  // The property belongs to the root and outlives this test's windows, so it is set to no window
  // for the tests that follow.
  client->set_cardinals(client->screen->root, "_NET_ACTIVE_WINDOW", XCB_ATOM_WINDOW, {0});
  client->sync();
}

TEST_F(X11PlatformTest, SourceWatchSeesNewWindows) {
  brindlet_app_host::test_support::MainLoopThread main;
  auto p = open(main.loop);
  std::atomic<int> changes{0};
  // The watch has to be in place before the window opens. The handle is kept in `watch` because
  // letting it go would end the watch.
  auto watch = p->watch_sources(std::make_shared<std::function<void()>>([&] { ++changes; }));
  client->window(100, 100, 200, 200, "New", "Editor", 900061, red);
  EXPECT_TRUE(eventually([&] { return changes >= 1; }));
}

TEST_F(X11PlatformTest, HotKeyIsGrabbedOrReportedHeld) {
  brindlet_app_host::test_support::MainLoopThread main;
  auto p = open(main.loop);
  // There are two results in one: the outer tells whether the loop ran the call, the inner whether
  // the keys were grabbed.
  auto got = main.loop.on_main_thread([&] { return p->register_hot_key(nullptr); });
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got) << got->error();
  // A second program asking for the same keys is refused by the server.
  auto other = open(main.loop);
  // `p` must still be alive here, since a key grab lasts only as long as its connection. The 10 in
  // the message is X's BadAccess, the error for a grab another client holds.
  auto held = other->register_hot_key(nullptr);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error(), "the keys are held by another program (10)");
}

TEST_F(X11PlatformTest, PermissionsAreFactsOfTheSession) {
  MainLoop loop;
  auto p = open(loop);
  auto perms = p->permissions();
  ASSERT_EQ(perms.size(), 4u);
  EXPECT_EQ(perms[0], (OsPermission{"screen_recording", true, PermissionState::allowed}));
  EXPECT_EQ(perms[1], (OsPermission{"accessibility", true, PermissionState::allowed}));
  // `can_capture` answers with the permission that is lacking, so an empty answer means capture is
  // possible.
  EXPECT_FALSE(p->can_capture(p->main_display()));
  EXPECT_EQ(p->source_blocked(p->main_display()).tag, 0);
  EXPECT_EQ(p->platform(), Platform::linux);
  // A place on the display has scale 1. One at x = 5000, beyond the 1440 pixels, belongs to no
  // display and gets 2.
  EXPECT_EQ(p->screen_scale_at(100, 100, 10, 10), 1.0);
  EXPECT_EQ(p->screen_scale_at(5000, 100, 10, 10), 2.0);
}

TEST_F(X11PlatformTest, TheWorkerMakesJpegsAndPngsOfRealSources) {
  MainLoop loop;
  auto w = client->window(100, 100, 300, 200, "Worked", "Painter", 900071, red);
  std::vector<std::uint32_t> icon{2, 2, 0xff00ff00, 0xff00ff00, 0xff00ff00, 0xff00ff00};
  client->set_cardinals(w, "_NET_WM_ICON", XCB_ATOM_CARDINAL, icon);
  client->sync();
  auto p = open(loop);
  // The worker must have something to notify, but this test polls for results instead.
  struct Wakeup : pictures::PumpWakeup {
    void notify() override {}
  };
  auto worker = pictures::start_thread(p, std::make_shared<Wakeup>());
  auto listing = p->sources();
  worker.shared()->set_wanted(listing);
  std::vector<pictures::PictureResult> got;
  // `take_results` hands over what is ready and keeps none of it, so the results are gathered over
  // many polls. Three are due here: one icon, one display and one window, in that order.
  ASSERT_TRUE(eventually([&] {
    for (auto& r : worker.shared()->take_results()) got.push_back(std::move(r));
    return got.size() >= 1 + listing.displays.size() + listing.windows.size();
  }));
  worker.stop();
  auto* first = std::get_if<pictures::PictureResult::Icon>(&got[0].value);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->icon, icon_key("", "Painter"));
  // A PNG file has the letters "PNG" in its second to fourth bytes, and a JPEG starts with FF D8;
  // this tells the formats apart without decoding.
  EXPECT_EQ(std::string(first->png.begin() + 1, first->png.begin() + 4), "PNG");
  auto& display = std::get<pictures::PictureResult::Picture>(got[1].value);
  EXPECT_EQ(display.id, listing.displays[0].id);
  ASSERT_TRUE(display.jpeg);
  EXPECT_EQ((*display.jpeg)[0], 0xFF);
  EXPECT_EQ((*display.jpeg)[1], 0xD8);
  auto& window = std::get<pictures::PictureResult::Picture>(got[2].value);
  EXPECT_EQ(window.id, window_id(w));
  EXPECT_TRUE(window.jpeg);
}

// Not on the fixture, so it runs even where Xvfb is not installed. With no server at that display,
// the questions still get answers: empty lists, no picture, and screen recording reported as the
// permission lacking.
TEST(X11PlatformUnreachable, AnswersEmpty) {
  MainLoop loop;
  ExcludedWindows excluded;
  auto p = X11Platform::open(std::string(":9999"), nullptr, false, loop, excluded);
  EXPECT_FALSE(p->connected());
  auto listing = p->sources();
  EXPECT_TRUE(listing.displays.empty());
  EXPECT_TRUE(listing.windows.empty());
  EXPECT_EQ(listing.windows_state, 1);
  EXPECT_EQ(p->permissions()[0].state, PermissionState::grantable);
  EXPECT_EQ(p->can_capture(p->main_display()), Permission::ScreenRecording);
  EXPECT_EQ(p->source_blocked(p->main_display()), (BlockState{2, Permission::ScreenRecording}));
  EXPECT_FALSE(p->picture(SourceEntry{"display:0", "", std::nullopt, 100, 100, 0, true, false}, 320, 180));
  EXPECT_FALSE(p->front_app());
  // The computer's name does not depend on the X connection, so it is there even now.
  EXPECT_FALSE(p->computer_name().empty());
}

}  // namespace
