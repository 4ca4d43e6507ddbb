/*
 * Hands decoded pictures to the render thread and keeps the statistics of showing them. publish()
 * puts a picture into a slot for one, where it replaces a picture not yet taken, so a slow display
 * skips pictures and does not fall behind. The render loop waits on that slot, presents what it
 * finds and otherwise redraws the kept picture from time to time. The slot is guarded by a mutex,
 * but the presenter's current picture is used here without a lock and belongs to the presenting
 * thread.
 */
#include "brindlet_player/frame_mailbox.hpp"

#include <SDL.h>

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "brindlet_media/clock.hpp"
#include "brindlet_player/latency.hpp"
#include "brindlet_player/run_utils.hpp"
#include "brindlet_player/stats_counters.hpp"
#include "brindlet_player/video.hpp"
#include "raise_max.hpp"

namespace brindlet_player::video {
namespace {

std::uint32_t saturating_u32(std::uint64_t later, std::uint64_t earlier) {
  // Times out of order give 0, as the unsigned subtraction would wrap: later 900 and earlier 1000
  // must not become a huge duration.
  return later > earlier ? static_cast<std::uint32_t>(later - earlier) : 0;
}

std::uint64_t now(const PresentContext& context) {
  return context.clock ? context.clock() : brindlet_media::now_us();
}

void say(const PresentContext& context, std::string_view line) {
  if (context.stderr_line) context.stderr_line(line);
}

// The host's capture time on this computer's clock, when the unit had one and
// the host clock is known.
std::optional<std::uint64_t> capture_local(const FrameTiming& timing, const StatsCounters& stats) {
  if (timing.capture_time == 0 || !stats.clock_known.load()) return std::nullopt;
  // The offset is host clock minus local clock: a capture at 5,000,000 with an offset of 2,000,000
  // is 3,000,000 here. The sum is signed because the offset may be negative, and a result below
  // zero becomes 0 before the cast.
  const auto local = static_cast<std::int64_t>(timing.capture_time) - stats.clock_offset_us.load();
  return local > 0 ? static_cast<std::uint64_t>(local) : 0;
}

void store_flags(const Presenter& presenter, const brindlet_player_decode::DecodedFrame& frame,
                 StatsCounters& stats) {
  const auto flags = presentation_flags(presenter, frame);
  stats.presentation_flags.store(flags);
  stats.shown_hdr.store((flags & 1) != 0);
  stats.shown_444.store((flags & 2) != 0);
}

void visible_again(Presenter& presenter, const PresentContext& context) {
  // Does nothing unless an occlusion was noted, so it can be called after every successful
  // present.
  if (!presenter.occluded_since) return;
  const auto at = now(context);
  const auto since = *presenter.occluded_since;
  const double seconds = at > since ? static_cast<double>(at - since) / 1e6 : 0.0;
  say(context, fmt::format("window visible again after {:.1f} s", seconds));
  presenter.occluded_since.reset();
}

// An occluded window: counted every time, noticed once per occlusion.
void occluded(Presenter& presenter, const PresentContext& context) {
  context.stats->occluded_pictures.fetch_add(1);
  if (presenter.occluded_since) return;
  presenter.occluded_since = now(context);
  say(context, "window occluded: frames are not presented");
}

// A failed present of a new picture: occlusion as for redraws, every other
// kind reported by the presenter.
void note_outcome(Presenter& presenter, const PresentContext& context, const PresentError& error) {
  if (error.kind == PresentError::Kind::Occluded) {
    occluded(presenter, context);
  } else {
    presenter.note_outcome(*context.stats, error);
  }
}

}  // namespace

PresentedFrame PresentedFrame::of(const FrameTiming& t, std::uint64_t presented) {
  // The two durations follow each other: from taken to decoded, then from decoded to presented.
  return PresentedFrame{t.first_arrival,
                        t.last_arrival,
                        t.unit,
                        saturating_u32(t.decoded, t.taken),
                        saturating_u32(presented, t.decoded),
                        static_cast<std::uint8_t>(t.repaired ? 1 : 0)};
}

void FrameMailbox::publish(brindlet_player_decode::DecodedFrame frame, const FrameTiming& timing,
                           StatsCounters& stats) {
  // A replaced picture is let go after the lock and the wake-up: its release
  // may free its buffers, which the render thread need not wait for.
  std::optional<TimedFrame> replaced;
  {
    std::lock_guard lock(mutex_);
    replaced = std::exchange(slot_, TimedFrame{std::move(frame), timing});
  }
  wake_.notify_all();
  // Only a picture that was still waiting counts as superseded; one already taken has left the
  // slot empty.
  if (replaced) stats.superseded_pictures.fetch_add(1);
}

// Wakes a waiting thread without giving it a picture. The change must be made under the lock, or
// it could fall between the waiter's test and its sleep and be missed.
void FrameMailbox::notify() {
  {
    std::lock_guard lock(mutex_);
    ++generation_;
  }
  wake_.notify_all();
}

// Returns at once if a picture is waiting, else after a publish, a notify or the time limit; the
// result is empty in the last two cases. A notify from before the call has no effect, since the
// generation is read afresh here.
std::optional<TimedFrame> FrameMailbox::wait_take(std::chrono::nanoseconds longest) {
  std::unique_lock lock(mutex_);
  const auto generation = generation_;
  wake_.wait_for(lock, longest, [&] { return slot_.has_value() || generation_ != generation; });
  // The exchange really empties the slot. Moving out of the optional would leave it with a value,
  // and the next wait would return a hollow picture.
  return std::exchange(slot_, std::nullopt);
}

std::optional<TimedFrame> FrameMailbox::try_take() {
  std::lock_guard lock(mutex_);
  return std::exchange(slot_, std::nullopt);
}

PresentContext make_present_context(std::shared_ptr<StatsCounters> stats,
                                    std::function<void(const PresentedFrame&)> presented) {
  return PresentContext{std::move(stats), std::move(presented), [] { return brindlet_media::now_us(); },
                        [](std::string_view line) { write_stderr_line(line); }};
}

std::uint8_t presentation_flags(const Presenter& presenter, const brindlet_player_decode::DecodedFrame& frame) {
  const bool hdr_transfer = frame.transfer == 16 || frame.transfer == 18;
  // Bit 0 needs both an extended-range presenter and a matching transfer, while bit 1 depends on
  // the frame alone; 3 means both. store_flags() takes the two bits apart again.
  return static_cast<std::uint8_t>((presenter.extended_range() && hdr_transfer ? 1 : 0) | (frame.yuv444 ? 2 : 0));
}

void present_new_frame(Presenter& presenter, TimedFrame picture, const PresentContext& context,
                       FrameMailbox* mailbox) {
  auto& stats = *context.stats;
  presenter.prepare(stats);
  auto local = capture_local(picture.timing, stats);
  const auto& log = stats.latency_log;

  // Without a window, keeping the picture counts as showing it. The log gets the decode time as
  // both draw start and present time, and no glass time.
  if (presenter.offscreen()) {
    const auto& t = picture.timing;
    presenter.current = std::move(picture.frame);
    stats.last_presented_unit.store(t.unit);
    store_flags(presenter, *presenter.current, stats);
    if (stream_trace_on()) {
      stream_trace(fmt::format("retained frame={} size={}x{} offscreen=true", t.unit,
                               presenter.current->display_width, presenter.current->display_height));
    }
    if (log) {
      log->record_presented(t, local.has_value(), local.value_or(0), t.decoded, t.decoded);
      log->glass_time(t.unit, false, 0);
      log->flush();
    }
    presenter.draw_offscreen();
    return;
  }

  auto surface = presenter.acquire(true);
  if (!surface) {
    // The new picture is dropped here, and presenter.current still holds the previous one for
    // redraws.
    note_outcome(presenter, context, surface.error());
    return;
  }
  if (mailbox != nullptr) {
    // The surface may have taken long: present the newest picture on it.
    while (auto newer = mailbox->try_take()) {
      stats.superseded_pictures.fetch_add(1);
      picture = std::move(*newer);
    }
    // The picture may have been swapped in the loop, so its capture time must be worked out again.
    local = capture_local(picture.timing, stats);
  }
  const auto& t = picture.timing;
  if (local && presenter.reports_glass_times()) {
    // Units share the places in turn: with 64 places, unit 130 would use place 2. The stored unit
    // number tells a reader whose capture time is there.
    const auto index = t.unit % stats.glass_unit.size();
    stats.glass_capture_us[index].store(*local, std::memory_order_relaxed);
    // Stored last and with release order, so a reader that loads this unit with acquire order also
    // sees the capture time stored before it. Both are in place before present() is called.
    stats.glass_unit[index].store(t.unit, std::memory_order_release);
  }
  // A rate of 0 is raised to 1, so present() never receives zero.
  const double fps = std::max<std::uint32_t>(stats.stream_fps.load(), 1);
  auto times = presenter.present(*surface, &picture.frame, fps);
  if (!times) {
    note_outcome(presenter, context, times.error());
    return;
  }
  // Only a presented picture replaces the kept one. The move takes the frame but not the timing,
  // so t stays usable below.
  presenter.current = std::move(picture.frame);
  presenter.first_picture();
  visible_again(presenter, context);
  store_flags(presenter, *presenter.current, stats);
  if (stream_trace_on()) {
    stream_trace(fmt::format("presented frame={} size={}x{} offscreen=false", t.unit,
                             presenter.current->display_width, presenter.current->display_height));
  }
  const auto delay = times->present_time > t.decoded ? times->present_time - t.decoded : 0;
  stats.present_sum_us.fetch_add(delay);
  stats.present_count.fetch_add(1);
  raise_max(stats.present_max_us, delay);
  // Presenters that report glass times themselves are left out here; for them the capture time was
  // stored above.
  if (local && !presenter.reports_glass_times()) {
    const auto glass = times->present_time > *local ? times->present_time - *local : 0;
    stats.capture_to_glass_sum_us.fetch_add(glass);
    stats.capture_to_glass_count.fetch_add(1);
    raise_max(stats.capture_to_glass_max_us, glass);
  }
  if (log) log->record_presented(t, local.has_value(), local.value_or(0), times->draw_start, times->present_time);
  stats.last_presented_unit.store(t.unit);
  if (context.presented) context.presented(PresentedFrame::of(t, times->present_time));
}

// Shows the kept picture again. It leaves the present delays and the last presented unit alone, so
// redraws do not distort the figures for new pictures.
void draw_frame(Presenter& presenter, const PresentContext& context) {
  presenter.prepare(*context.stats);
  if (presenter.offscreen()) {
    presenter.draw_offscreen();
    return;
  }
  auto surface = presenter.acquire(false);
  if (!surface) {
    if (surface.error().kind == PresentError::Kind::Occluded) occluded(presenter, context);
    return;
  }
  auto current = std::move(presenter.current);
  // A moved-from optional still has a value, so it is reset to keep an emptied frame from passing
  // for a picture while present() runs.
  presenter.current.reset();
  auto times = presenter.present(*surface, current ? &*current : nullptr, 60.0);
  // Put back whether or not the present succeeded, or the next redraw would have nothing to show.
  presenter.current = std::move(current);
  if (times) {
    visible_again(presenter, context);
  } else if (times.error().kind == PresentError::Kind::Occluded) {
    occluded(presenter, context);
  }
}

}  // namespace brindlet_player::video

