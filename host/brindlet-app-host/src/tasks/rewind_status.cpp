/*
 * Brings the model's rewind and clips parts up to date with what the rewind buffer holds, and
 * turns playback shifts into model changes and replayed marks. RewindStatusTask::run repeats
 * pass(), which reads the host, lets step_rewind_parts work out the changes and publishes them
 * under the model mutex. Between passes it sleeps on a bell, with a deadline only while the buffer
 * is kept or a clip has a time to go. RewindShift logs a value, parses it with read_shift and
 * tells the host and the marks hub. MarksFlushTask sleeps on a bell too, then sends waiting frames
 * in bursts under the peers' mutex.
 */
#include "brindlet_app_host/tasks/rewind_status.hpp"

#include "brindlet_app_host/log.hpp"

#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace brindlet_app_host::tasks {

namespace asio = boost::asio;
using brindlet_model::ClipEntry;
using brindlet_model::ClipLinkStage;
using brindlet_model::RewindState;
using brindlet_model::Value;

brindlet_model::Value buffer_fact(const RewindHeld& held) {
  // Rounds up to whole megabytes: 0 bytes give 0, 1 byte gives 1, 1'000'000 give 1 and 1'000'001
  // give 2. Testing the remainder after the division cannot overflow, as adding 999'999 first
  // could.
  const std::uint64_t mb = held.bytes / 1'000'000 + (held.bytes % 1'000'000 != 0 ? 1 : 0);
  return Value(brindlet_model::Map{{"held_mb", Value(mb)}, {"held_s", Value(held.held_s)}});
}

RewindState rewind_state_of(const RewindHeld& held, bool share_live) {
  // A private app wins over the live share, so the share is looked at only without one.
  if (held.private_app) return RewindState::PrivateApp;
  return share_live ? RewindState::Keeping : RewindState::Paused;
}

namespace {

bool kept_for_good(const ClipEntry& clip) { return clip.held || clip.file.has_value(); }

bool time_is_up(const ClipEntry& clip, std::int64_t now_ms) {
  // The end time itself counts as reached: with goes_at 5000 a clip stays at 4999 and is up at
  // 5000. A clip that is held or has a file stays whatever its goes_at says.
  if (kept_for_good(clip) || !clip.goes_at || *clip.goes_at > now_ms) return false;
  // A link still being made keeps its clip until the upload has ended.
  return !clip.link || clip.link->stage == ClipLinkStage::Ready || clip.link->stage == ClipLinkStage::Failed;
}

/// A short text form of a value for the log: JSON-like, bytes shown by their count.
void append_text(std::string& out, const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Null: out += "null"; return;
    case Value::Kind::Bool: out += value.as_bool() ? "true" : "false"; return;
    case Value::Kind::Int: out += std::to_string(*value.if_int()); return;
    // The debug format quotes and escapes the text, so a line break inside it cannot split the log
    // line.
    case Value::Kind::Text: out += fmt::format("{:?}", *value.if_text()); return;
    case Value::Kind::Bytes: out += fmt::format("<{} bytes>", value.if_bytes()->size()); return;
    case Value::Kind::List: {
      out += '[';
      for (std::size_t i = 0; i < value.if_list()->size(); ++i) {
        if (i) out += ',';
        append_text(out, (*value.if_list())[i]);
      }
      out += ']';
      return;
    }
    case Value::Kind::Map: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : *value.if_map()) {
        if (!first) out += ',';
        first = false;
        out += fmt::format("{:?}:", key);
        append_text(out, item);
      }
      out += '}';
      return;
    }
    case Value::Kind::Rows: out += fmt::format("<{} rows>", value.if_rows()->size()); return;
  }
}

}  // namespace

