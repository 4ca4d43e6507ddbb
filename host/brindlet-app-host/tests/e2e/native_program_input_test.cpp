// The real `brindlet` on an X server of the test's own. With `--input log`:
// the input core is placed on the shared display as the platform reports it,
// once, however many passes of the pump a viewer's joining and watching causes
// (each pass compares), and a viewer's keys and buttons become the log
// injector's lines. With `--input real`: a viewer's pointer, keys, characters,
// wheel and buttons reach the X display through XTEST.
#include "e2e/program_host.hpp"

#include "brindlet_capture_mac_testing/xvfb.hpp"
#include "brindlet_msp/input_record.hpp"
#include "support/x11_target.hpp"

#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>
#include <sys/uio.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace brindlet_app_host::test_support {
namespace {

class NativeProgramInput : public ProgramHost {
 protected:
  void SetUp() override {
    ProgramHost::SetUp();
    const auto xvfb = brindlet_capture_mac::testing::find_xvfb();
    if (!xvfb || !xvfb_.start(*xvfb, screen())) GTEST_SKIP() << "no X server for the host's platform";
  }
  // The X server's one screen.
  virtual std::string screen() const { return "1440x900x24"; }
  void TearDown() override {
    host_.reset();
    ProgramHost::TearDown();
  }

  std::size_t geometry_lines() const {
    const std::string log = entry_test::slurp(root_ / "data" / "host.log");
    std::size_t n = 0;
    for (std::size_t at = log.find("input geometry "); at != std::string::npos; at = log.find("input geometry ", at + 1)) {
      ++n;
    }
    return n;
  }

  // The owner's viewer with the `input` track (and no picture), once the host
  // configured the track.
  std::unique_ptr<ViewClient> input_viewer() {
    auto options = view_options(3);
    options.track.clear();
    options.records = {"input"};
    auto viewer = std::make_unique<ViewClient>(io_, std::move(options));
    const bool configured = turn_until(nullptr, io_, {viewer.get()}, [&] {
      return viewer->records_configs().contains("input") || viewer->closed().has_value();
    }, kProgramLimit);
    EXPECT_TRUE(configured && viewer->records_configs().contains("input"))
        << ::testing::PrintToString(viewer->seen()) << "\n" << printed();
    return viewer;
  }

  // Sends `events` as one input record, as a Player's sender writes it.
  void send_input(ViewClient& viewer, std::initializer_list<brindlet_msp::InputEvent> events) {
    brindlet_msp::InputPacket packet;
    packet.start(++sequence_, 1);
    for (const auto& e : events) ASSERT_TRUE(brindlet_msp::wire::encode_input_record(packet, e).has_value());
    ASSERT_TRUE(viewer.send_record("input", 1, packet.finish()));
    turn_until(nullptr, io_, {&viewer}, [] { return false; }, std::chrono::milliseconds(50));
  }

  bool log_has(const std::string& text) {
    const auto log_path = root_ / "data" / "host.log";
    return entry_test::eventually([&] { return entry_test::slurp(log_path).find(text) != std::string::npos; },
                                  std::chrono::seconds(20));
  }

  brindlet_capture_mac::testing::Xvfb xvfb_;
  boost::asio::io_context io_;
  std::uint32_t sequence_ = 0;
};

namespace input_event = brindlet_msp::input;

input_event::Key program_input_key(std::uint16_t vk, bool down) { return input_event::Key{!down, 0, vk, 0}; }

// Gives the X server's monitor of the first output a new size, as a change of
// the display's mode would: the monitor is defined again over the same output.
// The request is written out by hand: the library's own SetMonitor call sends
// a request of the wrong length on this system.
bool program_input_resize_monitor(const std::string& display, std::uint16_t width, std::uint16_t height) {
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  bool done = false;
  const xcb_query_extension_reply_t* randr = xcb_connection_has_error(c) ? nullptr : xcb_get_extension_data(c, &xcb_randr_id);
  if (randr && randr->present) {
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    std::free(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
    xcb_randr_output_t output = 0;
    if (auto* r = xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, root, 1), nullptr)) {
      for (auto it = xcb_randr_get_monitors_monitors_iterator(r); it.rem && !output; xcb_randr_monitor_info_next(&it)) {
        if (it.data->nOutput > 0) output = xcb_randr_monitor_info_outputs(it.data)[0];
      }
      std::free(r);
    }
    const char name[] = "RESIZED";
    auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
    if (output && atom) {
      struct {
        std::uint8_t major, minor;
        std::uint16_t length;
        xcb_window_t window;
        xcb_randr_monitor_info_t info;
        xcb_randr_output_t output;
      } request{};
      static_assert(sizeof request == 36);
      request.major = randr->major_opcode;
      request.minor = XCB_RANDR_SET_MONITOR;
      request.length = sizeof request / 4;
      request.window = root;
      request.info.name = atom->atom;
      request.info.primary = 1;
      request.info.nOutput = 1;
      request.info.width = width;
      request.info.height = height;
      request.info.width_in_millimeters = 300;
      request.info.height_in_millimeters = 200;
      request.output = output;
      iovec parts[3]{};
      parts[2].iov_base = &request;
      parts[2].iov_len = sizeof request;
      xcb_protocol_request_t raw{1, nullptr, 0, 1};
      const xcb_void_cookie_t sent{xcb_send_request(c, XCB_REQUEST_RAW | XCB_REQUEST_CHECKED, parts + 2, &raw)};
      xcb_generic_error_t* error = xcb_request_check(c, sent);
      done = error == nullptr && !xcb_connection_has_error(c);
      std::free(error);
    }
    std::free(atom);
  }
  xcb_disconnect(c);
  return done;
}

