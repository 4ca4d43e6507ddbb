// The cover watch: the decision over described windows, the once-a-second
// turn with its two lines, when it may ask at all, and the X11 window stack
// against an Xvfb screen of the test's own with windows placed by a second
// X client (skipped when Xvfb is not installed).
#include "brindlet_player/cover.hpp"
#include "brindlet_player/net/session_stats.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include <xcb/xcb.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "brindlet_player/stats_counters.hpp"
#include "support/child.hpp"
#include "support/xvfb.hpp"

// Last: Xlib's macros must not reach the headers above.
#include <SDL_syswm.h>

namespace brindlet_player::cover {
namespace {

// Covers x from 100 up to but not including 500, and y from 100 up to 400. The edge cases below
// are built on these bounds, and the real window in the X11 tests has the same place and size.
constexpr ScreenRect cover_stream_rect{100, 100, 400, 300};
constexpr ScreenRect cover_screen{0, 0, 1920, 1080};

// Builds a window that counts as covering when it overlaps the stream. The cases then change one
// property at a time, so a different result can be put down to that property.
AboveWindow cover_window(ScreenRect bounds, std::string owner = "Other") {
  AboveWindow w;
  w.viewable = true;
  w.bounds = bounds;
  w.owner = std::move(owner);
  return w;
}

// Goes through the reasons for passing over a window. The decision is made on plain descriptions,
// so this needs no window system.
TEST(CoverDecision, WhichWindowsAboveCount) {
  const pid_t self = ::getpid();
  // Lies wholly inside the stream window, so position is never the reason when one of these is not
  // counted.
  const ScreenRect over{150, 150, 100, 100};
  struct Case {
    const char* name;
    AboveWindow window;
    // The name reported as covering, or nothing when the window does not count.
    std::optional<std::string> owner;
  };
  // Each call starts from a fresh counting window and applies one change to it.
  auto with = [&](auto change) {
    AboveWindow w = cover_window(over);
    change(w);
    return w;
  };
  // Sharing an edge is not overlapping: the stream ends at 100 + 400 = 500, so a window starting
  // at x = 500 shares no pixel with it, while one starting at 499 shares a column. A missing class
  // name does not stop a window from counting.
  const std::vector<Case> cases{
      {"an ordinary window over ours", cover_window(over), "Other"},
      {"opacity 0", with([](AboveWindow& w) { w.opacity = 0; }), std::nullopt},
      {"opacity above 0", with([](AboveWindow& w) { w.opacity = 1; }), "Other"},
      {"our own process's", with([&](AboveWindow& w) { w.pid = static_cast<std::uint32_t>(self); }), std::nullopt},
      {"another process's", with([&](AboveWindow& w) { w.pid = static_cast<std::uint32_t>(self) + 1; }), "Other"},
      {"dock type", with([](AboveWindow& w) { w.role = WindowRole::dock; }), std::nullopt},
      {"desktop type", with([](AboveWindow& w) { w.role = WindowRole::desktop; }), std::nullopt},
      {"not viewable", with([](AboveWindow& w) { w.viewable = false; }), std::nullopt},
      {"without bounds", with([](AboveWindow& w) { w.bounds.reset(); }), std::nullopt},
      {"touching our right edge only", cover_window({500, 100, 50, 300}), std::nullopt},
      {"touching our bottom edge only", cover_window({100, 400, 400, 50}), std::nullopt},
      {"one pixel inside our right edge", cover_window({499, 100, 50, 300}), "Other"},
      {"notification smaller than the screen, overlapping",
       with([](AboveWindow& w) { w.role = WindowRole::notification; }), "Other"},
      {"notification the screen's size", [] {
         // A notification with the screen's own size is passed over although it lies on top of the
         // stream.
         AboveWindow w = cover_window(cover_screen);
         w.role = WindowRole::notification;
         return w;
       }(), std::nullopt},
      {"notification as wide but shorter than the screen", [] {
         // As wide as the screen but 200 high instead of 1080. It reaches the stream's rows from
         // 100 to 199, so it counts like an ordinary window.
         AboveWindow w = cover_window({0, 0, 1920, 200});
         w.role = WindowRole::notification;
         return w;
       }(), "Other"},
      {"no class name", cover_window(over, "?"), "?"},
  };
  for (const auto& c : cases) {
    const std::vector<AboveWindow> above{c.window};
    EXPECT_EQ(covering_owner({cover_stream_rect, cover_screen}, above, self), c.owner) << c.name;
  }
}

// The list runs from front to back and the first window that counts gives the name.
TEST(CoverDecision, TheFrontmostCountingWindowNamesTheOwner) {
  // Clear is passed over for its opacity and Away because it starts at x = 2000, beyond the
  // stream. Front is the first that counts, and Back is never reported.
  AboveWindow clear = cover_window({150, 150, 10, 10}, "Clear");
  clear.opacity = 0;
  const std::vector<AboveWindow> above{clear, cover_window({2000, 0, 10, 10}, "Away"),
                                       cover_window({150, 150, 10, 10}, "Front"), cover_window({150, 150, 10, 10}, "Back")};
  EXPECT_EQ(covering_owner({cover_stream_rect, cover_screen}, above, ::getpid()), "Front");
  EXPECT_EQ(covering_owner({cover_stream_rect, cover_screen}, {}, ::getpid()), std::nullopt);
}

// The name ends up in a log line, so it has to be valid UTF-8, not empty and at most 127 bytes. A
// name that breaks this is replaced as a whole, not shortened or repaired.
TEST(CoverDecision, OwnerNamesThatCannotBeShownReadAsAQuestionMark) {
  EXPECT_EQ(owner_name("Firefox"), "Firefox");
  EXPECT_EQ(owner_name(std::string(127, 'a')), std::string(127, 'a'));
  EXPECT_EQ(owner_name(std::string(128, 'a')), "?");
  EXPECT_EQ(owner_name(""), "?");
  // Valid text outside ASCII is kept as it is.
  EXPECT_EQ(owner_name("\xC3\xA9t\xC3\xA9"), "\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(owner_name("bad\xFFname"), "?");
  // A two-byte character cut off after its first byte is invalid too.
  EXPECT_EQ(owner_name("cut\xC3"), "?");
}

// The property holds an instance name and a class name, each ended by a zero byte. The class is
// preferred, and the instance name serves when it stands alone.
TEST(CoverDecision, TheClassOfWmClassNamesTheOwner) {
  struct Case {
    std::string bytes;
    std::string owner;
  };
  using namespace std::string_literals;
  // The string literals keep their inner zero bytes, which a plain C string would lose. A missing
  // final zero is accepted, and a third part is ignored, so the split class gives Ed. The bytes C0
  // 80 are an overlong form that UTF-8 forbids, hence the question mark.
  for (const auto& c : {Case{"tool\0Editor\0"s, "Editor"}, Case{"tool\0Editor"s, "Editor"},
                        Case{"solo\0"s, "solo"}, Case{"solo"s, "solo"}, Case{"\0\0"s, "?"}, Case{""s, "?"},
                        Case{"tool\0Ed\0itor\0"s, "Ed"}, Case{"tool\0"s + std::string(128, 'x') + "\0"s, "?"},
                        Case{"tool\0\xC0\x80\0"s, "?"}}) {
    EXPECT_EQ(owner_from_wm_class(c.bytes), c.owner) << c.bytes;
  }
}

// A stack that says what the test sets and counts the questions.
struct CoverScriptedStack final : WindowStack {
  // By default the place is known and nothing lies above, which is the uncovered state. Resetting
  // either member plays a window system that cannot tell.
  std::optional<StreamPlace> where = StreamPlace{cover_stream_rect, cover_screen};
  std::optional<std::vector<AboveWindow>> list = std::vector<AboveWindow>{};
  // The two counters let a test show that a turn asked nothing, which the output alone could not
  // tell.
  int places = 0;
  int lists = 0;
  std::optional<StreamPlace> place() override {
    ++places;
    return where;
  }
  std::optional<std::vector<AboveWindow>> above() override {
    ++lists;
    return list;
  }
};

// Joins a watch to a scripted stack, a clock moved by hand and a captured log. The watch holds
// pointers back into this object, so it must stay where it was built.
struct CoverRig {
  CoverRig() {
    auto owned = std::make_unique<CoverScriptedStack>();
    // Kept before ownership goes to the watch, so that tests can change the script between turns.
    stack = owned.get();
    Watch::Options options;
    options.enabled = true;
    options.now = [this] { return now; };
    options.err = &err;
    watch = std::make_unique<Watch>(std::move(owned), stats, options);
  }
  // Moves the clock on and turns once; what the turn wrote.
  std::string turn_after(std::chrono::milliseconds step) {
    now += step;
    // Cleared first, so that the result holds just what this turn wrote.
    err.str("");
    watch->turn();
    return err.str();
  }
  // The watch reads this member through the function set above and writes to the stream below. It
  // is declared last and so destroyed first, while both still exist.
  Watch::Clock::time_point now{std::chrono::seconds(1000)};
  std::ostringstream err;
  std::shared_ptr<StatsCounters> stats = std::make_shared<StatsCounters>();
  CoverScriptedStack* stack = nullptr;
  std::unique_ptr<Watch> watch;
};

constexpr std::string_view cover_line_covered =
    "brindlet-player: the stream window is covered by a window of Editor: on-glass times are not valid while it is\n";
constexpr std::string_view cover_line_clear = "brindlet-player: the stream window is no longer covered\n";

// The watch reports changes of state, not each check, and it checks at most once a second however
// often it is turned.
TEST(CoverWatchTurn, TellsEachChangeOnceAndPublishesIt) {
  using std::chrono::milliseconds;
  CoverRig r;
  EXPECT_EQ(r.turn_after(milliseconds(0)), "");  // the first turn checks at once
  EXPECT_EQ(r.stack->lists, 1);
  EXPECT_FALSE(r.stats->covered.load());

  r.stack->list = std::vector<AboveWindow>{cover_window({200, 200, 50, 50}, "Editor")};
  // One millisecond short of the interval; the next turn, 1 ms later, completes the 1000 ms and
  // asks.
  EXPECT_EQ(r.turn_after(milliseconds(999)), "");  // not due yet: nothing asked
  EXPECT_EQ(r.stack->lists, 1);
  EXPECT_EQ(r.turn_after(milliseconds(1)), cover_line_covered);
  // The shared counter changes in the same turn as the log line.
  EXPECT_TRUE(r.stats->covered.load());

  // Another window covers instead within the second: no new line.
  r.stack->list = std::vector<AboveWindow>{cover_window({200, 200, 50, 50}, "Terminal")};
  // Only covered or not covered counts as a state, so a change of owner is silent.
  EXPECT_EQ(r.turn_after(milliseconds(1000)), "");
  EXPECT_TRUE(r.stats->covered.load());

  r.stack->list = std::vector<AboveWindow>{};
  EXPECT_EQ(r.turn_after(milliseconds(1000)), cover_line_clear);
  EXPECT_FALSE(r.stats->covered.load());
  EXPECT_EQ(r.turn_after(milliseconds(1000)), "");
  // The checks fell at 0, 1000, 2000, 3000 and 4000 ms. The turn at 999 ms asked nothing.
  EXPECT_EQ(r.stack->lists, 5);
}

// What the watch publishes is what the session's next `stats` event says.
TEST(CoverWatchTurn, TheNextStatsEventSaysWhetherTheWindowIsCovered) {
  using std::chrono::milliseconds;
  CoverRig r;
  // Reads the same counters that the watch writes; they are the only link between the two.
  net::SessionStats session(*r.stats, 0, "lan", false);
  std::uint64_t now_us = 0;
  // Steps the session's own time by 250 ms until an event is ready, at most four steps or one
  // second. The time carries on from call to call and is separate from the watch's clock.
  const auto next_event = [&] {
    std::optional<Event::Stats> event;
    for (int i = 0; i < 4 && !event; ++i) {
      now_us += 250'000;
      (void)session.report(0, net::ReceptionCounters{}, std::nullopt, now_us);
      event = session.stats(now_us);
    }
    return event;
  };
  EXPECT_EQ(r.turn_after(milliseconds(0)), "");
  auto event = next_event();
  ASSERT_TRUE(event.has_value());
  EXPECT_FALSE(event->covered);

  r.stack->list = std::vector<AboveWindow>{cover_window({200, 200, 50, 50}, "Editor")};
  EXPECT_EQ(r.turn_after(milliseconds(1000)), cover_line_covered);
  event = next_event();
  ASSERT_TRUE(event.has_value());
  // The event is made after the turn and so carries the new state.
  EXPECT_TRUE(event->covered);

  r.stack->list = std::vector<AboveWindow>{};
  EXPECT_EQ(r.turn_after(milliseconds(1000)), cover_line_clear);
  event = next_event();
  ASSERT_TRUE(event.has_value());
  EXPECT_FALSE(event->covered);
}

// Not knowing ends the covered state instead of keeping the last answer, so a failing query cannot
// leave the warning standing.
TEST(CoverWatchTurn, AWindowSystemThatCannotTellCountsAsNotCovered) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    bool no_place;
  };
  for (const auto& c : {Case{"no native window", true}, Case{"no window list", false}}) {
    CoverRig r;
    r.stack->list = std::vector<AboveWindow>{cover_window({200, 200, 50, 50}, "Editor")};
    // Starting from covered makes the later change visible; from the uncovered state both failures
    // would pass in silence.
    EXPECT_EQ(r.turn_after(milliseconds(0)), cover_line_covered) << c.name;
    if (c.no_place) {
      r.stack->where.reset();
    } else {
      r.stack->list.reset();
    }
    EXPECT_EQ(r.turn_after(milliseconds(1000)), cover_line_clear) << c.name;
    EXPECT_FALSE(r.stats->covered.load()) << c.name;
  }
}

// Asking the window system is limited to the one setup that needs the answer: the latency log on
// and evidence off. The other three setups must not query even once.
TEST(CoverWatchTurn, AsksForTheWindowListOnlyWithTheLatencyLogOutsideEvidenceRuns) {
  struct Case {
    bool latency_log;
    bool evidence;
    int lists;
  };
  for (const auto& c : {Case{false, false, 0}, Case{false, true, 0}, Case{true, true, 0}, Case{true, false, 1}}) {
    auto stack = std::make_unique<CoverScriptedStack>();
    auto* seen = stack.get();
    stack->list = std::vector<AboveWindow>{cover_window({200, 200, 50, 50})};
    auto stats = std::make_shared<StatsCounters>();
    auto watch = make_watch(std::move(stack), stats, c.latency_log, c.evidence);
    // These turns use the real clock and follow each other directly, so only the first is due for
    // a check.
    for (int i = 0; i < 3; ++i) watch->turn();
    // One check asks once for the place and once for the list, which makes two questions in the
    // enabled case and none in the others.
    EXPECT_EQ(seen->lists + seen->places, c.lists * 2) << c.latency_log << c.evidence;
    // The script has a covering window in each case, so a false here comes from the watch being
    // off.
    EXPECT_EQ(stats->covered.load(), c.lists > 0) << c.latency_log << c.evidence;
  }
}

// ---------------------------------------------------------------- on X11

// A second X client that places windows over the stream window.
class CoverX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping leaves the setup early, but the teardown still runs, which is why it tests each
    // handle before releasing it.
    if (!testing::on_path("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    server_ = testing::start_xvfb();
    ASSERT_TRUE(server_.has_value()) << "Xvfb did not start or named no display";
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
    window_ = SDL_CreateWindow("stream", 100, 100, 400, 300, SDL_WINDOW_SHOWN);
    ASSERT_NE(window_, nullptr) << SDL_GetError();
    SDL_PumpEvents();
    // With no name given, the display comes from the DISPLAY variable. This connection belongs to
    // the test alone and is separate from the one SDL opened.
    conn_ = xcb_connect(nullptr, nullptr);
    // xcb_connect does not return null on failure, so the error has to be asked for.
    ASSERT_EQ(xcb_connection_has_error(conn_), 0);
    root_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
  }
  void TearDown() override {
    // The connections are closed here while the server still runs, because the server is a member
    // and outlives the teardown.
    if (conn_ != nullptr) xcb_disconnect(conn_);
    if (window_ != nullptr) SDL_DestroyWindow(window_);
    if (SDL_WasInit(SDL_INIT_VIDEO) != 0) SDL_Quit();
  }

  xcb_atom_t atom(const char* name) {
    // The zero argument lets the server create the atom if it does not exist yet. The reply is
    // allocated by the library and must be freed by the caller.
    auto* reply = xcb_intern_atom_reply(conn_, xcb_intern_atom(conn_, 0, std::strlen(name), name), nullptr);
    const xcb_atom_t a = reply->atom;
    std::free(reply);
    return a;
  }
  // Asks something harmless and waits for the answer. The server handles one client's requests in
  // order, so the earlier ones have taken effect by then. Without this wait, the code under test
  // could ask over its own connection before the change arrived.
  void sync() { std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr)); }

  // A window at (x, y) of w × h, mapped on top, with the class `wm_class`
  // ("instance\0class\0", none when empty) and another process's id.
  xcb_window_t place(int x, int y, int w, int h, std::string_view wm_class = std::string_view("tool\0Editor\0", 12)) {
    const xcb_window_t id = xcb_generate_id(conn_);
    const std::uint32_t values[] = {1};  // override-redirect: placed exactly, as no manager runs
    xcb_create_window(conn_, XCB_COPY_FROM_PARENT, id, root_, static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                      static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT, values);
    if (!wm_class.empty()) {
      xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                          static_cast<std::uint32_t>(wm_class.size()), wm_class.data());
    }
    // The parent's process id is certain to differ from ours, so the window passes as another
    // program's.
    set_cardinal(id, "_NET_WM_PID", static_cast<std::uint32_t>(::getppid()));
    // Mapped after its properties are set, so the window does not show before it has its class and
    // process id.
    xcb_map_window(conn_, id);
    sync();
    return id;
  }
  void set_cardinal(xcb_window_t id, const char* name, std::uint32_t value) {
    xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, id, atom(name), XCB_ATOM_CARDINAL, 32, 1, &value);
    sync();
  }
  void move(xcb_window_t id, int x, int y) {
    const std::uint32_t at[] = {static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)};
    xcb_configure_window(conn_, id, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, at);
    sync();
  }
  void destroy(xcb_window_t id) {
    xcb_destroy_window(conn_, id);
    sync();
  }
  // What the X11 stack decides now.
  std::optional<std::string> decide(WindowStack& stack) {
    const auto where = stack.place();
    if (!where) return std::nullopt;
    const auto above = stack.above();
    if (!above) return std::nullopt;
    return covering_owner(*where, *above, ::getpid());
  }

  std::optional<testing::Child> server_;
  SDL_Window* window_ = nullptr;
  xcb_connection_t* conn_ = nullptr;
  xcb_window_t root_ = XCB_NONE;
};

