// The injector that posts viewers' input to an X display through the XTEST
// extension: keys by the keyboard map's keycodes, characters by their keysym,
// the pointer by absolute moves, buttons 1..3, 8 and 9, and the wheel as
// clicks of buttons 4..7.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "brindlet_input/injector.hpp"

namespace brindlet_capture_mac::x11 {
class Connection;
}

namespace brindlet_input_mac {

/// An `Injector` on one XCB connection of its own. Like every injector it is
/// called only under the input core's lock and keeps no lock of its own.
///
/// The X server keeps the modifier state: a Shift posted by `key` shifts the
/// keys that follow, exactly as on the owner's keyboard. Pointer positions
/// are clamped into the region's view (the root screen when the view is
/// empty) and posted as absolute moves; pointer moves never wait for the
/// server, so that a stream of moves costs one request each.
///
/// Without a reachable display, or on a display without XTEST, the injector
/// still exists: every call but `forget_client` then fails `Unavailable` with
/// `no_display` or `no_xtest`, so that a host without a display runs and only
/// its input goes nowhere.
class XTestInjector final : public brindlet_input::Injector {
 public:
  static constexpr std::string_view no_display = "no X display to post input to";
  static constexpr std::string_view no_xtest = "the X display has no XTEST extension";
  /// The text of a call after the X connection broke.
  static constexpr std::string_view connection_lost = "the X display connection was lost";

  /// Connects to `display` (none: the `DISPLAY` environment variable) and
  /// reads the keyboard map. Never fails; `unavailable` tells why it cannot
  /// post.
  static std::unique_ptr<XTestInjector> open(const char* display = nullptr);
  ~XTestInjector() override;
  XTestInjector(const XTestInjector&) = delete;
  XTestInjector& operator=(const XTestInjector&) = delete;

  /// Why this injector posts nothing (`no_display` or `no_xtest`); none when it
  /// can post.
  std::optional<std::string_view> unavailable() const { return unavailable_; }

  /// Wire codes of the key table go down or up on the keycode that carries
  /// their keysym; other codes, and keysyms no keycode carries, succeed
  /// without posting.
  brindlet_input::InputResult key(const brindlet_input::KeyStroke& stroke) override;
  /// Presses and releases the keycode that carries the character's keysym
  /// without a modifier; otherwise a spare keycode (one the keyboard map
  /// leaves empty) is given the keysym for the stroke. Spare keycodes keep
  /// their last keysym until they are needed again or the injector ends, when
  /// they are emptied, so a client that reads the map after the stroke still
  /// finds the character. Control characters without a key of their own type
  /// nothing.
  brindlet_input::InputResult text(std::uint32_t scalar) override;
  /// Moves from where the pointer is now by (dx, dy), clamped.
  brindlet_input::InputResult mouse_move(const std::optional<brindlet_input::RegionPair>& region, std::int32_t dx,
                                         std::int32_t dy) override;
  /// Moves to (x, y), clamped; the pixel is the one that holds the point.
  brindlet_input::InputResult mouse_absolute(const brindlet_input::RegionPair& region, float x, float y) override;
  /// Left, middle and right are X buttons 1, 2 and 3; X1 and X2 are 8 and 9.
  brindlet_input::InputResult mouse_button(brindlet_input::PointerButton button, bool down) override;
  /// One click of button 4 (positive, away from the user) or 5 per 120; what
  /// is left over is kept for the next amount in the same direction and
  /// dropped when the direction turns.
  brindlet_input::InputResult scroll(std::int32_t amount) override;
  /// The same with button 7 (positive, to the right) and 6.
  brindlet_input::InputResult hscroll(std::int32_t amount) override;
  /// A placed contact moves the pointer to it; ended contacts post nothing.
  brindlet_input::InputResult touch(std::uint64_t client, const brindlet_input::ContactAction& contact) override;
  /// A pen sample in phase `Update` moves the pointer to the pen; other phases
  /// and pen buttons post nothing.
  brindlet_input::InputResult pen(std::uint64_t client, const brindlet_input::PenEvent& pen) override;
  void forget_client(std::uint64_t) override {}

  /// The connection the injector posts on (none when unavailable); the
  /// benchmark compares against bare requests on it.
  brindlet_capture_mac::x11::Connection* connection() const { return conn_.get(); }

 private:
  XTestInjector() = default;

  brindlet_input::InputResult ready();
  void settle_events();
  bool read_keyboard_map();
  std::optional<std::uint8_t> keycode_of(std::uint32_t keysym, bool unshifted_only) const;
  brindlet_input::InputResult post_stroke(std::uint8_t keycode);
  brindlet_input::InputResult move_to(const brindlet_input::RegionPair* region, double x, double y);
  brindlet_input::InputResult clicks(std::int32_t amount, std::int32_t& kept, std::uint8_t positive,
                                     std::uint8_t negative);
  brindlet_input::InputResult fake(std::uint8_t type, std::uint8_t detail, std::int16_t x = 0, std::int16_t y = 0);
  void empty_spares();

  std::unique_ptr<brindlet_capture_mac::x11::Connection> conn_;
  std::optional<std::string_view> unavailable_;
  // The keyboard map as the server last gave it: `per_code` keysyms per
  // keycode from `min_code`.
  std::uint8_t min_code_ = 8, max_code_ = 255, per_code_ = 0;
  std::vector<std::uint32_t> map_;
  // Keycodes the map left empty at open, each with the keysym it carries now
  // (0: none), in the order of their last use (least recent first).
  std::vector<std::pair<std::uint8_t, std::uint32_t>> spares_;
  std::int32_t scroll_kept_ = 0, hscroll_kept_ = 0;
};

}  // namespace brindlet_input_mac