TEST_F(NativeProgramInput, TheInputCoreIsPlacedOnTheSharedDisplayOnce) {
  ASSERT_TRUE(start_host({"--input", "log"}, {{"DISPLAY", xvfb_.display}, {"BRINDLET_LOG", "debug"}})) << printed();
  const auto log_path = root_ / "data" / "host.log";
  const std::string placed =
      "geometry=Some(InputGeometry { view: Rect { x: 0, y: 0, width: 1440, height: 900 }, env: Rect { x: 0, y: 0, "
      "width: 1440, height: 900 }, window: 0 })";
  ASSERT_TRUE(entry_test::eventually(
      [&] { return entry_test::slurp(log_path).find(placed) != std::string::npos; }, kProgramLimit))
      << entry_test::slurp(log_path);

  // A viewer joins and watches: its session, subscriptions and pictures wake
  // the pump again and again.
  boost::asio::io_context io;
  ViewClient viewer(io, view_options());
  std::size_t units = 0;
  const bool watched = turn_until(nullptr, io, {&viewer}, [&] {
    while (viewer.take_unit()) ++units;
    return units >= 30 || viewer.closed().has_value();
  }, kProgramLimit);
  ASSERT_TRUE(watched) << "units: " << units << entry_test::slurp(log_path);
  ASSERT_FALSE(viewer.closed()) << viewer.closed()->reason;
  EXPECT_EQ(geometry_lines(), 1u) << entry_test::slurp(log_path);

  ASSERT_EQ(::kill(host_->pid(), SIGTERM), 0);
  ASSERT_EQ(host_->wait(kProgramLimit), 0) << host_->err();
}

TEST_F(NativeProgramInput, TheLogModeWritesAViewersKeysAndButtons) {
  ASSERT_TRUE(start_host({"--input", "log"}, {{"DISPLAY", xvfb_.display}})) << printed();
  auto viewer = input_viewer();
  ASSERT_NO_FATAL_FAILURE(send_input(*viewer, {program_input_key(0x41, true), program_input_key(0x41, false)}));
  ASSERT_NO_FATAL_FAILURE(send_input(*viewer, {input_event::MouseButton{false, 2}}));
  EXPECT_TRUE(log_has("inject key KeyStroke { vk: 65, down: true, flags: 0, extended: false }")) << printed();
  EXPECT_TRUE(log_has("inject key KeyStroke { vk: 65, down: false, flags: 0, extended: false }"));
  EXPECT_TRUE(log_has("inject mouse_button Right true"));
}

