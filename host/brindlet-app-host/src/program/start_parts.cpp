#include "brindlet_app_host/program/start_parts.hpp"

#include "brindlet_app_host/executor/rewind.hpp"
#include "brindlet_app_host/link_file.hpp"
#include "brindlet_app_host/log.hpp"
#include "brindlet_app_host/page/request.hpp"
#include "brindlet_app_host/platform/x11_platform.hpp"
#include "brindlet_app_host/program/encoder_plan.hpp"
#include "brindlet_app_host/program/host_model.hpp"
#include "brindlet_app_host/program/picture_program.hpp"
#include "brindlet_app_host/program/reports.hpp"
#include "brindlet_app_host/restart.hpp"
#include "brindlet_app_host/run/direct_doors.hpp"
#include "brindlet_app_host/store/settings_convert.hpp"
#include "brindlet_media_host/input.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include <unistd.h>

namespace brindlet_app_host {

namespace {

constexpr std::string_view kTarget = "host";

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::int64_t wall_now_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms < 0 ? 0 : ms;
}

std::string codec_debug_name(brindlet_pipeline::TierCodec codec) {
  switch (codec) {
    case brindlet_pipeline::TierCodec::h264: return "H264";
    case brindlet_pipeline::TierCodec::hevc: return "Hevc";
    case brindlet_pipeline::TierCodec::av1: return "Av1";
  }
  return "H264";
}

}  // namespace

void add_settings_to_model(StartParts& parts, const HostOptions& options, const store::Stored& stored) {
  auto& service = *parts.model_service;
  std::lock_guard lock(service.mutex());
  // An earlier install's choices are offered once, until some were brought over.
  offer_earlier_settings(service, stored, options.data_folder);
  // Rewind as stored, with what memory holds of it at the planned picture.
  auto record = rewind_record(store::rewind_settings(stored));
  const auto seconds = static_cast<std::uint64_t>(std::max<std::int64_t>(0, record.length_s));
  const PlanRewindMemory memory(parts.plan->plan, seconds, parts.memory_budget);
  apply_rewind(service.host(), std::move(record), parts.plan->plan.rewind_plan(parts.memory_budget, seconds), memory,
               wall_now_ms());
  // The relay links, and the server link with a service address.
  ModelLinks links;
  links.relay_config = std::make_shared<tasks::Watch<tasks::RelayDoorConfig>>(relay_door_config(options.relay));
  links.relay_status = std::make_shared<brindlet_msp_quic::relay_leg::RelayStatus>();
  links.relay_attached = std::make_shared<tasks::Watch<bool>>(false);
  service.set_links(std::move(links));
  if (options.sign_in && options.sign_in->server) {
    // This build links no account, so the link cannot join the service yet.
    service.set_server_link(ServerLinkConfig{*options.sign_in->server, service.host().name},
                            ServerLinkState::not_linked);
  }
  service.flush();
}

std::optional<clips::TierRate> tier_rate(const PicturePlan& plan, std::uint64_t width, std::uint64_t height) {
  const auto track = plan.track_for_size(width, height);
  if (!track || !track->starts_with("video.")) return std::nullopt;
  const auto fitted = plan.tiers.fit(track->substr(6));
  if (!fitted) return std::nullopt;
  return clips::TierRate{fitted->fps, fitted->bitrate_kbps};
}

void attach_clip_service(StartParts& parts) {
  if (!parts.rewind || !parts.model_service) return;
  auto shared = clips::make_shared_state(parts.rewind);
  shared->store.folder = parts.clips_folder.value_or(std::filesystem::path());
  // Called under the model's lock: the plan's lock is taken after it, as the
  // picture refresh does, and only to read.
  shared->video_settings = [cell = parts.plan](std::uint64_t width, std::uint64_t height) {
    std::shared_lock lock(cell->mutex);
    return tier_rate(cell->plan, width, height);
  };
  parts.clips_shared = shared;
  std::lock_guard lock(parts.model_service->mutex());
  parts.model_service->host().clip_service = std::make_shared<clips::Service>(std::move(shared));
  parts.model_service->flush();
}

std::string link_address(const HostOptions& options) {
  std::string host = "127.0.0.1";
  if (options.advertise) {
    host = options.advertise->is_v6() ? "[" + options.advertise->to_string() + "]" : options.advertise->to_string();
  } else if (!options.bind_address.is_loopback()) {
    if (const auto found = run::primary_ipv4()) host = found->to_string();
  }
  return fmt::format("{}:{}", host, options.page_port);
}

