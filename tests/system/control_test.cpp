// Control as the people at both ends meet it: the host runs with real input on
// an X server of the test's own, where a test window holds the focus. A viewer
// the owner gave mouse and keys moves the host's pointer (as xdotool reads it)
// and types into the window; a watching guest moves and types nothing; the
// clipboard goes both ways for a viewer whose clipboard switch is on; a
// viewer's mark shows on the host's overlay (and, not yet, in another viewer's
// pictures).
#include "support/owner_tool.hpp"
#include "support/program.hpp"
#include "support/x11_target.hpp"

#include "brindlet_capture_mac_testing/xvfb.hpp"
#include "brindlet_marks/view.hpp"

#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <thread>

#include <sys/wait.h>

namespace brindlet_system_test {
namespace {

// Where the host's pointer is, as xdotool reads it: "x:<x> y:<y>".
std::string pointer_at(const std::string& display) {
  const std::string out = output_of("DISPLAY=" + display + " xdotool getmouselocation 2>/dev/null");
  const auto screen = out.find(" screen:");
  return screen == std::string::npos ? out : out.substr(0, screen);
}

// The text the window received: the characters of the keys pressed in it.
std::string typed(const std::vector<input_mac_test::Arrived>& arrived) {
  std::string text;
  for (const auto& a : arrived) {
    if (a.kind == input_mac_test::Arrived::Kind::key_press && a.detail >= 0x20 && a.detail < 0x7f)
      text += static_cast<char>(a.detail);
  }
  return text;
}

class SystemControl : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto xvfb = brindlet_capture_mac::testing::find_xvfb();
    if (!xvfb) GTEST_SKIP() << "Xvfb is not installed";
    if (std::system("command -v xdotool >/dev/null 2>&1") != 0) GTEST_SKIP() << "xdotool is not installed";
    ASSERT_TRUE(xvfb_.start(*xvfb, "1280x720x24")) << "Xvfb did not start";
    xvfb_ends_.emplace(xvfb_.pid);
    folder_ = run_folder("control");
    auto env = host_env();
    env["DISPLAY"] = xvfb_.display;
    owned_ = std::make_unique<OwnedHost>(folder_, host_args(), env);
    ASSERT_TRUE(owned_->start_owner()) << owned_->why();
  }

  // The host's options: the fixture picture, and real input on the X server.
  virtual std::vector<std::string> host_args() { return {"--fixture", "--input", "real"}; }
  // More of the host's environment (made once the run's folder is).
  virtual std::map<std::string, std::optional<std::string>> host_env() { return {}; }

  void TearDown() override {
    for (auto& player : players_) {
      if (!player->poll()) {
        EXPECT_EQ(player->stop(60s), 0) << player->printed();
      }
    }
    if (owned_ && owned_->owner_running()) {
      owned_->owner().close_input();
      EXPECT_EQ(owned_->owner().wait(60s), 0) << owned_->owner_printed();
    }
    if (owned_) {
      EXPECT_EQ(owned_->host().stop(60s), 0) << owned_->host().printed();
    }
    if (!folder_.empty()) {
      EXPECT_EQ(secret_sightings(folder_, {owned_->link().ticket.substr(owned_->link().ticket.rfind('.') + 1)}),
                std::vector<std::string>{});
    }
  }

  // A Player joining by the link, with its control words on standard input;
  // its person id once the owner's model shows it.
  std::pair<Program*, std::string> join(const std::string& name,
                                        std::map<std::string, std::optional<std::string>> env = {}) {
    const auto before = owned_->people_ids();
    auto start = owned_->player(name, folder_, {"--evidence", (folder_ / (name + "-evidence")).string(),
                                                "--control-stdin"});
    for (auto& [key, value] : env) start.env[key] = value;
    players_.push_back(std::make_unique<Program>(std::move(start)));
    Program* player = players_.back().get();
    EXPECT_TRUE(player->wait_event("connected", 120s)) << player->printed();
    const std::string people = "\npeople " + std::to_string(before.size() + 1) + " ";
    EXPECT_TRUE(owned_->owner().wait_text(people, 60s)) << owned_->owner_printed();
    for (const auto& id : owned_->people_ids()) {
      if (std::find(before.begin(), before.end(), id) == before.end()) return {player, id};
    }
    ADD_FAILURE() << "no new person: " << owned_->owner_printed();
    return {player, ""};
  }

