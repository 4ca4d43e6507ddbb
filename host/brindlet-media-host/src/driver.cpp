/*
 * Runs one media session: it sets up the video tier and its limits, turns incoming requests into
 * operations on the shared track table, and does the periodic upkeep. start() must come before
 * tick(), as it sets the start time, the totals and the limits that later calls use. Requests
 * enter through handle(), which passes them to a handler or straight to the table, and failures
 * and state changes go out as status objects. A tier change has two halves, move_to() to attempt
 * it and apply_move() to take the result into the driver's own state. finish() ends the session in
 * the table if it is still there and drops its budget entry.
 */
#include "brindlet_media_host/driver.hpp"

#include "brindlet_media/clock.hpp"

#include <algorithm>
#include <ctime>

namespace brindlet_media_host {

namespace bp = brindlet_pipeline;

// Sets just the two wall clocks; the other members keep their defaults. A system time before the
// epoch reads as zero rather than as a negative or wrapped value.
DriverClock DriverClock::system() {
  DriverClock c;
  c.wall_seconds = [] {
    const auto t = std::chrono::system_clock::now().time_since_epoch();
    return std::max<brindlet_netctl::WallSeconds>(0, std::chrono::duration_cast<std::chrono::seconds>(t).count());
  };
  c.wall_us = [] {
    const auto t = std::chrono::system_clock::now().time_since_epoch();
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t).count();
    return us > 0 ? static_cast<std::uint64_t>(us) : 0;
  };
  return c;
}

namespace {

bp::TrackError track_error(bp::TrackError::Kind kind, bp::SessionId session, std::string text = {}) {
  bp::TrackError e;
  e.kind = kind;
  e.session = session;
  e.text = std::move(text);
  return e;
}

}  // namespace

MediaDriver::MediaDriver(Handover handover, DriverClock clock) : h_(std::move(handover)), clock_(std::move(clock)) {}

// Without a sink the object is dropped, so callers need not check for one.
void MediaDriver::emit(StatusObject object) const {
  if (h_.sink) h_.sink(object);
}

void MediaDriver::publish() {
  publish_track_events(*h_.table, *h_.settings, h_.sink, clock_.media_us);
}

// Six is the length of "video.", so "video.high" gives "high". A track without that prefix has no
// tier and gives an empty string.
std::string MediaDriver::current_tier() const {
  return on_video_tier() ? video_track_.substr(6) : std::string();
}

bool MediaDriver::on_video_tier() const { return video_track_.starts_with("video."); }

// A size wish needs a height, while the width may be missing. A bitrate of zero counts as no wish,
// so it never becomes a limit of zero.
Wish MediaDriver::wish_from(const brindlet_msp::Subscribe* params) const {
  Wish wish;
  if (!params || !params->video) return wish;
  const brindlet_msp::VideoParams& v = *params->video;
  if (v.height) wish.size = WishSize{v.width, *v.height};
  if (v.bitrate_kbps && *v.bitrate_kbps != 0) wish.kbps = *v.bitrate_kbps;
  return wish;
}

// The lower of the relay cap and the wished bitrate wins: a cap of 8000 and a wish of 5000 give
// 5000. With neither set, the flag is 0 and the limit of 0 means no limit.
void MediaDriver::set_limits() {
  limit_flags_ = (relay_cap_ || wish_.kbps) ? 1 : 0;
  if (relay_cap_ && wish_.kbps) {
    limit_kbps_ = std::min(*relay_cap_, *wish_.kbps);
  } else {
    limit_kbps_ = relay_cap_ ? *relay_cap_ : wish_.kbps.value_or(0);
  }
}

