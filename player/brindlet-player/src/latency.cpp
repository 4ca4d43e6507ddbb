/*
 * Writes one comma-separated line of stage delays per presented picture, joining two reports that
 * may come in either order: the presentation record and the glass time. Whichever comes first
 * waits in a fixed array, records in parked_ by unit modulo its size and glass reports in the
 * pending_ ring, and the second one writes the line. Both paths hold mutex_ while they match and
 * write through a buffered sink. The glass callback feeds this log and, separately, the
 * capture-to-glass counters.
 */
#include "brindlet_player/latency.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "brindlet_player/frame_mailbox.hpp"
#include "brindlet_player/stats_counters.hpp"
#include "raise_max.hpp"

namespace brindlet_player::latency {
namespace {

constexpr std::size_t buffer_bytes = 8192;

// The file behind an 8 KiB buffer. Errors are dropped: the log keeps going.
class FileSink final : public ByteSink {
 public:
  explicit FileSink(int fd) : fd_(fd) { buffer_.reserve(buffer_bytes); }
  ~FileSink() override {
    flush();
    ::close(fd_);
  }
  void write(std::string_view bytes) override {
    // Flushing before the append keeps the buffer within its reserved size: 8000 bytes held and
    // 300 more coming are written as 8000, then 300 buffered.
    if (buffer_.size() + bytes.size() > buffer_bytes) flush();
    // A block this large skips the buffer; anything held was flushed just above, so the order of
    // bytes holds.
    if (bytes.size() >= buffer_bytes) {
      write_all(bytes);
      return;
    }
    buffer_.append(bytes);
  }
  void flush() override {
    write_all(buffer_);
    buffer_.clear();
  }

 private:
  void write_all(std::string_view bytes) const {
    while (!bytes.empty()) {
      const auto n = ::write(fd_, bytes.data(), bytes.size());
      // An interrupted write is retried and a short one goes on with the remainder; another error
      // drops what is left.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  int fd_;
  std::string buffer_;
};

// The unsigned difference may wrap, and the cast makes it negative again: 5 and 8 give -3.
std::int64_t diff(std::uint64_t a, std::uint64_t b) {
  return static_cast<std::int64_t>(a - b);
}

}  // namespace

std::optional<std::string> format_line(const PresentedRecord& r, std::optional<std::uint64_t> glass) {
  const std::int64_t total = diff(r.present_time, r.capture_local);
  if (total < 1 || total > max_total_us) return std::nullopt;
  // A display of -1 stands for a glass time that is absent or earlier than present_time.
  const std::int64_t display = glass && *glass >= r.present_time ? diff(*glass, r.present_time) : -1;
  // host_time and the five differences after it add up to total; display and the last column stay
  // outside that sum.
  return fmt::format("{},{},{},{},{},{},{},{},{},{},{}\n", r.unit, r.capture_local, r.host_time,
                     diff(r.first_arrival, r.capture_local + r.host_time), diff(r.last_arrival, r.first_arrival),
                     diff(r.decoded, r.last_arrival), diff(r.draw_start, r.decoded),
                     diff(r.present_time, r.draw_start), display, total, diff(r.decoded, r.taken));
}

std::expected<std::unique_ptr<LatencyLog>, std::string> LatencyLog::create(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(fmt::format("{}: {}", path.string(), std::strerror(errno)));
  return std::make_unique<LatencyLog>(std::make_unique<FileSink>(fd));
}

LatencyLog::LatencyLog(std::unique_ptr<ByteSink> sink) : sink_(std::move(sink)) {
  sink_->write(header);
  sink_->write("\n");
}

// Only buffered text is written here; records still parked reach the sink through finish().
LatencyLog::~LatencyLog() {
  std::lock_guard lock(mutex_);
  sink_->flush();
}

void LatencyLog::write_line(const PresentedRecord& record, std::optional<std::uint64_t> glass) {
  if (auto line = format_line(record, glass)) sink_->write(*line);
}

void LatencyLog::record_presented(const video::FrameTiming& t, bool has_capture_local, std::uint64_t capture_local,
                                  std::uint64_t draw_start, std::uint64_t present_time) {
  if (!has_capture_local) return;
  record_presented(PresentedRecord{capture_local, draw_start, present_time, t.first_arrival, t.last_arrival,
                                   t.decoded, t.unit, t.host_time, t.taken});
}

void LatencyLog::record_presented(const PresentedRecord& record) {
  std::lock_guard lock(mutex_);
  for (auto& p : pending_) {
    // State 1 holds a glass time, 0 a report without one, and 2 an entry already used, which must
    // not match again.
    if (p.state != 2 && p.unit == record.unit) {
      const auto glass = p.state == 1 ? std::optional(p.time) : std::nullopt;
      p.state = 2;
      write_line(record, glass);
      return;
    }
  }
  auto& entry = parked_[record.unit % parked_.size()];
  // Units that differ by a multiple of the array size share a slot, so the older record is written
  // without its glass time.
  if (entry) write_line(*entry, std::nullopt);
  entry = record;
}

void LatencyLog::glass_time(std::uint32_t unit, bool has_time, std::uint64_t time) {
  std::lock_guard lock(mutex_);
  auto& entry = parked_[unit % parked_.size()];
  if (entry && entry->unit == unit) {
    const auto record = *entry;
    entry.reset();
    write_line(record, has_time ? std::optional(time) : std::nullopt);
    return;
  }
  // The ring overwrites its oldest entry, matched or not.
  pending_[write_index_] = Pending{has_time ? 1U : 0U, time, unit};
  write_index_ = (write_index_ + 1) % pending_.size();
}

void LatencyLog::flush() {
  std::lock_guard lock(mutex_);
  sink_->flush();
}

void LatencyLog::finish() {
  std::lock_guard lock(mutex_);
  // Slot order first, then by the time each picture went to the screen: the
  // stable sort keeps slot order among equal times.
  std::vector<PresentedRecord> left;
  left.reserve(parked_.size());
  for (auto& entry : parked_) {
    if (entry) left.push_back(*entry);
    entry.reset();
  }
  std::ranges::stable_sort(left, {}, &PresentedRecord::present_time);
  for (const auto& record : left) write_line(record, std::nullopt);
  sink_->flush();
}

void GlassCallback::operator()(std::uint32_t unit, bool has_time, std::uint64_t time) const {
  if (!stats_) return;
  if (stats_->latency_log) stats_->latency_log->glass_time(unit, has_time, time);
  auto& cell = stats_->glass_unit[unit % stats_->glass_unit.size()];
  std::uint32_t expected = unit;
  // Only the first report for a unit still in its cell gets past this swap, even when it carries
  // no time, so a repeat is not counted twice.
  if (!cell.compare_exchange_strong(expected, 0xFFFFFFFFU, std::memory_order_acq_rel)) return;
  if (!has_time) return;
  const auto capture = stats_->glass_capture_us[unit % stats_->glass_capture_us.size()].load();
  const std::uint64_t delay = time > capture ? time - capture : 0;
  stats_->capture_to_glass_sum_us.fetch_add(delay);
  stats_->capture_to_glass_count.fetch_add(1);
  raise_max(stats_->capture_to_glass_max_us, delay);
}

void GlassCallback::call_once(std::uint32_t unit, bool has_time, std::uint64_t time) && {
  (*this)(unit, has_time, time);
  stats_.reset();
}

}  // namespace brindlet_player::latency
