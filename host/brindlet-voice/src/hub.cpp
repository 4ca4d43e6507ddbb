/*
 * Keeps one voice per open session and, separately, the talker allowed for a session, and derives
 * from both who is heard. A packet is stored only when its session has both entries; whichever
 * came first does not matter. One mutex guards all of this state. The change callbacks run while
 * it is held, so they must be short and must not call back into the hub.
 */
#include "brindlet_voice/hub.hpp"

#include <algorithm>

#include <utility>

namespace brindlet_voice {
namespace {

constexpr std::uint64_t heard_for_us = 1'000'000;

}  // namespace

void VoiceHub::set_on_heard_changed(std::function<void()> callback) {
  std::lock_guard lock(mutex_);
  on_heard_changed_ = std::move(callback);
}

void VoiceHub::set_on_talkers_changed(std::function<void()> callback) {
  std::lock_guard lock(mutex_);
  on_talkers_changed_ = std::move(callback);
}

std::expected<void, std::string> VoiceHub::open(std::uint64_t session) {
  std::lock_guard lock(mutex_);
  // Opening a session twice succeeds and keeps the existing voice with its buffered frames.
  if (sessions_.contains(session)) return {};
  auto voice = SessionVoice::create();
  if (!voice) return std::unexpected(std::move(voice.error()));
  sessions_.emplace(session, std::move(*voice));
  return {};
}

// Leaves the talker entry in place, so a session that is opened again can be heard without another
// set_talker; end_session removes both.
void VoiceHub::close(std::uint64_t session) {
  std::lock_guard lock(mutex_);
  sessions_.erase(session);
  refresh_heard_locked(std::nullopt);
}

void VoiceHub::accept(std::uint64_t session, const brindlet_pipeline::VoicePacket& packet) {
  std::lock_guard lock(mutex_);
  const auto found = sessions_.find(session);
  if (found == sessions_.end()) return;
  // Without a talker the packet is counted but never reaches the jitter buffer. A packet for an
  // unknown session is not even counted.
  if (!talkers_.contains(session)) {
    ++without_talker_;
    return;
  }
  SessionVoice& voice = *found->second;
  voice.store(packet.payload, packet.seq, packet.sent_us, packet.arrived_us);
  // Arrival times are the host's own clock; a reading earlier than the last one
  // counts as no silence.
  const bool after_silence = !voice.has_arrival || (packet.arrived_us > voice.last_arrival &&
                                                    packet.arrived_us - voice.last_arrival > heard_for_us);
  voice.has_arrival = true;
  voice.last_arrival = packet.arrived_us;
  // Only a first packet or one after more than a second of silence can add someone, so steady
  // speech skips the refresh. last_arrival must be set before this, because the refresh reads it.
  if (after_silence) refresh_heard_locked(packet.arrived_us);
}

void VoiceHub::talkers_changed_locked() {
  if (on_talkers_changed_) on_talkers_changed_();
}

void VoiceHub::set_talker(std::uint64_t session, Talker talker) {
  std::lock_guard lock(mutex_);
  talkers_.insert_or_assign(session, std::move(talker));
  refresh_heard_locked(std::nullopt);
  talkers_changed_locked();
}

void VoiceHub::clear_talker(std::uint64_t session) {
  std::lock_guard lock(mutex_);
  talkers_.erase(session);
  // Drops the frames still waiting and the arrival mark, so nothing stored under the old talker
  // plays for the next one. The session itself stays open.
  if (const auto found = sessions_.find(session); found != sessions_.end()) found->second->reset_jitter();
  refresh_heard_locked(std::nullopt);
  talkers_changed_locked();
}

void VoiceHub::end_session(std::uint64_t session) {
  std::lock_guard lock(mutex_);
  talkers_.erase(session);
  sessions_.erase(session);
  refresh_heard_locked(std::nullopt);
  talkers_changed_locked();
}

std::size_t VoiceHub::talker_count() const {
  const std::lock_guard lock(mutex_);
  return talkers_.size();
}

// Matches talkers to the heard list by person but returns names, each once, so someone heard on
// two sessions under one name is listed a single time.
VoiceHub::Heard VoiceHub::talking() const {
  const std::lock_guard lock(mutex_);
  Heard out{{}, heard_};
  for (const auto& [session, talker] : talkers_) {
    if (!sessions_.contains(session)) continue;
    if (std::ranges::find(heard_, talker.person) == heard_.end()) continue;
    if (std::ranges::find(out.talking, talker.name) != out.talking.end()) continue;
    out.talking.push_back(talker.name);
  }
  return out;
}

void VoiceHub::refresh_heard(std::optional<std::uint64_t> now_us) {
  std::lock_guard lock(mutex_);
  refresh_heard_locked(now_us);
}

// Works out the heard list in session order and compares it with heard_ on the way; the callback
// runs only on a difference. Without now_us only the talker and a first arrival are required, and
// the age of that arrival is not checked.
void VoiceHub::refresh_heard_locked(std::optional<std::uint64_t> now_us) {
  // Runs after every render while someone is heard, so it compares in place and
  // allocates only when `heard` really changes.
  auto counts = [&](const auto& entry) -> const std::string* {
    const auto talker = talkers_.find(entry.first);
    if (talker == talkers_.end() || !entry.second->has_arrival) return nullptr;
    if (now_us) {
      const std::uint64_t arrival = entry.second->last_arrival;
      // An arrival later than now_us counts as just now; the unsigned subtraction would otherwise
      // wrap to a huge age.
      const std::uint64_t ago = arrival > *now_us ? 0 : *now_us - arrival;
      if (ago > heard_for_us) return nullptr;
    }
    return &talker->second.person;
  };
  // True when no earlier session counts for the same person. Sessions of Ann, Ben and Ann
  // therefore give the list Ann, Ben.
  auto first_time = [&](auto at, const std::string& person) {
    for (auto it = sessions_.begin(); it != at; ++it) {
      if (const std::string* earlier = counts(*it); earlier != nullptr && *earlier == person) return false;
    }
    return true;
  };
  std::size_t matched = 0;
  bool differs = false;
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
    const std::string* person = counts(*it);
    if (person == nullptr || !first_time(it, *person)) continue;
    if (matched >= heard_.size() || heard_[matched] != *person) {
      differs = true;
      break;
    }
    ++matched;
  }
  // The walk finds a changed or added person; the size check finds people missing from the end,
  // such as when heard_ has three and only two matched.
  if (!differs && matched == heard_.size()) return;

