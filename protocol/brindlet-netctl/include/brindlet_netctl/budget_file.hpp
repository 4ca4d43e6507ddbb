#pragma once

#include <sys/types.h>
// stream_budget.json: what the bitrate budget learned about this computer's
// upload capacity, kept across runs.
//
// The file is one compact JSON object with its keys in byte order, e.g.
//   {"lower_at":1700000000,"lower_kbps":6000,"lower_source":"throughput",
//    "measured_at":0,"measured_kbps":null,"measured_source":"",
//    "recover_kbps":null,"version":1}
// (on one line). A file that cannot be used loads as an empty record and is
// replaced by the next save; loading never fails.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "brindlet_netctl/clock.hpp"

namespace brindlet_netctl {

/// How a stored capacity was learned. In the file: "", "probe", "throughput",
/// "congestion".
enum class BudgetSource : std::uint8_t { none, probe, throughput, congestion };

/// The source's word in the file.
std::string_view word(BudgetSource source);

/// The stored part of the bitrate budget.
struct BudgetRecord {
  std::optional<std::uint32_t> measured_kbps;  ///< last measured upload capacity
  WallSeconds measured_at = 0;                 ///< when; kept even without a measurement
  BudgetSource measured_source = BudgetSource::none;
  std::optional<std::uint32_t> lower_kbps;     ///< a capacity known to have worked
  WallSeconds lower_at = 0;
  BudgetSource lower_source = BudgetSource::none;
  std::optional<std::uint32_t> recover_kbps;   ///< capacity to climb back to after a congestion cut

  bool operator==(const BudgetRecord&) const = default;
};

/// The file's name inside the host data folder.
inline constexpr std::string_view budget_file_name = "stream_budget.json";
/// The least spacing between two saves that are not forced.
inline constexpr auto budget_save_spacing = std::chrono::seconds(30);

/// The record as the file's exact text.
std::string encode_budget(const BudgetRecord& record);

/// The record read from the file's text; an empty record for anything unusable.
/// Values out of range are dropped one by one as the loading rules say.
BudgetRecord decode_budget(std::string_view text);

/// Why an atomic write failed: while writing the temporary file, or while moving
/// it into place. `message` is the system's description, `error` its errno.
struct WriteFailure {
  enum class Step : std::uint8_t { write, replace };
  Step step = Step::write;
  std::string message;
  int error = 0;
};

/// Puts a file in place so that a reader sees either the old or the whole new
/// content. The host supplies its own (its general atomic-file helper); the
/// default below is what tests and callers without one use.
class AtomicWriter {
 public:
  virtual ~AtomicWriter() = default;
  /// Writes `bytes` to `temporary` (beside `target`), forces them to the disk,
  /// renames the temporary onto `target` and makes the rename durable. On failure
  /// `target` is left as it was. Called with the budget's lock held; blocks.
  virtual std::expected<void, WriteFailure> write(const std::filesystem::path& temporary,
                                                  const std::filesystem::path& target, std::string_view bytes) = 0;
};

/// POSIX implementation: removes a leftover temporary (a link there is removed,
/// never followed), creates it anew without following a symbolic link
/// (O_EXCL | O_NOFOLLOW) with exactly `mode` whatever the umask, writes, fsyncs,
/// renames, then fsyncs the folder. The temporary of a failed write is removed.
/// Other components below the host (the doors' identity files) use it too.
class FileAtomicWriter final : public AtomicWriter {
 public:
  explicit FileAtomicWriter(mode_t mode = 0600) : mode_(mode) {}
  std::expected<void, WriteFailure> write(const std::filesystem::path& temporary,
                                          const std::filesystem::path& target, std::string_view bytes) override;

 private:
  mode_t mode_;
};

/// Loads and saves the record; remembers what it saved last.
class BudgetStore {
 public:
  /// A store that never saves (no path).
  BudgetStore() = default;
  /// A store that saves to `path` through `writer` (the default writer when null).
  explicit BudgetStore(std::filesystem::path path, std::shared_ptr<AtomicWriter> writer = nullptr, LogFn log = {});

  /// Reads stream_budget.json in `data_folder` (an empty record when it cannot be
  /// used) and gives a store that saves back to it.
  static BudgetStore load(const std::filesystem::path& data_folder, BudgetRecord& record,
                          std::shared_ptr<AtomicWriter> writer = nullptr, LogFn log = {});

  /// Writes `record` when it differs from the last saved copy and, unless
  /// `force`, at least 30 s passed since the last successful save (a clock that
  /// went backwards waits too). Failures are logged; the next change retries.
  void save(const BudgetRecord& record, bool force, Instant now);

  const std::optional<std::filesystem::path>& path() const { return path_; }
  void set_log(LogFn log) { log_ = std::move(log); }

 private:
  std::optional<std::filesystem::path> path_;
  std::shared_ptr<AtomicWriter> writer_;
  LogFn log_;
  std::optional<BudgetRecord> saved_;
  std::optional<Instant> saved_at_;
};

}  // namespace brindlet_netctl
