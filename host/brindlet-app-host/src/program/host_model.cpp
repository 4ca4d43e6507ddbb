/*
 * Builds the model state a host starts with, and converts stored records into the model's own
 * types. The `stored_*` functions and `rewind_record` only convert, while `build_model` assembles
 * a whole `HostState` from its config. `set_import_offer` and `apply_rewind` change a state that
 * already exists. These three write their fields first and refresh the model last. Rewind sizes
 * are unsigned on the estimating side and signed in the model, so `apply_rewind` converts in both
 * directions.
 */
#include "brindlet_app_host/program/host_model.hpp"

#include "brindlet_host/inbox.hpp"

#include "brindlet_app_host/program/model_program.hpp"

#include <brindlet_model/host/clip_outcomes.hpp>
#include <brindlet_model/schema.hpp>
#include <brindlet_model/setting.hpp>

#include <algorithm>
#include <charconv>
#include <limits>
#include <system_error>
#include <type_traits>

namespace brindlet_app_host {

namespace fs = std::filesystem;

namespace inbox {

// The concrete inbox is handed out through the `InboxStore` interface; a load error passes through
// unchanged.
std::expected<std::unique_ptr<brindlet_model::InboxStore>, std::string> load_all(const fs::path& folder) {
  auto loaded = brindlet_host::Inbox::load_all(folder);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  return std::unique_ptr<brindlet_model::InboxStore>(std::move(*loaded));
}

}  // namespace inbox

// Reads up to the first 16 characters as hexadecimal, which is at most 64 bits, so the value
// cannot overflow. An instance starting with "00000000000000ff" gives 255, and a short one such as
// "1f" gives 31. The result is never 0: whatever cannot be used becomes 1.
std::uint64_t epoch_seed(std::string_view instance) {
  const std::string_view digits = instance.substr(0, 16);
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
  // The `end` test refuses a partly read prefix: "12xy" stops at the x and gives 1, not 18.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || value == 0) return 1;
  return value;
}

// The limits before anything is known about the encoder: no sizes, and neither HDR nor full
// colour. `build_model` puts them over whatever limits the settings arrived with.
brindlet_model::SettingLimits starting_limits() {
  namespace bm = brindlet_model;
  bm::SettingLimits limits;
  limits.sizes.clear();
  limits.fps = bm::Range{30, 240};
  limits.kbps = bm::Range{500, 500000};
  limits.idle_minutes = bm::Range{1, 1440};
  limits.hdr = bm::PictureAbility::NoEncoder;
  limits.full_colour = bm::PictureAbility::NoEncoder;
  return limits;
}

// Takes the config by value and moves it apart member by member, so a member must not be read
// after the line that moves it.
brindlet_model::HostState build_model(HostModelConfig parts) {
  namespace bm = brindlet_model;
  // Looks into `parts.missing_features` by reference, so it may only be called before that list is
  // moved into the state near the end.
  const auto missing = [&parts](std::string_view feature) {
    return std::ranges::find(parts.missing_features, feature) != parts.missing_features.end();
  };

  bm::HostState state;
  state.model = bm::Model(std::move(parts.inbox), parts.seed);
  // The catalogue is a fixed description of this program: its domain names are
  // distinct, so every registration takes.
  const bm::Catalogue catalogue = bm::schema::catalogue();
  for (bm::DomainSpec& spec : bm::schema::domain_specs(catalogue, parts.missing_features)) {
    state.model.register_domain(std::move(spec));
  }

  state.name = std::move(parts.name);
  state.computer.platform = bm::Platform::Linux;
  state.computer.version = std::move(parts.version);
  state.computer.instance = std::move(parts.instance);
  state.computer.health = bm::Health{bm::Health::Kind::Ready};
  state.reach_mode = parts.reach;
  state.sign_mode = parts.sign_mode;
  bm::ClipsRecord clips;
  clips.save_to_disk = parts.save_to_disk;
  clips.recording = parts.recording;
  clips.folder = parts.stored_clips_folder;
  if (parts.default_clips_folder) clips.default_folder = parts.default_clips_folder->string();
  // An empty stored folder means the default one is in use, so this has to follow the line that
  // sets `default_folder`.
  if (clips.folder.empty()) clips.folder = clips.default_folder;
  clips.folder_stats.files = static_cast<std::int64_t>(parts.clips.count);
  clips.folder_stats.bytes = static_cast<std::int64_t>(parts.clips.bytes);
  state.clips = std::move(clips);
  std::vector<bm::PermissionItem> permissions;
  for (const auto& p : parts.permissions) {
    // A permission whose name is not recognised is dropped, so the model's list can be shorter
    // than the platform's.
    if (const auto which = platform::permission_from_name(p.name)) {
      // The platform's states are numbered in the model's order.
      permissions.push_back(bm::PermissionItem{*which, static_cast<bm::PermissionState>(p.state), p.required});
    }
  }
  state.permissions = std::move(permissions);

  // Without marks there is no marks state: the tree has no `marks` subtree and
  // nobody is offered point and draw.
  if (!missing("marks")) state.marks = parts.marks;
  // The settings go in before the lines below, which change talk-through and the limits through
  // `state.settings`.
  state.settings = std::move(parts.settings);
  state.defaults = std::move(parts.defaults);
  // A stored talk-through choice is dropped when the feature is missing, leaving the same absent
  // value that `stored_settings` gives without the component.
  if (missing("talk_through")) state.settings->talk_through.reset();
  state.settings->limits = starting_limits();
  // The command handlers consult the whole list, in the start's order.
  state.lacking_features = std::move(parts.missing_features);

  // Comes last, when the fields above are in place. The program object is a temporary and is gone
  // before the state is returned.
  HostModelProgram(state).refresh_model();
  return state;
}

// The store and the model both have a type called `MarksSettings` with different field names, so
// keep the namespaces written out here.
brindlet_model::MarksSettings stored_marks(const store::Stored& stored) {
  const store::MarksSettings kept = store::marks_settings(stored);
  brindlet_model::MarksSettings marks;
  marks.drawing = kept.draw;
  marks.show_on_my_screen = kept.show;
  marks.fade = kept.fade;
  return marks;
}

// Joins two stored groups, sharing and app, into one record. Without the talk-through component
// that part stays unset instead of being filled with "off".
brindlet_model::SettingsRecord stored_settings(const store::Stored& stored, bool talk_through_component) {
  const store::SharingSettings sharing = store::sharing_settings(stored);
  const store::AppSettings app = store::app_settings(stored);
  brindlet_model::SettingsRecord settings;
  if (talk_through_component) {
    brindlet_model::TalkThroughSettings talk;
    talk.on = sharing.talk_through.on;
    talk.device = sharing.talk_through.plays_into;
    settings.talk_through = std::move(talk);
  }
  settings.send_sound = sharing.send_sound;
  settings.clipboard = sharing.clipboard;
  settings.show_sign_to_watchers = sharing.show_sign_to_watchers;
  settings.this_window = sharing.this_window;
  settings.show_playing = app.show_playing;
  settings.update_by_itself = app.update_by_itself;
  settings.problem_reports = app.problem_reports;
  return settings;
}

namespace {

namespace bm = brindlet_model;

bm::Size model_size(const store::StoredSize& size) { return bm::Size{size.width, size.height}; }

}  // namespace

brindlet_model::Defaults stored_defaults(const store::Stored& stored) {
  const store::GuestDefaults kept = store::guest_defaults(stored);
  brindlet_model::Defaults d;
  // Without a stored size the best picture stays unset, but its frame rate is copied all the same.
  if (kept.best_picture) d.best_picture = model_size(*kept.best_picture);
  d.fps = kept.best_picture_fps;
  d.kbps = kept.bandwidth_kbps;
  d.idle_minutes = kept.idle_minutes;
  d.one_person_plays = kept.one_person_plays;
  d.owner_input_first = kept.owner_input_first;
  d.hdr = kept.hdr;
  d.full_colour = kept.full_colour;
  return d;
}

// Maps each kind of stored change to the model's matching setting, chosen at compile time by the
// type the variant holds.
bm::Setting model_setting(const store::SettingChange& change) {
  namespace st = bm::setting;
  return std::visit(
      [](const auto& k) -> bm::Setting {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, store::change::Name>) {
          return st::Name{k.value};
        } else if constexpr (std::is_same_v<K, store::change::SignModeSet>) {
          return st::SignModeSet{k.mode};
        } else if constexpr (std::is_same_v<K, store::change::SendSound>) {
          return st::SendSound{k.on};
        } else if constexpr (std::is_same_v<K, store::change::Clipboard>) {
          return st::Clipboard{k.on};
        } else if constexpr (std::is_same_v<K, store::change::PersonClipboard>) {
          return st::PersonClipboard{k.id, k.on};
        } else if constexpr (std::is_same_v<K, store::change::BestPicture>) {
          // An absent size stays absent, and the frame rate still travels with it.
          return st::BestPicture{k.size ? std::optional(model_size(*k.size)) : std::nullopt, k.fps};
        } else if constexpr (std::is_same_v<K, store::change::BandwidthPerPerson>) {
          return st::BandwidthPerPerson{k.kbps};
        } else if constexpr (std::is_same_v<K, store::change::OnePersonPlays>) {
          return st::OnePersonPlays{k.on};
        } else if constexpr (std::is_same_v<K, store::change::Hdr>) {
          return st::Hdr{k.on};
        } else if constexpr (std::is_same_v<K, store::change::FullColour>) {
          return st::FullColour{k.on};
        } else if constexpr (std::is_same_v<K, store::change::IdleRemoval>) {
          // Off carries no minutes: idle removal is on exactly while minutes are set.
          return st::IdleRemoval{k.on ? std::optional(k.minutes) : std::nullopt};
        } else if constexpr (std::is_same_v<K, store::change::OwnerInputFirst>) {
          return st::OwnerInputFirst{k.on};
        } else if constexpr (std::is_same_v<K, store::change::Reach>) {
          return st::Reach{k.mode};
        } else if constexpr (std::is_same_v<K, store::change::ShowSignToWatchers>) {
          return st::ShowSignToWatchers{k.on};
        } else if constexpr (std::is_same_v<K, store::change::ThisWindowSet>) {
          return st::ThisWindowSet{k.mode};
        } else if constexpr (std::is_same_v<K, store::change::TalkThroughOn>) {
          return st::TalkThrough{k.on};
        } else if constexpr (std::is_same_v<K, store::change::VoicePlaysInto>) {
          return st::VoicePlaysInto{k.device};
        } else if constexpr (std::is_same_v<K, store::change::ShowPlaying>) {
          return st::ShowPlaying{k.on};
        } else if constexpr (std::is_same_v<K, store::change::UpdateByItself>) {
          return st::UpdateByItself{k.on};
        } else {
          // The last branch accepts one type only, so a kind newly added to the variant stops the
          // build here until it gets a branch of its own.
          static_assert(std::is_same_v<K, store::change::ProblemReports>);
          return st::ProblemReports{k.on};
        }
      },
      change);
}

