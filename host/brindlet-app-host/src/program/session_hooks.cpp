#include "brindlet_app_host/program/session_hooks.hpp"

#include "brindlet_app_host/bridge/door_link.hpp"
#include "brindlet_app_host/log.hpp"
#include "brindlet_app_host/bridge/media_run.hpp"
#include "brindlet_app_host/session/kept_model.hpp"
#include "brindlet_app_host/session/service_model.hpp"
#include "brindlet_app_host/session/viewer_session.hpp"
#include "brindlet_media_host/tier_steps.hpp"
#include "brindlet_pipeline/tier_policy.hpp"

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <mutex>
#include <shared_mutex>

namespace brindlet_app_host {

namespace {

namespace bp = brindlet_pipeline;
namespace bs = session;
namespace mh = brindlet_media_host;

// The media run of a door session: its media driver, fed by the session's
// events, until the session ends.
class DoorMediaRun final : public bs::MediaRun {
 public:
  DoorMediaRun(std::shared_ptr<mh::TrackTable> table, std::shared_ptr<const mh::TierSteps> tiers)
      : table_(std::move(table)), tiers_(std::move(tiers)) {}

  boost::asio::awaitable<void> run(const bs::ViewerSession& session, const bs::PendingAdmission& admission,
                                   const bs::MediaPlan& plan) override {
    auto link = std::dynamic_pointer_cast<bridge::DoorLink>(admission.link);
    if (!session.door || !link) co_return;
    auto executor = co_await boost::asio::this_coro::executor;
    auto settings = std::make_shared<mh::MediaSettings>();
    if (plan.settings) settings->initial_settings = *plan.settings;
    settings->initial_track = "video." + plan.tier;
    // Without the policy a session keeps its first tier whatever its viewer asks
    // or its path allows.
    settings->tiers = tiers_;
    bridge::MediaRun run(*session.door);
    run.session = session.id;
    run.link = std::move(link);
    run.table = table_;
    run.settings = std::move(settings);
    // Of the driver's status events only its errors are told (at debug: a
    // viewer that keeps sending what is refused must not fill the log).
    run.sink = [id = session.id.value](const mh::StatusObject& o) {
      if (o.value("event", std::string()) != "error") return;
      log::debug("session", fmt::format("session {}: {} {}: {}", id, o.value("stage", std::string()),
                                        o.value("track", std::string()), o.value("message", std::string())));
    };
    auto media = bridge::run_media(executor, std::move(run));
    co_await std::move(media);
  }

