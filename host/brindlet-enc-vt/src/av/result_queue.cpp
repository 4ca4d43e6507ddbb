// The shared record of an encoder and its encoding thread.
#include "av/result_queue.hpp"

#include <chrono>

namespace brindlet_enc_vt::av {

// Connects submission, encoding and collection through one mutex-guarded record. `note_submit`
// stores a frame's times and numbers it, `take_times` finds those times again for the output, and
// `push` and `pop` carry the result across. The submission number travels with the result, so that
// `pop` can tell whether a newer frame has been submitted since.
ResultQueue::ResultQueue(std::size_t capacity) {
  std::vector<std::vector<std::uint8_t>> buffers(kOutputSlots, std::vector<std::uint8_t>(capacity, 0));
  pool_ = OutputPool::create(std::move(buffers));
}

std::uint64_t ResultQueue::note_submit(std::uint32_t frame, std::uint64_t capture_us, std::uint64_t submit_us) {
  std::lock_guard lock(mutex_);
  // Eight records are reused in turn: frame 9 lands in record 1 and replaces frame 1, so
  // `take_times` also compares the frame number.
  records_[frame % 8] = Record{true, capture_us, submit_us, frame};
  newest_seq_ = next_seq_++;
  return newest_seq_;
}

FrameTimes ResultQueue::take_times(std::uint32_t frame, std::uint64_t output_us) {
  std::lock_guard lock(mutex_);
  Record& r = records_[frame % 8];
  FrameTimes times{output_us, output_us};
  if (r.valid && r.frame == frame) times = FrameTimes{r.capture_us, r.submit_us};
  r.valid = false;
  return times;
}

void ResultQueue::offer_headers(std::span<const std::uint8_t> parameter_sets) {
  std::lock_guard lock(mutex_);
  if (!headers_ && !parameter_sets.empty()) {
    // The vector is const and shared, so a caller of `headers` can go on reading it without the
    // mutex.
    headers_ = std::make_shared<const std::vector<std::uint8_t>>(parameter_sets.begin(), parameter_sets.end());
  }
}

std::shared_ptr<const std::vector<std::uint8_t>> ResultQueue::headers() const {
  std::lock_guard lock(mutex_);
  return headers_;
}

void ResultQueue::push(std::uint64_t seq, QueuedResult result) {
  {
    std::lock_guard lock(mutex_);
    if (queue_.size() >= kQueueDepth) queue_.pop_front();  // a frame entry gives its slot back here
    queue_.push_back(Entry{seq, std::move(result)});
  }
  pushed_.notify_one();
}

std::expected<EncodedFrame, EncoderError> ResultQueue::pop(Timeout timeout) {
  std::unique_lock lock(mutex_);
  // The deadline is fixed once, so spurious wake-ups do not lengthen the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (queue_.empty()) {
    // The queue is checked again after a timeout, since a result may arrive just as the wait ends.
    if (pushed_.wait_until(lock, deadline) == std::cv_status::timeout && queue_.empty()) {
      return std::unexpected(EncoderError{EncoderError::Timeout{}});
    }
  }
  Entry entry = std::move(queue_.front());
  queue_.pop_front();
  if (auto* error = std::get_if<EncoderError>(&entry.result)) return std::unexpected(std::move(*error));
  EncodedFrame frame = std::move(std::get<EncodedFrame>(entry.result));
  // If submissions 1 and 2 are noted before result 1 is taken, 1 < 2 marks it late.
  frame.late = entry.seq < newest_seq_;
  return frame;
}

std::size_t ResultQueue::size() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

}  // namespace brindlet_enc_vt::av
