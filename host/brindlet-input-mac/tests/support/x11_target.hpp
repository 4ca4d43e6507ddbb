// A test's own X server and a window on it that takes the keyboard focus and
// records the keys and buttons that reach it, for the tests of what the input
// layer posts.
#pragma once

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "brindlet_capture_mac_testing/xvfb.hpp"

namespace input_mac_test {

/// One Xvfb for the whole test binary (started on first use, 1920x1080);
/// null when it is not installed or did not start.
brindlet_capture_mac::testing::Xvfb* shared_xvfb();

/// A test on the shared Xvfb: skipped when Xvfb is not installed, failed when
/// it did not start; `display` names it once `SetUp` went through.
class OnXvfb : public ::testing::Test {
 protected:
  void SetUp() override;
  std::string display;
};

/// What reached the target window.
struct Arrived {
  enum class Kind { key_press, key_release, button_press, button_release };
  Kind kind;
  std::uint32_t detail;  // the keysym for keys (looked up as the server's map has it now), the button
  bool operator==(const Arrived&) const = default;
};

/// A mapped window covering `rect` that holds the keyboard focus (and is
/// `_NET_ACTIVE_WINDOW`, as a window manager would set it).
class Target {
 public:
  Target(const std::string& display, int x, int y, int w, int h);
  ~Target();
  Target(const Target&) = delete;
  Target& operator=(const Target&) = delete;

  /// Everything that arrived until nothing more came for `quiet`.
  std::vector<Arrived> drain(std::chrono::milliseconds quiet = std::chrono::milliseconds(150));
  /// Where the pointer is.
  std::pair<int, int> pointer();
  /// Another mapped window above everything, not focused.
  std::uint32_t cover(int x, int y, int w, int h);
  void unmap(std::uint32_t window);
  /// Publishes the windows as the client list, front last (as EWMH stacks them).
  void publish_stacking(const std::vector<std::uint32_t>& bottom_to_top);

  xcb_connection_t* c = nullptr;
  xcb_screen_t* screen = nullptr;
  std::uint32_t window = 0;

 private:
  xcb_atom_t atom(const char* name);
};

}  // namespace input_mac_test