// Puts the found settings before the user as an offer; none of them is applied here. With no
// changes it returns false and leaves the service untouched.
bool set_import_offer(HostModelService& service, const store::EarlierSettings& found) {
  if (found.changes.empty()) return false;
  bm::ImportOffer offer{found.version, {}};
  offer.settings.reserve(found.changes.size());
  for (const auto& change : found.changes) offer.settings.push_back(model_setting(change));
  auto& host = service.host();
  // This copy must come before the next statement, which moves the offer into the service's kept
  // import.
  if (host.settings) host.settings->import = offer;
  service.kept_import() = std::move(offer);
  service.refresh_model();
  return true;
}

// Returns the found settings only when an offer was really made from them; each earlier way out
// gives nothing.
std::optional<store::EarlierSettings> offer_earlier_settings(HostModelService& service, const store::Stored& stored,
                                                             const fs::path& host_folder) {
  // A store that already records an import gets no second offer, and the folder is not searched.
  if (stored.imported_from) return std::nullopt;
  const auto app = store::import_earlier_settings(host_folder);
  if (!app) return std::nullopt;
  auto found = store::read_ember_conf(*app);
  // The offer is attempted only if the read succeeded, and it reads `found` without consuming it,
  // so `found` can still be returned whole.
  if (!found || !set_import_offer(service, *found)) return std::nullopt;
  return found;
}