  brindlet_capture_mac::testing::Xvfb xvfb_;
  std::optional<EndsWithTheTest> xvfb_ends_;  // after the server: goes first
  fs::path folder_;
  std::unique_ptr<OwnedHost> owned_;
  std::vector<std::unique_ptr<Program>> players_;
};

// The guest the owner gave nothing moves the pointer and types nothing, even
// with its window in front.
TEST_F(SystemControl, AWatchingGuestMovesThePointerAndTypesNothing) {
  input_mac_test::Target window(xvfb_.display, 100, 100, 600, 400);
  auto [guest, guest_id] = join("guest");
  ASSERT_FALSE(guest_id.empty());
  ASSERT_TRUE(guest->wait_event([](const nlohmann::json& e) {
    return e.value("event", "") == "session" && e.value("level", "") == "watch_only";
  }, 60s)) << guest->printed();
  const std::string start = pointer_at(xvfb_.display);
  ASSERT_TRUE(start.starts_with("x:")) << start;
  for (const char* line : {"window focus", "input mouse 200 120", "input key 11", "input key 12", "input click left"})
    ASSERT_TRUE(guest->send_line(line));
  // Long enough for the lines to have reached the host and been posted there.
  const auto arrived = window.drain(std::chrono::milliseconds(3000));
  EXPECT_EQ(typed(arrived), "");
  EXPECT_TRUE(arrived.empty());
  EXPECT_EQ(pointer_at(xvfb_.display), start) << "the guest moved the pointer";
}

// The owner raises a watching viewer to mouse and keys during its visit: from
// then on its pointer motion and keys reach the host's display.
TEST_F(SystemControl, AViewerGivenMouseAndKeysMovesThePointerAndTypesIntoTheWindow) {
  input_mac_test::Target window(xvfb_.display, 100, 100, 600, 400);
  auto [controller, controller_id] = join("controller");
  ASSERT_FALSE(controller_id.empty());
  auto answer = owned_->command("person.set_level", "id=" + controller_id + " level=mouse_and_keys per_visit=true");
  ASSERT_TRUE(answer && answer->starts_with("answer person.set_level ok")) << owned_->owner_printed();
  ASSERT_TRUE(controller->wait_event([](const nlohmann::json& e) {
    return e.value("event", "") == "session" && e.value("level", "") == "mouse_and_keys";
  }, 60s)) << controller->printed();

  const std::string start = pointer_at(xvfb_.display);
  ASSERT_TRUE(start.starts_with("x:")) << start;
  for (const char* line : {"window focus", "input mouse 200 120", "input key 11", "input key 12"})
    ASSERT_TRUE(controller->send_line(line));
  std::string text;
  std::string moved = start;
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < end && (text != "hi" || moved == start)) {
    text += typed(window.drain(std::chrono::milliseconds(300)));
    moved = pointer_at(xvfb_.display);
  }
  EXPECT_NE(moved, start);
  EXPECT_EQ(text, "hi");
}

// Scratch clipboard files of a test Player: "copy" is what the Player's side
// offers (sequence, empty flag, format, data), "received" what it was given
// (format, data).
void offer_on_player(const fs::path& scratch, std::uint64_t sequence, const std::string& text) {
  fs::create_directories(scratch);
  std::string bytes;
  for (int i = 0; i < 8; ++i) bytes += static_cast<char>((sequence >> (8 * i)) & 0xff);
  bytes += '\0';  // not empty
  bytes += '\1';  // plain text
  bytes += text;
  const auto pending = scratch / "copy.pending";
  std::ofstream(pending, std::ios::binary) << bytes;
  fs::rename(pending, scratch / "copy");
}