  std::vector<std::string> fresh;
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
    const std::string* person = counts(*it);
    if (person != nullptr && first_time(it, *person)) fresh.push_back(*person);
  }
  heard_ = std::move(fresh);
  if (on_heard_changed_) on_heard_changed_();
}

std::vector<std::string> VoiceHub::heard() const {
  std::lock_guard lock(mutex_);
  return heard_;
}

std::vector<VoiceStats> VoiceHub::stats() const {
  std::lock_guard lock(mutex_);
  std::vector<VoiceStats> out;
  out.reserve(sessions_.size());
  for (const auto& [id, voice] : sessions_) {
    VoiceStats s;
    if (const auto talker = talkers_.find(id); talker != talkers_.end()) s.name = talker->second.name;
    s.session = id;
    s.received = voice->received;
    s.duplicates = voice->duplicates;
    s.late = voice->late;
    s.decoded = voice->decoded;
    s.fec = voice->fec;
    s.concealed = voice->concealed;
    s.dry = voice->dry;
    s.trimmed = voice->trimmed;
    s.restarts = voice->restarts;
    s.overwritten = voice->overwritten;
    s.held = voice->held;
    s.ratio = voice->ratio;
    s.depth_ms = voice->has_depth ? voice->depth_ms : 0.0;
    s.target_ms = voice->target_ms;
    out.push_back(std::move(s));
  }
  return out;
}

std::uint64_t VoiceHub::without_talker() const {
  std::lock_guard lock(mutex_);
  return without_talker_;
}

// Taking the larger of the two values means a shorter period shows only once both have dropped.
std::uint32_t VoiceHub::period_ms() const {
  std::lock_guard lock(mutex_);
  return std::max(period_ms_, period_ms_before_);
}

bool VoiceHub::has_session(std::uint64_t session) const {
  std::lock_guard lock(mutex_);
  return sessions_.contains(session);
}

// The function runs under the hub's lock and must not keep the reference, since close or
// end_session may destroy the voice afterwards. Returns false, without calling it, for an unknown
// session.
bool VoiceHub::inspect(std::uint64_t session, const std::function<void(SessionVoice&)>& inspect) {
  std::lock_guard lock(mutex_);
  const auto found = sessions_.find(session);
  if (found == sessions_.end()) return false;
  inspect(*found->second);
  return true;
}

}  // namespace brindlet_voice