// With no window manager running, the window lies exactly where SDL was told to put it, and the
// expected numbers can be exact.
TEST_F(CoverX11, TheStreamWindowsPlaceIsReadFromTheServer) {
  auto stack = x11_window_stack(window_);
  const auto where = stack->place();
  ASSERT_TRUE(where.has_value());
  EXPECT_EQ(where->window, (ScreenRect{100, 100, 400, 300}));
  EXPECT_EQ(where->screen, (ScreenRect{0, 0, 1920, 1080}));
  // A missing window gives a usable stack that reports no place.
  EXPECT_FALSE(x11_window_stack(nullptr)->place().has_value());
}

// Runs the whole path from real windows on the server through the decision to the log lines. Just
// the clock is under the test's control.
TEST_F(CoverX11, AnotherProgramsWindowMovedOverAndAwayGivesTwoLines) {
  std::ostringstream err;
  auto clock = Watch::Clock::now();
  Watch::Options options;
  options.enabled = true;
  options.now = [&] { return clock; };
  options.err = &err;
  auto stats = std::make_shared<StatsCounters>();
  Watch watch(x11_window_stack(window_), stats, options);

  // Spans x from 1500 to 1699, well to the right of the stream's edge at 500.
  const xcb_window_t other = place(1500, 800, 200, 200);
  watch.turn();
  EXPECT_EQ(err.str(), "");
  EXPECT_FALSE(stats->covered.load());

  // Now it overlaps the stream from x = 300 and y = 200 to the stream's far corner.
  move(other, 300, 200);
  watch.turn();  // within the second: not asked yet
  EXPECT_EQ(err.str(), "");
  clock += std::chrono::seconds(1);
  watch.turn();
  EXPECT_EQ(err.str(), cover_line_covered);
  EXPECT_TRUE(stats->covered.load());

  // A second covering window on top within the second, then the next check:
  // still covered, nothing new.
  const xcb_window_t second = place(150, 150, 50, 50, std::string_view("t\0Terminal\0", 11));
  clock += std::chrono::seconds(1);
  watch.turn();
  // The log was not cleared since the first line, so equality shows that nothing was added.
  EXPECT_EQ(err.str(), cover_line_covered);
  destroy(second);

  // The second window is gone already, so moving this one away leaves the stream clear.
  move(other, 1500, 800);
  err.str("");
  clock += std::chrono::seconds(1);
  watch.turn();
  EXPECT_EQ(err.str(), cover_line_clear);
  EXPECT_FALSE(stats->covered.load());
  clock += std::chrono::seconds(1);
  watch.turn();
  // One more check with nothing changed adds no further line.
  EXPECT_EQ(err.str(), cover_line_clear);
  destroy(other);
}