// Does nothing without a budget. It sends the current label, track and flags along with the given
// picture, so those members must be set before the call.
void MediaDriver::describe_to_budget(const bp::VideoTierConfig& picture) {
  if (!h_.settings->budget) return;
  brindlet_netctl::PictureDescription d;
  d.label = label_;
  d.display_name = "session " + std::to_string(h_.session.value);
  d.track = video_track_;
  // A height of zero is treated as one, which avoids a division by zero.
  d.aspect = static_cast<double>(picture.width) / std::max<std::uint32_t>(picture.height, 1);
  // Share of wire traffic per media byte: 20 percent FEC gives 1.2.
  d.wire_factor = 1.0 + h_.settings->fec_percent / 100.0;
  // The source values are unsigned, so they are capped before the cast to keep large ones from
  // turning negative.
  d.height = static_cast<std::int32_t>(std::min<std::uint32_t>(picture.height, INT32_MAX));
  d.fps = static_cast<std::int32_t>(std::min<std::uint32_t>(picture.fps, INT32_MAX));
  d.bitrate_kbps = static_cast<std::int32_t>(std::min<std::uint32_t>(picture.bitrate_kbps, INT32_MAX));
  d.direct = direct_flag_;
  d.path_internet = path_internet_;
  h_.settings->budget->describe(d, clock_.now(), clock_.wall_seconds());
}

// Leaves the driver's own state alone; the result has to go through apply_move() to take effect
// here. Without tier steps the description callback finds no settings for a tier.
std::optional<MovedTrack> MediaDriver::move_to(const std::string& tier, const std::string& reason) {
  const TierSteps* steps = h_.settings->tiers.get();
  DescribeTier describe = [steps](const std::string& t) -> std::optional<bp::VideoTierConfig> {
    return steps ? steps->settings(t) : std::nullopt;
  };
  return move_track(*h_.table, h_.session, h_.offered, *h_.sender, describe, video_track_, tier, reason);
}

// An empty move changes nothing and returns false. Otherwise the per-tier counters start afresh,
// as they describe the tier just left, and only clean_total carries over.
bool MediaDriver::apply_move(const std::optional<MovedTrack>& moved) {
  if (!moved) return false;
  video_track_ = moved->track;
  video_settings_ = moved->settings;
  const std::uint64_t clean_total = counters_.clean_total;
  counters_ = TierCounters{};
  counters_.clean_total = clean_total;
  last_budget_control_.reset();
  return true;
}

void MediaDriver::start() {
  const MediaSettings& s = *h_.settings;
  publish();
  video_track_ = s.initial_track;
  video_settings_ = s.initial_settings;
  direct_flag_ = !h_.session_flag;
  // The relay cap includes FEC, so the share left for media is worked out here: 12000 with 20
  // percent gives 12000 * 100 / 120 = 10000. The product is taken in 64 bits so a large cap cannot
  // overflow it.
  if (h_.relay_cap_kbps) relay_cap_ = static_cast<std::uint32_t>(std::uint64_t{*h_.relay_cap_kbps} * 100 / (s.fec_percent + 100u));

  // Just the first video entry in the join's list supplies the codec and the wish; later ones are
  // not looked at.
  const brindlet_msp::Subscribe* first_video = nullptr;
  for (const auto& p : h_.subscribe_params) {
    if (p.track.starts_with("video")) {
      first_video = &p;
      break;
    }
  }
  if (first_video && first_video->video && first_video->video->codec) asked_codec_ = *first_video->video->codec;
  // The wish and limits must be in place before the fit. A failed move is ignored, and the session
  // stays on the initial track.
  if (s.tiers && on_video_tier()) {
    wish_ = wish_from(first_video);
    set_limits();
    if (auto fit = s.tiers->fit_wish(current_tier(), wish_, limit_flags_, limit_kbps_)) {
      apply_move(move_to(*fit, "a tier within the relay cap"));
    }
  }
  // Taken after the possible move, so the budget is told about the tier in use and not the initial
  // one.
  wanted_settings_ = video_settings_;
  label_ = "msp-" + std::to_string(h_.session.value);
  path_internet_ = path_internet(h_.peer_ip);
  describe_to_budget(wanted_settings_);
  counters_ = TierCounters{};
  last_budget_control_.reset();
  budget_cap_kbps_ = 0;
  // Set again outside the tier branch, so the wish and limits also exist when there are no tiers
  // or the track is not a tier.
  wish_ = wish_from(first_video);
  set_limits();
  started_at_ = clock_.now();
  last_tick_at_ = started_at_;
  last_bytes_ = 0;
  last_frames_ = 0;
}

