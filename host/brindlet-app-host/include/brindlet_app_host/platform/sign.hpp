// The host sign: a small floating window that says how many people are
// connected and who may connect, with a Stop button.
//
// The pump shows or updates it after each pass in which it should be up and
// hides it otherwise. It is drawn on the main thread; before the main loop runs,
// `show` from another thread fails with `no_main_loop_text` and leaves no sign.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "brindlet_app_host/platform/main_loop.hpp"
#include "brindlet_app_host/platform/records.hpp"

namespace brindlet_app_host::platform {

/// What `show` is given.
struct SignContent {
  std::uint64_t count = 0;         ///< people connected
  Scope scope = Scope::Off;        ///< who may connect
  std::uint8_t sharing = 0;        ///< 0: the sign stays out of every capture; 1: captures may show it
};

/// A shared handler without arguments, called when the owner presses Stop.
using StopHandler = std::shared_ptr<const std::function<void()>>;

/// A shown sign: its window numbers (one) and the outcome byte 1, which the
/// program uses when `exclude_windows` gave no outcome.
struct SignShown {
  std::vector<std::uint64_t> windows;
  std::uint8_t outcome = 1;
};

class HostSign {
 public:
  virtual ~HostSign() = default;
  /// Shows the sign, or updates the one shown (text, sharing, handler; it does not
  /// move). Called from the thread "host". Error: an error text.
  virtual std::expected<SignShown, std::string> show(const SignContent& content,
                                                     StopHandler on_stop) = 0;
  /// Takes the sign down; nothing when none is shown.
  virtual void hide() = 0;
};

/// "Off", "Only me" or "Everyone".
const char* scope_text(Scope scope) noexcept;
/// "● <people> · <scope>": "1 person connected", else "<n> people connected".
std::string sign_text(const SignContent& content);
/// The window title: "brindlet", or the test sign's.
const char* sign_title(bool test_sign) noexcept;

/// A rectangle in points.
struct SignRect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const SignRect&) const = default;
};

inline constexpr double sign_width = 300;
inline constexpr double sign_height = 44;
/// The area used when there is no main screen.
inline constexpr SignRect sign_fallback_area{0, 0, 1440, 900};

/// The sign's frame in an area whose origin is at the bottom left: centred 8
/// points below the area's top, or (test sign) 12 points from its bottom-right
/// corner. Nothing for `area` means `sign_fallback_area`.
SignRect sign_frame(std::optional<SignRect> area, bool test_sign);
/// The same frame with the origin at the top left of a space `space_height` high.
SignRect flip_to_top_left(const SignRect& frame, double space_height);

/// The Stop button's rectangle and the label's, inside the sign, origin top left.
inline constexpr SignRect sign_label_rect{12, 12, 204, 20};
inline constexpr SignRect sign_button_rect{220, 8, 70, 28};

/// A sign that draws nothing and records what it was asked, for the fixture
/// platform and for a session without a display. It keeps the main-thread rule
/// of a drawn sign.
class SignRecorder final : public HostSign {
 public:
  struct State {
    bool up = false;
    std::string text;
    std::uint8_t sharing = 0;
    SignRect frame;  ///< origin at the bottom left of `area`
    std::uint64_t window = 0;
    int builds = 0;  ///< how many times a sign was built (a new one after each hide)
  };

  /// `window`: the window number the sign reports; `error`: when set, every
  /// `show` fails with it (a scripted failure).
  SignRecorder(MainLoop& loop, bool test_sign, std::optional<SignRect> area,
               std::uint64_t window, std::optional<std::string> error = std::nullopt);

  std::expected<SignShown, std::string> show(const SignContent& content, StopHandler on_stop) override;
  void hide() override;

  State state() const;
  /// Presses Stop: calls the handler of the last `show`, if any.
  void press_stop();

 private:
  MainLoop& loop_;
  bool test_sign_;
  std::optional<SignRect> area_;
  std::uint64_t window_;
  std::optional<std::string> error_;
  mutable std::mutex mutex_;
  State state_;
  std::mutex stop_mutex_;
  StopHandler handler_;
};

}  // namespace brindlet_app_host::platform
