/*
 * Builds the world a MediaDriver test runs in: one admitted session on a track table with four
 * scripted families. The families write opens, closes, controls and received media as text into
 * one shared list, so a test can check their order across families. Link hands the table outlets
 * that drop what they get, and passes opened tracks and the end reason on to the control sender
 * and session state. A test changes the Rig's fields first, then calls started(), which builds the
 * driver from handover() and a clock the test moves by hand.
 */
#include "support/rig.hpp"

#include <fmt/format.h>

namespace brindlet_media_host::testing {

namespace {

// These outlets accept and drop everything, so a send through them does not fail.
class NullVideo final : public bp::VideoSender {
 public:
  std::expected<void, bp::OutletError> send(const bp::RingItem&, std::uint32_t) override { return {}; }
};
class NullAudio final : public bp::AudioSender {
 public:
  std::expected<void, bp::OutletError> send(const bp::RingItem&, std::uint32_t) override { return {}; }
};
class NullRecords final : public bp::RecordsSender {
 public:
  std::expected<void, bp::OutletError> send(const bp::TrackRecord&) override { return {}; }
};

// The session as the table sees it: it registers every opened track with its
// control sender and carries the end reason into the session state.
class Link final : public bp::SessionLink {
 public:
  Link(std::shared_ptr<ControlSender> sender, std::shared_ptr<SessionState> state)
      : sender_(std::move(sender)), state_(std::move(state)) {}
  std::expected<bp::Outlet, bp::OutletError> video_outlet(const bp::TrackName&) override {
    return bp::Outlet(std::make_unique<NullVideo>());
  }
  std::expected<bp::Outlet, bp::OutletError> audio_outlet(const bp::TrackName&) override {
    return bp::Outlet(std::make_unique<NullAudio>());
  }
  std::expected<bp::Outlet, bp::OutletError> records_outlet(const bp::TrackName&) override {
    return bp::Outlet(std::make_unique<NullRecords>());
  }
  void opened(const bp::TrackName& track, const bp::TrackMedia&) override {
    // Ids count up from 1 in the order of opening; a track opened again gets a new id.
    sender_->track_opened(std::string(track.text()), next_id_++);
  }
  void rights(bp::Role, bp::Permissions) override {}
  void ended(bp::EndReason reason) override { state_->set_ended(reason); }

 private:
  std::shared_ptr<ControlSender> sender_;
  std::shared_ptr<SessionState> state_;
  std::uint16_t next_id_ = 1;
};

// The text that ends a "control" line in the call list, such as "bitrate 5000". The tests on T are
// made at compile time because only some of the types have fields like kbps; a type not listed
// gives "?".
std::string control_text(const bp::MediaControl& c) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bp::control::KeyFrame>) return "keyframe";
        if constexpr (std::is_same_v<T, bp::control::Range>) return fmt::format("range {}-{}", v.first, v.last);
        if constexpr (std::is_same_v<T, bp::control::Bitrate>) return fmt::format("bitrate {}", v.kbps);
        if constexpr (std::is_same_v<T, bp::control::Fec>) return fmt::format("fec {}", v.percent);
        if constexpr (std::is_same_v<T, bp::control::Budget>) return fmt::format("budget {} {}", v.kbps, v.limit_only);
        if constexpr (std::is_same_v<T, bp::control::Pause>) return "pause";
        if constexpr (std::is_same_v<T, bp::control::Resume>) return "resume";
        return "?";
      },
      c);
}

}  // namespace

std::expected<bp::TrackMedia, bp::Refusal> ScriptedFamily::open(const bp::SessionRights& rights,
                                                                const bp::TrackName& track, bp::Outlet) {
  const std::string name(track.text());
  // The second set counts only once open_past was called on this family, for whichever track and
  // even if it refused; the flag is not reset.
  if (refuse.contains(name) || (past_was_asked_ && refuse_live_after_past.contains(name))) {
    calls_->push_back(fmt::format("refused {} {}", rights.session.value, name));
    return std::unexpected(bp::Refusal{"busy", "no room for " + name, std::nullopt});
  }
  calls_->push_back(fmt::format("open {} {}", rights.session.value, name));
  // The video, audio and voice families answer with records media too. The outlet is dropped on
  // return, so a scripted family sends nothing.
  return bp::TrackMedia{bp::RecordsMedia{0}};
}

