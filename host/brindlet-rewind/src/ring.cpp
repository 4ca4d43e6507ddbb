// The rewind ring: its locked byte buffer, pushes with eviction, reads, anchor
// search, clears and cuts that zero what they remove, and the change generation.
#include "brindlet_rewind/ring.hpp"

#include "since.hpp"

#include <spdlog/spdlog.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

namespace brindlet_rewind {
namespace {

// Zeroes `n` bytes in a way the compiler may not drop because the memory is
// released next.
void wipe(std::uint8_t* p, std::size_t n) noexcept {
  if (n > 0) ::explicit_bzero(p, n);
}

// The thread that locks the rings' memory and wipes and releases it, one job
// after another: a buffer's release always follows its lock. It lives to the
// end of the process, as buffers may be let go while the process exits; jobs
// still queued then are dropped with the process, whose pages the system
// clears before anyone else is given them.
//
// Once the process begins to exit it runs no more jobs: a job may log (the
// keeper's "keeping" line), and the exit destroys the loggers' registry with
// the other statics. A job that ran into that read freed memory, and under the
// sanitizers its report then deadlocked with the exit's leak check. The exit
// handler waits for a job under way to end, and is registered after the
// registry is made, so that it runs before the registry goes.
class MemoryThread {
 public:
  static MemoryThread& get() {
    static MemoryThread* const thread = new MemoryThread;
    return *thread;
  }

  void post(std::function<void()> job) {
    if (!started_) {
      job();
      return;
    }
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
  }

 private:
  // A process that cannot start the thread does the jobs where they are asked
  // for, as before there was one.
  MemoryThread() {
    (void)spdlog::default_logger();
    std::atexit(&MemoryThread::at_exit);
    try {
      std::thread([this] { run(); }).detach();
      started_ = true;
    } catch (const std::system_error&) {
      started_ = false;
    }
  }

  static void at_exit() {
    MemoryThread& thread = get();
    std::lock_guard running(thread.running_);
    thread.exiting_ = true;
  }

  [[noreturn]] void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      std::lock_guard running(running_);
      if (exiting_) {
        // Neither run nor destroyed (what a job holds may log as it goes):
        // the process ends with this thread waiting here.
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [] { return false; });
      }
      job();
      job = nullptr;
    }
  }

  bool started_ = false;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  // Held while a job runs; the exit handler takes it to set `exiting_`.
  std::mutex running_;
  bool exiting_ = false;
};

}  // namespace

void after_memory_jobs(std::function<void()> job) { MemoryThread::get().post(std::move(job)); }

static_assert(sizeof(RewindEntry) == 40, "a kept unit's header is counted as 40 bytes of the memory limit");

LockedBytes::LockedBytes(std::size_t size)
    : size_(std::max<std::size_t>(size, 1)), locked_(std::make_shared<std::atomic<bool>>(false)) {
  // Anonymous mappings come zero-filled and page-aligned, which is what the
  // memory lock works on.
  mapped_ = size_;
  void* p = ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<std::uint8_t*>(p);
  MemoryThread::get().post([data = data_, mapped = mapped_, locked = locked_] {
    locked->store(::mlock(data, mapped) == 0);
  });
}

LockedBytes::~LockedBytes() {
  if (data_ == nullptr) return;
  MemoryThread::get().post([data = data_, size = size_, mapped = mapped_, locked = locked_] {
    wipe(data, size);
    if (locked->load()) ::munlock(data, mapped);
    ::munmap(data, mapped);
  });
}

RingStore::RingStore(std::size_t bytes, std::size_t slots, std::uint64_t max_age_us)
    : slots_(std::max<std::size_t>(slots, 1)),
      entries_(new RewindEntry[slots_]()),
      max_age_us_(max_age_us),
      bytes_(bytes) {}

