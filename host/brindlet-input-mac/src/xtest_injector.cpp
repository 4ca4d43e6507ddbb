/*
 * Posts keys, text, pointer moves, buttons and wheel clicks to an X server through the XTEST
 * extension. Opening hands back an object even when the display or the extension is missing; the
 * reason is stored, and ready() turns it into an error when input is posted. Keys and characters
 * are looked up in a local copy of the server's keyboard map, and characters the map lacks borrow
 * keycodes that were empty at open. Relative, absolute, touch and pen positions all end in
 * move_to, which clamps them to a region and posts one motion request. Requests are only queued by
 * fake(), so each posting method flushes before it returns.
 */
#include "brindlet_input_mac/xtest_injector.hpp"

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "brindlet_capture_mac/x11/connection.hpp"
#include "brindlet_input_mac/x11_keys.hpp"

namespace brindlet_input_mac {

namespace bi = brindlet_input;
namespace x11 = brindlet_capture_mac::x11;

namespace {

// The core protocol has no wheel events: a wheel step is a press and release of one of these
// buttons.
constexpr std::uint8_t wheel_up = 4, wheel_down = 5, wheel_left = 6, wheel_right = 7;
constexpr std::int32_t notch = 120;

// Buttons 4 to 7 are taken by the wheel, so the two side buttons continue at 8.
std::uint8_t x_button(bi::PointerButton b) {
  switch (b) {
    case bi::PointerButton::Left: return 1;
    case bi::PointerButton::Middle: return 2;
    case bi::PointerButton::Right: return 3;
    case bi::PointerButton::X1: return 8;
    case bi::PointerButton::X2: return 9;
  }
  // Reached only by a value outside the enumerators above, which then counts as the left button.
  return 1;
}

// The pixel that holds coordinate `v`, kept inside [lo, lo + max(size - 1, 0)].
std::int16_t clamp_axis(double v, std::int32_t lo, std::int32_t size) {
  // The last pixel inside the range: lo 100 and size 800 give 899. A size of 0 or less leaves only
  // lo itself.
  const double hi = double(lo) + std::max(size - 1, 0);
  // NaN has to be caught first, because std::clamp would pass it through to the integer cast.
  // Floor, unlike truncation, puts -0.5 on pixel -1, which matters for regions left of or above
  // the origin.
  const double c = std::isnan(v) ? double(lo) : std::clamp(std::floor(v), double(lo), hi);
  // The protocol carries signed 16-bit coordinates, and casting a double outside that range is
  // undefined.
  return static_cast<std::int16_t>(std::clamp(c, double(std::numeric_limits<std::int16_t>::min()),
                                              double(std::numeric_limits<std::int16_t>::max())));
}

double clamp01(float f) { return std::isnan(f) ? 0.0 : std::clamp(double(f), 0.0, 1.0); }

}  // namespace

// Never returns null. A missing display or extension is reported later by ready(), so callers need
// no separate path for it.
std::unique_ptr<XTestInjector> XTestInjector::open(const char* display) {
  std::unique_ptr<XTestInjector> inj(new XTestInjector());
  inj->conn_ = x11::Connection::open(display);
  if (!inj->conn_) {
    inj->unavailable_ = no_display;
    return inj;
  }
  if (!inj->conn_->has_xtest) {
    inj->unavailable_ = no_xtest;
    // From here on conn_ is null and unavailable_ is set; code that uses the connection must go
    // through ready() first.
    inj->conn_.reset();
    return inj;
  }
  const xcb_setup_t* setup = xcb_get_setup(inj->conn_->c);
  inj->min_code_ = setup->min_keycode;
  inj->max_code_ = setup->max_keycode;
  if (inj->read_keyboard_map()) {
    // The counter is wider than a byte on purpose: with max_code_ at 255 an 8-bit one would wrap
    // to 0 and never end the loop.
    for (unsigned code = inj->min_code_; code <= inj->max_code_; ++code) {
      const std::size_t at = (code - inj->min_code_) * inj->per_code_;
      const bool empty = std::all_of(inj->map_.begin() + at, inj->map_.begin() + at + inj->per_code_,
                                     [](std::uint32_t s) { return s == 0; });
      // A keycode with no keysym in any column is free to borrow. The 0 beside it means that it
      // carries nothing yet.
      if (empty) inj->spares_.emplace_back(static_cast<std::uint8_t>(code), 0);
    }
  }
  return inj;
}

// The keyboard map belongs to the server and outlives this connection, so borrowed keycodes are
// given back here. The flush is needed because the requests are still in the local buffer.
XTestInjector::~XTestInjector() {
  if (conn_ && !xcb_connection_has_error(conn_->c)) {
    empty_spares();
    xcb_flush(conn_->c);
  }
}

void XTestInjector::empty_spares() {
  const std::vector<xcb_keysym_t> none(per_code_, 0);
  for (auto& [code, sym] : spares_) {
    // Spares that were never filled are still empty on the server and need no request.
    if (sym == 0) continue;
    xcb_change_keyboard_mapping(conn_->c, 1, code, per_code_, none.data());
    sym = 0;
  }
}

bool XTestInjector::read_keyboard_map() {
  // X keycodes start at 8 or above, so even the full range 8 to 255 gives 248, which fits a byte.
  const std::uint8_t count = static_cast<std::uint8_t>(max_code_ - min_code_ + 1);
  x11::Reply<xcb_get_keyboard_mapping_reply_t> r(
      xcb_get_keyboard_mapping_reply(conn_->c, xcb_get_keyboard_mapping(conn_->c, min_code_, count), nullptr));
  if (!r || r->keysyms_per_keycode == 0) return false;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(r.get());
  const int n = xcb_get_keyboard_mapping_keysyms_length(r.get());
  // A reply shorter than promised is rejected before anything is copied, so the previous map and
  // column count stay in use together.
  if (n < int(count) * r->keysyms_per_keycode) return false;
  per_code_ = r->keysyms_per_keycode;
  map_.assign(syms, syms + std::size_t(count) * per_code_);
  return true;
}

// Searches column by column, not key by key, so a key that gives the keysym unshifted wins over
// one that needs Shift. Rows start at min_code_: with a minimum of 8, a match in row 30 is keycode
// 38.
std::optional<std::uint8_t> XTestInjector::keycode_of(std::uint32_t keysym, bool unshifted_only) const {
  if (per_code_ == 0) return std::nullopt;
  const std::size_t columns = unshifted_only ? 1 : std::min<std::size_t>(per_code_, 2);
  for (std::size_t col = 0; col < columns; ++col) {
    for (std::size_t i = 0; i * per_code_ < map_.size(); ++i) {
      if (map_[i * per_code_ + col] == keysym) return static_cast<std::uint8_t>(min_code_ + i);
    }
  }
  return std::nullopt;
}

bi::InputResult XTestInjector::ready() {
  // This test must come before the next one, which dereferences conn_.
  if (unavailable_) return std::unexpected(bi::InputError(bi::InputError::Unavailable{*unavailable_}));
  if (xcb_connection_has_error(conn_->c)) {
    return std::unexpected(bi::InputError(bi::InputError::Failed{std::string(connection_lost)}));
  }
  return {};
}

void XTestInjector::settle_events() {
  // Nothing here selects events, but errors of unchecked requests and every
  // client's mapping notices still arrive: drop them, and read the keyboard
  // map again after it changed. Only keys need the map, so pointer moves,
  // which must stay one request each, leave this to the next key.
  bool remapped = false;
  while (xcb_generic_event_t* e = xcb_poll_for_queued_event(conn_->c)) {
    // The mask removes the top bit, which marks events sent by another client.
    if ((e->response_type & 0x7f) == XCB_MAPPING_NOTIFY &&
        reinterpret_cast<xcb_mapping_notify_event_t*>(e)->request == XCB_MAPPING_KEYBOARD) {
      remapped = true;
    }
    std::free(e);
  }
  // Done once after the queue is empty, so a burst of notices costs a single round trip.
  if (remapped) read_keyboard_map();
}

// Only queues the request. It is unchecked, so a refusal by the server does not show in the
// result; the caller flushes.
bi::InputResult XTestInjector::fake(std::uint8_t type, std::uint8_t detail, std::int16_t x, std::int16_t y) {
  xcb_test_fake_input(conn_->c, type, detail, XCB_CURRENT_TIME, conn_->root, x, y, 0);
  return {};
}

bi::InputResult XTestInjector::key(const bi::KeyStroke& stroke) {
  if (auto r = ready(); !r) return r;
  settle_events();
  const auto sym = keys::keysym_of_vk(stroke.vk);
  // A key with no keysym, or with no keycode in the map, is dropped and still counts as success.
  if (!sym) return {};
  const auto code = keycode_of(*sym, false);
  if (!code) return {};
  fake(stroke.down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, *code);
  xcb_flush(conn_->c);
  return {};
}

bi::InputResult XTestInjector::post_stroke(std::uint8_t keycode) {
  fake(XCB_KEY_PRESS, keycode);
  fake(XCB_KEY_RELEASE, keycode);
  xcb_flush(conn_->c);
  return {};
}

bi::InputResult XTestInjector::text(std::uint32_t scalar) {
  if (auto r = ready(); !r) return r;
  settle_events();
  const auto sym = keys::keysym_of_char(scalar);
  if (!sym) return {};
  // Only the unshifted column will do, because the stroke posts no Shift. A capital A found in the
  // shifted column of its key would arrive as a small one, so it takes a spare instead.
  if (const auto code = keycode_of(*sym, true)) return post_stroke(*code);
  if (spares_.empty()) {
    return std::unexpected(bi::InputError(bi::InputError::Failed{"the X keyboard map has no spare keycode"}));
  }
  // The spare already carrying the keysym, else the one least recently used;
  // either becomes the most recent.
  auto it = std::find_if(spares_.begin(), spares_.end(), [&](const auto& s) { return s.second == *sym; });
  if (it == spares_.end()) {
    it = spares_.begin();
    // Every column, so that the modifiers held make no other keysym of it.
    const std::vector<xcb_keysym_t> column(per_code_, *sym);
    // Sent on the same connection as the stroke and ahead of it, so the server has the new mapping
    // when the key goes down.
    xcb_change_keyboard_mapping(conn_->c, 1, it->first, per_code_, column.data());
    const std::size_t at = std::size_t(it->first - min_code_) * per_code_;
    // The local copy is changed at once, so the next lookup finds the character without waiting
    // for the server's mapping notice.
    std::fill(map_.begin() + at, map_.begin() + at + per_code_, *sym);
    it->second = *sym;
  }
  const std::uint8_t code = it->first;
  // The used spare goes to the back and the front is the next to be overwritten: using the first
  // of a, b, c leaves b, c, a.
  std::rotate(it, it + 1, spares_.end());
  return post_stroke(code);
}

bi::InputResult XTestInjector::move_to(const bi::RegionPair* region, double x, double y) {
  bi::Rect r = region ? region->view : bi::Rect{};
  // Without a region, or with one smaller than a pixel, the whole screen is the limit.
  if (r.width < 1 || r.height < 1) {
    r = bi::Rect{0, 0, conn_->screen->width_in_pixels, conn_->screen->height_in_pixels};
  }
  fake(XCB_MOTION_NOTIFY, 0, clamp_axis(x, r.x, r.width), clamp_axis(y, r.y, r.height));
  xcb_flush(conn_->c);
  return {};
}

// The pointer's present place is asked from the server and the move is posted as an absolute one,
// so the region's edges hold for relative motion too.
bi::InputResult XTestInjector::mouse_move(const std::optional<bi::RegionPair>& region, std::int32_t dx,
                                          std::int32_t dy) {
  if (auto r = ready(); !r) return r;
  x11::Reply<xcb_query_pointer_reply_t> p(
      xcb_query_pointer_reply(conn_->c, xcb_query_pointer(conn_->c, conn_->root), nullptr));
  const double x = p ? p->root_x : 0, y = p ? p->root_y : 0;
  return move_to(region ? &*region : nullptr, x + dx, y + dy);
}

bi::InputResult XTestInjector::mouse_absolute(const bi::RegionPair& region, float x, float y) {
  if (auto r = ready(); !r) return r;
  return move_to(&region, x, y);
}

bi::InputResult XTestInjector::mouse_button(bi::PointerButton button, bool down) {
  if (auto r = ready(); !r) return r;
  fake(down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, x_button(button));
  xcb_flush(conn_->c);
  return {};
}

// Turns wheel amounts into whole clicks and keeps the rest in `kept` for the next call. From 0, an
// amount of 200 posts one click and keeps 80; 50 more makes 130, one click and 10 kept; then -120
// drops the 10 and posts one click the other way.
bi::InputResult XTestInjector::clicks(std::int32_t amount, std::int32_t& kept, std::uint8_t positive,
                                      std::uint8_t negative) {
  if (auto r = ready(); !r) return r;
  if ((amount > 0 && kept < 0) || (amount < 0 && kept > 0)) kept = 0;
  // Summed in 64 bits, since the kept rest plus an amount near the 32-bit limit would overflow.
  const std::int64_t total = std::int64_t{kept} + amount;
  const std::int64_t n = total / notch;
  // Division truncates toward zero, so the rest has the sign of the total and stays below one
  // notch in size. The direction test above relies on that sign.
  kept = static_cast<std::int32_t>(total - n * notch);
  const std::uint8_t button = n > 0 ? positive : negative;
  for (std::int64_t i = 0; i < (n > 0 ? n : -n); ++i) {
    fake(XCB_BUTTON_PRESS, button);
    fake(XCB_BUTTON_RELEASE, button);
  }
  if (n != 0) xcb_flush(conn_->c);
  return {};
}

bi::InputResult XTestInjector::scroll(std::int32_t amount) { return clicks(amount, scroll_kept_, wheel_up, wheel_down); }

bi::InputResult XTestInjector::hscroll(std::int32_t amount) {
  return clicks(amount, hscroll_kept_, wheel_right, wheel_left);
}

// Only a placed contact has an effect: it moves the pointer and presses nothing. In a viewport at
// x 100 and 800 wide, 0.5 lands on 500, while 1.0 gives 900, which move_to pulls back to 899.
bi::InputResult XTestInjector::touch(std::uint64_t, const bi::ContactAction& contact) {
  const auto* place = std::get_if<bi::ContactAction::Place>(&contact.what);
  if (!place) return {};
  if (auto r = ready(); !r) return r;
  const bi::ContactPlacement& p = place->placement;
  const bi::Viewport& v = p.viewport;
  const bi::RegionPair region{{}, {v.x, v.y, v.width, v.height}};
  return move_to(&region, v.x + clamp01(p.x) * v.width, v.y + clamp01(p.y) * v.height);
}

bi::InputResult XTestInjector::pen(std::uint64_t, const bi::PenEvent& pen) {
  const auto* tool = std::get_if<bi::PenEvent::Tool>(&pen.what);
  // Other pen events and transitions are accepted and ignored, even when no display is available.
  if (!tool || tool->state.transition != bi::PenTransition::Update) return {};
  if (auto r = ready(); !r) return r;
  const bi::PenToolState& s = tool->state;
  const bi::Viewport& v = s.viewport;
  const bi::RegionPair region{{}, {v.x, v.y, v.width, v.height}};
  return move_to(&region, v.x + clamp01(s.x) * v.width, v.y + clamp01(s.y) * v.height);
}

}  // namespace brindlet_input_mac
