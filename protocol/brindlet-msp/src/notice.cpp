/*
 * Turns a notice, which holds one of several alternatives, into a JSON object and frames that text
 * as a control message within the caller's body limit.
 */
#include "brindlet_msp/notice.hpp"

#include <algorithm>

#include "brindlet_msp/json_writer.hpp"

namespace brindlet_msp {

Notice Notice::pending(std::chrono::milliseconds wait) {
  // Rounds down, then clamps: 1999 ms gives 1 s, and -1 ms gives -1 s and then 0. The cast below
  // relies on max_pending_wait fitting in 16 bits.
  const auto whole = std::chrono::floor<std::chrono::seconds>(wait);
  const auto clamped = std::clamp(whole, std::chrono::seconds{0}, max_pending_wait);
  return Notice{NoticePending{static_cast<std::uint16_t>(clamped.count())}};
}

void write_json(std::string& out, const Notice& v) {
  ObjectWriter o(out);
  // Only the name is written here, so each branch must append its quoted value before adding
  // fields.
  o.key("type");
  std::visit(
      [&](const auto& n) {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, NoticePending>) {
          out.append("\"pending\"");
          o.field("timeout_s", n.timeout_s);
        } else if constexpr (std::is_same_v<N, NoticePermissions>) {
          out.append("\"permissions\"");
          o.field("permissions", n.permissions);
          o.optional_field("role", n.role);
        } else if constexpr (std::is_same_v<N, NoticeInputGate>) {
          out.append("\"input_gate\"");
          o.field("blocked", n.blocked);
        } else if constexpr (std::is_same_v<N, NoticeMessage>) {
          out.append("\"message\"");
          o.field("text", n.text);
        } else if constexpr (std::is_same_v<N, NoticeHostPaused>) {
          out.append("\"host_paused\"");
          o.field("paused", n.paused);
        } else {
          // This branch takes whatever alternative is not named above, so a new one needs its own
          // branch before it.
          out.append("\"behind\"");
          o.field("track", n.track);
          o.field("id", n.id);
          o.field("from_us", n.from_us);
        }
      },
      v.value);
  o.close();
}

std::string Notice::to_json_text() const { return to_json(*this); }

std::expected<ControlFrameBytes, WireError> Notice::serialize(std::size_t max_body) const {
  return frame_control(ControlKind::notice, to_json_text(), max_body);
}

}  // namespace brindlet_msp
