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
// clock on by (byte >> 2) ms and fires due timers, except 0xFE: the next 11
// bytes are a change of the shared source's geometry (zero sizes, huge and
// negative values), applied as the host applies it. An absolute position
// posted outside the view given with it (while nothing is confined) aborts.
#include <cstdint>
#include <cstdlib>
#include <span>

#include <spdlog/spdlog.h>

#include "brindlet_input/decode.hpp"
#include "brindlet_input/dispatch.hpp"
#include "brindlet_input/geometry.hpp"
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

// The log injector, checking every absolute position against the view it
// is handed with.
class CheckingInjector final : public LogInjector {
 public:
  const InputCore* core = nullptr;
  InputResult mouse_absolute(const RegionPair& region, float x, float y) override {
    const bool guest_confined = core->confined && region.view == region.desktop;
    if (!guest_confined) {
      const Rect& v = region.view;
      // Rounding to float keeps the order, so the bounds are rounded too.
      const auto f = [](double d) { return static_cast<float>(d); };
      if (!(x >= f(v.x) && y >= f(v.y) && x <= f(double(v.x) + std::max(v.width - 1.0, 0.0)) &&
            y <= f(double(v.y) + std::max(v.height - 1.0, 0.0)))) {
        std::abort();
      }
    }
    return LogInjector::mouse_absolute(region, x, y);
  }
};

std::int32_t geometry_value(std::uint8_t b) {
  static constexpr std::int32_t palette[8] = {0, 1, -1, 1080, 1920, INT32_MAX, INT32_MIN, -1440};
  return (b & 0x80) ? palette[b & 7] : static_cast<std::int32_t>(b) * 29;
}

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
  auto injector = std::make_unique<CheckingInjector>();
  CheckingInjector* checking = injector.get();
  InputShared shared(InputCore(std::move(config), std::move(injector),
                               std::make_unique<Pads>((bits & 0x40) != 0), std::make_unique<RandomProbe>(data[1])),
                     [&now] { return now; });
  InputCore& core = shared.core;
  checking->core = &core;
  AppliedGeometry applied;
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
    } else if (chunk == 0xFE) {
      if (size - i < 11) break;
      const std::uint8_t* b = data + i;
      i += 11;
      std::optional<InputGeometry> g;
      if ((b[8] & 0x80) == 0) {
        g = InputGeometry{{geometry_value(b[0]), geometry_value(b[1]), geometry_value(b[2]), geometry_value(b[3])},
                          {geometry_value(b[4]), geometry_value(b[5]), geometry_value(b[6]), geometry_value(b[7])},
                          b[8] & 1u};
      }
      const PictureSize picture{static_cast<std::uint32_t>(geometry_value(b[9])),
                                static_cast<std::uint32_t>(geometry_value(b[10]))};
      apply_input_geometry(shared, applied, "fuzz", g, picture);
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