// The same rules as in the decision tests, but read from real window properties, so a wrong
// property name or format would show up here.
TEST_F(CoverX11, WhatEachWindowSaysDecidesWhetherItCounts) {
  auto stack = x11_window_stack(window_);
  // Nothing covers at the start, so a later result comes from the window placed by the case.
  ASSERT_EQ(decide(*stack), std::nullopt);
  struct Case {
    const char* name;
    int x, y, w, h;
    std::string wm_class;
    const char* cardinal;  // a property set to `value`, when named
    std::uint32_t value;
    const char* type;      // a _NET_WM_WINDOW_TYPE, when named
    std::optional<std::string> owner;
  };
  // The length is given because the text holds zero bytes: 4 + 1 + 6 + 1 = 12.
  const std::string editor("tool\0Editor\0", 12);
  // Each case differs from the first in one respect. The name of 300 bytes is too long to be shown
  // and reads as a question mark, yet the window still counts.
  const std::vector<Case> cases{
      {"another program's window", 200, 200, 100, 100, editor, nullptr, 0, nullptr, "Editor"},
      {"opacity 0", 200, 200, 100, 100, editor, "_NET_WM_WINDOW_OPACITY", 0, nullptr, std::nullopt},
      {"opacity above 0", 200, 200, 100, 100, editor, "_NET_WM_WINDOW_OPACITY", 0x7FFFFFFF, nullptr, "Editor"},
      {"our own process's", 200, 200, 100, 100, editor, "_NET_WM_PID", static_cast<std::uint32_t>(::getpid()),
       nullptr, std::nullopt},
      {"dock type", 200, 200, 100, 100, editor, nullptr, 0, "_NET_WM_WINDOW_TYPE_DOCK", std::nullopt},
      {"desktop type", 200, 200, 100, 100, editor, nullptr, 0, "_NET_WM_WINDOW_TYPE_DESKTOP", std::nullopt},
      {"touching our edge only", 500, 100, 100, 100, editor, nullptr, 0, nullptr, std::nullopt},
      {"notification smaller than the screen, overlapping", 200, 200, 100, 100, editor, nullptr, 0,
       "_NET_WM_WINDOW_TYPE_NOTIFICATION", "Editor"},
      {"notification the screen's size", 0, 0, 1920, 1080, editor, nullptr, 0, "_NET_WM_WINDOW_TYPE_NOTIFICATION",
       std::nullopt},
      {"no WM_CLASS", 200, 200, 100, 100, "", nullptr, 0, nullptr, "?"},
      {"a class name of 300 bytes", 200, 200, 100, 100, std::string("t\0", 2) + std::string(300, 'x') + '\0', nullptr,
       0, nullptr, "?"},
      {"a class name that is not UTF-8", 200, 200, 100, 100, std::string("t\0\xFF\xFE\0", 5), nullptr, 0, nullptr,
       "?"},
      {"only an instance name", 200, 200, 100, 100, std::string("solo\0", 5), nullptr, 0, nullptr, "solo"},
  };
  for (const auto& c : cases) {
    const xcb_window_t id = place(c.x, c.y, c.w, c.h, c.wm_class);
    if (c.cardinal != nullptr) set_cardinal(id, c.cardinal, c.value);
    if (c.type != nullptr) {
      // The window type is itself an atom and the property has the type ATOM, so the helper for
      // cardinals would not do.
      const xcb_atom_t t = atom(c.type);
      xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, id, atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 32, 1, &t);
      sync();
    }
    EXPECT_EQ(decide(*stack), c.owner) << c.name;
    // Removed at once, or it would still cover the stream in the next case.
    destroy(id);
  }
  // An unmapped window and one below ours never count.
  const xcb_window_t hidden = place(200, 200, 100, 100);
  xcb_unmap_window(conn_, hidden);
  sync();
  EXPECT_EQ(decide(*stack), std::nullopt);
  destroy(hidden);
  const xcb_window_t below = place(200, 200, 100, 100);
  // Without a sibling named, this puts the window at the very bottom of the stack, below the
  // stream window.
  const std::uint32_t bottom[] = {XCB_STACK_MODE_BELOW};
  xcb_configure_window(conn_, below, XCB_CONFIG_WINDOW_STACK_MODE, bottom);
  sync();
  EXPECT_EQ(decide(*stack), std::nullopt);
  destroy(below);
}

