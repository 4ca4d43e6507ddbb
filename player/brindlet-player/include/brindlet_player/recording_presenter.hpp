// `RecordingPresenter`: a presenter that draws nothing and keeps a record of
// every call, standing in for the window's presenter where there is none (the
// off-screen runs of tests) and letting tests script failures.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "brindlet_player/presenter.hpp"

namespace brindlet_player {

class RecordingPresenter final : public Presenter {
 public:
  struct Options {
    bool offscreen = false;
    bool reports_glass_times = false;
    bool extended_range = false;
  };
  /// One call, as recorded.
  struct Call {
    enum class Kind : std::uint8_t { Prepare, DrawOffscreen, Acquire, Present, NoteOutcome, FirstPicture };
    Kind kind = Kind::Prepare;
    bool new_picture = false;           ///< `Acquire`
    std::optional<std::uint32_t> unit;  ///< `Present`: the picture's unit number, none for no picture
    double fps = 0;                     ///< `Present`
  };

  explicit RecordingPresenter(Options options) : options_(options) {}

  bool offscreen() const override { return options_.offscreen; }
  bool reports_glass_times() const override { return options_.reports_glass_times; }
  bool extended_range() const override { return options_.extended_range; }

  void prepare(StatsCounters& stats) override;
  void draw_offscreen() override;
  std::expected<Surface, PresentError> acquire(bool new_picture) override;
  std::expected<PresentTimes, PresentError> present(Surface surface,
                                                    const brindlet_player_decode::DecodedFrame* picture,
                                                    double fps) override;
  void note_outcome(StatsCounters& stats, const PresentError& error) override;
  void first_picture() override;

  /// Scripted failures: the next acquires or presents fail with these, in order.
  void fail_acquires(std::vector<PresentError> errors);
  void fail_presents(std::vector<PresentError> errors);
  /// Called inside every `acquire` (before it answers): a test publishes a
  /// picture here as if it arrived while the surface was awaited.
  std::function<void()> during_acquire;
  /// The present times' clock (`brindlet_media::now_us` when unset).
  std::function<std::uint64_t()> clock;

  /// A copy of the calls so far. Any thread.
  std::vector<Call> calls() const;
  /// The units of the successful presents of new pictures (not redraws), in order.
  std::vector<std::uint32_t> presented_units() const;
  /// How many calls of `kind` were made.
  std::size_t count(Call::Kind kind) const;

 private:
  void record(Call call);
  Options options_;
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  std::vector<std::uint32_t> presented_;
  std::deque<PresentError> acquire_failures_;
  std::deque<PresentError> present_failures_;
  std::uint64_t next_surface_ = 1;
  bool acquired_new_ = false;  ///< the last acquire was for a new picture
};

}  // namespace brindlet_player
