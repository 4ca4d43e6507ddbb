/*
 * Writes single facts into the host state and refreshes the model so that the change is published.
 * Most setters first compare with the held value and return false, without a refresh, when nothing
 * changed or the change is not allowed; set_picture_sizes refreshes at each call.
 */
#include "brindlet_app_host/program/setters.hpp"

#include "brindlet_app_host/program/model_program.hpp"

#include <brindlet_model/host/setting_limits.hpp>

#include <algorithm>
#include <utility>

namespace brindlet_app_host {

namespace bm = brindlet_model;

bool FrontApp::eq(const FrontApp& a, const FrontApp& b) { return a.name == b.name && a.key == b.key; }

// The order counts: the same devices listed in another order are a change.
bool TalkThroughDevices::eq(const TalkThroughDevices& a, const TalkThroughDevices& b) {
  return std::ranges::equal(a.devices, b.devices, [](const bm::VoiceDevice& x, const bm::VoiceDevice& y) {
    return x.id == y.id && x.name == y.name && x.heard_as == y.heard_as;
  });
}

bool set_update_state(bm::HostState& state, bm::Update next) {
  const bm::Update& held = state.update;
  // Once an install has begun, only a failure ends it.
  if (held.stage == bm::UpdateStage::Applying && next.stage != bm::UpdateStage::Failed) return false;
  // A repeated report of the same ready version keeps what the owner chose for it.
  if (held.stage == bm::UpdateStage::Ready && next.stage == bm::UpdateStage::Ready && held.version == next.version) {
    // This has to come before the comparison below, or a repeated report with a different when
    // would count as a change and overwrite the choice.
    next.when = held.when;
  }
  if (next == held) return false;
  state.update = std::move(next);
  HostModelProgram(state).refresh_model();
  return true;
}

void set_picture_sizes(bm::HostState& state, const std::vector<bm::Size>& sizes, std::int64_t rate, bool capped) {
  if (state.settings) {
    bm::SettingLimits& limits = state.settings->limits;
    // Keeps the range valid: with a minimum of 30, a rate of 24 gives a maximum of 30.
    limits.fps.max = std::max(rate, limits.fps.min);
    limits.sizes = sizes;
    // The cap is rendered as the first offered size while the flag is set.
    limits.encode_capped = capped && !sizes.empty();
  }
  if (state.defaults) state.defaults->best_picture_here = bm::best_picture_here(state.defaults->best_picture, sizes);
  HostModelProgram(state).refresh_model();
}

bool set_shared_source(bm::HostState& state, bm::SourceEntry source) {
  const std::optional<bm::SourceEntry>& held = state.share.source;
  // Updates the details of the source already shared, such as its size. Another id or kind is
  // refused, so this cannot switch the share.
  if (!held || held->id != source.id || held->kind != source.kind || *held == source) return false;
  state.share.source = std::move(source);
  HostModelProgram(state).refresh_model();
  return true;
}

bool set_talk_through_devices(bm::HostState& state, std::vector<bm::VoiceDevice> devices) {
  // Without talk-through settings there is no list to fill, and the devices are dropped.
  if (!state.settings || !state.settings->talk_through) return false;
  auto& held = state.settings->talk_through->devices;
  TalkThroughDevices next{std::move(devices)};
  if (TalkThroughDevices::eq(TalkThroughDevices{held}, next)) return false;
  held = std::move(next.devices);
  HostModelProgram(state).refresh_model();
  return true;
}

}  // namespace brindlet_app_host