 private:
  std::shared_ptr<mh::TrackTable> table_;
  std::shared_ptr<const mh::TierSteps> tiers_;
};

// The sessions' tier steps over the program's picture plan, read afresh at every
// question so a share restart or a new display rate is seen at once.
std::shared_ptr<const mh::TierSteps> plan_tier_steps(std::shared_ptr<StartParts> parts) {
  auto policy = std::make_shared<const bp::TierPolicy>([parts = std::move(parts)] {
    std::shared_lock lock(parts->plan->mutex);
    return parts->plan->plan.tiers;
  });
  return std::make_shared<const mh::PolicySteps>(std::move(policy));
}

// The host's settings for the tracks of a door session. A picture starts with
// a parity share of 20 %, the share the sessions task assumes for the relay's
// cap; with it the track's rate controller may adapt parity, settling at 10 %
// on a clean path and raising it up to 50 % as the viewer reports loss. A
// viewer that does no repair gets no parity whatever this says.
bridge::DoorLinkSettings door_link_settings() {
  bridge::DoorLinkSettings settings;
  settings.link.video_fec_percent = 20;
  return settings;
}

}  // namespace

std::shared_ptr<mh::TrackTable> shared_track_table(SessionContext& context) {
  if (context.table) return context.table;
  auto& parts = *context.parts;
  auto table = std::make_shared<mh::TrackTable>(parts.track_gate ? parts.track_gate
                                                                 : std::make_shared<bp::TrackGate>());
  if (parts.tracks) {
    table->tracks = std::move(*parts.tracks);
    parts.tracks = std::shared_ptr<bp::Tracks>(table, &table->tracks);
  }
  context.table = table;
  return table;
}

std::function<void(std::string_view person, bool on)> voice_switch(std::shared_ptr<brindlet_voice::VoiceDevices> voice,
                                                                   std::shared_ptr<session::SessionTables> tables) {
  return [voice = std::move(voice), tables = std::move(tables)](std::string_view person, bool on) {
    std::vector<bp::SessionId> ids;
    {
      std::lock_guard lock(tables->mutex);
      for (const auto& [id, live] : tables->live)
        if (live.person == person) ids.push_back(id);
    }
    for (const bp::SessionId id : ids) {
      if (on) {
        voice->hub()->set_talker(id.value, brindlet_voice::Talker{std::string(person), std::string(person)});
      } else {
        voice->hub()->clear_talker(id.value);
      }
    }
  };
}

SessionHooks make_session_hooks(SessionContext context) {
  auto table = shared_track_table(context);
  const auto parts = context.parts;

  bs::AcceptorParts acceptor_parts;
  acceptor_parts.table = table;
  acceptor_parts.make_link = [] { return std::make_shared<bridge::DoorLink>(); };
  acceptor_parts.reports = bs::filed_join_reports();
  // Every session is offered the plan's tracks, but only the owner the "main"
  // picture tiers: a session's picture is the first one offered, and the gate
  // lets everybody else open only the "guests" tiers. What a role may open
  // beyond that is the track gate's to decide.
  acceptor_parts.offer = [parts, table](brindlet_msp::Role role, const brindlet_msp::Caps&,
                                        const brindlet_msp::Hello&) {
    // The voice is offered only where a voice family takes it (a voice output exists).
    const bool voice = table->with([](bp::Tracks& t) { return t.families().contains(std::string_view("voice")); });
    // Marks are offered where the program has its marks hub.
    const bool marks = parts->marks_hub != nullptr;
    std::vector<OfferedTrack> offered;
    {
      std::shared_lock lock(parts->plan->mutex);
      // The input track whenever an input runtime takes viewers' input.
      offered = parts->plan->plan.offered_tracks(parts->input != nullptr, marks, voice);
    }
    if (role != brindlet_msp::Role::owner) {
      std::erase_if(offered, [](const OfferedTrack& o) { return o.name.starts_with("video.main"); });
    }
    std::vector<brindlet_msp::TrackOffer> offers;
    offers.reserve(offered.size());
    for (const auto& o : offered) {
      offers.push_back(brindlet_msp::TrackOffer{o.name, o.info.track_class, o.info.direction, o.info.reliability,
                                                o.info.priority, o.info.schema_version});
    }
    return std::optional<std::vector<brindlet_msp::TrackOffer>>(std::move(offers));
  };
  acceptor_parts.executor = context.executor;
  acceptor_parts.devices = parts->session_devices;
  auto acceptor = bs::Acceptor::make(std::move(acceptor_parts));
  if (context.gate) {
    acceptor->set_gate(context.gate);
  } else if (parts->gate) {
    acceptor->set_gate(bs::program_gate(parts->gate));
  }

  auto program = std::make_shared<bs::SessionProgram>();
  program->executor = context.executor;
  program->acceptor = acceptor;
  if (context.tables) program->tables = context.tables;
  if (parts->voice) {
    program->set_voice_into = voice_switch(parts->voice, program->tables);
    program->forget_voice = [voice = parts->voice](bp::SessionId id) { voice->hub()->end_session(id.value); };
  }
  auto scope = [gate = parts->gate] {
    if (!gate) return brindlet_model::Scope::Off;
    std::lock_guard lock(gate->mutex);
    return gate->gate.scope();
  };
  if (parts->model_service) {
    program->model = std::make_shared<bs::ServiceModel>(parts->model_service, std::move(scope));
  } else {
    program->model = std::make_shared<bs::KeptModel>(std::move(scope));
  }
  program->visit_grace = context.visit_grace;
  program->said_goodbye = [](const bs::PendingAdmission& admission) {
    const auto link = std::dynamic_pointer_cast<bridge::DoorLink>(admission.link);
    if (!link) return false;
    std::lock_guard lock(link->state()->mutex);
    return link->state()->goodbye;
  };
  program->clipboard_switches = context.clipboard_switches;
  program->media = std::make_shared<DoorMediaRun>(table, plan_tier_steps(context.parts));
  program->attach = [executor = context.executor](const bs::PendingAdmission& admission,
                                                   const bs::ViewerSession& session) {
    auto link = std::dynamic_pointer_cast<bridge::DoorLink>(admission.link);
    if (link && session.door) link->attach(*session.door, executor, door_link_settings());
  };
  program->fit_tier = [parts](std::string_view tier) {
    std::shared_lock lock(parts->plan->mutex);
    return parts->plan->plan.tiers.fit(tier);
  };
  program->wake_pump = context.wake_pump;
  if (parts->input) {
    // A joining viewer arms a nudge: the pointer moves one pixel and back, so
    // that a sleeping display wakes and the cursor is drawn in its first pictures.
    program->input_core = true;
    program->arm_input_timer = [input = parts->input] { input->arm_timer(); };
  }
  program->follow_fastest_display = context.follow_fastest_display;
  if (parts->marks_hub) {
    program->marks = parts->marks_hub;
    // The owner's chip says the account's name when the service gave one.
    program->owner_name = [cell = parts->account_name] {
      std::lock_guard lock(cell->mutex);
      return cell->name.value_or(std::string());
    };
  }

  SessionHooks hooks;
  hooks.acceptor = acceptor;
  hooks.session_task = [program](DoorSession door) -> boost::asio::awaitable<void> {
    bs::ViewerSession session;
    session.id = bp::SessionId{door.handle.session_number};
    session.hello = door.handle.hello;
    for (const auto& offer : door.handle.welcome.tracks) session.offered.push_back(offer.name);
    session.close = [control = door.handle.control](std::uint8_t code) { control.close(code); };
    session.door = door.handle;
    auto task = bs::session_task(program, std::move(session), door.door);
    co_await std::move(task);
  };
  hooks.rights_changed = [program](const std::string& person, brindlet_model::Level level, bool controls_off) {
    bs::person_rights_changed(*program, person, level, controls_off);
  };
  return hooks;
}

}  // namespace brindlet_app_host