std::optional<std::string> relay_link_address(const HostOptions& options) {
  // Behind a relay that serves pages over https, links name the relay's page
  // address for this computer: its host, "/h/" and the slug.
  if (!options.relay || !options.relay->ws) return std::nullopt;
  std::string_view ws = *options.relay->ws;
  for (const std::string_view scheme : {"https://", "wss://"}) {
    if (!ws.starts_with(scheme)) continue;
    ws.remove_prefix(scheme.size());
    const auto host = ws.substr(0, ws.find('/'));
    if (host.empty() || options.relay->slug.empty()) return std::nullopt;
    return fmt::format("{}/h/{}", host, options.relay->slug);
  }
  return std::nullopt;
}

std::optional<restart::KeptLink> hand_on_to_gate(brindlet_admission::SharedGate& shared,
                                                 const start::Returning& returning, std::int64_t now_ms) {
  std::optional<restart::KeptLink> taken;
  {
    std::lock_guard lock(shared.mutex);
    auto& gate = shared.gate;
    (void)gate.set_scope(returning.scope, now_ms);
    if (!returning.link) return std::nullopt;
    if (gate.scope() == brindlet_model::Scope::Everyone && now_ms < returning.link->expires_at) {
      // The whole record: the links handed out before the restart keep working.
      const auto& kept = *returning.link;
      gate.set_link(brindlet_admission::ViewLink{kept.id, kept.secret_hash, kept.expires_at, kept.max_viewers,
                                                 kept.reach});
      taken = returning.link;
    }
  }
  if (!taken) log::warn(kTarget, "the view link from before the restart was not adopted");
  return taken;
}

void restore_scope(HostModelService& model, brindlet_model::Scope scope,
                   const std::optional<restart::KeptLink>& link) {
  std::lock_guard lock(model.mutex());
  auto& host = model.host();
  host.hosting.scope = scope;
  host.hosting.because.reset();
  host.hosting.ended_by_itself = false;
  host.view_link = {};
  if (link && scope == brindlet_model::Scope::Everyone) {
    host.view_link.reach = link->reach;
    // A link whose secret did not cross the restart still admits, but cannot be
    // copied again: without an address, copying makes a new link.
    if (!link->address.empty()) host.view_link.address = link->address;
    host.view_link.expires_at = link->expires_at;
    host.view_link.max_viewers =
        static_cast<std::uint32_t>(std::clamp<std::int64_t>(link->max_viewers, 0, UINT32_MAX));
  }
  model.refresh_model();
  model.flush();
}

