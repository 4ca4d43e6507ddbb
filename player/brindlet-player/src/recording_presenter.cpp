/*
 * Records presenter calls instead of drawing. acquire and present take prepared errors from two
 * queues, which fail_acquires and fail_presents fill, and otherwise succeed with a numbered
 * surface or a time. acquire also remembers whether its picture was new, and the next present uses
 * that to decide what enters the list of presented units.
 */
#include "brindlet_player/recording_presenter.hpp"

#include <algorithm>

#include "brindlet_media/clock.hpp"

namespace brindlet_player {
namespace {
RecordingPresenter::Call call(RecordingPresenter::Call::Kind kind) {
  RecordingPresenter::Call c;
  c.kind = kind;
  return c;
}
}  // namespace

void RecordingPresenter::record(Call call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(call);
}

void RecordingPresenter::prepare(StatsCounters&) { record(call(Call::Kind::Prepare)); }

void RecordingPresenter::draw_offscreen() { record(call(Call::Kind::DrawOffscreen)); }

std::expected<Surface, PresentError> RecordingPresenter::acquire(bool new_picture) {
  // Recorded before the failure queue is looked at, so failed calls appear in calls() too.
  auto c = call(Call::Kind::Acquire);
  c.new_picture = new_picture;
  record(c);
  {
    std::lock_guard lock(mutex_);
    acquired_new_ = new_picture;
  }
  // Runs with the mutex free, so the hook may call this presenter's own methods. An error it adds
  // through fail_acquires can still hit this same acquire, since the queue is read afterwards.
  if (during_acquire) during_acquire();
  std::lock_guard lock(mutex_);
  if (!acquire_failures_.empty()) {
    auto error = acquire_failures_.front();
    // Each prepared error is used once, oldest first. A failed acquire uses up no surface number.
    acquire_failures_.pop_front();
    return std::unexpected(error);
  }
  return Surface{next_surface_++};
}

std::expected<PresentTimes, PresentError> RecordingPresenter::present(
    Surface, const brindlet_player_decode::DecodedFrame* picture, double fps) {
  std::optional<std::uint32_t> unit;
  if (picture != nullptr) unit = picture->frame_seq;
  auto c = call(Call::Kind::Present);
  c.unit = unit;
  c.fps = fps;
  record(c);
  std::lock_guard lock(mutex_);
  if (!present_failures_.empty()) {
    auto error = present_failures_.front();
    present_failures_.pop_front();
    return std::unexpected(error);
  }
  // A repeat is left out: frame 7 presented after acquire(true), then again after acquire(false),
  // is listed once, though both calls are recorded.
  if (unit && acquired_new_) presented_.push_back(*unit);
  const auto now = clock ? clock() : brindlet_media::now_us();
  // Both times are one reading, so they are equal.
  return PresentTimes{now, now};
}

void RecordingPresenter::note_outcome(StatsCounters&, const PresentError&) { record(call(Call::Kind::NoteOutcome)); }

void RecordingPresenter::first_picture() { record(call(Call::Kind::FirstPicture)); }

void RecordingPresenter::fail_acquires(std::vector<PresentError> errors) {
  std::lock_guard lock(mutex_);
  acquire_failures_.insert(acquire_failures_.end(), errors.begin(), errors.end());
}

void RecordingPresenter::fail_presents(std::vector<PresentError> errors) {
  std::lock_guard lock(mutex_);
  present_failures_.insert(present_failures_.end(), errors.begin(), errors.end());
}

std::vector<RecordingPresenter::Call> RecordingPresenter::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<std::uint32_t> RecordingPresenter::presented_units() const {
  std::lock_guard lock(mutex_);
  return presented_;
}

std::size_t RecordingPresenter::count(Call::Kind kind) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::ranges::count(calls_, kind, &Call::kind));
}

}  // namespace brindlet_player