TEST_F(NativeProgramInput, AGuestsHeldKeyIsReleasedWhenTheSharedDisplayChanges) {
  ASSERT_TRUE(start_host({"--input", "log"}, {{"DISPLAY", xvfb_.display}, {"BRINDLET_LOG", "debug"}})) << printed();
  ASSERT_TRUE(log_has("input geometry")) << printed();
  auto viewer = input_viewer();
  // Held down, and never let go by the viewer.
  ASSERT_NO_FATAL_FAILURE(send_input(*viewer, {program_input_key(0x41, true)}));
  ASSERT_TRUE(log_has("inject key KeyStroke { vk: 65, down: true, flags: 0, extended: false }")) << printed();
  const std::string released = "inject key KeyStroke { vk: 65, down: false, flags: 0, extended: false }";
  EXPECT_EQ(entry_test::slurp(root_ / "data" / "host.log").find(released), std::string::npos);

  ASSERT_TRUE(program_input_resize_monitor(xvfb_.display, 720, 900));
  EXPECT_TRUE(log_has("view: Rect { x: 0, y: 0, width: 720, height: 900 }")) << entry_test::slurp(root_ / "data" / "host.log");
  EXPECT_TRUE(log_has(released)) << entry_test::slurp(root_ / "data" / "host.log");
}

class NativeProgramRealInput : public NativeProgramInput {
 protected:
  std::string screen() const override { return "1920x1080x24"; }
  // Where the pointer is, as `xdotool getmouselocation` reads it (as the X
  // server's pointer query reads it when xdotool is not installed).
  std::pair<int, int> pointer(input_mac_test::Target& target) {
    const std::string cmd = "DISPLAY=" + xvfb_.display + " xdotool getmouselocation 2>/dev/null";
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      int x = -1, y = -1;
      const int read = std::fscanf(p, "x:%d y:%d", &x, &y);
      if (::pclose(p) == 0 && read == 2) return {x, y};
    }
    return target.pointer();
  }
};

TEST_F(NativeProgramRealInput, AViewersInputReachesTheXDisplay) {
  using Arrived = input_mac_test::Arrived;
  using Kind = Arrived::Kind;
  input_mac_test::Target target(xvfb_.display, 0, 0, 1920, 1080);
  ASSERT_TRUE(start_host({"--input", "real"}, {{"DISPLAY", xvfb_.display}, {"BRINDLET_LOG", "debug"}})) << printed();
  // The pointer lands once the pump placed the input core on the display.
  ASSERT_TRUE(log_has("input geometry")) << printed();
  auto viewer = input_viewer();

  ASSERT_NO_FATAL_FAILURE(send_input(*viewer, {input_event::MouseAbsolute{0.5f, 0.5f}}));
  EXPECT_TRUE(entry_test::eventually([&] { return pointer(target) == std::pair{960, 540}; }, std::chrono::seconds(20)))
      << pointer(target).first << "," << pointer(target).second << "\n" << printed();

  const std::uint16_t shift = 0x10, a = 0x41, f21 = 0x84, pause = 0x13;
  ASSERT_NO_FATAL_FAILURE(send_input(
      *viewer, {program_input_key(a, true), program_input_key(a, false), program_input_key(shift, true),
                program_input_key(a, true), program_input_key(a, false), program_input_key(shift, false),
                program_input_key(f21, true), program_input_key(f21, false), program_input_key(pause, true),
                program_input_key(pause, false), input_event::Text{0x1F600}}));
  std::vector<Arrived> keys;
  const std::vector<Arrived> typed{{Kind::key_press, 'a'},        {Kind::key_release, 'a'},
                                   {Kind::key_press, 0xffe1},     {Kind::key_press, 'A'},
                                   {Kind::key_release, 'A'},      {Kind::key_release, 0xffe1},
                                   {Kind::key_press, 0x101f600},  {Kind::key_release, 0x101f600}};
  entry_test::eventually([&] {
    for (const auto& e : target.drain(std::chrono::milliseconds(20))) keys.push_back(e);
    return keys.size() >= typed.size();
  }, std::chrono::seconds(20));
  EXPECT_EQ(keys, typed) << printed();

  ASSERT_NO_FATAL_FAILURE(send_input(*viewer, {input_event::Scroll{0, 120}}));
  ASSERT_NO_FATAL_FAILURE(send_input(*viewer, {input_event::MouseButton{false, 3}, input_event::MouseButton{true, 3}}));
  std::vector<Arrived> presses;
  entry_test::eventually([&] {
    for (const auto& e : target.drain(std::chrono::milliseconds(20)))
      if (e.kind == Kind::button_press) presses.push_back(e);
    return presses.size() >= 2;
  }, std::chrono::seconds(20));
  EXPECT_EQ(presses, (std::vector<Arrived>{{Kind::button_press, 4}, {Kind::button_press, 8}})) << printed();
  EXPECT_EQ(target.drain(), std::vector<Arrived>{}) << "nothing more";
}

}  // namespace
}  // namespace brindlet_app_host::test_support