bool MediaDriver::ended_elsewhere() {
  // 255 stands for a session that has not ended; any other value is read as an EndReason.
  std::uint8_t reason = 255;
  {
    // The lock covers just the read and is released before the sender is closed.
    std::lock_guard lock(h_.state->mutex);
    reason = h_.state->end_reason;
  }
  if (reason == 255) return false;
  h_.sender->close(close_code(static_cast<bp::EndReason>(reason)));
  return true;
}

void MediaDriver::channel_closed() {
  h_.table->with([&](bp::Tracks& t) { (void)t.end_session(h_.session, bp::EndReason::TransportLost); });
}

void MediaDriver::error_event(std::string_view stage, const std::optional<std::string>& track,
                              const std::string& message) const {
  StatusObject o{{"event", "error"}, {"message", message}, {"stage", std::string(stage)}};
  if (track) o["track"] = *track;
  emit(std::move(o));
}

// Needs tiers to be set, which the caller checks. It gives up quietly when no tier fits or the
// fitting tier has no settings.
void MediaDriver::wish_fit() {
  const TierSteps& tiers = *h_.settings->tiers;
  auto fit = tiers.fit_wish(current_tier(), wish_, limit_flags_, limit_kbps_);
  if (!fit) return;
  auto settings = tiers.settings(*fit);
  if (!settings) return;
  // Kept even if the move below does not happen, so the budget is still told what the viewer
  // wants.
  wanted_settings_ = *settings;
  const std::string from = video_track_;
  if (!apply_move(move_to(*fit, "a tier that fits the wish"))) return;
  StatusObject o{{"event", "tier_fit"}, {"from", from}, {"session", h_.session.value}, {"to", video_track_}};
  if (wish_.size) {
    // A missing width is written as the largest 32-bit value, so a height-only wish of 720 reads
    // "4294967295x720".
    o["wish"] = std::to_string(wish_.size->width.value_or(UINT32_MAX)) + "x" + std::to_string(wish_.size->height);
  } else {
    o["wish"] = nullptr;
  }
  o["kbps"] = limit_flags_ ? StatusObject(limit_kbps_) : StatusObject(nullptr);
  emit(std::move(o));
}

// Sorts a request into one of four cases, in this order: a shift in time, a new wish for the video
// picture, a repeat for a track already subscribed, and a new subscription. The order matters
// because a shifted track is also a subscribed one and would otherwise count as a repeat.
void MediaDriver::on_subscribe(const request::Subscribe& r) {
  emit({{"event", "subscribe"}, {"track", r.track}});
  // A track that was shifted earlier comes here even without a time, and that is how a viewer gets
  // back to live.
  if (r.at_user || shifted_.contains(r.track)) {
    auto out = seek(*h_.table, h_.session, h_.offered, *h_.sender, r.track, r.at_user.has_value(), r.at_user.value_or(0));
    StatusObject o{{"event", "shift"}, {"session", h_.session.value}, {"track", r.track}};
    o["from_us"] = nullptr;
    o["code"] = nullptr;
    if (out && std::holds_alternative<SeekBehind>(*out)) {
      // Remembered while the track is behind, so a later plain request and tick() both know it has
      // to be brought back. The other two outcomes forget it.
      shifted_.insert(r.track);
      o["state"] = "behind";
      o["from_us"] = std::get<SeekBehind>(*out).from_us;
    } else if (out) {
      shifted_.erase(r.track);
      o["state"] = "live";
    } else {
      shifted_.erase(r.track);
      o["state"] = "refused";
      o["code"] = std::string(code_word(out.error()));
    }
    o["at_user"] = r.at_user ? StatusObject(*r.at_user) : StatusObject(nullptr);
    emit(std::move(o));
    return;
  }
  // A video request for an offered track changes the wish before anything else, even when it names
  // a tier other than the current one.
  if (r.track.starts_with("video") && is_offered(h_.offered, r.track)) {
    wish_ = wish_from(&r.params);
    set_limits();
    // The clean period is measured anew, since what was seen under the old wish says nothing about
    // the new one.
    counters_.clean_had_stats = false;
    counters_.clean_since.reset();
    if (h_.settings->tiers && on_video_tier()) wish_fit();
    describe_to_budget(wanted_settings_);
    // Compared after wish_fit(), which may have changed video_track_. Asking for another tier only
    // steers the choice: it adds no second video subscription, and the viewer is sent the
    // configuration of the track in use.
    if (r.track != video_track_) {
      if (!r.from_hello) h_.sender->resend_video_config(video_track_);
      return;
    }
  }
  const bool already = h_.table->with([&](bp::Tracks& t) {
    const bp::SessionEntry* e = t.session(h_.session);
    auto name = bp::TrackName::parse(r.track);
    return e && name && e->subscriptions.find(*name) != e->subscriptions.end();
  });
  // A viewer that asks again for a track it has is told its configuration
  // again; the join's own request for a track the join opened is not, as
  // opening it sent the configuration moments ago.
  if (already) {
    if (!r.from_hello) h_.sender->resend_video_config(r.track);
    return;
  }
  // Checked before the table is asked, so a track outside the offer is refused without touching
  // any subscription.
  if (!is_offered(h_.offered, r.track)) {
    (void)h_.sender->send_track_refused(r.track, 404, "no_such_track", "not offered to this session");
    return;
  }
  auto sub = h_.table->with([&](bp::Tracks& t) { return t.subscribe(h_.session, r.track); });
  if (!sub) {
    const auto [status, error] = refusal_for(sub.error());
    (void)h_.sender->send_track_refused(r.track, status, std::string(error), sub.error().display());
  }
}

