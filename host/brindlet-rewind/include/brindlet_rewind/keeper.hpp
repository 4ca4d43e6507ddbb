// The rewind keeper: which tracks are kept, one ring per kept track within one
// memory limit for all rings together, the taps through which every encoded unit
// of a kept track reaches its ring, what is kept (status), and the program's clear
// and private switch. One `Rewind` exists per host process; the program makes it at
// start and shares it with the video and audio families (through `video_hook` and
// `sound_hook`), with the records sink the marks hub writes into and with the
// command executor. Keeping happens on the threads that deliver the media: there is
// no keeper thread.
//
// Lock order: the rings mutex, then a ring's store lock, then that ring's media
// mutex; the settings mutex is never held together with another keeper lock; the
// records mutex and the cursors mutex are each taken alone.
#pragma once

#include "brindlet_rewind/records.hpp"
#include "brindlet_rewind/ring.hpp"

#include <brindlet_pipeline/video_family.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindlet_rewind {

class RewindCursor;

/// What `Rewind::cursor` does: make and register a new cursor, or find the
/// registered one.
enum class CursorMode : std::uint8_t { create, find };

/// What is kept and for how long (set by the program).
struct RewindSettings {
  /// The video track kept by name.
  std::optional<std::string> track;
  /// How far back is kept, in seconds; used as at least 1.
  std::uint64_t length_s = 0;
  /// Keep every video track that runs, except `video.picture`.
  bool all_video = false;
  /// Keeping is on for the named track (and for sound when `sound` is set).
  bool on = false;
  /// Keep the `audio` track.
  bool sound = false;
  /// The named track's picture in the other codecs people are sent (full track
  /// names), kept with it while their pipelines run: a viewer who goes back asks
  /// for the track it watches, which is not H.264 once the host sends another
  /// codec. They are never run for keeping alone.
  std::vector<std::string> variants;

  /// Whether anything is kept: `all_video` or `on`.
  [[nodiscard]] bool keeping() const noexcept { return all_video || on; }
  /// Whether the track `name` is kept under these settings: while keeping is on,
  /// `audio` with `sound`; the named track and its variants with `on` (or
  /// `all_video`); every other video track but `video.picture` with `all_video`.
  [[nodiscard]] bool keeps(std::string_view name) const;
  /// `length_s`, at least 1.
  [[nodiscard]] std::uint64_t seconds() const noexcept { return length_s < 1 ? 1 : length_s; }
  friend bool operator==(const RewindSettings&, const RewindSettings&) = default;
};

/// What is kept now.
struct RewindStatus {
  /// Whole seconds between the oldest and the newest unit of the named track.
  std::uint64_t held_s = 0;
  /// Whole seconds between the newest unit of the named track and the newest unit
  /// marked `after_gap` before it; `held_s` when there is none.
  std::uint64_t since_gap_s = 0;
  /// Payload bytes held by all rings.
  std::uint64_t used_bytes = 0;
  /// Memory reserved by all rings.
  std::uint64_t reserved_bytes = 0;
  bool private_on = false;
  friend bool operator==(const RewindStatus&, const RewindStatus&) = default;
};

/// A new ring's size: payload bytes and header slots.
struct RingSize {
  std::uint64_t bytes = 0;
  std::uint64_t slots = 0;
  friend bool operator==(const RingSize&, const RingSize&) = default;
};

/// The size of a ring keeping `length_s` seconds (at least 1) of `media`:
/// video 4,194,304 + L × kbps × 1500 / 10 bytes and ⌈4 × max(fps, 1) × L × 1.2⌉ + 64
/// slots; sound 65,536 + L × ⌈bps / 1000⌉ × 1500 / 10 bytes and
/// ⌈rate / block × L × 1.2⌉ + 64 slots. Nothing for records, which have no ring.
/// Saturates at the u64 maximum, so an absurd length or rate is over every limit.
[[nodiscard]] std::optional<RingSize> ring_size(const brindlet_pipeline::TrackMedia& media, std::uint64_t length_s);

/// Megabytes as the keeper and the program show them: ⌈bytes / 1,000,000⌉.
[[nodiscard]] std::uint64_t megabytes(std::uint64_t bytes) noexcept;

/// The keeper. Made with `std::make_shared` (its taps hold it).
class Rewind : public std::enable_shared_from_this<Rewind> {
 public:
  /// How far back turning private on cuts, microseconds of the media clock.
  static constexpr std::uint64_t private_cut_us = 300'000;

  /// A keeper whose rings together reserve at most `limit` bytes; it starts with no
  /// track, `length_s` 0, every flag false and nothing kept.
  explicit Rewind(std::uint64_t limit);

  /// The memory limit for all rings.
  [[nodiscard]] std::uint64_t limit() const noexcept { return limit_; }
  /// Bumped by every `clear`.
  [[nodiscard]] std::uint64_t epoch() const noexcept { return epoch_.load(); }
  /// Whether nothing is kept now because the program is private.
  [[nodiscard]] bool is_private() const noexcept { return private_.load(std::memory_order_acquire); }

  /// A copy of the settings (under the settings mutex).
  [[nodiscard]] RewindSettings settings() const;
  /// Replaces the settings (under the settings mutex). Rings already made keep
  /// their size; the ring of a track the new settings do not keep is let go
  /// (logged "no longer kept" with `track`) and dropped (`RewindRing::drop`).
  void set_settings(RewindSettings settings);