std::expected<StartParts, std::string> build_start_parts(const HostOptions& options, platform::HostPlatform& platform,
                                                         const std::string& instance,
                                                         std::chrono::steady_clock::time_point started,
                                                         const restart::TakeOutcome& restart_outcome) {
  StartParts parts;
  auto settings = store::load(options.data_folder);
  if (!settings) return std::unexpected(settings.error());
  parts.settings = std::move(*settings);
  const auto& stored = parts.settings.stored;

  // Problem reports follow the setting (on when unset); a failure is told and passed over.
  if (auto r = reports::set_enabled(reports::reports_dir(options.data_folder), stored.problem_reports.value_or(true));
      !r) {
    log::warn("reports", r.error().message());
  }

  // The picture: sized for the main display.
  const auto display = platform.main_display();
  const auto width = display.entry.width > 0 ? static_cast<std::uint32_t>(std::max<std::int64_t>(2, display.entry.width)) : 1920u;
  const auto height = display.entry.height > 0 ? static_cast<std::uint32_t>(std::max<std::int64_t>(2, display.entry.height)) : 1080u;
  // The encoders: this machine's stored probe results when there are any.
  auto encoders = encoders_at_start(options.data_folder, brindlet_enc_vt::encoders::machine_key(), width, height);
  if (encoders.report_text) log::info("encoders", "from encoders.json: " + *encoders.report_text);
  const bool encoders_known = encoders.report_text.has_value();
  parts.plan->plan = std::move(encoders.plan);
  parts.plan->plan.source_hz = display.refresh_hz;
  parts.plan->plan.tiers.hdr_capable = display.hdr;
  if (stored.best_picture) {
    parts.plan->plan.tiers.guest_max_size = std::pair{
        static_cast<std::uint32_t>(std::clamp<std::int64_t>(stored.best_picture->width, 2, 8192)),
        static_cast<std::uint32_t>(std::clamp<std::int64_t>(stored.best_picture->height, 2, 8192))};
  }
  if (stored.best_picture_fps && *stored.best_picture_fps >= 0) {
    parts.plan->plan.tiers.guest_max_fps = static_cast<std::uint32_t>(std::min<std::int64_t>(*stored.best_picture_fps, UINT32_MAX));
  }
  if (stored.bandwidth_kbps && *stored.bandwidth_kbps >= 0) {
    parts.plan->plan.tiers.guest_max_kbps = static_cast<std::uint32_t>(std::min<std::int64_t>(*stored.bandwidth_kbps, UINT32_MAX));
  }
  parts.plan->plan.tiers.hdr_wanted = stored.hdr.value_or(false);
  parts.plan->plan.tiers.yuv444_wanted = stored.full_colour.value_or(false);
  parts.plan->plan.compute_fps();
  {
    std::string offered;
    for (const auto& [name, config] : parts.plan->plan.tiers.main_tiers(parts.plan->plan.tiers.default_codec)) {
      offered += fmt::format("{}{}x{}", offered.empty() ? "" : ", ", config.width, config.height);
    }
    const auto [w, h] = parts.plan->plan.picture_size();
    log::info(kTarget, fmt::format("picture {}x{} at {} fps, {} kbps ({}); offered: [{}]", w, h, parts.plan->plan.fps(),
                                   parts.plan->plan.kbps(), codec_debug_name(parts.plan->plan.tiers.default_codec), offered));
  }
  parts.offered_fps = start::offered_fps(parts.plan->plan, stored.best_picture_fps);

  // The sound: what the capture takes for the stored mode.
  parts.sound_target = std::make_shared<SoundCell>(sound_target(stored.send_sound.value_or(true),
                                                                stored.talk_through.value_or(false),
                                                                store::stored_sound(stored), ::getpid(),
                                                                platform_sound_target));

  // Reach and the missing features.
  start::ReachInputs reach_in;
  if (options.advertise) reach_in.advertise = options.advertise->to_string();
  reach_in.bind_address = options.bind_address;
  reach_in.has_page = options.page_folder.has_value();
  reach_in.relay = options.relay.has_value();
  reach_in.service = options.sign_in && options.sign_in->server.has_value();
  reach_in.stored = stored.reach;
  parts.reach = start::work_out_reach(reach_in);
  parts.memory_budget = start::memory_budget(start::physical_memory());
  parts.rewind = std::make_shared<brindlet_rewind::Rewind>(parts.memory_budget);
  parts.rewind_buffer = std::make_shared<KeeperBuffer>(parts.rewind);

  start::Offers offers;
  offers.marks_overlay = platform.marks_overlay() != nullptr;
  offers.sound_apps = platform.sound_apps().has_value();
  offers.tells_owner_input = platform.tells_owner_input();
  offers.injector = options.input == InputMode::real;
  offers.relay_or_service = reach_in.relay || reach_in.service;
  offers.reach = parts.reach.mode;
  // Asked once: the voice exists only when a known cable was there at start.
  const std::shared_ptr<platform::VoiceOutput> voice_backend = platform.voice_output();
  offers.voice_output = voice_backend != nullptr;
  offers.update_address = options.updater.has_value();
  parts.missing_features = start::missing_features(offers);

  // The inbox and the host's model, over this run's epoch seed.
  auto inbox = inbox::load_all(options.data_folder / "inbox");
  if (!inbox) return std::unexpected(inbox.error());
  const auto default_clips = start::default_clips_folder(env("HOME") ? env("HOME") : env("USERPROFILE"));
  const std::string folder = stored.rewind ? stored.rewind->folder : std::string();
  parts.clips_folder = folder.empty() ? default_clips : std::optional<std::filesystem::path>(folder);
  if (parts.clips_folder) parts.clips = start::count_clips(*parts.clips_folder);
  HostModelConfig model;
  model.inbox = std::move(*inbox);
  model.seed = epoch_seed(instance);
  model.version = std::string(page::host_version);
  model.instance = instance;
  model.name = stored.name.value_or(std::string());
  if (model.name.empty()) model.name = platform.computer_name();
  model.reach = parts.reach.mode;
  model.missing_features = parts.missing_features;
  model.default_clips_folder = default_clips;
  model.stored_clips_folder = folder;
  model.clips = parts.clips;
  model.save_to_disk = stored.rewind && stored.rewind->save_to_disk;
  model.recording = stored.rewind && stored.rewind->recording;
  // No window of the host's own is kept out of the capture yet.
  platform.exclude_windows(false, {});
  model.permissions = platform.permissions();
  model.sign_mode = store::always_or_while_watched(stored) ? brindlet_model::SignMode::WhileWatched
                                                            : brindlet_model::SignMode::Always;
  model.marks = stored_marks(stored);
  // A voice output is what talking through this computer plays into: without one
  // there is no talk-through component (and "talk_through" is missing too).
  model.settings = stored_settings(stored, offers.voice_output);
  model.defaults = stored_defaults(stored);
  parts.model_service = std::make_shared<HostModelService>(build_model(std::move(model)));
  add_settings_to_model(parts, options, stored);
  attach_clip_service(parts);

  // The input runtime, before the families that will hand it viewers' input.
  InputStart input_start;
  input_start.mode = options.input;
  input_start.x11_platform = dynamic_cast<platform::X11Platform*>(&platform) != nullptr;
  auto input = start_input_runtime(input_start);
  if (!input) return std::unexpected(input.error());
  parts.input = std::move(*input);

  // The track table and its families, in their registration order.
  parts.track_gate = std::make_shared<brindlet_pipeline::TrackGate>();
  {
    // Who may watch what was kept follows the stored rewind settings from the start.
    const auto rewind = rewind_record(store::rewind_settings(stored));
    parts.track_gate->set_keeping(rewind.on, executor::past_scope(rewind.before_joined));
  }
  parts.tracks = std::make_shared<brindlet_pipeline::Tracks>(parts.track_gate);
  parts.shared_tiers = std::make_shared<brindlet_pipeline::SharedTiers>(parts.plan->plan.tiers);
  // The sound chain sends what the target names, or the test tone in a test run.
  parts.sound = std::make_shared<brindlet_pipeline::SharedAudioSettings>(sound_config(
      parts.sound_target->target(), parts.sound_target->bitrate(), options.fixture || options.fixture_audio));
  parts.cursor = std::make_shared<brindlet_pipeline::CursorState>();
  FamilyInputs families;
  families.tiers = parts.shared_tiers;
  families.sound = parts.sound;
  families.cursor = parts.cursor;
  families.model = parts.model_service;
  families.voice_output = offers.voice_output;
  if (voice_backend) {
    brindlet_voice::VoiceThreadOptions voice;
    voice.waker = [wake = parts.family_wake] { wake->notify(); };
    voice.log = [](brindlet_voice::VoiceLogLevel level, const std::string& line) {
      log::to("voice")->log(level == brindlet_voice::VoiceLogLevel::warn ? spdlog::level::warn : spdlog::level::info,
                            line);
    };
    parts.voice = brindlet_voice::start_thread(voice_backend, std::move(voice));
    families.voice_hub = parts.voice->hub();
  }
  families.marks_overlay = offers.marks_overlay;
  if (offers.marks_overlay) {
    // The one hub, with the stored marks settings; what it relays is kept for
    // watchers of the past.
    const auto stored_mark = stored_marks(stored);
    auto hub = std::make_shared<brindlet_marks::SharedMarksHub>(
        marks_settings(stored_mark.fade, stored_mark.show_on_my_screen, stored_mark.drawing));
    hub->with([&](brindlet_marks::MarksHub& h) { h.record_sink = std::make_shared<KeeperMarksRecords>(parts.rewind); });
    parts.marks_hub = std::make_shared<ProgramMarks>(hub);
    families.marks_hub = std::move(hub);
  }
  families.keeper = parts.rewind;
  families.wake = parts.family_wake;
  families.actions = parts.viewer_actions;
  if (parts.input) families.input = parts.input->share();
  parts.session_devices = std::make_shared<brindlet_media_host::input::SessionDevices>();
  families.devices = parts.session_devices;
  families.clipboard_test_store = options.fixture || options.input != InputMode::real;
  if (auto registered = register_families(*parts.tracks, build_families(families)); !registered) {
    return std::unexpected(registered.error());
  }

  // The picture limits and sizes the model publishes, and what the keeper keeps of
  // them. Nothing runs beside the start yet, so the settings are read without their lock.
  refresh_picture(PictureRefresher{parts.plan->mutex,
                                   parts.plan->plan,
                                   *parts.model_service,
                                   [&stored] {
                                     return PictureSettings{stored.hdr.value_or(false),
                                                            stored.full_colour.value_or(false),
                                                            stored.send_sound.value_or(true)};
                                   },
                                   parts.memory_budget,
                                   std::nullopt,
                                   {},
                                   {},
                                   parts.rewind_buffer.get()});

  // The gate: it admits the shell now; no door is open yet, so it names no certificate.
  brindlet_admission::GateConfig gate;
  gate.computer_id = options.account ? options.account->computer : std::string();
  gate.link_address = link_address(options);
  gate.instance = instance;
  gate.page_origin = fmt::format("http://127.0.0.1:{}", options.page_port);
  gate.reach = parts.reach.mode;
  gate.scope = stored.scope ? restart::scope_from_word(*stored.scope).value_or(brindlet_model::Scope::OnlyMe)
                            : brindlet_model::Scope::OnlyMe;
  parts.gate = std::make_shared<brindlet_admission::SharedGate>(std::move(gate));
  parts.gate->gate.set_link_address_override(relay_link_address(options));
  // A clip's link is an address on this computer's page, as a view link is;
  // without the page's address in front, a guest's Player could not fetch it.
  if (parts.clips_shared && options.page_folder && options.page_port != 0) {
    std::lock_guard lock(parts.clips_shared->mutex);
    parts.clips_shared->page_prefix = brindlet_admission::Gate::page_address(parts.gate->gate.link_address());
  }
  // Back from a restart: the scope it came back with and, while it lasts, its
  // view link, for the gate and the model alike (the model shows the link only
  // when the gate admits by it). Otherwise the model starts
  // with the gate's scope too, so that what it publishes and what the gate
  // admits agree.
  brindlet_model::Scope scope = brindlet_model::Scope::Off;
  auto returning = start::returning_from(restart_outcome, wall_now_ms());
  // Without a restart record (the host before this one crashed or was killed)
  // the view link it kept in the data folder, while it lasts: the people its
  // owner handed the link to can still come in.
  if (!returning) {
    if (auto kept = link_file::read(options.data_folder, wall_now_ms())) {
      log::info(kTarget, "the view link kept in the data folder is in force again");
      returning = start::Returning{brindlet_model::Scope::Everyone, std::move(kept)};
    }
  }
  // From here on the data folder follows every change of the gate's link.
  parts.gate->gate.on_link_change([folder = options.data_folder](const std::optional<brindlet_admission::ViewLink>& link) {
    link_file::keep(folder, link);
  });
  if (returning) parts.kept_link = hand_on_to_gate(*parts.gate, *returning, wall_now_ms());
  {
    std::lock_guard lock(parts.gate->mutex);
    scope = parts.gate->gate.scope();
    // Whatever the start made of it, the file says what the gate holds now.
    link_file::keep(options.data_folder, parts.gate->gate.link());
  }
  restore_scope(*parts.model_service, scope, parts.kept_link);
  {
    // Every change of the account's social domain goes through the observer:
    // the gate's snapshot waits for the pump, which the media families' wake
    // reaches while it runs.
    SocialObserverCells cells;
    {
      std::lock_guard lock(parts.gate->mutex);
      cells.computer_id = parts.gate->gate.config().computer_id;
    }
    cells.owner_name = parts.account_name;
    cells.snapshot = parts.social_cell;
    cells.standing = parts.sign_in_standing;
    cells.relay = parts.account_relay;
    cells.explicit_relay = options.relay.has_value();
    cells.wake_pump = [wake = parts.family_wake] { wake->notify(); };
    std::lock_guard lock(parts.model_service->mutex());
    parts.model_service->set_social_observer(std::make_shared<SocialObserver>(std::move(cells)));
  }
  // Hosting is on for every scope but off; the track table's gate follows it.
  parts.track_gate->set_hosting(scope != brindlet_model::Scope::Off);

  // This device, right after the model it publishes into, with the sign-in
  // record read at start; then why an earlier sign-in ended, if one did.
  parts.device = device::DeviceState::load(options.sign_in ? options.sign_in->context : nullptr, options.account,
                                           parts.model_service, options.data_folder, platform.computer_name(),
                                           [request = parts.restart_request] { request->notify(); });
  device::read_signed_out(*parts.device);

  // Idling, and the stream budget the media drivers share (a budget file that cannot
  // be used gives an empty record; it never ends the start).
  parts.idle_limit = start::idle_limit(stored.idle_minutes);
  brindlet_netctl::BudgetRecord budget;
  auto budget_store = brindlet_netctl::BudgetStore::load(options.data_folder, budget);
  parts.budget = std::make_shared<brindlet_netctl::SharedBudget>(std::move(budget), std::move(budget_store),
                                                                 start::budget_config());

  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  log::info(kTarget, start::made_line(ms.count(), encoders_known));
  return parts;
}

}  // namespace brindlet_app_host
