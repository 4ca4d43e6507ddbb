/*
 * Claims the CLIPBOARD selection with a tiny window that is never mapped and serves one text to
 * those who ask. The constructor interns the atoms and takes the selection before it starts the
 * thread, so serve has everything it needs from its first turn. serve then polls until the
 * destructor sets stop_. The thread is joined before the connection is closed, because it uses the
 * connection until it returns.
 */
#include "brindlet_capture_mac_testing/selection_owner.hpp"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <xcb/xcb.h>

namespace brindlet_capture_mac::testing {

namespace {

// Creates the atom if the server does not have it yet, and waits for the reply; a failed request
// gives XCB_NONE.
xcb_atom_t intern(xcb_connection_t* c, const char* name) {
  auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
                                  nullptr);
  const xcb_atom_t a = r ? r->atom : XCB_NONE;
  std::free(r);
  return a;
}

}  // namespace

SelectionOwner::SelectionOwner(const std::string& display, const std::string& marker, std::string text)
    : connection_(xcb_connect(display.c_str(), nullptr)), text_(std::move(text)) {
  xcb_connection_t* c = connection_;
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_window_t window = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, 0, nullptr);
  const xcb_atom_t clipboard = intern(c, "CLIPBOARD"), targets = intern(c, "TARGETS"),
                   utf8 = intern(c, "UTF8_STRING"), mark = intern(c, marker.c_str());
  xcb_set_selection_owner(c, window, clipboard, XCB_CURRENT_TIME);
  // Without the flush the claim could stay in the client's buffer, since serve flushes only after
  // an answer.
  xcb_flush(c);
  thread_ = std::thread([this, targets, utf8, mark] { serve(targets, utf8, mark); });
}

SelectionOwner::~SelectionOwner() {
  stop_ = true;
  thread_.join();
  xcb_disconnect(connection_);
}

void SelectionOwner::serve(std::uint32_t targets, std::uint32_t utf8, std::uint32_t mark) {
  xcb_connection_t* c = connection_;
  while (!stop_) {
    xcb_generic_event_t* e = xcb_poll_for_event(c);
    if (!e) {
      // Polling lets the loop notice stop_ without an event; the pause adds about 5 ms at most to
      // an answer or to the destructor.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    if ((e->response_type & 0x7f) == XCB_SELECTION_REQUEST) {
      const auto& r = *reinterpret_cast<xcb_selection_request_event_t*>(e);
      xcb_selection_notify_event_t n{};
      n.response_type = XCB_SELECTION_NOTIFY;
      n.requestor = r.requestor;
      n.selection = r.selection;
      n.target = r.target;
      n.property = r.property;
      if (r.target == targets) {
        const xcb_atom_t list[] = {targets, utf8, mark};
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, r.requestor, r.property, XCB_ATOM_ATOM, 32, 3, list);
      } else if (r.target == utf8 || r.target == mark) {
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, r.requestor, r.property, r.target, 8,
                            static_cast<std::uint32_t>(text_.size()), text_.data());
      } else {
        // A notification with no property is how a selection owner refuses a type.
        n.property = XCB_NONE;
      }
      // Sent after the property is written, because the requestor reads the property once this
      // event arrives.
      xcb_send_event(c, 0, r.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&n));
      xcb_flush(c);
    }
    std::free(e);
  }
}

}  // namespace brindlet_capture_mac::testing
