/*
 * Adapts a rewind keeper to the interfaces the program uses for settings, held amounts and
 * recorded marks. Settings are stored here for reading back and passed on to the keeper; marks are
 * packed into one byte string on the way in.
 */
#include "brindlet_app_host/program/rewind_keeper.hpp"

namespace brindlet_app_host {

brindlet_rewind::RewindSettings keeper_settings(const std::optional<std::string>& track, std::uint64_t seconds,
                                                bool on, bool recording, bool sound,
                                                std::vector<std::string> variants) {
  brindlet_rewind::RewindSettings s;
  s.track = track;
  s.length_s = seconds;
  s.on = on;
  s.all_video = recording;
  s.sound = sound;
  s.variants = std::move(variants);
  return s;
}

RewindConfig KeeperBuffer::config() const {
  std::lock_guard lock(mutex_);
  return config_;
}

void KeeperBuffer::replace(RewindConfig config) {
  {
    std::lock_guard lock(mutex_);
    config_ = config;
  }
  // The keeper is called after the lock is released, with the caller's values and not the stored
  // copy, so config() does not wait for it.
  keeper_->set_settings(
      keeper_settings(config.track, config.seconds, config.on, config.recording, config.sound, config.variants));
}

void KeeperBuffer::configure(const executor::RewindConfig& c) {
  replace(RewindConfig{c.track, c.seconds, c.on, c.recording, c.send_sound, c.variants});
}

void KeeperBuffer::set_front_name(std::string name) {
  std::lock_guard lock(mutex_);
  front_name_ = std::move(name);
}

std::string KeeperBuffer::front_name() const {
  std::lock_guard lock(mutex_);
  return front_name_;
}

void KeeperBuffer::cut_since(std::uint64_t time_us) {
  // The cut comes before the wake, so that whoever wakes finds it already made.
  keeper_->cut_from(time_us);
  keeper_->wake_all();
}

tasks::RewindHeld KeeperBuffer::held() {
  const auto status = keeper_->status();
  tasks::RewindHeld out;
  out.held_s = status.held_s;
  out.clip_s = status.since_gap_s;
  out.bytes = status.used_bytes;
  out.private_app = status.private_on;
  return out;
}

void KeeperMarksRecords::record(std::string_view track, std::uint8_t kind, std::uint64_t time,
                                std::span<const std::uint8_t> body) {
  std::lock_guard lock(mutex_);
  // The kind becomes the first byte: kind 2 with body 5, 6 is kept as 2, 5, 6. The buffer is
  // reused between calls, so the lock must last until the keeper has taken the record.
  scratch_.clear();
  scratch_.push_back(kind);
  scratch_.insert(scratch_.end(), body.begin(), body.end());
  keeper_->keep_record(track, time, scratch_);
}

void KeeperMarksRecords::records_between(std::string_view track, std::uint64_t from, std::uint64_t to,
                                         const Visitor& visit) {
  // The keeper passes kind before time, the visitor expects time first; the lambda swaps them.
  keeper_->records_between(track, from, to, [&](std::uint8_t kind, std::uint64_t time,
                                                std::span<const std::uint8_t> body) { visit(time, kind, body); });
}

}  // namespace brindlet_app_host
