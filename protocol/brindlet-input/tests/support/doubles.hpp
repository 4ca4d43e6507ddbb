// Stand-ins for the core's platform interfaces: a pad driver that records
// what it is asked, a desktop probe answering what a test scripts, and the
// helpers that build a core on the log injector.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brindlet_input/core.hpp"
#include "brindlet_input/log_injector.hpp"

namespace brindlet_input::test_support {

/// Records every call as a line ("create 3 0", "update 3 buttons=0x400", ...)
/// in a list the test keeps; `create` and `reattach` succeed.
class RecordingPadDriver final : public PadDriver {
 public:
  explicit RecordingPadDriver(std::shared_ptr<std::vector<std::string>> calls) : calls_(std::move(calls)) {}
  InputResult create(std::uint8_t slot, std::uint8_t controller, const PadDescription&,
                     std::shared_ptr<FeedbackSink>) override;
  InputResult reattach(std::uint8_t slot, std::uint8_t controller, std::shared_ptr<FeedbackSink>) override;
  void release(std::uint8_t slot) override;
  InputResult update(std::uint8_t slot, const PadState& state) override;
  InputResult touchpad(std::uint8_t slot, const TouchpadSample& sample) override;
  InputResult motion(std::uint8_t slot, const SensorSample&) override;
  InputResult battery(std::uint8_t slot, std::uint8_t, std::uint8_t) override;

 private:
  std::shared_ptr<std::vector<std::string>> calls_;
};

/// Answers what the test put in its fields (by default: nothing known).
struct ScriptedProbe final : DesktopProbe {
  struct Script {
    bool owner_busy = false;
    bool window_in_front = false;
    WindowFrame window_frame;
    FrontWindow front;
  };
  explicit ScriptedProbe(std::shared_ptr<Script> s) : script(std::move(s)) {}
  bool can_confine() override { return false; }
  std::optional<DesktopPoint> pointer_location() override { return std::nullopt; }
  bool window_in_front(std::uint64_t) override { return script->window_in_front; }
  bool point_on_window(std::uint64_t, double, double) override { return false; }
  WindowFrame window_frame(std::uint64_t) override { return script->window_frame; }
  std::optional<Rect> pointer_area() override { return std::nullopt; }
  FrontWindow front_window_frame() override { return script->front; }
  bool owner_busy() override { return script->owner_busy; }
  bool point_on_own_window(double, double) override { return false; }
  std::shared_ptr<Script> script;
};

/// A core on the log injector, with `pads` (the log mode's driver when none)
/// and a probe that answers `script` (nothing known when none).
InputCore log_core(std::unique_ptr<PadDriver> pads = nullptr, std::shared_ptr<ScriptedProbe::Script> script = nullptr,
                   InputConfig config = InputConfig::defaults());

/// Marks key `vk` pressed by `c` as the dispatcher does: down in the shared
/// table and in the client's key set.
void hold_key(InputCore& core, Client& c, std::uint16_t vk, std::uint8_t flags = 0, bool extended = false);

/// "info inject key KeyStroke { vk: .., down: .., flags: .., extended: .. }".
std::string key_line(std::uint16_t vk, bool down, std::uint8_t flags = 0, bool extended = false);

}  // namespace brindlet_input::test_support