// The shift mark goes first, so tick() will not try to bring this track back to live. A name that
// does not parse skips the table but is still passed to close_track().
void MediaDriver::on_unsubscribe(const request::Unsubscribe& r) {
  emit({{"event", "unsubscribe"}, {"track", r.track}});
  shifted_.erase(r.track);
  if (auto name = bp::TrackName::parse(r.track)) {
    h_.table->with([&](bp::Tracks& t) { (void)t.unsubscribe(h_.session, *name, "unsubscribed", true); });
  }
  (void)h_.sender->close_track(r.track, "unsubscribed");
}

// End is handled alone and reported before the table is changed. Pause and resume are decided and
// applied in one table call, so the phase cannot change between the check and the step. Other
// commands are ignored.
void MediaDriver::on_command(const SessionCommand& c) {
  if (const auto* end = std::get_if<command::End>(&c)) {
    emit({{"event", "ended"}, {"reason", std::string(bp::end_reason_name(end->reason))}});
    h_.table->with([&](bp::Tracks& t) { (void)t.end_session(h_.session, end->reason); });
    return;
  }
  const bool pause = std::holds_alternative<command::Pause>(c);
  if (!pause && !std::holds_alternative<command::Resume>(c)) return;
  std::optional<std::string> failure = h_.table->with([&](bp::Tracks& t) -> std::optional<std::string> {
    const bp::SessionEntry* e = t.session(h_.session);
    if (!e) return track_error(bp::TrackError::Kind::NoSession, h_.session).display();
    if (pause) {
      // Pausing a session that is not streaming is no error and does nothing.
      if (e->phase != bp::SessionPhase::Streaming) return std::nullopt;
      // The phase changes first, and the tracks are told only if that succeeded.
      if (auto a = t.apply(h_.session, bp::session_event::Pause{}); !a) return a.error().display();
      t.control_class(h_.session, bp::control::Pause{}, std::nullopt);
    } else if (e->phase == bp::SessionPhase::Paused) {
      if (auto a = t.apply(h_.session, bp::session_event::Resume{}); !a) return a.error().display();
      t.control_class(h_.session, bp::control::Resume{}, std::nullopt);
    } else {
      // Resuming a session that is not paused asks the video tracks for a key frame instead.
      t.control_class(h_.session, bp::control::KeyFrame{}, bp::TrackClass::video);
    }
    return std::nullopt;
  });
  if (failure) error_event("session", std::nullopt, *failure);
}