// Edits both parts in place and returns what the caller must still do: the ids to forget and
// whether to rebuild the model. It takes no lock itself, so the caller must hold the one that
// guards the parts. next_expiry carries the earliest goes_at from one call to the next.
RewindPass step_rewind_parts(std::optional<RewindPart>& rewind, std::optional<ClipsPart>& clips,
                             const RewindHeld& held, RewindState state, std::int64_t now_ms,
                             std::optional<std::int64_t>& next_expiry) {
  RewindPass pass;
  if (rewind) {
    // The part's own switch overrides the state passed in, even PrivateApp.
    if (!rewind->on) state = RewindState::Off;
    if (rewind->state != state || rewind->held_s != held.held_s) pass.rebuild = true;
    rewind->state = state;
    rewind->held_s = held.held_s;
  }
  if (clips) {
    if (clips->held_s != held.clip_s) pass.rebuild = true;
    clips->held_s = held.clip_s;
  }
  // The clips are walked only when no expiry is known or the known one is reached. With clips
  // going at 5000 and 8000, a pass at 5000 removes the first and stores 8000, and passes before
  // 8000 skip the walk.
  if (!next_expiry || *next_expiry <= now_ms) {
    if (!clips) {
      next_expiry.reset();
    } else {
      auto& mine = clips->mine;
      // The ids are collected before the erase destroys the entries. Both steps use the same
      // now_ms, so they pick the same clips.
      for (const auto& clip : mine)
        if (time_is_up(clip, now_ms)) pass.removed.push_back(clip.id);
      std::erase_if(mine, [now_ms](const ClipEntry& clip) { return time_is_up(clip, now_ms); });
      next_expiry.reset();
      for (const auto& clip : mine) {
        if (kept_for_good(clip) || !clip.goes_at) continue;
        // A clip past its time whose link is still being made stays in the list and leaves a past
        // time here, so the next pass walks the clips again and removes it once the link is ready
        // or failed.
        if (!next_expiry || *clip.goes_at < *next_expiry) next_expiry = *clip.goes_at;
      }
      if (!pass.removed.empty()) pass.rebuild = true;
    }
  }
  return pass;
}

RewindStatusTask::RewindStatusTask(std::shared_ptr<RewindStatusHost> host, std::shared_ptr<Bell> bell,
                                   Config config)
    : host_(std::move(host)), bell_(std::move(bell)), config_(std::move(config)) {}

// Returns whether another pass is due without a ring: while the buffer is being kept, or while a
// clip is waiting to expire.
bool RewindStatusTask::pass() {
  const bool keeping = host_->rewind_keeping();
  const auto held = host_->rewind_held();
  RewindState state = RewindState::PrivateApp;
  if (!held.private_app) {
    // This lock ends with the block, before the same mutex is taken again below; the clock is read
    // between the two.
    std::lock_guard lock(host_->model_mutex());
    state = rewind_state_of(held, host_->share_live());
    host_->flush();
  }
  const auto now_ms = config_.wall_clock();
  std::lock_guard lock(host_->model_mutex());
  const auto step = step_rewind_parts(host_->rewind_part(), host_->clips_part(), held, state, now_ms, next_expiry_);
  // The parts were edited under the lock still held here, so anyone else who takes the mutex finds
  // the clips removed, forgotten and the model refreshed together.
  for (const auto& id : step.removed) host_->forget_clip(id);
  if (step.rebuild) host_->refresh_model();
  // Goes out on each pass, also when nothing was rebuilt, since held.bytes is not among the values
  // that ask for a rebuild.
  host_->broadcast_fact("buffer", buffer_fact(held));
  host_->flush();
  return keeping || next_expiry_.has_value();
}

asio::awaitable<void> RewindStatusTask::run() {
  for (;;) {
    const bool periodic = pass();
    // SteadyTime::max() means no deadline, so a task that is not periodic wakes only by a ring.
    // The end is checked just after a wake, so ending the task takes a ring as well.
    co_await bell_->wait_until(periodic ? steady_now() + config_.period : SteadyTime::max());
    if (config_.ended && config_.ended()) co_return;
  }
}