std::expected<bp::PastOpen, bp::Refusal> ScriptedFamily::open_past(const bp::SessionRights& rights,
                                                                   const bp::TrackName& track, bp::Outlet,
                                                                   std::uint64_t at, bp::PastAllowance) {
  // The request is noted before the answer is chosen, so refused ones are listed too. The start
  // given back is past_from, whatever time was asked: with past_from 400, a request for 500 starts
  // at 400.
  past_asked.push_back(at);
  past_was_asked_ = true;
  calls_->push_back(fmt::format("open_past {} {} {}", rights.session.value, track.text(), at));
  if (!past_from) return std::unexpected(bp::Refusal{"nothing_kept", "nothing kept of " + std::string(track.text()), {}});
  return bp::PastOpen{bp::TrackMedia{bp::RecordsMedia{0}}, *past_from};
}

void ScriptedFamily::close(bp::SessionId session, const bp::TrackName& track) {
  calls_->push_back(fmt::format("close {} {}", session.value, track.text()));
}

void ScriptedFamily::control(bp::SessionId session, const bp::TrackName& track, const bp::MediaControl& c) {
  calls_->push_back(fmt::format("control {} {} {}", session.value, track.text(), control_text(c)));
}

bool ScriptedFamily::has_subscriber(bp::SessionId, const bp::TrackName& track) const {
  // Goes by the lost set alone, not by whether the track was opened.
  return !lost.contains(std::string(track.text()));
}

std::expected<void, bp::Refusal> ScriptedFamily::accept_records(bp::SessionId, const bp::TrackName& track,
                                                                const bp::TrackRecord& record) {
  // Logged before the refusal, so a refused record still shows in the calls. The refusal is copied
  // and stays in force until the test clears it.
  calls_->push_back(fmt::format("records {} {}", track.text(), record.time_us));
  if (records_refusal) return std::unexpected(*records_refusal);
  return {};
}

std::expected<void, bp::Refusal> ScriptedFamily::accept_audio(bp::SessionId, const bp::TrackName& track,
                                                              const bp::VoicePacket& packet) {
  calls_->push_back(fmt::format("audio {} seq={} sent={} arrived={} bytes={}", track.text(), packet.seq,
                                packet.sent_us, packet.arrived_us, packet.payload.size()));
  return {};
}

void ScriptedFamily::poll(std::vector<bp::FamilyEvent>& events) {
  // Events are moved out and the list cleared, so each is delivered once.
  for (auto& e : pending) events.push_back(std::move(e));
  pending.clear();
}

void ScriptedFamily::stats(std::vector<bp::PipelineStats>& out) {
  // The report is copied and kept: until the test replaces it, each call gives the same figures,
  // which a driver sees as no rise in dropped frames.
  for (const auto& s : report) out.push_back(s);
}

bp::VideoTierConfig tier_config(std::uint32_t height, std::uint32_t kbps, std::uint32_t fps) {
  bp::VideoTierConfig c;
  c.height = height;
  // 16:9 in whole numbers, rounded down to an even width: 1080 gives 1920, while 480 gives 853 and
  // then 852.
  c.width = height * 16 / 9 / 2 * 2;
  c.bitrate_kbps = kbps;
  c.fps = fps;
  return c;
}

// The order matters: lower() and higher() step to the neighbouring entry.
std::shared_ptr<LadderSteps> three_tiers() {
  return std::make_shared<LadderSteps>(std::vector<std::pair<std::string, bp::VideoTierConfig>>{
      {"main", tier_config(1080, 8000)}, {"main_720", tier_config(720, 5000)}, {"main_540", tier_config(540, 3000)}});
}

std::optional<bp::VideoTierConfig> LadderSteps::settings(const std::string& tier) const {
  for (const auto& [name, config] : ladder_) {
    if (name == tier) return config;
  }
  return std::nullopt;
}

std::optional<std::string> LadderSteps::lower(const std::string& tier) const {
  // Writing i + 1 < size() keeps an empty ladder from wrapping below zero. The last tier and an
  // unknown name both give none.
  for (std::size_t i = 0; i + 1 < ladder_.size(); ++i) {
    if (ladder_[i].first == tier) return ladder_[i + 1].first;
  }
  return std::nullopt;
}

