// The kept records of record tracks (such as `marks`): record tracks carry small
// messages rather than encoded media and have no ring, so that a viewer who goes
// back also gets the marks that were on the screen then. The keeper holds one
// `RecordsStore` under its records mutex (`Rewind::keep_record`,
// `Rewind::records_between`); the store itself takes no lock.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brindlet_rewind {

/// The most bytes one record track keeps.
inline constexpr std::uint64_t records_cap = 8'388'608;

/// One record track's kept records, oldest first; each record's bytes are its kind
/// byte followed by its body.
struct RecordTrack {
  std::deque<std::pair<std::uint64_t, std::vector<std::uint8_t>>> kept;
  std::uint64_t total = 0;  ///< sum of the byte lengths of `kept`
  std::uint64_t cap = records_cap;
};

/// Per track name, the kept records.
class RecordsStore {
 public:
  /// Called with (kind, time, body) for each record a range query finds.
  using Visitor = std::function<void(std::uint8_t kind, std::uint64_t time_us, std::span<const std::uint8_t> body)>;

  /// Appends `bytes` (kind byte then body) at `time_us` to `track`, making its entry
  /// when there is none; then drops the oldest records while the track holds more
  /// than its cap or its oldest record is more than `max_age_us` older than this
  /// one (which may drop the record just added). Dropped bytes are zeroed.
  void append(std::string_view track, std::uint64_t time_us, std::span<const std::uint8_t> bytes,
              std::uint64_t max_age_us);

  /// Calls `visit` for every non-empty record of `track` whose time lies in
  /// [from_us, to_us], both ends included, oldest first.
  void between(std::string_view track, std::uint64_t from_us, std::uint64_t to_us, const Visitor& visit) const;

  /// Removes each track's newest records while their time is at or after
  /// `time_us`, zeroing their bytes.
  void cut_from(std::uint64_t time_us);

  /// Zeroes and drops every record of every track; the tracks' totals become 0.
  void clear();

  /// The entry of `track`, or null.
  [[nodiscard]] const RecordTrack* track(std::string_view track) const;

 private:
  std::map<std::string, RecordTrack, std::less<>> tracks_;
};

}  // namespace brindlet_rewind
