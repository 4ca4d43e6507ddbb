// The input policy asking a real X display: a guest's press over the host's
// own window is dropped, and while a shared window is not in front a guest's
// key press is dropped.
#include <gtest/gtest.h>

#include "brindlet_capture_mac/excluded_windows.hpp"
#include "brindlet_capture_mac/x11/connection.hpp"
#include "brindlet_capture_mac_testing/xvfb.hpp"
#include "brindlet_input/dispatch.hpp"
#include "brindlet_input/geometry.hpp"
#include "brindlet_input/log.hpp"
#include "brindlet_input/log_injector.hpp"
#include "brindlet_input/runtime.hpp"
#include "brindlet_input_mac/x11_desktop_probe.hpp"
#include "brindlet_input_mac/xtest_injector.hpp"
#include "support/log_lines.hpp"
#include "support/x11_target.hpp"

namespace brindlet_input_mac {
namespace {

namespace bi = brindlet_input;

constexpr std::uint8_t probe_policy_guest_rights = bi::rights::keyboard | bi::rights::pointer;

// Joins a real desktop probe to a runtime whose injector only logs. What the policy lets through
// can then be read from the log and nothing is posted to the server, while a separate XTEST
// injector plays the owner's hand on the real pointer.
class X11ProbePolicyTest : public input_mac_test::OnXvfb {
 protected:
  void SetUp() override {
    OnXvfb::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    target = std::make_unique<input_mac_test::Target>(display, 0, 0, 1920, 1080);
    auto probe = X11DesktopProbe::open(display.c_str(), &own);
    ASSERT_NE(probe, nullptr);
    auto runtime = bi::InputRuntime::start(bi::InputConfig::defaults(), std::make_unique<bi::LogInjector>(),
                                           std::make_unique<bi::LogPadDriver>(), std::move(probe));
    ASSERT_TRUE(runtime.has_value());
    // The local variable hides the member of the same name, hence the explicit this.
    this->runtime.emplace(std::move(*runtime));
    mover = XTestInjector::open(display.c_str());
    // The core is shared with the runtime, so it is touched only under its mutex; dispatch() below
    // takes the same lock.
    std::lock_guard lock(shared().core_mutex);
    guest = shared().core.register_client("session:1", probe_policy_guest_rights, nullptr, false);
  }

  bi::InputShared& shared() { return runtime->shared(); }
  // A nonzero window id shares that window, 0 the whole display. The picture stays 1920x1080 in
  // both cases.
  void share(const bi::InputGeometry& g) {
    bi::apply_input_geometry(shared(), last, g.window ? "window" : "display", g, bi::PictureSize{1920, 1080});
  }
  void dispatch(const bi::InputEvent& e) {
    std::lock_guard lock(shared().core_mutex);
    bi::dispatch(shared().core, guest, e, shared().now());
  }
  // The pointer placed by the owner's hand, not by a viewer.
  void put_pointer(float x, float y) {
    ASSERT_TRUE(mover->mouse_absolute(bi::RegionPair{}, x, y).has_value());
    xcb_connection_t* c = mover->connection()->c;
    // Waits until the server has handled the move. The probe asks over another connection and
    // could otherwise still see the old place.
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  }
  // Keeps the injected events and the lines about own windows, so unrelated logging cannot break
  // an exact comparison.
  std::vector<std::string> posted() {
    std::vector<std::string> out;
    for (const auto& l : log.lines())
      if (l.starts_with("info inject ") || l.find("own window") != std::string::npos) out.push_back(l);
    return out;
  }

  // Outlives the runtime, which owns the probe that holds this address, because members are
  // destroyed in reverse order.
  brindlet_capture_mac::ExcludedWindows own;
  std::unique_ptr<input_mac_test::Target> target;
  std::optional<bi::InputRuntime> runtime;
  std::unique_ptr<XTestInjector> mover;
  bi::AppliedGeometry last;
  std::uint64_t guest = 0;
  bi::test_support::LogLines log{bi::inject_target, bi::core_target};
};

TEST_F(X11ProbePolicyTest, AGuestsPressOverTheHostsSignIsDroppedWithTheOwnWindowLine) {
  share({{0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 0});
  // The sign spans x 1600 to 1899 and y 980 to 1059, so the pointer at 1700, 1000 is on it and
  // 1000, 500 is well clear.
  const std::uint32_t sign = target->cover(1600, 980, 300, 80);
  own.set(2, {sign});
  put_pointer(1700, 1000);
  log.clear();
  dispatch(bi::event::MouseButton{bi::PointerButton::Left, true});
  // The release of a dropped press must not reach the injector either; the expected log has the
  // single line for the press.
  dispatch(bi::event::MouseButton{bi::PointerButton::Left, false});
  EXPECT_EQ(posted(), (std::vector<std::string>{"debug a guest's press on brindlet's own window was dropped"}));

  // Beside the sign the press goes through.
  put_pointer(1000, 500);
  log.clear();
  dispatch(bi::event::MouseButton{bi::PointerButton::Right, true});
  EXPECT_EQ(posted(), (std::vector<std::string>{"info inject mouse_button Right true"}));
}

TEST_F(X11ProbePolicyTest, WhileASharedWindowIsNotInFrontAGuestsKeyPressIsDropped) {
  // The new window lies on top, but the target still has the focus and is still named as the
  // active window, so being uppermost does not count as being in front.
  const std::uint32_t shared_window = target->cover(200, 100, 800, 600);
  share({{200, 100, 800, 600}, {0, 0, 1920, 1080}, shared_window});
  log.clear();
  // The focus window (the target) is not the shared one.
  dispatch(bi::event::Key{0, 0, true, false, 0x41});
  EXPECT_EQ(posted(), std::vector<std::string>{});

  // Once the shared window is in front, the same key goes through.
  const xcb_atom_t active = [&] {
    // The length is passed without a terminator: _NET_ACTIVE_WINDOW has 18 characters.
    auto* r = xcb_intern_atom_reply(target->c, xcb_intern_atom(target->c, 0, 18, "_NET_ACTIVE_WINDOW"), nullptr);
    const xcb_atom_t a = r->atom;
    std::free(r);
    return a;
  }();
  // No window manager runs here, so the test sets the property itself. The focus stays with the
  // target, which shows that this property alone decides which window is in front.
  xcb_change_property(target->c, XCB_PROP_MODE_REPLACE, target->screen->root, active, XCB_ATOM_WINDOW, 32, 1,
                      &shared_window);
  // Makes sure the property is set before the policy asks the probe over its own connection.
  std::free(xcb_get_input_focus_reply(target->c, xcb_get_input_focus(target->c), nullptr));
  dispatch(bi::event::Key{0, 0, true, false, 0x41});
  // The virtual key 0x41 sent above is printed in decimal, 65.
  EXPECT_EQ(posted(), (std::vector<std::string>{"info inject key KeyStroke { vk: 65, down: true, flags: 0, extended: false }"}));
}

}  // namespace
}  // namespace brindlet_input_mac
