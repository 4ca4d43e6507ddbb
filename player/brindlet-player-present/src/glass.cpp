#include <brindlet_player_present/glass.hpp>
#include <brindlet_player_present/presenter.hpp>

#include <brindlet_player_present/render_shared.hpp>

#include <algorithm>
#include <cmath>

namespace brindlet_player_present {

namespace {
// Only the thread that asks for a texture arms and takes, so requests of
// different presenting threads never mix.
thread_local std::optional<GlassRequest> pending_request;
}  // namespace

GlassCallback::GlassCallback(std::shared_ptr<RenderShared> shared,
                             std::function<void(std::int32_t, bool, std::uint64_t)> also)
    : shared_(std::move(shared)), also_(std::move(also)) {}

void GlassCallback::operator()(std::int32_t id, bool presented, std::uint64_t glass_us) const {
  if (const auto capture = shared_->glass.claim(id); capture && presented)
    shared_->add_capture_to_glass(*capture, glass_us);
  if (also_) also_(id, presented, glass_us);
}

void Glass::arm(std::optional<GlassRequest> request) { pending_request = std::move(request); }

std::optional<GlassRequest> Glass::take_pending() { return std::exchange(pending_request, std::nullopt); }

void GlassProbeLayer::on_presented(const GlassSlot& slot, const GlassCallback& callback, double presented_s,
                                   double media_now_s, std::uint64_t now_us) {
  const std::int32_t id = slot.load();
  if (id == GlassSlot::kNoFrame) return;
  if (!(presented_s > 0)) {
    callback(id, false, 0);
    return;
  }
  const double age_s = std::max(media_now_s - presented_s, 0.0);
  // To the nearest microsecond: the difference of two large seconds values
  // carries a rounding error either way.
  const auto age_us = static_cast<std::uint64_t>(std::llround(age_s * 1e6));
  callback(id, true, age_us < now_us ? now_us - age_us : 1);
}

}  // namespace brindlet_player_present