bool RingStore::push(RewindEntry entry, std::span<const std::uint8_t> payload) {
  if (awaiting_anchor_) {
    if (!entry.usable_anchor()) return false;
    awaiting_anchor_ = false;
  }
  if (gap_pending_) {
    gap_pending_ = false;
    entry.flags |= unit_flags::after_gap;
  }
  const std::uint64_t size = bytes_.size();
  const std::uint64_t len = payload.size();
  if (len > size) {
    awaiting_anchor_ = true;
    return false;
  }
  // Eviction looks only at the oldest unit: room behind its bytes, a free slot and
  // its age measured from the new unit decide. Evicted bytes are overwritten, not zeroed.
  while (first_ != end_) {
    const RewindEntry& oldest = at_seq(first_);
    const bool fits = written_ + len - oldest.at <= size;
    const bool slot_free = end_ - first_ < slots_;
    const bool young = since(entry.time_us, oldest.time_us) <= max_age_us_;
    if (fits && slot_free && young) break;
    ++first_;
  }
  const std::uint64_t start = written_ % size;
  const std::uint64_t head = std::min(len, size - start);
  if (head > 0) std::memcpy(bytes_.data() + start, payload.data(), head);
  if (len > head) std::memcpy(bytes_.data(), payload.data() + head, len - head);
  entry.at = written_;
  entry.len = static_cast<std::uint32_t>(len);
  entries_[end_ % slots_] = entry;
  ++end_;
  written_ += len;
  return true;
}

std::optional<RewindEntry> RingStore::entry(std::uint64_t seq) const {
  if (seq < first_ || seq >= end_) return std::nullopt;
  return at_seq(seq);
}

std::optional<RewindEntry> RingStore::read(std::uint64_t seq, std::vector<std::uint8_t>& scratch) const {
  scratch.clear();
  auto e = entry(seq);
  if (!e) return std::nullopt;
  const std::uint64_t size = bytes_.size();
  const std::uint64_t start = e->at % size;
  const std::uint64_t head = std::min<std::uint64_t>(e->len, size - start);
  scratch.resize(e->len);
  if (head > 0) std::memcpy(scratch.data(), bytes_.data() + start, head);
  if (e->len > head) std::memcpy(scratch.data() + head, bytes_.data(), e->len - head);
  return e;
}

std::optional<std::uint64_t> RingStore::find_anchor(std::uint64_t from_us, std::uint64_t not_before_us) const {
  std::optional<std::uint64_t> first_anchor;
  std::optional<std::uint64_t> chosen;
  for (std::uint64_t s = first_; s < end_; ++s) {
    const RewindEntry& e = at_seq(s);
    if (!e.usable_anchor()) continue;
    if (!first_anchor) first_anchor = s;
    if (e.time_us <= from_us) chosen = s;
  }
  if (!first_anchor) return std::nullopt;
  if (!chosen) chosen = first_anchor;
  if (at_seq(*chosen).time_us >= not_before_us) return chosen;
  for (std::uint64_t s = first_; s < end_; ++s) {
    const RewindEntry& e = at_seq(s);
    if (e.usable_anchor() && e.time_us >= not_before_us) return s;
  }
  return std::nullopt;
}

void RingStore::clear() {
  wipe(bytes_.data(), bytes_.size());
  first_ = end_;
  awaiting_anchor_ = true;
  gap_pending_ = false;
}

void RingStore::cut_from(std::uint64_t time_us) {
  if (first_ == end_) {
    gap_pending_ = false;
    return;
  }
  if (at_seq(end_ - 1).time_us < time_us) {
    gap_pending_ = true;
    return;
  }
  std::uint64_t s = end_;
  while (s > first_ && at_seq(s - 1).time_us >= time_us) --s;
  const std::uint64_t old_written = written_;
  written_ = at_seq(s).at;
  end_ = s;
  ++cuts_;
  cut_end_ = s;
  gap_pending_ = first_ != end_;
  zero_range(written_, std::min<std::uint64_t>(old_written - written_, bytes_.size()));
  awaiting_anchor_ = true;
}

void RingStore::codec_changed() {
  ++codec_changes_;
  clear();
}

