// A session's input on the host end to end: input records of any bytes
// decoded into two clients' queues, drained by their injector tasks' passes
// under the input policy (log injector, a pad driver that may refuse, a probe
// answering at random), with timers firing in between. After both clients'
// handles close, nothing is left held down: the shared held-key table and the
// pointer-button marks are empty.
//
// Input: byte 0 the first client's rights, byte 1 the probe's seed, byte 2
// configuration bits; then chunks. A chunk byte with bit 0 set is followed by
// a length byte and that many bytes, one record for client (bit 1); with bit
// 0 clear, bit 1 clear runs one pass of client (bit 2), bit 1 set moves the
// clock on by (byte >> 2) ms and fires due timers.
#include <cstdint>
#include <cstdlib>
#include <span>

#include <spdlog/spdlog.h>

#include "brindlet_input/decode.hpp"
#include "brindlet_input/dispatch.hpp"
#include "brindlet_input/log_injector.hpp"
#include "brindlet_input/task.hpp"

using namespace brindlet_input;

namespace {

struct Random {
  std::uint64_t s;
  std::uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  bool flip() { return (next() & 1) != 0; }
  std::int32_t small() { return static_cast<std::int32_t>(next() % 200) - 50; }
};

class RandomProbe final : public DesktopProbe {
 public:
  explicit RandomProbe(std::uint8_t seed) : r_{0x9E3779B97F4A7C15ULL ^ seed} {}
  bool can_confine() override { return r_.flip(); }
  std::optional<DesktopPoint> pointer_location() override {
    if (r_.flip()) return std::nullopt;
    return DesktopPoint{double(r_.small()), double(r_.small())};
  }
  bool window_in_front(std::uint64_t) override { return r_.flip(); }
  bool point_on_window(std::uint64_t, double, double) override { return r_.flip(); }
  WindowFrame window_frame(std::uint64_t) override {
    return WindowFrame{static_cast<WindowFrame::State>(r_.next() % 3), rect()};
  }
  std::optional<Rect> pointer_area() override {
    if (r_.flip()) return std::nullopt;
    return rect();
  }
  FrontWindow front_window_frame() override { return FrontWindow{static_cast<FrontWindow::State>(r_.next() % 3), rect()}; }
  bool owner_busy() override { return r_.flip(); }
  bool point_on_own_window(double, double) override { return r_.flip(); }

 private:
  Rect rect() { return Rect{r_.small(), r_.small(), r_.small(), r_.small()}; }
  Random r_;
};

// Keeps no pads; creation succeeds or is refused as the input chose.
class Pads final : public PadDriver {
 public:
  explicit Pads(bool refuse) : refuse_(refuse) {}
  InputResult create(std::uint8_t, std::uint8_t, const PadDescription&, std::shared_ptr<FeedbackSink>) override {
    if (refuse_) return std::unexpected(InputError(InputError::Unavailable{"refused"}));
    return {};
  }
  InputResult reattach(std::uint8_t, std::uint8_t, std::shared_ptr<FeedbackSink>) override { return {}; }
  void release(std::uint8_t) override {}
  InputResult update(std::uint8_t, const PadState&) override { return {}; }
  InputResult touchpad(std::uint8_t, const TouchpadSample&) override { return {}; }
  InputResult motion(std::uint8_t, const SensorSample&) override { return {}; }
  InputResult battery(std::uint8_t, std::uint8_t, std::uint8_t) override { return {}; }

 private:
  bool refuse_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    spdlog::set_level(spdlog::level::off);
    return true;
  }();
  (void)quiet;
  if (size < 3) return 0;
  const std::uint8_t bits = data[2];
  InputConfig config = InputConfig::defaults();
  if (bits & 0x01) config.repeat_delay = InputConfig::Duration::zero();
  config.alt_chord = (bits & 0x02) != 0;
  if (bits & 0x04) config.controller_mode = 4;
  config.keyboard = (bits & 0x08) == 0;
  config.controller = (bits & 0x10) == 0;
  if (bits & 0x20) config.back_to_guide_hold = std::chrono::milliseconds(300);
  Instant now = Instant{} + std::chrono::hours(1);
  InputShared shared(InputCore(std::move(config), std::make_unique<LogInjector>(),
                               std::make_unique<Pads>((bits & 0x40) != 0), std::make_unique<RandomProbe>(data[1])),
                     [&now] { return now; });
  InputCore& core = shared.core;
  if (bits & 0x80) {
    core.confined = true;
    core.confinement = Rect{0, 0, 100, 100};
    core.owner_input_at = now;
  }
  const std::uint64_t ids[2] = {
      core.register_client("fuzz:0", data[0], std::make_shared<EmptyFeedbackSink>(), false),
      core.register_client("fuzz:1", rights::priority | rights::keyboard | rights::controllers | rights::pointer,
                           std::make_shared<EmptyFeedbackSink>(), false)};
  InjectorQueue queues[2];
  TaskWake wake;

  std::size_t i = 3;
  while (i < size) {
    const std::uint8_t chunk = data[i++];
    const int client = (chunk >> 1) & 1;
    if (chunk & 1) {
      if (i >= size) break;
      const std::size_t declared = data[i++];
      const std::size_t len = std::min(declared, size - i);
      (void)decode_input_record(std::span(data + i, len), [&](const InputEvent& e) { queues[client].push(e); });
      i += len;
    } else if ((chunk & 2) == 0) {
      const int which = (chunk >> 2) & 1;
      InjectorTask::pass(ids[which], queues[which], wake, shared);
    } else {
      now += std::chrono::milliseconds(chunk >> 2);
      core.run_timers(now);
    }
  }
  for (int c = 0; c < 2; ++c) {
    while (InjectorTask::pass(ids[c], queues[c], wake, shared) != 0) {
    }
  }
  core.close_client(ids[0]);
  core.close_client(ids[1]);
  for (const auto& [id, held] : core.held_keys) {
    if (held.down) std::abort();
  }
  for (const bool down : core.buttons_down) {
    if (down) std::abort();
  }
  return 0;
}
