/*
 * Turns capture and open errors into the message text shown for them. A capture error is a
 * variant, and each alternative has its own sentence, some ending in detail carried by the error.
 * An open error either wraps a capture error, whose text is reused, or carries a finished message.
 */
#include "brindlet_capture_mac/capture_error.hpp"

namespace brindlet_capture_mac {
namespace {
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;
}  // namespace

std::string capture_error_text(const CaptureError& e) {
  using E = CaptureError;
  // There is no catch-all lambda, so a new alternative fails to compile until it gets a text here.
  // The literals name std::string as return type because std::visit needs one common type.
  return std::visit(
      Overload{
          [](const E::Timeout&) -> std::string { return "no new frame within the timeout"; },
          [](const E::AccessLost&) -> std::string {
            return "capture access lost (desktop switch, UAC, display reconfiguration)";
          },
          [](const E::DeviceLost&) -> std::string { return "GPU device removed or reset"; },
          [](const E::Gone& g) { return "capture source gone: " + g.what; },
          [](const E::PoolEmpty&) -> std::string { return "texture pool empty: all frames in use"; },
          [](const E::Unsupported& u) { return "unsupported capture configuration: " + u.what; },
          [](const E::Other& o) { return o.text; },
          [](const E::Held& h) { return "capture source ended: " + hold_text(h.reason); },
      },
      e.value);
}

std::string open_error_text(const OpenError& e) {
  if (auto* c = std::get_if<CaptureError>(&e.value)) return capture_error_text(*c);
  return std::get<OpenError::Build>(e.value).message;
}

}  // namespace brindlet_capture_mac
