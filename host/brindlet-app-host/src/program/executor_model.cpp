// The executor's reach into the host model and the share.
#include "brindlet_app_host/program/executor_parts.hpp"

namespace brindlet_app_host {

namespace {

constexpr std::uint64_t megabyte = 1024 * 1024;

// Runs `fn` on the host state under the model mutex, flushing before the mutex
// is released.
template <class Fn>
decltype(auto) with_host(HostModelService& service, Fn&& fn) {
  // Locals are destroyed in reverse order, so `flush` must stay declared after `lock`; swapped,
  // the flush would run without the mutex. Being a destructor, it also covers the early returns
  // inside `fn`, and it runs after a returned value has been built.
  std::lock_guard lock(service.mutex());
  struct Flush {
    HostModelService& service;
    ~Flush() { service.flush(); }
  } flush{service};
  return std::forward<Fn>(fn)(service.host());
}

}  // namespace

// The methods dereference `service_` without a check, so an object built with a null service must
// not be called. ExecutorParts keeps to this by putting the model into the context only when there
// is a service.
ProgramModel::ProgramModel(std::shared_ptr<HostModelService> service, std::function<void()> refresh_model)
    : service_(std::move(service)), refresh_model_(std::move(refresh_model)) {}

std::vector<ProgramModel::Rights> ProgramModel::people_rights() {
  return with_host(*service_, [](brindlet_model::HostState& host) {
    std::vector<Rights> out;
    out.reserve(host.people.size());
    for (const auto& row : host.people) out.push_back(Rights{row.id, row.level, row.controls_off});
    return out;
  });
}

std::optional<brindlet_model::PersonRow> ProgramModel::person_row(std::string_view person_id) {
  return with_host(*service_, [&](brindlet_model::HostState& host) -> std::optional<brindlet_model::PersonRow> {
    // The row is copied while the mutex is held; a pointer into the host state could go stale as
    // soon as it is released.
    if (const auto* row = host.find_person(person_id)) return *row;
    return std::nullopt;
  });
}

void ProgramModel::set_clip_link_failed(std::string_view clip_id, std::string_view code) {
  with_host(*service_, [&](brindlet_model::HostState& host) {
    if (!host.clips) return;
    auto* clip = host.clips->find(clip_id);
    if (clip == nullptr) return;
    // Starts from the link already there, so its other fields survive the failure; a clip without
    // one gets a default state.
    brindlet_model::ClipLinkState state = clip->link.value_or(brindlet_model::ClipLinkState{});
    state.stage = brindlet_model::ClipLinkStage::Failed;
    // The tree tells why (`{"kind":"failed","code":…}`).
    state.code = std::string(code);
    // An empty link never equals a state, so a first failure is always stored. The same failure
    // reported again stops here and causes no refresh.
    if (clip->link == state) return;
    clip->link = state;
    // Called with the model mutex still held and before the flush, so the callback must not wait
    // for anything that needs that mutex.
    if (refresh_model_) refresh_model_();
  });
}

// The outer optional is empty when there is no rewind state at all; otherwise it holds `chosen` as
// it stands, which may itself be empty. Callers have to tell the two cases apart.
std::optional<std::optional<brindlet_model::Size>> ProgramModel::rewind_size() {
  return with_host(*service_, [](brindlet_model::HostState& host) -> std::optional<std::optional<brindlet_model::Size>> {
    if (!host.rewind) return std::nullopt;
    return host.rewind->chosen;
  });
}

std::optional<brindlet_model::Size> ProgramModel::rewind_kept() {
  return with_host(*service_, [](brindlet_model::HostState& host) -> std::optional<brindlet_model::Size> {
    if (!host.rewind) return std::nullopt;
    return host.rewind->kept;
  });
}

// No rewind state and an empty list look the same to the caller.
std::vector<std::string> ProgramModel::never_recorded() {
  return with_host(*service_, [](brindlet_model::HostState& host) {
    return host.rewind ? host.rewind->never_recorded : std::vector<std::string>{};
  });
}

std::optional<brindlet_model::ClipEntry> ProgramModel::clip(std::string_view clip_id) {
  return with_host(*service_, [&](brindlet_model::HostState& host) -> std::optional<brindlet_model::ClipEntry> {
    if (!host.clips) return std::nullopt;
    if (const auto* clip = host.clips->find(clip_id)) return *clip;
    return std::nullopt;
  });
}

void ProgramModel::clips_counted(std::uint64_t count, std::uint64_t megabytes) {
  with_host(*service_, [&](brindlet_model::HostState& host) {
    if (!host.clips) return;
    auto& stats = host.clips->folder_stats;
    // A negative stored value counts as 0; cast directly to unsigned it would wrap to a huge
    // number. The division rounds down: 5767168 bytes (5.5 megabytes) gives 5.
    const auto stored_mb = static_cast<std::uint64_t>(std::max<std::int64_t>(stats.bytes, 0)) / megabyte;
    // The comparison is in whole megabytes, so with an equal file count a report of 5 leaves those
    // 5767168 bytes untouched. A report of 6 stores 6291456 and asks for a refresh.
    if (static_cast<std::uint64_t>(std::max<std::int64_t>(stats.files, 0)) == count && stored_mb == megabytes) return;
    stats.files = static_cast<std::int64_t>(count);
    stats.bytes = static_cast<std::int64_t>(megabytes * megabyte);
    if (refresh_model_) refresh_model_();
  });
}

// Like the other methods of CallShare, this forwards to a function that may be unset, in which
// case the call does nothing.
void CallShare::set_source(const brindlet_model::outcome::ShareSource& source) {
  if (calls_.set_source) calls_.set_source(source);
}
void CallShare::retry() {
  if (calls_.retry) calls_.retry();
}
void CallShare::sources_watched(bool watched) {
  if (calls_.sources_watched) calls_.sources_watched(watched);
}
void CallShare::sign_surfaces(const brindlet_model::outcome::SignSurfaces& surfaces) {
  if (calls_.sign_surfaces) calls_.sign_surfaces(surfaces);
}
void CallShare::ask_permission(brindlet_model::Permission which, bool automatic) {
  if (calls_.ask_permission) calls_.ask_permission(which, automatic);
}
void CallShare::check_capture_permission() {
  if (calls_.check_capture_permission) calls_.check_capture_permission();
}
void CallShare::refresh_sound_target() {
  if (calls_.refresh_sound_target) calls_.refresh_sound_target();
}
void CallShare::set_voice_into(std::string_view person_id, bool on) {
  if (calls_.set_voice_into) calls_.set_voice_into(person_id, on);
}

}  // namespace brindlet_app_host
