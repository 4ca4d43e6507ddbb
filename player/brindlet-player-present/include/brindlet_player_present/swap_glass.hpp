// On-glass times from a driver that counts the window's buffer swaps and can
// tell when the latest finished one reached the screen (GLX's swap counters
// with their system time, where the GL driver offers them).
//
// `SwapGlass` stands between the presenter and the window's textures: it takes
// the presenting thread's pending glass request when a texture is handed out
// (as a layer's drawable would), numbers each swap it passes on, and keeps the
// armed requests in swap order. Whenever the presenting thread asks for the
// next texture or presents one, it reads the driver's counters and settles the
// requests whose swap has finished: the one whose swap is the latest finished
// gets that swap's time on the `brindlet_media::now_us` clock; older ones,
// whose own finish went by between two readings, are reported as not shown.
// Reports therefore come on the presenting thread.
//
// Whether the driver can report at all is decided once, at attach: the
// counters must be offered and the driver's clock must be the system's
// monotonic clock (its time of the latest vertical blank must lie within a
// second of that clock's now); otherwise the run goes without glass times.
#pragma once

#include <brindlet_player_present/glass.hpp>
#include <brindlet_player_present/presenter.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

struct SDL_Window;

namespace brindlet_player_present {

/// What the GL driver tells of the window's swaps. Used where the window's
/// context is current.
class SwapCounter {
 public:
  struct Reading {
    /// Swaps of the window that have finished so far.
    std::uint64_t finished = 0;
    /// When the last of them reached the screen, microseconds on the driver's
    /// clock; 0 when not known.
    std::uint64_t finished_ust = 0;
  };
  virtual ~SwapCounter() = default;
  /// Whether the driver offers the counters for the current context.
  virtual bool offered() = 0;
  /// The driver's time of the latest vertical blank (microseconds), to check
  /// its clock; none when it does not answer.
  virtual std::optional<std::uint64_t> vblank_ust() = 0;
  /// The counters now, without waiting for a swap; none when the driver does
  /// not answer.
  virtual std::optional<Reading> read() = 0;
};

/// GLX's swap counters (GLX_OML_sync_control) of the context current on the
/// calling thread; offers nothing for a context that is not GLX's.
std::unique_ptr<SwapCounter> glx_swap_counter();

/// The two clocks a report is moved between.
struct GlassClocks {
  /// The system's monotonic clock in microseconds (the driver's clock).
  std::function<std::uint64_t()> monotonic_us;
  /// `brindlet_media::now_us`.
  std::function<std::uint64_t()> now_us;
  static GlassClocks system();
};

class SwapGlass final : public GlassProbe, public FrameSurface {
 public:
  /// At most this many presented frames wait for their swap to finish; a
  /// further one reports the oldest as not shown.
  static constexpr std::size_t kMaxAwaited = 8;
  /// How far the driver's vertical blank may lie from the monotonic clock's
  /// now for the clocks to count as one.
  static constexpr std::uint64_t kClockSlackUs = 1'000'000;

  /// Each report goes to the request's callback and then to `also` (may be
  /// empty).
  using Listener = std::function<void(std::int32_t id, bool shown, std::uint64_t glass_us)>;

  SwapGlass(std::unique_ptr<FrameSurface> window, std::unique_ptr<SwapCounter> counter, GlassClocks clocks,
            Listener also = {});

  /// Decided on the first call (where the window's context is current) and
  /// kept: true when the driver's counters are offered and its clock is the
  /// monotonic one.
  bool make_probe() override;

  Texture acquire() override;
  void present(unsigned framebuffer) override;

  /// Frames presented whose swap has not been seen to finish.
  std::size_t awaited() const { return awaited_.size(); }

 private:
  struct Awaited {
    std::uint64_t swap = 0;
    GlassRequest request;
  };
  /// Reads the counters and reports every awaited frame whose swap finished.
  void settle();
  void report(const GlassRequest& request, std::optional<std::uint64_t> ust);

  std::unique_ptr<FrameSurface> window_;
  std::unique_ptr<SwapCounter> counter_;
  GlassClocks clocks_;
  Listener also_;
  std::optional<bool> decided_;
  /// The number of the last swap passed on, counted as the driver counts.
  std::uint64_t swaps_ = 0;
  std::optional<GlassRequest> pending_;
  std::deque<Awaited> awaited_;
};

}  // namespace brindlet_player_present
