// The mechanisms the media families share: opening, closing and controlling
// subscriptions of shared pipelines, the keeper's slot, arbitration and polling.
#include <algorithm>

#include <fmt/format.h>

#include "brindlet_pipeline/video_family.hpp"
#include "overload.hpp"

namespace brindlet_pipeline {
namespace {

constexpr std::uint8_t kStarting = 1;
constexpr std::uint8_t kRunning = 2;

// Starting slots count as live, so Pause and Resume also reach a subscriber whose thread is not
// running yet.
bool live(const SubscriberSlot& s) {
  const auto st = s.state.load(std::memory_order_acquire);
  return st == kStarting || st == kRunning;
}

// A subscriber sink writing into a session's outlet.
template <class Sender>
class OutletSink final : public SubscriberSink {
 public:
  explicit OutletSink(std::unique_ptr<Sender> sender) : sender_(std::move(sender)) {}
  std::expected<void, SinkError> send(const RingItem& item, std::uint32_t flags) override {
    auto sent = sender_->send(item, flags);
    if (sent) return {};
    // A full queue and a gone peer keep their kind; every other outlet error becomes Other and
    // carries its text.
    switch (sent.error().kind) {
      case OutletError::Kind::QueueFull: return std::unexpected(SinkError{SinkError::Kind::QueueFull, {}});
      case OutletError::Kind::PeerGone: return std::unexpected(SinkError{SinkError::Kind::PeerGone, {}});
      default: return std::unexpected(SinkError{SinkError::Kind::Other, sent.error().display()});
    }
  }