std::string received_on_player(const fs::path& scratch) {
  std::ifstream in(scratch / "received", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The clipboard between the host's X display and a viewer whose clipboard
// switch the owner turned on, after raising it to mouse and keys.
class SystemControlClipboard : public SystemControl {
 protected:
  // The host sharing the X server's screen itself: with the fixture picture its
  // clipboard would be the test store, not the X display's.
  std::vector<std::string> host_args() override { return {"--input", "real"}; }

  // The viewer, raised and with its switch on, its window in front; its
  // Player's clipboard side is the scratch folder `scratch`.
  Program* viewer_with_clipboard(const fs::path& scratch) {
    auto [controller, controller_id] = join("controller", {{"BRINDLET_CLIPBOARD_SCRATCH", scratch.string()}});
    EXPECT_FALSE(controller_id.empty());
    auto answer = owned_->command("person.set_level", "id=" + controller_id + " level=mouse_and_keys per_visit=true");
    EXPECT_TRUE(answer && answer->starts_with("answer person.set_level ok")) << owned_->owner_printed();
    answer = owned_->command("person.set_clipboard", "id=" + controller_id + " on=true");
    EXPECT_TRUE(answer && answer->starts_with("answer person.set_clipboard ok")) << owned_->owner_printed();
    EXPECT_TRUE(controller->send_line("window focus"));
    return controller;
  }
};

// What xclip puts on the host's CLIPBOARD reaches the viewer's side.
TEST_F(SystemControlClipboard, WhatTheHostCopiesReachesTheViewer) {
  if (std::system("command -v xclip >/dev/null 2>&1") != 0) GTEST_SKIP() << "xclip is not installed";
  const auto scratch = folder_ / "controller-clipboard";
  Program* controller = viewer_with_clipboard(scratch);
  // xclip owns the host's CLIPBOARD (and ends with the X server). A copy made
  // before the viewer's clipboard track is open is not offered to it later, so
  // the text is copied again every few seconds until it arrives.
  const std::string host_text = "copied on the host";
  std::string received;
  const auto end = std::chrono::steady_clock::now() + 90s;
  while (std::chrono::steady_clock::now() < end && received != "\1" + host_text) {
    ASSERT_EQ(std::system(("printf '%s' '" + host_text + "' | DISPLAY=" + xvfb_.display +
                           " xclip -selection clipboard -i >/dev/null 2>&1").c_str()),
              0);
    const auto again = std::chrono::steady_clock::now() + 4s;
    while (std::chrono::steady_clock::now() < again && received != "\1" + host_text) {
      std::this_thread::sleep_for(200ms);
      received = received_on_player(scratch);
    }
  }
  EXPECT_EQ(received, "\1" + host_text) << controller->printed();
}

// What the viewer's side copies reaches the host's CLIPBOARD when the viewer
// pastes there (as it does when its window gains the focus), and xclip reads it.
TEST_F(SystemControlClipboard, WhatTheViewerCopiesReachesTheHostWhenItPastes) {
  if (std::system("command -v xclip >/dev/null 2>&1") != 0) GTEST_SKIP() << "xclip is not installed";
  const auto scratch = folder_ / "controller-clipboard";
  Program* controller = viewer_with_clipboard(scratch);
  const std::string player_text = "copied on the viewer";
  // A click takes the controls; the copy is made; Ctrl+V (V's scan code, left
  // Ctrl) sends the viewer's clipboard ahead of the keys. Pasted again every
  // few seconds (a fresh copy each time) until it arrives: the viewer's side
  // takes part only once its clipboard track is open.
  std::string pasted;
  std::uint64_t sequence = 7;
  const auto end = std::chrono::steady_clock::now() + 90s;
  while (std::chrono::steady_clock::now() < end && pasted != player_text) {
    for (const char* line : {"window press 0.5 0.5", "window release 0.5 0.5"})
      ASSERT_TRUE(controller->send_line(line));
    offer_on_player(scratch, ++sequence, player_text);
    for (const char* line : {"window key 25 down 64", "window key 25 up 64"})
      ASSERT_TRUE(controller->send_line(line));
    const auto again = std::chrono::steady_clock::now() + 4s;
    while (std::chrono::steady_clock::now() < again && pasted != player_text) {
      std::this_thread::sleep_for(300ms);
      pasted = output_of("DISPLAY=" + xvfb_.display + " timeout 5 xclip -selection clipboard -o 2>/dev/null");
    }
  }
  EXPECT_EQ(pasted, player_text) << controller->printed();
}

// A Player lays its strokes over the picture at 92 % opacity, so a stroke's
// pixel lies up to 8 % of the full range (20) from its colour, whatever the
// picture beneath; the picture's coding moves it a little more.
constexpr int kBlendedTolerance = 28;

// The shape of the host's fixture picture (1280×720).
constexpr double kPictureAspect = 16.0 / 9.0;

// How far down the picture the test's line is drawn (0 to 1).
constexpr double kLineY = 0.75;

// Where the host's marks overlay is placed on the X screen (its evidence area).
constexpr int kAreaX = 100;
constexpr int kAreaY = 60;
constexpr int kAreaW = 640;
constexpr int kAreaH = 360;

// How many pixels of `rgb` (straight RGB, 3 bytes a pixel) are within
// `tolerance` of one of the marks' colours in every channel.
std::size_t mark_pixels(const std::string& rgb, int tolerance = 2) {
  std::size_t n = 0;
  for (std::size_t i = 0; i + 2 < rgb.size(); i += 3) {
    const int r = static_cast<unsigned char>(rgb[i]);
    const int g = static_cast<unsigned char>(rgb[i + 1]);
    const int b = static_cast<unsigned char>(rgb[i + 2]);
    for (const std::uint32_t c : brindlet_marks::mark_colours) {
      if (std::abs(r - int(c >> 16)) <= tolerance && std::abs(g - int((c >> 8) & 0xff)) <= tolerance &&
          std::abs(b - int(c & 0xff)) <= tolerance) {
        ++n;
        break;
      }
    }
  }
  return n;
}

// The overlay's area of the X screen, straight RGB.
std::string grab_area(const std::string& display) {
  std::string out;
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(c) == 0) {
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    auto* r = xcb_get_image_reply(
        c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, kAreaX, kAreaY, kAreaW, kAreaH, ~0u), nullptr);
    if (r != nullptr) {
      const auto* d = xcb_get_image_data(r);
      const int n = xcb_get_image_data_length(r);
      for (int i = 0; i + 3 < n; i += 4) out += {char(d[i + 2]), char(d[i + 1]), char(d[i])};
      std::free(r);
    }
  }
  xcb_disconnect(c);
  return out;
}

