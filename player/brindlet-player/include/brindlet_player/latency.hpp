// `LatencyLog`: the `--latency-log` CSV file, one line per presented picture,
// splitting the time from the host's capture to the glass into stages.
//
// Two reports make a line: the presenting thread's `record_presented` and the
// on-glass report `glass_time`. They come in either order and on different
// threads; the log pairs them by unit number. A presented picture waits
// (parked, one entry per unit number modulo 32) for its glass time; a glass
// time that comes first waits in one of 8 pending entries, the oldest
// overwritten first. A presenter that never reports glass times gets each line
// when the picture 32 unit numbers later takes its entry, with display_us -1.
//
// All times are microseconds of `brindlet_media::now_us`, except the host time,
// which is a duration. A line is written only when total_us is 1..10,000,000.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brindlet_player {
struct StatsCounters;
namespace video {
struct FrameTiming;
}
}  // namespace brindlet_player

namespace brindlet_player::latency {

/// The file's first line, without its line feed. decode_us runs from the
/// unit's last packet to its decoded picture, so it holds the unit's wait for
/// the video thread too; decoder_us, the last column, is the decode call's own
/// time, which a codec's share of the latency is measured with.
inline constexpr std::string_view header =
    "rtp_timestamp,capture_local_us,host_us,network_us,receive_us,decode_us,queue_us,render_us,display_us,total_us,"
    "decoder_us";

/// The largest total_us that still gets a line (10 s).
inline constexpr std::int64_t max_total_us = 10'000'000;

/// One presented picture, as its line needs it.
struct PresentedRecord {
  std::uint64_t capture_local = 0;  ///< the host's capture time on the Player's clock
  std::uint64_t draw_start = 0;
  std::uint64_t present_time = 0;
  std::uint64_t first_arrival = 0;
  std::uint64_t last_arrival = 0;
  std::uint64_t decoded = 0;
  std::uint32_t unit = 0;
  std::uint32_t host_time = 0;  ///< capture to encoded unit on the host
  std::uint64_t taken = 0;      ///< when the video thread took the unit to decode it
};

/// The line of `record` (with its line feed), or nothing when total_us is
/// outside 1..10,000,000. `glass` is the on-glass time when one is known;
/// display_us is -1 without one or when it is earlier than the present time.
std::optional<std::string> format_line(const PresentedRecord& record, std::optional<std::uint64_t> glass);

/// Where the log's bytes go: the file behind its 8 KiB buffer. Write errors are
/// the sink's to swallow.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual void write(std::string_view bytes) = 0;
  virtual void flush() = 0;
};

class LatencyLog {
 public:
  /// Opens `path` for writing (created 0666 before the umask, or truncated),
  /// puts the 8 KiB buffer in front and writes the header line into it. A file
  /// that cannot be opened is the error's text.
  static std::expected<std::unique_ptr<LatencyLog>, std::string> create(const std::filesystem::path& path);
  /// A log writing into `sink` (the header is written at once).
  explicit LatencyLog(std::unique_ptr<ByteSink> sink);
  /// Flushes the buffer. Records still parked are dropped here; the run's
  /// finish writes them first with `finish`.
  ~LatencyLog();
  LatencyLog(const LatencyLog&) = delete;
  LatencyLog& operator=(const LatencyLog&) = delete;

  /// A presented picture (the presenting thread). Without a capture time the
  /// picture never gets a line.
  void record_presented(const video::FrameTiming& timing, bool has_capture_local, std::uint64_t capture_local,
                        std::uint64_t draw_start, std::uint64_t present_time);
  /// The same with the record already built.
  void record_presented(const PresentedRecord& record);
  /// The on-glass report of unit `unit`: with a time when `has_time`.
  void glass_time(std::uint32_t unit, bool has_time, std::uint64_t time);
  /// Writes the buffer to the file.
  void flush();
  /// The end of the run: empties the parked entries and writes each picture's
  /// line (display_us -1) in the order of their present times (entry order
  /// among equal times), then flushes; write errors are the sink's to swallow. Called by the run's finish
  /// before the log is closed, so that the last 32 pictures of a window
  /// without glass times are not lost.
  void finish();

 private:
  struct Pending {
    std::uint64_t state = 2;  ///< 0 reported without a time, 1 with one, 2 empty
    std::uint64_t time = 0;
    std::uint32_t unit = 0;
  };
  void write_line(const PresentedRecord& record, std::optional<std::uint64_t> glass);

  std::mutex mutex_;
  std::array<Pending, 8> pending_{};
  std::array<std::optional<PresentedRecord>, 32> parked_{};
  std::size_t write_index_ = 0;
  std::unique_ptr<ByteSink> sink_;
};

/// The on-glass callback the presenter's layer calls with (unit, has time,
/// time): it feeds the latency log (when one is open) and takes the on-glass
/// table entry of `StatsCounters` that the presenting thread filled, adding
/// capture-to-glass figures when a time came with it.
class GlassCallback {
 public:
  explicit GlassCallback(std::shared_ptr<StatsCounters> stats) : stats_(std::move(stats)) {}
  /// The repeated form.
  void operator()(std::uint32_t unit, bool has_time, std::uint64_t time) const;
  /// The once form: calls, then lets go of `StatsCounters`.
  void call_once(std::uint32_t unit, bool has_time, std::uint64_t time) &&;

 private:
  std::shared_ptr<StatsCounters> stats_;
};

}  // namespace brindlet_player::latency