// When the manager's list contains our window, its order decides; otherwise the order of the
// root's children does. The three lists below try both ways.
TEST_F(CoverX11, AManagersStackingListIsFollowedAndAWindowGoneFromItIsSkipped) {
  // A window manager's list names the client windows bottom to top; here the
  // test writes it itself: ours, a window that is gone by the time it is
  // asked about, then (with the root's own order saying otherwise) one that
  // is ours by process and one that covers.
  SDL_SysWMinfo info;
  // SDL needs its version filled in before the call and refuses to answer otherwise.
  SDL_VERSION(&info.version);
  ASSERT_EQ(SDL_GetWindowWMInfo(window_, &info), SDL_TRUE);
  const auto ours = static_cast<xcb_window_t>(info.info.x11.window);
  const xcb_window_t front = place(200, 200, 100, 100, std::string_view("t\0Listed\0", 9));
  const xcb_window_t gone = place(200, 200, 100, 100);
  // Its id goes into the list although the server no longer knows it. Such a stale entry must be
  // stepped over and not end the search.
  destroy(gone);
  const xcb_window_t own = place(200, 200, 100, 100);
  // Overwrites the parent's id set when the window was placed.
  set_cardinal(own, "_NET_WM_PID", static_cast<std::uint32_t>(::getpid()));
  const xcb_atom_t stacking = atom("_NET_CLIENT_LIST_STACKING");
  auto set_list = [&](std::vector<xcb_window_t> list) {
    xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, root_, stacking, XCB_ATOM_WINDOW, 32,
                        static_cast<std::uint32_t>(list.size()), list.data());
    sync();
  };
  auto stack = x11_window_stack(window_);
  // From the top down, own is passed over as ours and gone no longer exists, so front is the first
  // that counts.
  set_list({ours, front, gone, own});
  EXPECT_EQ(decide(*stack), "Listed");
  // Below ours in the manager's list: nothing covers, whatever the root says.
  set_list({front, gone, own, ours});
  EXPECT_EQ(decide(*stack), std::nullopt);
  // Ours missing from the list: the root's children decide ("own" is on top
  // there and is ours; "front" under it covers).
  set_list({front});
  EXPECT_EQ(decide(*stack), "Listed");
  destroy(own);
  destroy(front);
}

}  // namespace
}  // namespace brindlet_player::cover
