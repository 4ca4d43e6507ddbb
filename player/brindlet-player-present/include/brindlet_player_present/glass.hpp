// On-glass timing: when each presented frame was really lit on the display.
//
// Presenting only queues a frame; a platform whose layer reports the time a
// frame was shown calls back later, on a thread of its own, once per frame.
// The presenting thread hands each acquisition a `GlassSlot` through the
// thread's pending request (`Glass::arm`); the layer's probe takes the request
// when it hands out the texture and, once the frame was shown, runs
// `GlassProbeLayer::on_presented`. On X11 the GL driver's swap counters stand
// for the layer where the driver offers them (swap_glass.hpp). Where nothing
// can report, the Player says so once and measures capture to the present call
// instead.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace brindlet_player_present {

struct RenderShared;

/// The frame drawn into one acquired texture, shared between the presenting
/// thread and the on-glass handler: -1 until the presenter stores the frame's
/// identifier just before presenting (release), read by the handler (acquire).
class GlassSlot {
 public:
  static constexpr std::int32_t kNoFrame = -1;
  GlassSlot() : id_(std::make_shared<std::atomic<std::int32_t>>(kNoFrame)) {}
  void store(std::int32_t id) const { id_->store(id, std::memory_order_release); }
  std::int32_t load() const { return id_->load(std::memory_order_acquire); }

 private:
  std::shared_ptr<std::atomic<std::int32_t>> id_;
};

/// Receives on-glass reports: (frame identifier, whether the frame was shown,
/// glass time on the `brindlet_media::now_us` clock, 0 when not shown). It
/// claims the frame's entry in the shared glass table and, for a shown frame
/// whose entry it still finds, adds glass time − capture time to the
/// capture-to-glass figures. Callable from any thread.
class GlassCallback {
 public:
  /// `also` (may be empty) receives every report too: the latency log's
  /// display column.
  explicit GlassCallback(std::shared_ptr<RenderShared> shared,
                         std::function<void(std::int32_t, bool, std::uint64_t)> also = {});
  void operator()(std::int32_t id, bool presented, std::uint64_t glass_us) const;

 private:
  std::shared_ptr<RenderShared> shared_;
  std::function<void(std::int32_t, bool, std::uint64_t)> also_;
};

/// One acquisition's request for an on-glass report.
struct GlassRequest {
  GlassSlot slot;
  std::shared_ptr<const GlassCallback> callback;
};

/// The window's layer as a source of on-glass reports; one per platform.
class GlassProbe {
 public:
  virtual ~GlassProbe() = default;
  /// Called once per attach, on the main thread: turns the window's layer into
  /// one that reports when each frame is shown (a layer already turned stays
  /// so); false when this layer cannot report.
  virtual bool make_probe() = 0;
};

/// Nothing reports presented times (off-screen drawing).
class NoGlassProbe final : public GlassProbe {
 public:
  bool make_probe() override { return false; }
};

/// The standard-error line of a surface without on-glass reports.
inline constexpr const char* kNoGlassLine =
    "brindlet-player: this surface reports no glass times; capture → glass ends at the present call";

struct GlassProbeLayer {
  /// The presented handler's body for one shown (or dropped) texture:
  /// `presented_s` the time it was shown on the platform's media clock (0:
  /// never shown), `media_now_s` that clock now and `now_us`
  /// `brindlet_media::now_us` now. A slot still at -1 reports nothing; a shown
  /// frame's glass time is `now_us` minus its age (at least 1); one never shown
  /// reports (id, false, 0). The age joins the two clocks, so a handler that
  /// runs late still yields the right time.
  static void on_presented(const GlassSlot& slot, const GlassCallback& callback, double presented_s,
                           double media_now_s, std::uint64_t now_us);
};

}  // namespace brindlet_player_present