namespace {

// The checks before a client's records or audio reach a family: the name parses,
// the session exists, subscribes the track and is admitted, and the family exists.
std::expected<std::pair<bp::TrackFamily*, bp::TrackName>, bp::TrackError> client_track(bp::Tracks& t,
                                                                                        bp::SessionId session,
                                                                                        const std::string& track) {
  using K = bp::TrackError::Kind;
  // The first check that fails decides the error, so an unparsable name is reported even when the
  // session is gone too.
  auto name = bp::TrackName::parse(track);
  if (!name) return std::unexpected(track_error(K::BadTrackName, session, track));
  const bp::SessionEntry* e = t.session(session);
  if (!e) return std::unexpected(track_error(K::NoSession, session));
  if (e->subscriptions.find(*name) == e->subscriptions.end()) {
    return std::unexpected(track_error(K::NotSubscribed, session, track));
  }
  if (!e->role) return std::unexpected(track_error(K::NotAdmitted, session));
  auto family = t.families().find(name->family());
  if (family == t.families().end()) {
    return std::unexpected(track_error(K::NoFamily, session, std::string(name->family())));
  }
  // The family pointer is borrowed from the table, so callers use it inside the same table call.
  return std::pair{family->second.get(), *name};
}

bp::TrackError refused(bp::SessionId session, const bp::Refusal& r) {
  bp::TrackError e = track_error(bp::TrackError::Kind::Refused, session, r.message);
  e.code = r.code;
  return e;
}

}  // namespace

void MediaDriver::on_records(const request::Records& r) {
  std::uint64_t time = r.time_us;
  // Zero means the client gave no time. Adding one keeps the stamp from being zero even when the
  // clock reads zero.
  if (time == 0) time = clock_.wall_us() + 1;
  auto failure = h_.table->with([&](bp::Tracks& t) -> std::optional<std::string> {
    auto target = client_track(t, h_.session, r.track);
    if (!target) return target.error().display();
    for (const ClientRecord& record : r.records) {
      const bp::TrackRecord in{record.body, time, record.kind, record.flags};
      // The first refused record stops the batch; those before it stay accepted.
      if (auto ok = target->first->accept_records(h_.session, target->second, in); !ok) {
        return refused(h_.session, ok.error()).display();
      }
    }
    return std::nullopt;
  });
  // Reported after the table call has returned, so the sink is not called from inside it.
  if (failure) error_event("record", r.track, *failure);
}

void MediaDriver::on_audio(const request::Audio& r) {
  // The voice buffer compares arrivals with its device callback's media clock, so the
  // arrival is stamped on that clock, not the wall clock.
  std::uint64_t time = r.time_us;
  if (time == 0) time = clock_.media_us != nullptr ? clock_.media_us() : brindlet_media::now_us();
  auto failure = h_.table->with([&](bp::Tracks& t) -> std::optional<std::string> {
    auto target = client_track(t, h_.session, r.track);
    if (!target) return target.error().display();
    // Only the low 16 bits of the sequence are kept, so 65537 arrives as 1.
    const bp::VoicePacket in{r.packet, r.sent_us, time, static_cast<std::uint16_t>(r.sequence)};
    if (auto ok = target->first->accept_audio(h_.session, target->second, in); !ok) {
      return refused(h_.session, ok.error()).display();
    }
    return std::nullopt;
  });
  if (failure) error_event("audio_in", r.track, *failure);
}

