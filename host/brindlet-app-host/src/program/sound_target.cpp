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
  if (!send_sound || mode.kind == brindlet_model::SoundMode::Kind::None) return {};
  SoundTarget target = platform_answer(mode);
  if (!talk_through) return target;
  switch (target.kind) {
    case SoundTarget::Kind::process:
      if (!target.first.empty() && target.first.front() == self) return {};
      break;
    case SoundTarget::Kind::processes:
      drop(target.first, self);
      break;
    case SoundTarget::Kind::two_lists:
      target = SoundTarget{SoundTarget::Kind::processes, std::move(target.second), {}};
      drop(target.first, self);
      break;
    case SoundTarget::Kind::nothing:
    case SoundTarget::Kind::whole_system:
      break;
  }
  return target;
}

}  // namespace brindlet_app_host