void RingStore::zero_range(std::uint64_t from, std::uint64_t count) noexcept {
  const std::uint64_t size = bytes_.size();
  const std::uint64_t start = from % size;
  const std::uint64_t head = std::min(count, size - start);
  wipe(bytes_.data() + start, head);
  wipe(bytes_.data(), count - head);
}

std::uint64_t RingStore::used_bytes() const noexcept { return empty() ? 0 : written_ - at_seq(first_).at; }

std::uint64_t RingStore::reserved_bytes() const noexcept {
  return static_cast<std::uint64_t>(bytes_.size()) + 40 * static_cast<std::uint64_t>(slots_);
}

RewindRing::RewindRing(std::string name, std::size_t bytes, std::size_t slots, std::uint64_t max_age_us,
                       brindlet_pipeline::TrackMedia media)
    : name_(std::move(name)), store_(bytes, slots, max_age_us), media_(std::move(media)),
      kept_codec_(video_codec(media_)) {}

brindlet_pipeline::TrackMedia RewindRing::media() const {
  std::lock_guard lock(media_mutex_);
  return media_;
}

std::optional<brindlet_pipeline::Codec> RewindRing::video_codec(const brindlet_pipeline::TrackMedia& media) {
  const auto* video = std::get_if<brindlet_pipeline::VideoMedia>(&media.value);
  if (video == nullptr) return std::nullopt;
  return video->format.codec;
}

void RewindRing::set_media(brindlet_pipeline::TrackMedia media) {
  brindlet_pipeline::TrackMedia old;
  bool other_codec = false;
  {
    auto store = write();
    std::lock_guard lock(media_mutex_);
    // Against the codec of the last video description, not the last description:
    // a description without a codec (not video) says nothing of the units kept,
    // and the same codec coming back finds them still decodable.
    if (const auto codec = video_codec(media)) {
      other_codec = kept_codec_.has_value() && *kept_codec_ != *codec;
      kept_codec_ = codec;
    }
    if (other_codec) store->codec_changed();
    old = std::exchange(media_, std::move(media));
  }
  if (other_codec) wake();
}

KeptPackets RewindRing::packets(std::uint64_t from_us, std::uint64_t to_us, std::vector<std::uint8_t>& scratch) const {
  KeptPackets out;
  std::uint64_t seq = 0;
  {
    auto r = read();
    seq = r->end();
    for (std::uint64_t s = r->first(); s < r->end(); ++s) {
      if (r->entry(s)->time_us >= from_us) {
        seq = s;
        break;
      }
    }
  }
  for (;; ++seq) {
    std::optional<RewindEntry> e;
    {
      auto r = read();
      if (seq >= r->end()) break;
      // Units evicted meanwhile are gone: go on from the oldest still kept.
      seq = std::max(seq, r->first());
      e = r->read(seq, scratch);
    }
    if (!e || e->time_us >= to_us) break;
    out.packets.push_back(KeptPacket{scratch, e->time_us, 1});
  }
  {
    std::lock_guard lock(media_mutex_);
    if (const auto* audio = std::get_if<brindlet_pipeline::AudioMedia>(&media_.value)) {
      out.channels = audio->format.channels;
    }
  }
  return out;
}

void RewindRing::wait_change() const {
  std::unique_lock lock(generation_mutex_);
  const std::uint64_t seen = generation_;
  const auto deadline = std::chrono::steady_clock::now() + wait_limit;
  while (generation_ == seen) {
    if (generation_changed_.wait_until(lock, deadline) == std::cv_status::timeout) break;
  }
}

void RewindRing::wake() {
  {
    std::lock_guard lock(generation_mutex_);
    ++generation_;
  }
  generation_changed_.notify_all();
}

void RewindRing::drop() {
  dropped_.store(true, std::memory_order_release);
  wake();
}

std::uint64_t RewindRing::generation() const {
  std::lock_guard lock(generation_mutex_);
  return generation_;
}

}  // namespace brindlet_rewind