// Fills in what the store knows. The offered sizes, the kept size, `lowered` and the memory figure
// are left for `apply_rewind`.
bm::RewindRecord rewind_record(const store::StoredRewind& stored) {
  bm::RewindRecord record;
  record.on = stored.on;
  record.length_s = stored.length_s;
  if (stored.size) record.chosen = model_size(*stored.size);
  record.before_joined = store::before_joined(stored);
  record.clips = stored.clips;
  record.never_recorded = stored.never_recorded;
  record.first_on_told = stored.first_on_told;
  return record;
}

// Works out which size rewind really keeps, given the user's choice, the estimates and the memory,
// and replaces the record's derived fields with the answer.
void apply_rewind(bm::HostState& state, bm::RewindRecord record, const std::vector<RewindEstimate>& estimates,
                  const RewindMemory& memory, std::int64_t now) {
  std::optional<PictureSize> chosen;
  if (record.chosen) {
    // Negative sizes are raised to 0 before the cast; -1 would otherwise turn into
    // 18446744073709551615.
    chosen = PictureSize{static_cast<std::uint64_t>(std::max<std::int64_t>(0, record.chosen->width)),
                         static_cast<std::uint64_t>(std::max<std::int64_t>(0, record.chosen->height))};
  }
  const KeptRewind kept = choose_kept(estimates, chosen, memory);
  record.offered.clear();
  for (const auto& s : kept.sizes) {
    record.offered.push_back(bm::RewindSize{static_cast<std::int64_t>(s.width), static_cast<std::int64_t>(s.height),
                                            static_cast<std::int64_t>(s.mb_per_minute), s.available,
                                            static_cast<std::int64_t>(s.fps)});
  }
  // Cleared first, so a record that comes in with an older answer does not keep it when no size
  // can be kept.
  record.kept.reset();
  if (kept.kept) {
    record.kept = bm::Size{static_cast<std::int64_t>(kept.kept->first), static_cast<std::int64_t>(kept.kept->second)};
  }
  record.lowered = kept.lowered;
  // Capped at the largest signed value, since a bigger unsigned figure would come out negative.
  record.memory_mb = static_cast<std::int64_t>(
      std::min<std::uint64_t>(kept.memory_mb, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
  // The record has to be in the state before the program object works on it. The first-on telling
  // then runs ahead of the refresh.
  state.rewind = std::move(record);
  HostModelProgram program(state);
  program.tell_rewind_first_on(now);
  program.refresh_model();
}

// No relay options give an empty config. An absent `cert_sha256` or `ws` is passed on as an empty
// string.
tasks::RelayDoorConfig relay_door_config(const std::optional<RelayOptions>& relay) {
  if (!relay) return std::nullopt;
  return tasks::ExplicitRelayLeg{relay->host,  relay->port, relay->cert_sha256.value_or(std::string()),
                                 relay->ws.value_or(std::string()), relay->slug, relay->token};
}

// A length of 0 seconds is raised to 1, so every estimate covers at least one second.
PlanRewindMemory::PlanRewindMemory(const PicturePlan& plan, std::uint64_t seconds, std::uint64_t limit)
    : plan_(plan), seconds_(std::max<std::uint64_t>(1, seconds)), limit_(limit) {}

// Finds the track for a size, fits its tier and computes the bytes for the whole length. The first
// field of the result says the size is over the limit.
RewindMemory::Estimate PlanRewindMemory::estimate_rewind(std::uint64_t width, std::uint64_t height) const {
  const auto track = plan_.track_for_size(width, height);
  // A size without a video track counts as over the limit, with 0 megabytes.
  if (!track || !track->starts_with("video.")) return Estimate{true, 0};
  // "video." is six characters long, so "video.high" asks for the tier "high".
  const auto fitted = plan_.tiers.fit(track->substr(6));
  if (!fitted) return Estimate{true, 0};
  const std::uint64_t bytes = PicturePlan::rewind_bytes(fitted->bitrate_kbps, fitted->fps, seconds_);
  // Megabytes are rounded up, so 1,500,000 bytes show as 2. The limit is compared with the exact
  // bytes: a limit of 1,500,000 still admits that size.
  return Estimate{bytes > limit_, (bytes + 999'999) / 1'000'000};
}

}  // namespace brindlet_app_host
