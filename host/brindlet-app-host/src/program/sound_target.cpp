/*
 * Turns the sound choices into a SoundTarget, and that target into the plan the audio chain runs
 * on. sound_target applies the switches, asks the platform_answer it was handed, and with
 * talk_through on takes this process out of any process list. sound_plan then translates the
 * result for the pipeline, both for a first config and for apply_sound_target, which swaps the
 * target while the shared settings are in use.
 */
#include "brindlet_app_host/program/sound_target.hpp"

#include <algorithm>

namespace brindlet_app_host {

namespace {

void drop(std::vector<pid_t>& ids, pid_t self) { std::erase(ids, self); }

}  // namespace

SoundTarget platform_sound_target(const brindlet_model::SoundMode& mode) {
  if (mode.kind == brindlet_model::SoundMode::Kind::None) return {};
  return SoundTarget{SoundTarget::Kind::whole_system, {}, {}};
}

SoundTarget sound_target(bool send_sound, bool talk_through, const brindlet_model::SoundMode& mode, pid_t self,
                         const std::function<SoundTarget(const brindlet_model::SoundMode&)>& platform_answer) {
  // Checked before the call, so platform_answer is never asked about Kind::None.
  if (!send_sound || mode.kind == brindlet_model::SoundMode::Kind::None) return {};
  SoundTarget target = platform_answer(mode);
  if (!talk_through) return target;
  switch (target.kind) {
    case SoundTarget::Kind::process:
      if (!target.first.empty() && target.first.front() == self) return {};
      break;
    case SoundTarget::Kind::processes:
      // With self 40, {40, 51} becomes {51}; a list holding only self ends up empty but keeps the
      // kind processes.
      drop(target.first, self);
      break;
    case SoundTarget::Kind::two_lists:
      // Only the second list survives here, as a plain processes target; the first is discarded.
      target = SoundTarget{SoundTarget::Kind::processes, std::move(target.second), {}};
      drop(target.first, self);
      break;
    case SoundTarget::Kind::nothing:
    case SoundTarget::Kind::whole_system:
      break;
  }
  return target;
}

brindlet_pipeline::SoundPlan sound_plan(const SoundTarget& target) {
  using Plan = brindlet_pipeline::SoundPlan;
  Plan plan;
  switch (target.kind) {
    case SoundTarget::Kind::nothing:
      plan.kind = Plan::Kind::Silence;
      break;
    case SoundTarget::Kind::whole_system:
      plan.kind = Plan::Kind::System;
      break;
    case SoundTarget::Kind::process:
      plan.kind = Plan::Kind::Application;
      break;
    case SoundTarget::Kind::processes:
    case SoundTarget::Kind::two_lists:
      plan.kind = Plan::Kind::Applications;
      break;
  }
  if (plan.kind == Plan::Kind::Application || plan.kind == Plan::Kind::Applications) {
    plan.apps.assign(target.first.begin(), target.first.end());
    // Both lists end up in one, first before second and duplicates kept: {1, 2} and {3} give {1,
    // 2, 3}.
    plan.apps.insert(plan.apps.end(), target.second.begin(), target.second.end());
  }
  return plan;
}

brindlet_pipeline::ChainConfig sound_config(const SoundTarget& target, std::uint32_t bitrate_bps, bool tone) {
  return brindlet_pipeline::ChainConfig{sound_plan(target), bitrate_bps, tone};
}

bool apply_sound_target(SoundCell& cell, brindlet_pipeline::SharedAudioSettings& sound, SoundTarget target) {
  auto config = sound.snapshot();
  // Worked out before the target is moved into the cell. Bitrate and tone stay as the snapshot had
  // them.
  config.plan = sound_plan(target);
  // When the cell reports false, the shared settings stay untouched.
  if (!cell.replace(std::move(target))) return false;
  sound.replace(std::move(config));
  return true;
}

}  // namespace brindlet_app_host