namespace brindlet_player::render {

void run(std::shared_ptr<Presenter> presenter, std::shared_ptr<video::FrameMailbox> mailbox,
         video::PresentContext context) {
  using Clock = std::chrono::steady_clock;
  auto last_draw = Clock::now();
  const auto& stats = *context.stats;
  while (!stats.finish.load()) {
    // finish is looked at only between turns, so stopping can take up to idle_redraw unless
    // notify() ends the wait.
    auto picture = mailbox->wait_take(idle_redraw);
    if (picture) {
      video::present_new_frame(*presenter, std::move(*picture), context, mailbox.get());
      last_draw = Clock::now();
    } else if (stats.overlay.load() || Clock::now() - last_draw > idle_redraw) {
      // With the overlay on, each wake without a picture redraws; otherwise only once more than
      // idle_redraw has passed since the last draw.
      video::draw_frame(*presenter, context);
      last_draw = Clock::now();
    }
  }
}

RunThread spawn(std::shared_ptr<Presenter> presenter, std::shared_ptr<video::FrameMailbox> mailbox,
                video::PresentContext context) {
  // The thread owns its copies of the shared pointers, so the presenter and the mailbox live at
  // least as long as the loop.
  auto thread = RunThread::spawn("render", [presenter = std::move(presenter), mailbox = std::move(mailbox),
                                            context = std::move(context)]() mutable {
    run(std::move(presenter), std::move(mailbox), std::move(context));
    // SDL keeps the presenting thread's current GL context per thread and
    // frees that only for threads of its own.
    SDL_TLSCleanup();
  });
  if (!thread) {
    write_stderr_line(fmt::format("spawn render thread: {}", thread.error().message()));
    std::abort();
  }
  return std::move(*thread);
}

}  // namespace brindlet_player::render