// Picks the handler from the request's type at compile time. The result is false whatever the
// request or its outcome, so even an End command does not show up in it.
bool MediaDriver::handle(const MediaRequest& request) {
  std::visit(
      [&](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, request::Subscribe>) {
          on_subscribe(r);
        } else if constexpr (std::is_same_v<T, request::Unsubscribe>) {
          on_unsubscribe(r);
        } else if constexpr (std::is_same_v<T, request::Control>) {
          // An unknown action leaves this empty and the request is dropped without an error.
          std::optional<bp::MediaControl> c;
          if (r.action == "pause") c = bp::control::Pause{};
          if (r.action == "resume") c = bp::control::Resume{};
          if (r.action == "keyframe") c = bp::control::KeyFrame{};
          if (c) h_.table->with([&](bp::Tracks& t) { (void)t.control(h_.session, r.track, *c); });
        } else if constexpr (std::is_same_v<T, request::Recover>) {
          bp::MediaControl c = bp::control::KeyFrame{};
          // A range is used only when no key frame was asked for; a request with neither falls
          // back to a key frame.
          if (r.range && !r.key_frame) c = bp::control::Range{r.range->first, r.range->second};
          auto done = h_.table->with([&](bp::Tracks& t) { return t.control(h_.session, r.track, c); });
          if (!done) error_event("recovery", r.track, done.error().display());
        } else if constexpr (std::is_same_v<T, request::Fec>) {
          if (r.track == video_track_) {
            h_.table->with([&](bp::Tracks& t) {
              t.control_class(h_.session, bp::control::Fec{r.percent}, bp::TrackClass::audio);
            });
          }
        } else if constexpr (std::is_same_v<T, request::Bitrate>) {
          std::uint32_t kbps = r.kbps;
          // A budget cap of zero means no cap. With a cap of 4000, a request for 6000 on the
          // current video track becomes 4000, while other tracks keep what was asked.
          if (r.track == video_track_ && budget_cap_kbps_ != 0 && budget_cap_kbps_ < kbps) kbps = budget_cap_kbps_;
          h_.table->with([&](bp::Tracks& t) { (void)t.control(h_.session, r.track, bp::control::Bitrate{kbps}); });
        } else if constexpr (std::is_same_v<T, request::Records>) {
          on_records(r);
        } else if constexpr (std::is_same_v<T, request::Audio>) {
          on_audio(r);
        } else if constexpr (std::is_same_v<T, request::Command>) {
          on_command(r.command);
        }
        // Feedback is the session loop's; nothing to do here.
      },
      request);
  return false;
}

// Ends the session in the table before closing the sender with the given code.
void MediaDriver::end_with(bp::EndReason reason, std::uint8_t code) {
  h_.table->with([&](bp::Tracks& t) { (void)t.end_session(h_.session, reason); });
  h_.sender->close(code);
}

// Returns true when the time limit ended the session or supervise_tier() returned true; a return
// on either path skips the stats event and the stored totals.
bool MediaDriver::tick() {
  const MediaSettings& s = *h_.settings;
  const auto now = clock_.now();
  publish();
  if (s.session_limit && now - started_at_ >= *s.session_limit) {
    end_with(bp::EndReason::HostStopped, 2);
    return true;
  }
  // Looks for shifted tracks the session no longer subscribes and seeks them back to live.
  for (auto it = shifted_.begin(); it != shifted_.end();) {
    // Copied because the erase below destroys the set's own string while the name is still needed.
    const std::string name = *it;
    const bool kept = h_.table->with([&](bp::Tracks& t) { return t.has_subscriber(h_.session, name); });
    if (kept) {
      ++it;
      continue;
    }
    it = shifted_.erase(it);
    auto out = seek(*h_.table, h_.session, h_.offered, *h_.sender, name, false, 0);
    StatusObject o{{"event", "shift"}, {"session", h_.session.value}, {"track", name}};
    o["state"] = out && std::holds_alternative<SeekLive>(*out) ? "live" : "refused";
    o["from_us"] = nullptr;
    emit(std::move(o));
  }
  // One reading serves the budget, the stats and the stored totals, so they agree within a tick.
  const VideoTrackState video = h_.sender->video_track();
  const SessionSnapshot snap = h_.sender->snapshot();
  const TickInputs in = feed_budget(now, snap, video);
  if (supervise_tier(in, now)) return true;
  if (s.stats_events) stats_event(snap, video, now);
  // Stored last, so the calls above still find the totals of the previous tick.
  last_bytes_ = snap.bytes_sent;
  last_frames_ = snap.frames_sent;
  return false;
}

// Ends the session only if it is still in the table, so one that ended earlier is not ended twice.
// Publishing comes last to pick up events from that ending.
void MediaDriver::finish() {
  const bool present = h_.table->with([&](bp::Tracks& t) { return t.session(h_.session) != nullptr; });
  if (present) h_.table->with([&](bp::Tracks& t) { (void)t.end_session(h_.session, bp::EndReason::HostStopped); });
  if (h_.settings->budget) h_.settings->budget->forget(label_, h_.session.value, clock_.now(), clock_.wall_seconds());
  publish();
}

}  // namespace brindlet_media_host
