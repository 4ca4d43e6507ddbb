#include <brindlet_player_present/swap_glass.hpp>

#include <brindlet_media/clock.hpp>

#include <time.h>

#include <utility>

namespace brindlet_player_present {

GlassClocks GlassClocks::system() {
  return {[] {
            timespec ts{};
            ::clock_gettime(CLOCK_MONOTONIC, &ts);
            return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
          },
          [] { return brindlet_media::now_us(); }};
}

SwapGlass::SwapGlass(std::unique_ptr<FrameSurface> window, std::unique_ptr<SwapCounter> counter, GlassClocks clocks,
                     Listener also)
    : window_(std::move(window)), counter_(std::move(counter)), clocks_(std::move(clocks)), also_(std::move(also)) {}

bool SwapGlass::make_probe() {
  if (decided_) return *decided_;
  decided_ = false;
  if (!counter_->offered()) return false;
  // A driver whose times are on another clock (the wall clock, or a clock of
  // its own) would give glass times that are simply wrong: better none.
  const auto vblank = counter_->vblank_ust();
  const std::uint64_t now = clocks_.monotonic_us();
  if (!vblank || *vblank == 0) return false;
  if (*vblank > now ? *vblank - now > kClockSlackUs : now - *vblank > kClockSlackUs) return false;
  const auto reading = counter_->read();
  if (!reading) return false;
  swaps_ = reading->finished;
  decided_ = true;
  return true;
}

FrameSurface::Texture SwapGlass::acquire() {
  pending_ = Glass::take_pending();
  if (!awaited_.empty()) settle();
  return window_->acquire();
}

void SwapGlass::present(unsigned framebuffer) {
  window_->present(framebuffer);
  if (decided_.value_or(false)) {
    ++swaps_;
    if (pending_) {
      awaited_.push_back({swaps_, std::move(*pending_)});
      if (awaited_.size() > kMaxAwaited) {
        report(awaited_.front().request, std::nullopt);
        awaited_.pop_front();
      }
    }
  }
  pending_.reset();
  if (!awaited_.empty()) settle();
}

void SwapGlass::settle() {
  const auto reading = counter_->read();
  if (!reading) return;
  if (reading->finished > swaps_) {
    // More swaps finished than were made here: the count is out of step, so
    // no awaited frame can be named; start counting again from the driver's.
    for (const Awaited& a : awaited_) report(a.request, std::nullopt);
    awaited_.clear();
    swaps_ = reading->finished;
    return;
  }
  while (!awaited_.empty() && awaited_.front().swap <= reading->finished) {
    const bool latest = awaited_.front().swap == reading->finished && reading->finished_ust != 0;
    report(awaited_.front().request, latest ? std::optional(reading->finished_ust) : std::nullopt);
    awaited_.pop_front();
  }
}

void SwapGlass::report(const GlassRequest& request, std::optional<std::uint64_t> ust) {
  const std::int32_t id = request.slot.load();
  if (id == GlassSlot::kNoFrame) return;  // drawn without a decoded frame
  bool shown = false;
  std::uint64_t glass = 0;
  if (ust) {
    // The age of the swap joins the driver's clock to the Player's.
    const std::uint64_t driver_now = clocks_.monotonic_us();
    const std::uint64_t age = driver_now > *ust ? driver_now - *ust : 0;
    const std::uint64_t now = clocks_.now_us();
    shown = true;
    glass = age < now ? now - age : 1;
  }
  if (request.callback) (*request.callback)(id, shown, glass);
  if (also_) also_(id, shown, glass);
}

}  // namespace brindlet_player_present
