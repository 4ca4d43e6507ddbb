/*
 * Runs one Xvfb for the test binary and puts a plain window on it that collects key and button
 * events. The server is shared and tests look at it through several connections, so methods that
 * change it end with a focus query whose reply is thrown away. X handles a client's requests in
 * order, so once that reply is here the changes before it are in force for the other connections
 * too. What a test leaves on the root window would reach the next test, so the destructor removes
 * it.
 */
#include "support/x11_target.hpp"

#include <poll.h>
#include <xcb/xcb_keysyms.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "brindlet_capture_mac_testing/xvfb.hpp"

namespace input_mac_test {

namespace bt = brindlet_capture_mac::testing;

bt::Xvfb* shared_xvfb() {
  // The initializer runs once. A server that failed to start therefore stays null for later
  // callers, and a working one lives until the process exits.
  static std::unique_ptr<bt::Xvfb> server = [] {
    std::unique_ptr<bt::Xvfb> x;
    if (auto exe = bt::find_xvfb()) {
      x = std::make_unique<bt::Xvfb>();
      if (!x->start(*exe, "1920x1080x24")) x.reset();
    }
    return x;
  }();
  return server.get();
}

void OnXvfb::SetUp() {
  // Tested first because shared_xvfb() returns null both when Xvfb is missing, which is a skip,
  // and when it did not start, which is a failure.
  if (!bt::find_xvfb()) GTEST_SKIP() << "Xvfb is not installed";
  auto* x = shared_xvfb();
  ASSERT_NE(x, nullptr) << "Xvfb did not start";
  display = x->display;
}

Target::Target(const std::string& display, int x, int y, int w, int h) {
  c = xcb_connect(display.c_str(), nullptr);
  screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  window = xcb_generate_id(c);
  const std::uint32_t mask = XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK;
  // The values must follow the order of the mask bits, background pixel before event mask.
  const std::uint32_t values[] = {screen->white_pixel, XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE |
                                                           XCB_EVENT_MASK_BUTTON_PRESS |
                                                           XCB_EVENT_MASK_BUTTON_RELEASE};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, std::int16_t(x), std::int16_t(y),
                    std::uint16_t(w), std::uint16_t(h), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, mask,
                    values);
  xcb_map_window(c, window);
  // Comes after the map request, because the server refuses the focus to a window that is not
  // viewable.
  xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
  const xcb_atom_t active = atom("_NET_ACTIVE_WINDOW");
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, screen->root, active, XCB_ATOM_WINDOW, 32, 1, &window);
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

Target::~Target() {
  const xcb_atom_t active = atom("_NET_ACTIVE_WINDOW");
  // Root properties survive the client that set them; left in place, they would name a dead window
  // to the next test.
  xcb_delete_property(c, screen->root, active);
  xcb_delete_property(c, screen->root, atom("_NET_CLIENT_LIST_STACKING"));
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  xcb_disconnect(c);
}

// Creates the atom if the server does not know it yet. A failed request gives 0, the null atom.
xcb_atom_t Target::atom(const char* name) {
  auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::uint16_t(std::strlen(name)), name), nullptr);
  const xcb_atom_t a = r ? r->atom : 0;
  std::free(r);
  return a;
}

// The quiet period starts afresh after each arrival, so a steady stream of events keeps the call
// going. Events other than keys and buttons are discarded.
std::vector<Arrived> Target::drain(std::chrono::milliseconds quiet) {
  std::vector<Arrived> out;
  // Events the server sent before this reply are read along with it, so they are in the queue when
  // the loop starts.
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  for (;;) {
    xcb_generic_event_t* e = xcb_poll_for_event(c);
    if (!e) {
      pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
      // A timeout or a poll error ends the collection; readable data goes round again to be
      // parsed.
      if (::poll(&p, 1, int(quiet.count())) <= 0) break;
      continue;
    }
    const std::uint8_t type = e->response_type & 0x7f;
    if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
      auto* k = reinterpret_cast<xcb_key_press_event_t*>(e);
      // The map as it is now: the injector leaves a character's spare keycode
      // mapped after the stroke.
      xcb_key_symbols_t* syms = xcb_key_symbols_alloc(c);
      const int col = (k->state & XCB_MOD_MASK_SHIFT) ? 1 : 0;
      std::uint32_t sym = xcb_key_symbols_get_keysym(syms, k->detail, col);
      // A key without a shifted keysym is reported by its unshifted one, even while Shift is held.
      if (sym == 0) sym = xcb_key_symbols_get_keysym(syms, k->detail, 0);
      xcb_key_symbols_free(syms);
      out.push_back({type == XCB_KEY_PRESS ? Arrived::Kind::key_press : Arrived::Kind::key_release, sym});
    } else if (type == XCB_BUTTON_PRESS || type == XCB_BUTTON_RELEASE) {
      auto* b = reinterpret_cast<xcb_button_press_event_t*>(e);
      out.push_back({type == XCB_BUTTON_PRESS ? Arrived::Kind::button_press : Arrived::Kind::button_release,
                     b->detail});
    }
    std::free(e);
  }
  return out;
}

std::pair<int, int> Target::pointer() {
  auto* p = xcb_query_pointer_reply(c, xcb_query_pointer(c, screen->root), nullptr);
  // No X root position is negative here, so -1, -1 tells a failed query from a real place.
  std::pair<int, int> at{p ? p->root_x : -1, p ? p->root_y : -1};
  std::free(p);
  return at;
}

// A new window is created on top of its siblings, so mapping it is enough to cover the target. The
// focus is not touched.
std::uint32_t Target::cover(int x, int y, int w, int h) {
  const std::uint32_t win = xcb_generate_id(c);
  const std::uint32_t values[] = {screen->black_pixel};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, win, screen->root, std::int16_t(x), std::int16_t(y), std::uint16_t(w),
                    std::uint16_t(h), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL,
                    values);
  xcb_map_window(c, win);
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  return win;
}

void Target::unmap(std::uint32_t win) {
  xcb_unmap_window(c, win);
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

void Target::publish_stacking(const std::vector<std::uint32_t>& bottom_to_top) {
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, screen->root, atom("_NET_CLIENT_LIST_STACKING"), XCB_ATOM_WINDOW, 32,
                      std::uint32_t(bottom_to_top.size()), bottom_to_top.data());
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

}  // namespace input_mac_test
