// The rewind update: its 250 ms throttle, the buffer's configuration and the app
// in front.
#include "brindlet_app_host/executor/rewind.hpp"

#include "brindlet_app_host/log.hpp"

#include <algorithm>
#include <cctype>

namespace brindlet_app_host::executor {
namespace {

// Brings names from the system and from the user's list to one form so that they compare equal:
// white space goes at both ends, then a trailing program suffix, then ASCII case. "  Game.exe "
// becomes "game"; text of white space alone becomes empty.
std::string normalise(std::string_view text) {
  constexpr std::string_view space = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  text = text.substr(first, text.find_last_not_of(space) - first + 1);
  while (text.ends_with(".exe")) text.remove_suffix(4);
  while (text.ends_with(".EXE")) text.remove_suffix(4);
  std::string out(text);
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

}  // namespace

// The host's own app counts as listed whatever the list holds. Other apps match by name or by
// bundle id, as whole strings after normalising, so "Game" does not match "Game Launcher".
bool app_in_list(const FrontApp& app, const std::vector<std::string>& list) {
  if (app.own_app) return true;
  const std::string name = normalise(app.name);
  const std::string bundle = normalise(app.bundle_id);
  return std::any_of(list.begin(), list.end(), [&](const std::string& entry) {
    const std::string e = normalise(entry);
    // An app without a bundle id normalises to an empty string, so a blank list entry would match
    // it unless blanks were skipped here.
    return !e.empty() && (e == name || e == bundle);
  });
}

void RecordQueue::push(std::uint64_t time_us, Bytes bytes) {
  std::lock_guard lock(mutex_);
  records_.emplace_back(time_us, std::move(bytes));
}

// Walks back from the newest record and stops at the first one older than time_us, so it relies on
// records being pushed in time order. With times 10, 20, 30 and a cut at 20, two records go and 10
// stays.
std::size_t RecordQueue::cut_since(std::uint64_t time_us) {
  std::lock_guard lock(mutex_);
  std::size_t cut = 0;
  while (!records_.empty() && records_.back().first >= time_us) {
    // The bytes are overwritten before the record is dropped; a record may hold null bytes, hence
    // the test.
    if (const auto& bytes = records_.back().second) std::fill(bytes->begin(), bytes->end(), std::uint8_t{0});
    records_.pop_back();
    ++cut;
  }
  return cut;
}

std::size_t RecordQueue::size() const {
  std::lock_guard lock(mutex_);
  return records_.size();
}

std::uint8_t past_scope(brindlet_model::BeforeJoined who) noexcept {
  switch (who) {
    case brindlet_model::BeforeJoined::Nobody: return 0;
    case brindlet_model::BeforeJoined::Friends: return 1;
    case brindlet_model::BeforeJoined::Everyone: return 2;
  }
  // Reached only by a value outside the enumerators; it gets the narrowest scope.
  return 0;
}

// Saves the settings, updates the policy, then applies the update now or leaves it for the timer.
// The settings and policy locks are each released before the next step, so the callbacks and apply
// run without them.
void RewindUpdater::command(const brindlet_model::outcome::RewindSettings& u) {
  {
    std::lock_guard lock(p_.settings->mutex);
    store::Stored& s = p_.settings->store.stored;
    // Starts from the stored record so that fields the command does not carry, such as the size,
    // survive the save.
    store::StoredRewind r = s.rewind.value_or(store::StoredRewind{});
    r.on = u.on;
    r.length_s = u.length_s;
    r.before_joined = std::string(brindlet_model::word(u.before_joined));
    r.clips = u.clips;
    r.never_recorded = u.never_recorded;
    r.recording = u.recording;
    // The model's own rewind size wins over the command's (read under the
    // model's lock, nested in the settings lock: settings first).
    if (const auto size = p_.model->rewind_size()) {
      // The answer has two levels: no outer value leaves the stored size alone, while an outer
      // value that is empty clears it.
      r.size = *size ? std::optional(store::StoredSize{(*size)->width, (*size)->height}) : std::nullopt;
    }
    s.rewind = std::move(r);
    (void)store::Stored::write(p_.settings->store);
  }
  {
    std::unique_lock lock(p_.policy->mutex);
    p_.policy->on = u.on;
    p_.policy->before_joined = u.before_joined;
  }
  // New past subscriptions are judged by the new rule at once; the keeping itself
  // follows through the throttled update below.
  if (p_.set_past_rule) p_.set_past_rule(u.on, past_scope(u.before_joined));
  const auto now = p_.steady_now();
  std::unique_lock lock(slot_mutex_);
  // The first command, or one that comes at least min_gap after the last update, runs at once.
  // With a 250 ms gap and an update at 1000 ms, a command at 1100 ms waits and one at 1250 ms does
  // not.
  if (!last_ || now >= *last_ + min_gap) {
    last_ = now;
    lock.unlock();
    apply(u);
    return;
  }
  // The slot holds one update, so a later command within the gap replaces the waiting one, and the
  // timer already running serves both.
  pending_ = u;
  if (scheduled_) return;
  scheduled_ = true;
  // Rounded up, since rounding down could fire the timer before the gap has passed: 149.3 ms left
  // becomes 150.
  const auto delay = std::chrono::ceil<std::chrono::milliseconds>(*last_ + min_gap - now);
  lock.unlock();
  // The timer holds only a weak reference, so it does not keep the updater alive. This needs the
  // updater to be owned by a shared_ptr; otherwise the reference is empty and the waiting update
  // never runs.
  p_.timers->after(delay, [weak = weak_from_this()] {
    if (const auto self = weak.lock()) self->fire();
  });
}

void RewindUpdater::fire() {
  std::optional<brindlet_model::outcome::RewindSettings> update;
  {
    // The flag, the time and the slot change under one lock, so a command arriving now sees either
    // the timer still due or a fresh gap. The lock is gone before apply runs.
    std::lock_guard lock(slot_mutex_);
    scheduled_ = false;
    last_ = p_.steady_now();
    update.swap(pending_);
  }
  if (update) apply(*update);
}

void RewindUpdater::apply(const brindlet_model::outcome::RewindSettings& u) {
  bool send_sound = true;
  {
    std::lock_guard lock(p_.settings->mutex);
    send_sound = p_.settings->store.stored.send_sound.value_or(true);
  }
  // No size chosen means the largest that fits: the size the model says memory
  // can keep. Without it, switching rewind on from the model kept nothing.
  std::optional<brindlet_model::Size> size = u.size;
  if (!size && p_.model) size = p_.model->rewind_kept();
  // Both stay empty when neither the command nor the model gives a size, and the buffer is then
  // configured without a track.
  std::optional<std::string> track;
  std::vector<std::string> variants;
  if (size) {
    std::shared_lock lock(p_.tiers->mutex);
    const auto side = [](std::int64_t v) { return static_cast<std::uint64_t>(std::max<std::int64_t>(v, 0)); };
    auto tracks = p_.tiers->plan.rewind_tracks(side(size->width), side(size->height));
    track = std::move(tracks.track);
    variants = std::move(tracks.variants);
  }
  // Lengths of one second or less, negative ones included, become 1, which also keeps the cast
  // from wrapping.
  const std::uint64_t seconds = u.length_s <= 1 ? 1 : static_cast<std::uint64_t>(u.length_s);
  p_.buffer->configure(RewindConfig{std::move(track), seconds, u.on, u.recording, send_sound, std::move(variants)});
  p_.tracks->maintain("video");
  p_.tracks->maintain("audio");
  std::optional<FrontApp> front;
  {
    std::lock_guard lock(front_mutex_);
    // The app in front has not changed, but it is judged again against the model's current list.
    front = front_;
  }
  note_front_app(std::move(front));
  if (p_.wake_status) p_.wake_status();
}

void RewindUpdater::note_front_app(std::optional<FrontApp> app) {
  bool changed = false;
  {
    std::lock_guard lock(front_mutex_);
    changed = front_ != app;
    front_ = app;
  }
  if (changed && p_.wake_pump) p_.wake_pump();

  const std::vector<std::string> list = p_.model->never_recorded();
  const bool blocked = app && app_in_list(*app, list);
  // The name of a blocked app is not handed to the buffer, which keeps the name it was given
  // before.
  if (app && !blocked) p_.buffer->set_front_name(app->name);

  if (p_.buffer->blocked() != blocked) {
    log::info("rewind", fmt::format("the app in front {} recorded private={}", blocked ? "is never" : "may be", blocked));
  }
  const bool was = p_.buffer->swap_blocked(blocked);
  // Only the step from allowed to blocked cuts the recent past; further calls while blocked cut
  // nothing. The start is held at 0 when the clock reads less than cut_us, as the unsigned
  // subtraction would wrap.
  if (!was && blocked) {
    const std::uint64_t now = p_.media_now_us();
    p_.buffer->cut_since(now > cut_us ? now - cut_us : 0);
  }
}

}  // namespace brindlet_app_host::executor
