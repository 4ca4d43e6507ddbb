/*
 * Checks what the desktop probe reports about windows against a real X server. Each test places
 * windows through the target's own connection, whose methods wait for the server, and then asks
 * the probe over its separate connection. Window stacking, map state and the registered own
 * windows are changed between questions, so answers kept from an earlier question would fail.
 */
#include "brindlet_input_mac/x11_desktop_probe.hpp"

#include <gtest/gtest.h>

#include "brindlet_capture_mac/excluded_windows.hpp"
#include "brindlet_capture_mac_testing/xvfb.hpp"
#include "support/x11_target.hpp"

namespace brindlet_input_mac {
namespace {

namespace bi = brindlet_input;

class X11DesktopProbeTest : public input_mac_test::OnXvfb {
 protected:
  void SetUp() override {
    OnXvfb::SetUp();
    // A skip or a fatal failure only returns from the base SetUp, so it has to be checked before
    // using the display.
    if (IsSkipped() || HasFatalFailure()) return;
    target = std::make_unique<input_mac_test::Target>(display, 100, 100, 800, 600);
    probe = X11DesktopProbe::open(display.c_str(), &own);
    ASSERT_NE(probe, nullptr);
  }

  // Declared before the probe, which was given its address, so it is destroyed after it.
  brindlet_capture_mac::ExcludedWindows own;
  std::unique_ptr<input_mac_test::Target> target;
  std::unique_ptr<X11DesktopProbe> probe;
};

TEST_F(X11DesktopProbeTest, FrontWindowAndFramesComeFromTheServer) {
  EXPECT_TRUE(probe->can_confine());
  EXPECT_FALSE(probe->owner_busy());
  EXPECT_EQ(probe->pointer_area(), std::nullopt);
  EXPECT_TRUE(probe->window_in_front(target->window));
  EXPECT_FALSE(probe->window_in_front(target->window + 1));
  EXPECT_EQ(probe->front_window_frame(), (bi::FrontWindow{bi::FrontWindow::State::Known, {100, 100, 800, 600}}));
  EXPECT_EQ(probe->window_frame(target->window), (bi::WindowFrame{bi::WindowFrame::State::Known, {100, 100, 800, 600}}));
  EXPECT_EQ(probe->window_frame(0x3fffffff).state, bi::WindowFrame::State::Gone);
  // X window ids have 32 bits. A wider id must count as gone and not be cut down to some other
  // window's id.
  EXPECT_EQ(probe->window_frame(std::uint64_t{1} << 40).state, bi::WindowFrame::State::Gone);
}

TEST_F(X11DesktopProbeTest, APointIsOnTheTopmostMappedWindowThatHoldsIt) {
  // Covers x 500 to 699 and y 400 to 599, so 550, 450 lies on both windows and only the stacking
  // decides.
  const std::uint32_t over = target->cover(500, 400, 200, 200);
  target->publish_stacking({target->window, over});
  EXPECT_TRUE(probe->point_on_window(target->window, 150, 150));
  EXPECT_FALSE(probe->point_on_window(target->window, 550, 450));  // covered
  EXPECT_TRUE(probe->point_on_window(over, 550, 450));
  EXPECT_FALSE(probe->point_on_window(target->window, 50, 50));    // outside
  // The published list still names the window, so the probe has to notice that it is no longer
  // mapped.
  target->unmap(over);
  EXPECT_TRUE(probe->point_on_window(target->window, 550, 450));
}

TEST_F(X11DesktopProbeTest, OwnWindowsAreTheRegisteredOnesThatAreShown) {
  const std::uint32_t sign = target->cover(1600, 20, 300, 80);
  EXPECT_FALSE(probe->point_on_own_window(1700, 50));
  // Registered after the probe was opened, so the probe must read the set at the time of the
  // question.
  own.set(2, {sign});
  EXPECT_TRUE(probe->point_on_own_window(1700, 50));
  EXPECT_FALSE(probe->point_on_own_window(1500, 50));
  // Still registered but no longer shown, so the point is free again.
  target->unmap(sign);
  EXPECT_FALSE(probe->point_on_own_window(1700, 50));
}

TEST(X11DesktopProbeNoDisplay, AnUnreachableDisplayGivesNoProbe) {
  EXPECT_EQ(X11DesktopProbe::open(":65000"), nullptr);
}

}  // namespace
}  // namespace brindlet_input_mac
