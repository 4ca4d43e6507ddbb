/*
 * Words and places the host sign, and provides a recorder that stands in for a drawn sign by
 * keeping its state in memory. SignRecorder::show formats the text, then updates the state on the
 * main thread; hide marks it down, and press_stop plays the user's click. One mutex covers the
 * state and a second the stop handler, so a press does not have to wait for a whole show.
 */
#include "brindlet_app_host/platform/sign.hpp"

#include <fmt/format.h>

namespace brindlet_app_host::platform {

const char* scope_text(Scope scope) noexcept {
  switch (scope) {
    case Scope::Off: return "Off";
    case Scope::OnlyMe: return "Only me";
    case Scope::Everyone: return "Everyone";
  }
  return "Off";
}

std::string sign_text(const SignContent& content) {
  std::string people = content.count == 1 ? std::string("1 person connected")
                                          : fmt::format("{} people connected", content.count);
  return fmt::format("\u25CF {} \u00B7 {}", people, scope_text(content.scope));
}

const char* sign_title(bool test_sign) noexcept {
  return test_sign ? "brindlet test \u2014 host sign, closes by itself" : "brindlet";
}

// The test sign sits 12 from the right edge and 12 from the area's y; the normal one is centred
// across, ending 8 short of y + height. Without an area the fallback is used.
SignRect sign_frame(std::optional<SignRect> area, bool test_sign) {
  SignRect a = area.value_or(sign_fallback_area);
  if (test_sign) return {a.x + a.width - sign_width - 12, a.y + 12, sign_width, sign_height};
  return {a.x + (a.width - sign_width) / 2, a.y + a.height - sign_height - 8, sign_width, sign_height};
}

// Converts between a bottom-left and a top-left origin: y 100 and height 40 in a space of 1080
// give 940. Applying it twice returns the original frame.
SignRect flip_to_top_left(const SignRect& frame, double space_height) {
  return {frame.x, space_height - frame.y - frame.height, frame.width, frame.height};
}

SignRecorder::SignRecorder(MainLoop& loop, bool test_sign, std::optional<SignRect> area,
                           std::uint64_t window, std::optional<std::string> error)
    : loop_(loop), test_sign_(test_sign), area_(area), window_(window), error_(std::move(error)) {}

std::expected<SignShown, std::string> SignRecorder::show(const SignContent& content, StopHandler on_stop) {
  auto text = sign_text(content);
  std::lock_guard lock(mutex_);
  bool drawn = loop_.on_main_thread([&] {
    // Frame and window are set just when the sign goes up; a later show changes text, sharing and
    // handler in place, and builds does not grow.
    if (!state_.up) {
      state_.up = true;
      state_.frame = sign_frame(area_, test_sign_);
      state_.window = window_;
      ++state_.builds;
    }
    state_.text = text;
    state_.sharing = content.sharing;
    std::lock_guard stop(stop_mutex_);
    handler_ = on_stop;
  });
  if (!drawn) {
    // Like a drawn sign, the one taken out is released: the next show builds anew.
    state_.up = false;
    return std::unexpected(std::string(no_main_loop_text));
  }
  // The configured error is applied after the drawing step, so builds has already counted the
  // attempt.
  if (error_) {
    state_.up = false;
    return std::unexpected(*error_);
  }
  return SignShown{{state_.window}, 1};
}

void SignRecorder::hide() {
  std::lock_guard lock(mutex_);
  if (!state_.up) return;
  state_.up = false;
  state_.text.clear();
}

SignRecorder::State SignRecorder::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void SignRecorder::press_stop() {
  // Held during the call, so a show cannot swap the handler while it runs.
  std::lock_guard lock(stop_mutex_);
  if (handler_ && *handler_) (*handler_)();
}

}  // namespace brindlet_app_host::platform
