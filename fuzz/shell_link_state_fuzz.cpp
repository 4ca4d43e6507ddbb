// Host records through the shell link's replica rules and the tray's state, with
// tray requests and session ends in between.
//
// Input: a run of steps, each an operation byte, a clock step byte (the link clock
// moves on by step × 250 ms) and a 16-bit little-endian length with that many bytes.
// Operation (low two bits): 0 and 1, the bytes are one record as a host stream unit
// (header and body, unchecked); 2, a tray request: the first byte picks the command
// and whether it expects a value, the rest is the expected text; 3, the session ends
// (every pending command lost, the link unlinked), and the next record links again.
// A request while unlinked is answered "lost" at once, as the link task does.
//
// Nothing may throw or crash, and after every step: every command in flight is a
// tray request with its tag kept, and each in flight once; the last state posted is
// what the replica shows now; no state is posted twice in a row; the outbox holds
// only commands and fresh opens of `host`.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "brindlet_shell/link_state.hpp"

namespace {

namespace bm = brindlet_model;
using brindlet_shell::link::LinkState;
using brindlet_shell::link::TrayPost;
using brindlet_shell::link::TrayRequest;
using brindlet_shell::link::TrayState;

struct Posted {
  std::optional<TrayState> last;
  bool repeated = false;
};

void check(const LinkState& s, const Posted& posted) {
  if (posted.repeated) std::abort();
  if (s.tray_tags.size() != s.replica.awaiting_answers.size()) std::abort();
  for (const auto& [id, tag] : s.tray_tags) {
    if (!s.replica.awaiting_answers.contains(id) || tag > 5 || id >= s.replica.next_command_id) std::abort();
  }
  if (s.last_posted && !(*s.last_posted == s.derive())) std::abort();
  if (s.last_posted != posted.last) std::abort();
  for (const bm::ModelRecord& out : s.replica.outbox) {
    if (out.get_if<bm::ModelRecord::Command>() != nullptr) continue;
    const auto* open = out.get_if<bm::ModelRecord::Open>();
    if (open == nullptr || !open->fresh || open->domain != "host") std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const char* const names[] = {"hosting.set", "hosting.step_down", "link.copy", "clip.make", "rewind.clear"};
  Posted posted;
  LinkState state([&posted](TrayPost p) {
    if (auto* s = std::get_if<TrayState>(&p)) {
      if (posted.last && *posted.last == *s) posted.repeated = true;
      posted.last = std::move(*s);
    }
    return true;
  });
  std::uint64_t now = 0;
  std::span<const std::uint8_t> in(data, size);
  while (in.size() >= 4) {
    const std::uint8_t op = in[0];
    now += std::uint64_t{in[1]} * 250;
    const std::size_t length = std::min<std::size_t>(in[2] | (std::size_t{in[3]} << 8), in.size() - 4);
    const auto bytes = in.subspan(4, length);
    in = in.subspan(4 + length);
    switch (op & 3) {
      case 0:
      case 1:
        if (!state.linked) {
          state.linked = true;
          (void)state.replica.fail_pending();
        }
        if (auto events = state.replica.take_bytes(bytes, now)) state.publish_tray(std::move(*events));
        break;
      case 2: {
        const std::uint8_t pick = bytes.empty() ? 0 : bytes[0];
        TrayRequest request;
        request.name = names[pick % 5];
        request.tag = static_cast<std::uint8_t>(pick % 6);
        if ((pick & 0x80) != 0 && !bytes.empty()) {
          request.expect.emplace(std::string(bytes.begin() + 1, bytes.end()), bm::Value("only_me"));
        }
        if ((pick & 0x40) != 0) request.if_rev = now;
        state.send_tray_request(std::move(request));
        // With no session the link answers it "lost" at once.
        if (!state.linked) state.publish_tray(state.replica.fail_pending());
        break;
      }
      default:
        state.linked = false;
        state.publish_tray(state.replica.fail_pending());
        break;
    }
    check(state, posted);
  }
  return 0;
}
