// The track gate: whether a session may have a track (`check`), and whether and with
// which allowance it may watch a track from the past (`check_past`). Built once at the
// program start with hosting off and shared by the track table and the program; it
// holds only the parts the program keeps up to date (the past rule, the voice list and
// the hosting switch), each under its own lock.
//
// Locks: check reads the hosting switch without a lock and takes the voice list's
// mutex only for `voice`; check_past takes the past rule's read lock, releases it, then
// takes the past records' mutex. No two of the gate's locks are held at once; they are
// taken inside the track table's mutex, never the other way round.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "brindlet_pipeline/family.hpp"
#include "brindlet_pipeline/track_info.hpp"
#include "brindlet_pipeline/track_name.hpp"

namespace brindlet_pipeline {

/// The wall clock in Unix milliseconds; 0 when the clock reads before 1970.
using WallClockMs = std::function<std::int64_t()>;
/// The system's wall clock as above.
[[nodiscard]] std::int64_t system_unix_ms() noexcept;

/// What the program knows of one session's past viewing: the limit handed to the
/// keeper as the allowance, the kind (255 = unknown) and whether the session is barred.
struct PastRecord {
  std::uint64_t limit = 0;
  std::uint8_t kind = 255;
  bool barred = false;
};

class TrackGate {
 public:
  /// Hosting off, keeping off, no past records, an empty voice list.
  explicit TrackGate(WallClockMs now = system_unix_ms);

  /// Whether `rights` may have `track`, by family:
  /// - `video.picture`: hosting on (else "hosting is off: nothing goes out",
  ///   `not_hosting`) and role owner;
  /// - `video` alone: role owner; `video` with another variant: role owner, or a
  ///   variant beginning with "guests";
  /// - `audio`, `model`, `facts`, `marks`, `cursor`, `shapes`, `pointers`: always;
  /// - `input`: one of the input bits; `clipboard`: the clipboard bit;
  /// - `voice`: `voice_allowed`;
  /// - any other family: never.
  /// Every other refusal reads "<track>: not with these rights", code `rights`.
  [[nodiscard]] std::expected<void, Refusal> check(const SessionRights& rights, const TrackName& track) const;

  /// `check`, then the past rule: with keeping on and a past record for the session,
  /// allowed with the record's limit as allowance, except that the allowance is none
  /// when the record is barred, its kind is 2, the scope is 2, or the scope is 1 and
  /// the kind is 0 or 3. With keeping off or no record: "this computer keeps nothing to
  /// go back to", `nothing_kept`.
  [[nodiscard]] std::expected<PastAllowance, Refusal> check_past(const SessionRights& rights,
                                                                 const TrackName& track) const;

  /// Whether the session is on the voice list with no start time, or with a start time
  /// at or before now.
  [[nodiscard]] bool voice_allowed(SessionId session) const;

  /// The hosting switch (read with acquire ordering by check).
  void set_hosting(bool on) noexcept { hosting_.store(on, std::memory_order_release); }
  [[nodiscard]] bool hosting() const noexcept { return hosting_.load(std::memory_order_acquire); }

  /// The past rule's switch and scope (0 to 2), rewritten when the rewind settings change.
  void set_keeping(bool keeping, std::uint8_t scope);
  /// Sets or removes one session's past record.
  void set_past_record(SessionId session, PastRecord record);
  void remove_past_record(SessionId session);

  /// Puts a session on the voice list, allowed from `start_unix_ms` on (none: at once).
  void set_voice(SessionId session, std::optional<std::int64_t> start_unix_ms);
  void remove_voice(SessionId session);

 private:
  WallClockMs now_;
  std::atomic<bool> hosting_{false};

  mutable std::shared_mutex rule_mutex_;
  bool keeping_ = false;
  std::uint8_t scope_ = 0;

  mutable std::mutex records_mutex_;
  std::map<SessionId, PastRecord> records_;

  mutable std::mutex voice_mutex_;
  std::map<SessionId, std::optional<std::int64_t>> voice_;
};

}  // namespace brindlet_pipeline