// A Player's evidence pictures (`frame-<n>.png`) numbered after `after`, with
// their numbers, in their order.
std::vector<std::pair<long, fs::path>> frames_after(const fs::path& evidence, long after) {
  std::vector<std::pair<long, fs::path>> frames;
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(evidence, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("frame-") || !name.ends_with(".png")) continue;
    const long n = std::strtol(name.c_str() + 6, nullptr, 10);
    if (n > after) frames.emplace_back(n, entry.path());
  }
  std::sort(frames.begin(), frames.end());
  return frames;
}

// Its latest evidence picture and its number; -1 for none yet.
std::pair<long, fs::path> latest_frame(const fs::path& evidence) {
  auto frames = frames_after(evidence, -1);
  if (frames.empty()) return {-1, {}};
  return frames.back();
}

// A picture as ffmpeg decodes the file: straight RGB, 3 bytes a pixel.
struct Picture {
  std::string rgb;
  int width = 0, height = 0;
};

Picture read_picture(const fs::path& png) {
  Picture p;
  // The width and height are the first two fields of the PNG header chunk.
  const std::string head = slurp(png).substr(0, 24);
  if (head.size() < 24) return p;
  const auto be32 = [&](std::size_t at) {
    return int(std::uint32_t(std::uint8_t(head[at])) << 24 | std::uint32_t(std::uint8_t(head[at + 1])) << 16 |
               std::uint32_t(std::uint8_t(head[at + 2])) << 8 | std::uint32_t(std::uint8_t(head[at + 3])));
  };
  p.width = be32(16);
  p.height = be32(20);
  p.rgb = output_of("ffmpeg -v error -nostdin -i '" + png.string() + "' -f rawvideo -pix_fmt rgb24 - 2>/dev/null");
  if (p.width <= 0 || p.height <= 0 || p.rgb.size() != std::size_t(p.width) * std::size_t(p.height) * 3) p = {};
  return p;
}