std::optional<std::string> LadderSteps::higher(const std::string& tier) const {
  // Starts at 1 because the first tier has nothing above it.
  for (std::size_t i = 1; i < ladder_.size(); ++i) {
    if (ladder_[i].first == tier) return ladder_[i - 1].first;
  }
  return std::nullopt;
}

std::optional<std::string> LadderSteps::fit_wish(const std::string& tier, const Wish&, std::uint32_t,
                                                 std::uint32_t) const {
  // The wish and the limits are ignored; without fit_to the current tier fits, so no move follows.
  return fit_to ? fit_to : std::optional<std::string>(tier);
}

Rig::Rig() {
  gate->set_hosting(true);
  gate->set_keeping(true, 0);
  gate->set_past_record(id, bp::PastRecord{1'000'000, 0, false});
  table = std::make_shared<TrackTable>(gate);
  auto v = std::make_unique<ScriptedFamily>(bp::infos::video, calls);
  auto a = std::make_unique<ScriptedFamily>(bp::infos::audio, calls);
  auto i = std::make_unique<ScriptedFamily>(bp::infos::input, calls);
  auto vo = std::make_unique<ScriptedFamily>(bp::infos::voice, calls);
  // The plain pointers are taken before the table takes ownership below. They stay valid only
  // while the table keeps the families.
  video = v.get();
  audio = a.get();
  input = i.get();
  voice = vo.get();
  gate->set_voice(id, std::nullopt);
  table->with([&](bp::Tracks& t) {
    (void)t.add_family(std::move(v));
    (void)t.add_family(std::move(a));
    (void)t.add_family(std::move(i));
    (void)t.add_family(std::move(vo));
    // The session has to be in the table before Admit is applied to it. The events this causes are
    // thrown away, so they do not reach the driver.
    t.add_session(id, std::make_shared<Link>(sender, state));
    (void)t.apply(id, bp::session_event::Admit{bp::Role::owner, 0x1e, nullptr});
    (void)t.drain_events();
  });
  // Starting values that a test may replace before started(); track and settings must describe the
  // same tier.
  settings->initial_track = "video.main";
  settings->initial_settings = tier_config(1080, 8000);
}

Handover Rig::handover() {
  Handover h;
  h.session = id;
  h.sender = sender;
  // Copied here, so a later change to relay_cap does not reach a driver already built, whereas
  // settings and state stay shared.
  h.relay_cap_kbps = relay_cap;
  h.state = state;
  h.table = table;
  h.offered = offered;
  h.subscribe_params = subscribe_params;
  h.hello = hello;
  h.settings = settings;
  // The sink holds this Rig's address, so the Rig must not be moved or destroyed while the driver
  // can still report events.
  h.sink = [this](const StatusObject& o) { events.push_back(o); };
  h.peer_ip = peer_ip;
  return h;
}

MediaDriver& Rig::started() {
  DriverClock clock;
  // The lambdas share the time point itself, so advance() moves the running driver's clock. Wall
  // seconds follow it in whole seconds: 1500 ms later they have grown by 1. The two microsecond
  // clocks below stand still.
  clock.now = [n = now] { return *n; };
  clock.wall_seconds = [n = now] { return 1'800'000'000 + std::chrono::duration_cast<std::chrono::seconds>(n->time_since_epoch()).count(); };
  clock.wall_us = [] { return std::uint64_t{1'800'000'000'000'000}; };
  clock.media_us = [] { return std::uint64_t{42}; };
  // A second call replaces the driver, and the reference returned earlier is then no longer valid.
  driver = std::make_unique<MediaDriver>(handover(), clock);
  driver->start();
  return *driver;
}

std::vector<StatusObject> Rig::events_named(const std::string& name) const {
  std::vector<StatusObject> out;
  for (const auto& e : events) {
    // The default given to value() lets an object without an "event" key be passed over instead of
    // throwing.
    if (e.value("event", "") == name) out.push_back(e);
  }
  return out;
}

std::vector<std::string> Rig::calls_starting(const std::string& prefix) const {
  std::vector<std::string> out;
  for (const auto& c : *calls) {
    // A plain prefix match: "close 7 video.main" also finds "close 7 video.main_720".
    if (c.starts_with(prefix)) out.push_back(c);
  }
  return out;
}

}  // namespace brindlet_media_host::testing
