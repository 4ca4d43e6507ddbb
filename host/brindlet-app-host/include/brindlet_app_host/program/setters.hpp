// The program's setters: how the start, the pump and the executor change one part of
// the host state while keeping the rules callers must not break (the owner's install
// choice survives a repeated report; once an install began only a failure ends it; a
// chosen picture size falls back to an offered one; the shared source changes only
// in its details). Each ends with `Program::refresh_model`, or returns without one
// when nothing changed.
//
// All run on the host's thread with the model service's mutex held; the caller
// flushes.
#pragma once

#include <brindlet_model/host/sections.hpp>
#include <brindlet_model/host/state.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brindlet_app_host {

/// What plays in front, or the app a source belongs to: its name and, when known, a
/// key (the icon's, or the title's).
struct FrontApp {
  std::string name;
  std::optional<std::string> key{};

  /// Equal names, and keys both absent or equal.
  [[nodiscard]] static bool eq(const FrontApp& a, const FrontApp& b);
};

/// The devices a voice can play into, as the pump last saw them.
struct TalkThroughDevices {
  std::vector<brindlet_model::VoiceDevice> devices;

  /// The same length, and each pair with equal `id`, equal `name` and `heard_as`
  /// both absent or equal.
  [[nodiscard]] static bool eq(const TalkThroughDevices& a, const TalkThroughDevices& b);
};

/// `Program::set_update_state`: a ready report for the version already ready keeps
/// the owner's install choice; while applying, anything but a failure is ignored.
/// Answers whether the held state changed (then the model is refreshed).
bool set_update_state(brindlet_model::HostState& state, brindlet_model::Update next);

/// `Program::set_picture_sizes`: with the settings groups, `best_picture_fps.max`
/// becomes `rate` (its min when `rate` is below it), the offered sizes become `sizes`
/// (largest first) and the encode cap the first size when `capped` and a size is
/// offered; with the defaults for people, `best_picture_here` follows the chosen size
/// (`best_picture_here`). Then refreshes.
void set_picture_sizes(brindlet_model::HostState& state, const std::vector<brindlet_model::Size>& sizes,
                       std::int64_t rate, bool capped);

/// `Program::set_shared_source`: takes `source` only while a source is shared and
/// `source` is that one (the same id and kind) with something else changed; then
/// refreshes. Another source, or none shared, is dropped: choosing what is shared is
/// not this setter's business. Answers whether it took it.
bool set_shared_source(brindlet_model::HostState& state, brindlet_model::SourceEntry source);

/// The pump's talk-through update: the devices a voice can play into change only when
/// they differ (`TalkThroughDevices::eq`), then the model is refreshed. Nothing where
/// this computer has no talk-through group. Answers whether they changed.
bool set_talk_through_devices(brindlet_model::HostState& state, std::vector<brindlet_model::VoiceDevice> devices);

}  // namespace brindlet_app_host