// The pixels in a mark colour in a band around the drawn line: across the
// picture at three quarters of its height, from 42 % to 58 % of its width. The
// test pattern is neutral grey there, and every mark colour is far from grey.
// The picture fills the window's width or height with its own shape kept,
// centred.
std::size_t stroke_pixels(const Picture& after, double picture_aspect) {
  if (after.rgb.empty()) return 0;
  double w = after.width, h = after.width / picture_aspect;
  if (h > after.height) {
    h = after.height;
    w = h * picture_aspect;
  }
  const int x0 = int((after.width - w) / 2 + 0.42 * w), x1 = int((after.width - w) / 2 + 0.58 * w);
  const int mid = int((after.height - h) / 2 + kLineY * h);
  std::size_t n = 0;
  for (int y = std::max(0, mid - 8); y <= std::min(after.height - 1, mid + 8); ++y) {
    const std::size_t row = std::size_t(y) * std::size_t(after.width);
    n += mark_pixels(after.rgb.substr((row + std::size_t(x0)) * 3, std::size_t(x1 - x0) * 3), kBlendedTolerance);
  }
  return n;
}

// The host's marks overlay placed in a known area of the X screen, as its
// evidence hook places it.
class SystemControlMarks : public SystemControl {
 protected:
  std::map<std::string, std::optional<std::string>> host_env() override {
    const auto area = folder_ / "marks-evidence";
    fs::create_directories(area);
    std::ofstream(area / "area") << kAreaX << " " << kAreaY << " " << kAreaW << " " << kAreaH << " 1\n";
    return {{"BRINDLET_MARKS_EVIDENCE", area.string()}};
  }

  // A line across the picture at kLineY of its height, at full pressure; drawn
  // again until the host's screen shows it (the switch reaches the Player's row
  // a little after the owner's answer, and drawing waits for it). Gives the
  // mark pixels the screen showed last.
  std::size_t draw_until_shown(Program& drawer, std::size_t screen_before) {
    std::size_t screen_after = screen_before;
    const auto until_screen = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until_screen && screen_after < screen_before + 50) {
      for (const char* line : {"mark draw on", "mark down 0.40 0.75 1", "mark move 0.45 0.75 1",
                               "mark move 0.50 0.75 1", "mark move 0.55 0.75 1", "mark move 0.60 0.75 1", "mark up"})
        if (!drawer.send_line(line)) return screen_after;
      const auto until_try = std::chrono::steady_clock::now() + 3s;
      while (std::chrono::steady_clock::now() < until_try && screen_after < screen_before + 50) {
        std::this_thread::sleep_for(200ms);
        screen_after = mark_pixels(grab_area(xvfb_.display));
      }
    }
    return screen_after;
  }
};