  /// The ring of `name`, or null.
  [[nodiscard]] std::shared_ptr<RewindRing> ring(std::string_view name) const;
  /// The ring a trip into the past of video track `name` reads: its own ring, else
  /// the ring of another size of the same picture (the names differ only in a
  /// trailing "_<height>", as "video.guests_540" and "video.guests"), the full
  /// size first. A viewer the host moved to a smaller size, or whose size is not
  /// the kept one, can still go back. Null when there is none.
  [[nodiscard]] std::shared_ptr<RewindRing> ring_for_past(std::string_view name) const;

  /// The ring of `name` for `media`: an existing ring gets `media` as its
  /// description and is answered as it is; otherwise a new ring sized by
  /// `ring_size` for the settings' length, when it fits under the limit beside the
  /// rings made so far (logged "keeping" with `track`, `mb` and `locked`; over the
  /// limit, warned "not kept: over the memory limit" with `track`, `bytes`,
  /// `reserved` and `limit`, and null). Null for records media.
  std::shared_ptr<RewindRing> ring_for(std::string_view name, const brindlet_pipeline::TrackMedia& media);

  /// What is kept: the named track's spans, and the bytes used and reserved by
  /// all rings.
  [[nodiscard]] RewindStatus status() const;

  /// The cursor a session's video replay shares with its sound replay. Entries
  /// made 10 s ago or longer are dropped first. `create` makes a cursor at
  /// `position_us` due at `now` and registers it under `session` (replacing any
  /// earlier one); `find` answers the registered cursor or null.
  std::shared_ptr<RewindCursor> cursor(std::uint64_t session, CursorMode mode, std::uint64_t position_us,
                                       std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

  /// Empties everything: the epoch grows by 1, every ring is cleared (its bytes
  /// zeroed) and woken, every kept record is zeroed and dropped, every registered
  /// cursor is forgotten (replays that hold one keep it).
  void clear();

  /// Sets the private flag, answering the earlier value. While it is set nothing
  /// is kept.
  bool swap_private(bool on);
  /// Cuts every ring and every record track at `time_us` (units and records at or
  /// after it are removed and zeroed). Rings are not woken.
  void cut_from(std::uint64_t time_us);
  /// `swap_private`, and when the flag turns on, `cut_from` the media clock's
  /// `now_us` minus 300,000 µs (0 when negative). Turning it on again or off
  /// cuts nothing.
  void set_private(bool on, std::uint64_t now_us);
  /// Wakes every ring's waiters (after a cut, whose readers must look again).
  void wake_all();

  /// Keeps one record of a record track (`bytes`: kind byte then body) while
  /// keeping is on and the keeper is not private, for `length_s` seconds and within
  /// the track's cap.
  void keep_record(std::string_view track, std::uint64_t time_us, std::span<const std::uint8_t> bytes);
  /// Visits the kept records of `track` whose time lies in [from_us, to_us]; the
  /// visitor runs with the records mutex held and must not call back in.
  void records_between(std::string_view track, std::uint64_t from_us, std::uint64_t to_us,
                       const RecordsStore::Visitor& visit) const;

  /// The tap of a kept video track: keeps each delivered unit in `ring`, asks
  /// `request_key` for a keyframe when none came for 2 s or a unit was refused.
  [[nodiscard]] std::unique_ptr<brindlet_pipeline::SubscriberSink> video_tap(std::shared_ptr<RewindRing> ring,
                                                                             std::function<void()> request_key);
  /// The tap of the kept sound track: keeps each delivered packet in `ring`.
  [[nodiscard]] std::unique_ptr<brindlet_pipeline::SubscriberSink> sound_tap(std::shared_ptr<RewindRing> ring);
  /// The tap of a track that is not kept: takes everything and keeps nothing.
  [[nodiscard]] static std::unique_ptr<brindlet_pipeline::SubscriberSink> idle_tap();

 private:
  const std::uint64_t limit_;
  mutable std::mutex settings_mutex_;
  RewindSettings settings_;
  mutable std::mutex rings_mutex_;
  std::map<std::string, std::shared_ptr<RewindRing>, std::less<>> rings_;
  mutable std::mutex records_mutex_;
  RecordsStore records_;
  struct CursorEntry {
    std::shared_ptr<RewindCursor> cursor;
    std::chrono::steady_clock::time_point made;
  };
  mutable std::mutex cursors_mutex_;
  std::map<std::uint64_t, CursorEntry> cursors_;
  std::atomic<std::uint64_t> epoch_{0};
  std::atomic<bool> private_{false};
};

/// The keeper as the video family holds it: tracks by the settings, the named
/// track wanted while keeping is on, video taps, media changes stored in the ring.
[[nodiscard]] std::shared_ptr<brindlet_pipeline::Rewind> video_hook(std::shared_ptr<Rewind> keeper);
/// The keeper as the audio family holds it: `audio` wanted while keeping is on with
/// sound, sound taps, media changes ignored.
[[nodiscard]] std::shared_ptr<brindlet_pipeline::Rewind> sound_hook(std::shared_ptr<Rewind> keeper);

}  // namespace brindlet_rewind