// Returns true only if the row changed, so an unknown person or a repeated value gives false.
// Being live is stored as no value, which differs from being behind by 0 seconds; seconds is
// ignored when behind is false.
bool set_behind(brindlet_model::HostState& state, std::string_view person, bool behind, std::uint64_t seconds) {
  auto* row = state.find_person(person);
  if (row == nullptr) return false;
  const std::optional<std::int64_t> next =
      behind ? std::optional<std::int64_t>(static_cast<std::int64_t>(seconds)) : std::nullopt;
  if (row->behind_s == next) return false;
  row->behind_s = next;
  return true;
}

std::optional<ShiftEvent> read_shift(const Value& value, std::uint64_t now_us) {
  const auto* map = value.if_map();
  if (map == nullptr) return std::nullopt;
  const auto text_at = [map](std::string_view key) -> const std::string* {
    auto it = map->find(key);
    return it == map->end() ? nullptr : it->second.if_text();
  };
  const auto* event = text_at("event");
  const auto* track = text_at("track");
  if (event == nullptr || *event != "shift" || track == nullptr || !track->starts_with("video.")) return std::nullopt;
  ShiftEvent shift;
  if (auto it = map->find("from_us"); it != map->end()) {
    // A from_us that is missing, negative or not an integer leaves the shift without a start; the
    // rest of it is still read.
    if (const auto* from = it->second.if_int(); from != nullptr && *from >= 0) {
      shift.behind = true;
      shift.from_us = static_cast<std::uint64_t>(*from);
      // Whole seconds, rounded down: from 2'500'000 at 10'000'000 gives 7. A start later than now
      // gives 0, where the unsigned subtraction would wrap to a huge number.
      shift.seconds = shift.from_us > now_us ? 0 : (now_us - shift.from_us) / 1'000'000;
    }
  }
  if (const auto* state = text_at("state")) shift.state = *state;
  return shift;
}

RewindShift::RewindShift(std::optional<std::string> person, std::uint64_t session, std::shared_ptr<BehindHost> host,
                         std::shared_ptr<MarksHub> marks, brindlet_pipeline::MediaClock media_clock)
    : person_(std::move(person)),
      session_(session),
      host_(std::move(host)),
      marks_(std::move(marks)),
      media_clock_(media_clock) {}

void RewindShift::operator()(const Value& value) {
  std::string text;
  append_text(text, value);
  log::debug("session", text);
  const auto now_us = media_clock_();
  const auto shift = read_shift(value, now_us);
  if (!shift) return;
  // Without a person just this step is skipped; the marks are still handled.
  if (person_) host_->set_behind(*person_, shift->behind, shift->seconds);
  if (!marks_ || !shift->state) return;
  // A replay needs both the state word and a usable start time. A state other than "behind" or
  // "live" leaves the marks alone.
  if (shift->behind && *shift->state == "behind") {
    marks_->replay_rewind(session_, shift->from_us, now_us);
  } else if (*shift->state == "live") {
    marks_->back_to_live();
  }
}

MarksFlushTask::MarksFlushTask(std::shared_ptr<MarksPeers> peers, std::shared_ptr<Bell> bell,
                               std::chrono::milliseconds gather, std::function<bool()> ended)
    : peers_(std::move(peers)), bell_(std::move(bell)), gather_(gather), ended_(std::move(ended)) {}

asio::awaitable<void> MarksFlushTask::run() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    co_await bell_->wait_until();
    if (ended_ && ended_()) co_return;
    for (;;) {
      {
        // The lock is dropped before the timer wait below, so no mutex is held while the coroutine
        // is suspended.
        std::lock_guard lock(peers_->mutex());
        if (!peers_->frames_waiting()) break;
      }
      // Frames that follow within the moment go out in the same burst.
      timer.expires_after(gather_);
      co_await timer.async_wait(asio::use_awaitable);
      std::lock_guard lock(peers_->mutex());
      // The loop then checks again, so frames queued after this send get a burst of their own
      // without needing another ring.
      peers_->send_all();
    }
  }
}

}  // namespace brindlet_app_host::tasks