// A viewer the owner let point and draw draws a stroke: the host's overlay
// shows it on the X screen, in a mark colour where the screen had none.
TEST_F(SystemControlMarks, AViewersMarkShowsOnTheHostsOverlay) {
  auto answer = owned_->command("marks.set", "drawing=true show_on_my_screen=true");
  ASSERT_TRUE(answer && answer->starts_with("answer marks.set ok")) << owned_->owner_printed();
  auto [drawer, drawer_id] = join("drawer");
  ASSERT_FALSE(drawer_id.empty());
  answer = owned_->command("person.set_point_and_draw", "id=" + drawer_id + " on=true");
  ASSERT_TRUE(answer && answer->starts_with("answer person.set_point_and_draw ok")) << owned_->owner_printed();

  const std::size_t screen_before = mark_pixels(grab_area(xvfb_.display));

  const std::size_t screen_after = draw_until_shown(*drawer, screen_before);
  EXPECT_GE(screen_after, screen_before + 50) << "the host's screen shows no stroke\n" << drawer->printed();
}

// A stroke drawn by one viewer shows in another viewer's picture, across its
// middle where it was drawn, and the watcher reports it once it became visible.
TEST_F(SystemControlMarks, AViewersMarkShowsInTheOtherViewersPicture) {
  auto answer = owned_->command("marks.set", "drawing=true show_on_my_screen=true");
  ASSERT_TRUE(answer && answer->starts_with("answer marks.set ok")) << owned_->owner_printed();
  auto [drawer, drawer_id] = join("drawer");
  auto [watcher, watcher_id] = join("watcher");
  ASSERT_FALSE(drawer_id.empty());
  ASSERT_FALSE(watcher_id.empty());
  answer = owned_->command("person.set_point_and_draw", "id=" + drawer_id + " on=true");
  ASSERT_TRUE(answer && answer->starts_with("answer person.set_point_and_draw ok")) << owned_->owner_printed();

  // The picture before anything is drawn: a second after the first one.
  const auto watcher_evidence = folder_ / "watcher-evidence";
  const auto until_first = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until_first && !watcher->printed().contains("\"first_picture\""))
    std::this_thread::sleep_for(200ms);
  std::this_thread::sleep_for(1500ms);
  const auto [before_number, before_path] = latest_frame(watcher_evidence);
  ASSERT_GE(before_number, 0) << watcher->printed();
  const Picture before = read_picture(before_path);
  ASSERT_FALSE(before.rgb.empty()) << before_path;
  const std::size_t screen_before = mark_pixels(grab_area(xvfb_.display));

  const std::size_t screen_after = draw_until_shown(*drawer, screen_before);
  EXPECT_GE(screen_after, screen_before + 50) << "the host's screen shows no stroke\n" << drawer->printed();

  ASSERT_EQ(stroke_pixels(before, kPictureAspect), 0u) << before_path;
  // The line is 16 % of the picture's width long and at least a pixel thick.
  const std::size_t want = std::size_t(0.16 * std::min(before.width, int(before.height * kPictureAspect)));
  // Every picture the watcher writes is looked at, not only the latest: on a
  // loaded machine several are written while one is decoded here, and the
  // stroke may be in one of those alone.
  std::size_t seen = 0;
  long looked_at = before_number;
  const auto until_picture = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until_picture && seen < want) {
    std::this_thread::sleep_for(200ms);
    for (const auto& [n, path] : frames_after(watcher_evidence, looked_at)) {
      const Picture picture = read_picture(path);
      if (picture.rgb.empty()) break;  // still being written: again next time
      looked_at = n;
      seen = std::max(seen, stroke_pixels(picture, kPictureAspect));
      if (seen >= want) break;
    }
  }
  EXPECT_GE(seen, want) << "the watcher's picture shows no stroke\n" << watcher->printed();
  EXPECT_TRUE(watcher->printed().contains("\"event\":\"mark\"")) << watcher->printed();
}

}  // namespace
}  // namespace brindlet_system_test
