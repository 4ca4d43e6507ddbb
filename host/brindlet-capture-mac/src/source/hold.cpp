/*
 * Maps each hold reason to a stable code and a sentence for people, both taken from one table, and
 * joins them as "[window_closed] The shared window was closed."
 */
#include "brindlet_capture_mac/hold.hpp"

#include <array>

namespace brindlet_capture_mac {
namespace {

struct HoldEntry {
  std::string_view code;
  std::string_view sentence;
};

// Indexed by the numeric value of HoldReason, so the rows must stay in the order of that enum.
constexpr std::array<HoldEntry, 5> kHolds = {{
    {"window_minimized", "The shared window is minimized. The stream continues when it is restored."},
    {"window_hidden", "The shared window is hidden. The stream continues when it is shown again."},
    {"window_protected",
     "The shared window's app doesn't allow capture right now. The stream continues when it does."},
    {"window_closed", "The shared window was closed."},
    {"desktop_secured",
     "The screen is locked or a system prompt is open. The stream continues when it is dismissed."},
}};

const HoldEntry& entry(HoldReason reason) {
  const auto i = static_cast<std::size_t>(reason);
  // A value past the table, such as 9, falls back to the last row instead of reading out of
  // bounds.
  return kHolds[i < kHolds.size() ? i : kHolds.size() - 1];
}

}  // namespace

std::string_view hold_code(HoldReason reason) { return entry(reason).code; }
std::string_view hold_sentence(HoldReason reason) { return entry(reason).sentence; }

std::string hold_text(HoldReason reason) {
  std::string out = "[";
  out += hold_code(reason);
  out += "] ";
  out += hold_sentence(reason);
  return out;
}

}  // namespace brindlet_capture_mac