 private:
  std::unique_ptr<Sender> sender_;
};

Refusal busy(AttachResult r) {
  switch (r) {
    case AttachResult::NoFreeSlot:
      return {"busy", fmt::format("all {} subscriber slots are in use", kSubscriberSlots), {}};
    case AttachResult::AlreadyAttached: return {"busy", "this subscriber is already attached", {}};
    case AttachResult::Stopped: return {"busy", "the pipeline has stopped", {}};
    case AttachResult::ThreadRefused: return {"busy", "the OS refused a subscriber thread", {}};
    case AttachResult::Attached: break;
  }
  return {"busy", "", {}};
}

// A value above INT32_MAX would turn negative in the cast, and arbitrate skips negative values as
// if nothing had been asked. 3000000000 becomes 2147483647.
std::int32_t clamp_kbps(std::uint32_t kbps) {
  return static_cast<std::int32_t>(std::min<std::uint32_t>(kbps, 2147483647u));
}

}  // namespace

// One counter serves the whole process, so poll can tell a retired runner from the one that
// replaced it on the same track.
std::uint32_t next_pipeline_id() {
  static std::atomic<std::uint32_t> counter{1};
  return counter.fetch_add(1);
}

// Track "video.picture" with id 7 becomes "video-picture7".
std::string chain_name(const TrackName& track, std::uint32_t id) {
  std::string name(track.text());
  std::replace(name.begin(), name.end(), '.', '-');
  return fmt::format("{}{}", name, id);
}

// A budget replaces the bitrate, or with limit_only merely caps it. Bitrate 3000 with budget 5000
// gives 5000, or 3000 under limit_only. A limit-only budget without a bitrate gives 0, which
// arbitrate skips.
std::int32_t subscriber_value(const SubscriberControl& c) {
  if (c.budget_kbps > 0) return c.limit_only ? std::min(c.bitrate_kbps, c.budget_kbps) : c.budget_kbps;
  return c.bitrate_kbps;
}

MediaFamilyBase::MediaFamilyBase(MediaFamilyParts parts, OutletClass outlet_class, RingKind ring_kind)
    : parts_(std::move(parts)), outlet_class_(outlet_class), ring_kind_(ring_kind) {
  if (parts_.on_event) events_->set_notify(parts_.on_event);
}

// The stop request comes before the nudge, so whoever wakes on the channel already finds it.
// Runners in retiring_ got the same pair in remove_pipeline.
MediaFamilyBase::~MediaFamilyBase() {
  for (auto& [_, entry] : pipelines_) {
    entry.runner->request_stop();
    entry.runner->channel().send({WorkerMessage::Nudge{}});
  }
}

const PipelineEntry* MediaFamilyBase::find(const TrackName& track) const {
  auto it = pipelines_.find(track);
  return it == pipelines_.end() ? nullptr : &it->second;
}

std::unique_ptr<SubscriberSink> MediaFamilyBase::sink_for(Outlet& outlet) {
  if (outlet_class_ == OutletClass::video) {
    if (auto s = outlet.take_video()) return std::make_unique<OutletSink<VideoSender>>(std::move(s));
  } else if (outlet_class_ == OutletClass::audio) {
    if (auto s = outlet.take_audio()) return std::make_unique<OutletSink<AudioSender>>(std::move(s));
  }
  return nullptr;
}

// Sessions on one track share one pipeline, started by the first to open it. The sink is taken
// first, so an outlet of the wrong class is refused before a pipeline starts.
std::expected<TrackMedia, Refusal> MediaFamilyBase::open(const SessionRights& rights, const TrackName& track,
                                                         Outlet outlet) {
  auto sink = sink_for(outlet);
  if (!sink) return std::unexpected(Refusal{"internal", "outlet of the wrong class", {}});
  // A stopped runner stays in the map until poll reads its stop event. Retiring it here lets this
  // session start a fresh pipeline instead of being refused as busy.
  if (auto* entry = const_cast<PipelineEntry*>(find(track)); entry && entry->runner->state() == RunnerState::Stopped) {
    remove_pipeline(track);
  }
  if (!find(track)) {
    if (auto started = start_pipeline(track); !started) return std::unexpected(std::move(started.error()));
  }
  auto& entry = pipelines_.at(track);
  const auto session = rights.session.value;
  const auto attached = entry.runner->spawn_subscriber(session, std::move(sink));
  if (attached != AttachResult::Attached) return std::unexpected(busy(attached));
  // Recorded only after the attach succeeded, so a refused session never takes part in
  // arbitration.
  entry.subscribers[session] = SubscriberControl{};
  return media_of(entry.settings);
}

std::expected<PastOpen, Refusal> MediaFamilyBase::open_past(const SessionRights& rights, const TrackName& track,
                                                            Outlet outlet, std::uint64_t at,
                                                            PastAllowance allowance) {
  if (outlet.outlet_class() != outlet_class_) {
    return std::unexpected(Refusal{"internal", "outlet of the wrong class", {}});
  }
  if (!parts_.keeper) return std::unexpected(Refusal{"nothing_kept", "this family keeps nothing", {}});
  auto started = parts_.keeper->open_past(rights.session, track, std::move(outlet), at, allowance);
  if (!started) return std::unexpected(std::move(started.error()));
  // An entry in past_ is what steers later control and close calls for this session and track to
  // the keeper's handle and away from the live pipeline. Opening the past again under the same key
  // replaces the handle.
  past_[{rights.session.value, track}] = std::move(started->handle);
  return PastOpen{std::move(started->media), started->from_us};
}

std::expected<void, Refusal> MediaFamilyBase::start_pipeline(const TrackName& track) {
  auto planned = plan(track);
  if (!planned) return std::unexpected(std::move(planned.error()));
  const auto id = next_pipeline_id();
  RunnerConfig cfg = parts_.runner_template;
  cfg.pipeline_id = id;
  cfg.name = chain_name(track, id);
  cfg.events = events_;
  cfg.successor = nullptr;
  // Searched from the newest, so the new runner is handed the exit gate of the latest retired
  // runner of this track that has not exited yet. If all have exited, successor stays null.
  for (auto it = retiring_.rbegin(); it != retiring_.rend(); ++it) {
    if (it->track == track && !it->runner->exit_gate().is_open()) {
      cfg.successor = it->runner->exit_gate_handle();
      break;
    }
  }
  auto runner = Runner::create(std::move(cfg), ring_kind_);
  if (auto started = start_supervisor(runner, planned->settings, parts_.launcher); !started) {
    return std::unexpected(Refusal{"resources", "pipeline thread: " + started.error(), {}});
  }
  // The name outlives the entry in pipelines_, so late events of a retired runner still find their
  // track. poll erases it when the runner stops.
  pipeline_names_.insert_or_assign(id, track);
  PipelineEntry entry{std::move(planned->settings), planned->arbitration, std::move(runner), {}, false};
  // The keeper is attached before open adds the session's own subscriber, so on a new pipeline it
  // gets a slot ahead of the sessions.
  sync_pipeline(track, entry);
  pipelines_.insert_or_assign(track, std::move(entry));
  return {};
}

// Brings the keeper's slot in line with what the keeper wants. keeper_attached makes repeated
// calls harmless, and a failed attach leaves it false, so the next maintain_keeper tries again.
void MediaFamilyBase::sync_pipeline(const TrackName& track, PipelineEntry& entry) {
  const auto& keeper = parts_.keeper;
  if (keeper && keeper->keeps(track)) {
    if (entry.keeper_attached) return;
    auto sink = keeper->attach(track, media_of(entry.settings), KeyFrameHandle(entry.runner));
    entry.keeper_attached =
        sink && entry.runner->spawn_subscriber(kKeeperSession, std::move(sink)) == AttachResult::Attached;
    return;
  }
  if (entry.keeper_attached) {
    entry.runner->stop_worker(kKeeperSession);
    entry.keeper_attached = false;
  }
}

// Takes the track out of service without waiting for its threads; the runner stays in retiring_
// until its exit gate opens. track is read after the erase, so it must not refer to the key inside
// pipelines_. References to the entry are dead after this call.
void MediaFamilyBase::remove_pipeline(const TrackName& track) {
  auto it = pipelines_.find(track);
  if (it == pipelines_.end()) return;
  auto runner = std::move(it->second.runner);
  pipelines_.erase(it);
  runner->request_stop();
  runner->channel().send({WorkerMessage::Nudge{}});
  retiring_.push_back({track, std::move(runner)});
}

bool MediaFamilyBase::kept(const TrackName& track) const {
  if (!parts_.keeper) return false;
  const auto tracks = parts_.keeper->kept_tracks();
  return std::find(tracks.begin(), tracks.end(), track) != tracks.end();
}

// The shared stream carries the largest share any subscriber asked for: 10 and 25 give 25, and no
// subscribers give 0.
void MediaFamilyBase::store_fec(PipelineEntry& entry) {
  std::uint8_t fec = 0;
  for (const auto& [_, c] : entry.subscribers) fec = std::max(fec, c.fec_percent);
  entry.runner->fec_share.store(std::min<std::uint8_t>(fec, 100));
}

void MediaFamilyBase::close(SessionId session, const TrackName& track) {
  // A past subscription ends by dropping its handle; the live pipeline of the track is left as it
  // is.
  if (past_.erase({session.value, track}) > 0) return;
  const bool keeps = kept(track);
  auto it = pipelines_.find(track);
  if (it == pipelines_.end()) return;
  auto& entry = it->second;
  entry.runner->stop_worker(session.value);
  entry.subscribers.erase(session.value);
  store_fec(entry);
  // The leaving session may have set the lowest bitrate, so the target is worked out again for
  // those who stay. A kept track runs on without subscribers. Events go to pending_ because close
  // has no list to return them in; poll delivers them.
  if (!entry.subscribers.empty() || keeps) {
    arbitrate(entry, track, pending_);
  } else {
    remove_pipeline(track);
  }
}

void MediaFamilyBase::control(SessionId session, const TrackName& track, const MediaControl& control) {
  if (auto p = past_.find({session.value, track}); p != past_.end()) {
    // The past handle is only ever asked for a key: a lost range is answered the same way as a key
    // frame request, and the other controls are ignored.
    if (std::holds_alternative<control::KeyFrame>(control) || std::holds_alternative<control::Range>(control)) {
      p->second->key();
    }
    return;
  }
  auto it = pipelines_.find(track);
  if (it == pipelines_.end()) return;
  auto& entry = it->second;
  auto& runner = *entry.runner;
  // Null if the session has no live subscription here; its wish is then not stored, and the shared
  // values are recomputed from the others.
  auto* sub = [&]() -> SubscriberControl* {
    auto s = entry.subscribers.find(session.value);
    return s == entry.subscribers.end() ? nullptr : &s->second;
  }();
  auto slot_of = [&]() -> SubscriberSlot* {
    for (std::size_t i = 0; i < kSubscriberSlots; ++i) {
      auto& s = runner.slot(i);
      if (live(s) && s.session.load() == session.value) return &s;
    }
    return nullptr;
  };
  std::visit(Overload{
                 [&](const control::KeyFrame&) { runner.request_key_frame(); },
                 [&](const control::Range& r) { runner.merge_range(r.first, r.last); },
                 [&](const control::Bitrate& b) {
                   if (sub) sub->bitrate_kbps = clamp_kbps(b.kbps);
                   arbitrate(entry, track, pending_);
                 },
                 [&](const control::Fec& f) {
                   if (sub) sub->fec_percent = std::min<std::uint8_t>(f.percent, 100);
                   store_fec(entry);
                 },
                 [&](const control::Budget& b) {
                   if (sub) {
                     sub->budget_kbps = clamp_kbps(b.kbps);
                     sub->limit_only = b.limit_only;
                   }
                   arbitrate(entry, track, pending_);
                 },
                 [&](const control::Pause&) {
                   auto* s = slot_of();
                   // exchange tells whether this call made the change, so a repeated Pause does
                   // not wake the worker again.
                   if (s && s->paused.exchange(1) == 0) runner.wake_worker();
                 },
                 [&](const control::Resume&) {
                   auto* s = slot_of();
                   // The order matters. The pause flag is cleared first because publish skips
                   // paused slots. wake_request is stored before the wake so the woken side finds
                   // it, and the key frame is requested before the worker wakes. The subscriber
                   // missed units while paused, so it needs a picture that stands alone.
                   if (s && s->paused.exchange(0) != 0) {
                     s->wake_request.store(1, std::memory_order_release);
                     s->wake.wake();
                     runner.request_key_frame();
                     runner.wake_worker();
                   }
                 },
             },
             control);
}

// One stream serves all subscribers, so the lowest positive wish becomes the target: 8000, 3000
// and 5000 give 3000. If nobody has a wish, the earlier target stays.
void MediaFamilyBase::arbitrate(PipelineEntry& entry, const TrackName& track, std::vector<FamilyEvent>& events) {
  std::optional<std::int32_t> target;
  for (const auto& [_, c] : entry.subscribers) {
    if (c.bitrate_kbps <= 0 && c.budget_kbps <= 0) continue;
    const auto v = subscriber_value(c);
    if (v <= 0) continue;
    if (!target || v < *target) target = v;
  }
  if (target) entry.runner->target_kbps.store(static_cast<std::uint32_t>(*target));
  if (entry.arbitration.enabled == 0) return;

  // Both lists are filled in step, so flags[i] belongs to the session in listed[i].
  std::vector<std::uint64_t> listed;
  std::vector<HoldsBackEntry> entries;
  for (const auto& [session, c] : entry.subscribers) {
    if (c.bitrate_kbps > 0 || c.budget_kbps > 0) {
      listed.push_back(session);
      entries.push_back({c.bitrate_kbps, c.budget_kbps, c.limit_only});
    }
  }
  if (entries.size() < 2 || !parts_.holds_back) return;
  const auto flags = parts_.holds_back(entries, entry.arbitration.height_class, entry.arbitration.scaled_rate,
                                       entry.arbitration.scale);
  for (std::size_t i = 0; i < listed.size(); ++i) {
    // A reply shorter than the list counts as false for the sessions it leaves out.
    const bool flag = i < flags.size() && flags[i];
    auto& c = entry.subscribers.at(listed[i]);
    // Only the change from false to true is reported, so a session held back through several
    // rounds hears of it once.
    if (flag && !c.holds_back) events.push_back(family_event::HoldsBack{SessionId{listed[i]}, track});
    c.holds_back = flag;
  }
}

// Looks at past subscriptions alone; live ones are not consulted.
bool MediaFamilyBase::has_subscriber(SessionId session, const TrackName& track) const {
  return past_.contains({session.value, track});
}

void MediaFamilyBase::poll(std::vector<FamilyEvent>& events) {
  // Events left by close and control came before this call, so they go out ahead of the runners'
  // events.
  for (auto& e : pending_) events.push_back(std::move(e));
  pending_.clear();
  // Until its gate opens, a retired runner must stay listed, because start_pipeline looks here for
  // the gate to hand on.
  std::erase_if(retiring_, [](const Retiring& r) { return r.runner->exit_gate().is_open(); });

  while (auto event = events_->try_receive()) {
    auto name = pipeline_names_.find(event->pipeline);
    // An id already erased at its stop is unknown here, and its event is skipped.
    if (name == pipeline_names_.end()) continue;
    // This must be a copy: the stop branch below erases the map entry the name lives in, and track
    // is still used afterwards.
    const TrackName track = name->second;
    auto tier = pipelines_.find(track);
    // An event of a retired runner must not touch the pipeline now serving the track.
    const bool current = tier != pipelines_.end() && tier->second.runner->config().pipeline_id == event->pipeline;
    std::visit(Overload{
                   [&](const PipelineEventKind::OutletRemoved& removed) {
                     if (!current) return;
                     if (removed.key == kKeeperSession) {
                       // With the flag cleared, the next maintain_keeper attaches the keeper again
                       // if the track is still kept.
                       tier->second.keeper_attached = false;
                       return;
                     }
                     // The slot is already gone, so only the family's record is removed;
                     // stop_worker is not needed.
                     tier->second.subscribers.erase(removed.key);
                     events.push_back(family_event::SubscriberLost{SessionId{removed.key}, track, removed.cause});
                   },
                   [&](const PipelineEventKind::Transition& t) {
                     if (t.to != RunnerState::Stopped) return;
                     const auto* stopped = std::get_if<TransitionCause::Stopped>(&t.reason.value);
                     // A requested stop is a normal end and yields no Failed event. For other
                     // causes the sessions are gathered before remove_pipeline destroys the entry
                     // holding them. A retired runner's failure names no sessions, since those
                     // listed now belong to its replacement.
                     if (stopped && !std::holds_alternative<PipelineStop::Requested>(stopped->stop.value)) {
                       std::vector<SessionId> sessions;
                       if (current) {
                         for (const auto& [s, _] : tier->second.subscribers) sessions.push_back(SessionId{s});
                       }
                       events.push_back(family_event::Failed{track, std::move(sessions), stop_text(stopped->stop)});
                       if (current) remove_pipeline(track);
                     }
                     pipeline_names_.erase(event->pipeline);
                   },
               },
               event->kind.value);
    // The general event follows the specific ones drawn from it. It is moved only here because the
    // visitor reads it by reference.
    events.push_back(family_event::Pipeline{track, std::make_shared<const PipelineEvent>(std::move(*event))});
  }
}

// The runner receives a copy before it is woken, so the worker finds the new settings.
// entry.settings changes at once, so from here media_of describes what was asked for, whether or
// not the runner has applied it.
void MediaFamilyBase::replace_settings(PipelineEntry& entry, std::any settings) {
  entry.runner->set_pending_settings(settings);
  entry.runner->wake_worker();
  entry.settings = std::move(settings);
}

// Runs in a fixed order: end past subscriptions of tracks no longer kept, start kept tracks, bring
// the keeper's slots in line, then retire pipelines that have neither a subscriber nor a keeper.
void MediaFamilyBase::maintain_keeper() {
  const auto& keeper = parts_.keeper;
  if (!keeper) return;
  std::erase_if(past_, [&](const auto& p) { return !keeper->keeps(p.first.second); });
  const auto kept_list = keeper->kept_tracks();
  for (const auto& t : kept_list) {
    // The keeper's list may name tracks of other families, so the family is compared. A failed
    // start is ignored; find still returns null next time, and the start is tried again.
    if (t.family() == info().name && !find(t)) (void)start_pipeline(t);
  }
  for (auto& [track, entry] : pipelines_) sync_pipeline(track, entry);
  // Names are copied out first because remove_pipeline erases from the map and would break a loop
  // over it.
  std::vector<TrackName> unwatched;
  for (const auto& [track, entry] : pipelines_) {
    if (entry.subscribers.empty() && std::find(kept_list.begin(), kept_list.end(), track) == kept_list.end()) {
      unwatched.push_back(track);
    }
  }
  for (const auto& t : unwatched) remove_pipeline(t);
}

void MediaFamilyBase::stats(std::vector<PipelineStats>& out) {
  for (auto& [track, entry] : pipelines_) {
    auto& runner = *entry.runner;
    // Taken once, so state, restarts, generation and the last stop come from the same record.
    const auto record = runner.record();
    PipelineStats s(track);
    auto& c = runner.counters();
    for (std::size_t i = 0; i < kStageCount; ++i) {
      const auto runs = c.stages[i].runs.load(std::memory_order_relaxed);
      // A stage that never ran reports 0 instead of dividing by zero. Cost is multiplied by 1000
      // before the division to keep the fraction: a total of 5 over 2 runs gives 2500.
      s.stages.push_back({static_cast<PipelineStage>(i), runs,
                          runs ? c.stages[i].busy_us.load(std::memory_order_relaxed) / runs : 0,
                          c.stages[i].busy_max_us.load(std::memory_order_relaxed),
                          runs ? c.stages[i].cpu.load(std::memory_order_relaxed) * 1000 / runs : 0});
    }
    for (std::size_t i = 0; i < kSubscriberSlots; ++i) {
      auto& slot = runner.slot(i);
      // Read once, so the slot counts and the ended flag in its queue entry agree even if the
      // state changes meanwhile.
      const auto st = slot.slot_state();
      if (st == SlotState::Starting || st == SlotState::Running) {
        ++s.live_slots;
        if (slot.paused.load() == 0) ++s.active_slots;
      }
      if (st == SlotState::Ended) ++s.ended_slots;
      // An ended slot that still has a ring is listed, and its full and dropped counts go into the
      // pipeline's totals.
      if (st == SlotState::Free || slot.ring.capacity() == 0) continue;
      const auto delivered = slot.delivered.load(std::memory_order_relaxed);
      QueueStats q{slot.session.load(),
                   delivered,
                   slot.sink_full.load(std::memory_order_relaxed),
                   slot.dropped.load(std::memory_order_relaxed),
                   slot.ring.occupancy(),
                   delivered ? slot.send_us.load(std::memory_order_relaxed) / delivered : 0,
                   slot.send_us_max.load(std::memory_order_relaxed),
                   static_cast<std::uint8_t>(i),
                   slot.paused.load() != 0,
                   st == SlotState::Ended};
      s.queue_full += q.total_full;
      s.queue_dropped += q.total_dropped;
      s.queues.push_back(q);
    }
    s.last_stop = record.last_stop;
    s.last_cause = record.last_cause;
    s.pictures = c.pictures.load(std::memory_order_relaxed);
    s.key_pictures = c.key_pictures.load(std::memory_order_relaxed);
    s.bytes = c.bytes.load(std::memory_order_relaxed);
    s.no_frame = c.no_frame.load(std::memory_order_relaxed);
    s.transient_errors = c.transient_errors.load(std::memory_order_relaxed);
    s.restarts = record.restarts;
    s.generation = record.generation;
    s.target_kbps = runner.target_kbps.load();
    s.struggling = runner.struggling.load();
    s.state = record.state;
    out.push_back(std::move(s));
  }
}

}  // namespace brindlet_pipeline
