// The carrier's four outgoing queues, their limits and overflow rules.
#include "async.hpp"
#include "brindlet_msp/wire.hpp"
#include "brindlet_reach/ws.hpp"

namespace brindlet_reach::ws {

namespace asio = boost::asio;

// Holds outgoing frames between the code that sends them and the writer, which takes them with
// take_next(). Datagrams go to the priority or bulk queue and push out the oldest when it is full,
// so their senders need not wait for room; stream frames go to the primary or numbered queue,
// whose senders do wait. mutex_ guards the queues, byte counts and buffer pool, while Signals
// carries wake-ups both ways: wake for the writer, room for waiting senders. Written frames return
// to the pool for later datagrams.
struct CarrierQueues::Signals : std::enable_shared_from_this<CarrierQueues::Signals> {
  explicit Signals(asio::any_io_executor executor)
      : ex(executor), wake(std::make_shared<detail::Signal>(executor)) {}

  asio::any_io_executor ex;
  std::shared_ptr<detail::Signal> wake;
  detail::Waiters room;  // runtime thread only

  // Room wake-ups may be given from any thread; they run on the runtime.
  void room_one() {
    // The posted handler holds a reference to Signals, so it can still run after the queues are
    // destroyed.
    asio::post(ex, [self = shared_from_this()] { self->room.notify_one(); });
  }
  void room_all() {
    asio::post(ex, [self = shared_from_this()] { self->room.notify_all(); });
  }
};

CarrierQueues::CarrierQueues(boost::asio::any_io_executor executor)
    : signals_(std::make_shared<Signals>(std::move(executor))) {
  pool_.reserve(pool_limit);
}

// A wake-up still on its way must not call into a writer that has gone.
CarrierQueues::~CarrierQueues() { (void)signals_->wake->park(nullptr, nullptr); }

std::size_t CarrierQueues::push_locked(Frame frame) {
  std::size_t dropped = 0;
  // The third byte picks the queue, so a frame must have at least three.
  const bool bulk = is_bulk_kind(frame[2]);
  auto& queue = bulk ? bulk_ : priority_;
  auto& bytes = bulk ? bulk_bytes_ : priority_bytes_;
  const std::size_t frame_limit = bulk ? bulk_frames : priority_frames;
  const std::size_t byte_limit = bulk ? bulk_bytes : priority_bytes;
  // Drops from the front until both limits hold. With a byte limit of 1000 and frames of 400, 300
  // and 200 bytes queued, one of 500 drops only the 400, since 500 + 500 does not exceed 1000. An
  // empty queue ends the loop, so a frame larger than the limit is still queued, alone.
  while (!queue.empty() && (bytes + frame.size() > byte_limit || queue.size() >= frame_limit)) {
    bytes -= queue.front().size();
    recycle_locked(queue.pop_front());
    ++dropped;
  }
  bytes += frame.size();
  queue.push_back(std::move(frame));
  return dropped;
}

void CarrierQueues::recycle_locked(Frame frame) {
  if (frame.capacity() != 0 && pool_.size() < pool_limit) pool_.push_back(std::move(frame));
}

// Gives nullopt once closed, otherwise how many older frames were dropped to fit this one.
std::optional<std::size_t> CarrierQueues::push_datagram(Frame frame) {
  if (closed()) return std::nullopt;
  std::size_t dropped = 0;
  {
    std::lock_guard lock(mutex_);
    dropped = push_locked(std::move(frame));
  }
  signals_->wake->notify();
  return dropped;
}

std::optional<std::size_t> CarrierQueues::push_datagram_bytes(std::span<const std::uint8_t> datagram) {
  if (closed()) return std::nullopt;
  std::size_t dropped = 0;
  {
    std::lock_guard lock(mutex_);
    Frame frame;
    if (!pool_.empty()) {
      frame = std::move(pool_.back());
      pool_.pop_back();
      frame.clear();
    }
    // Built under the lock: one lock per datagram, and the copy is short.
    append_frame(frame, brindlet_msp::load_u16(datagram.data()), datagram[2], datagram);
    dropped = push_locked(std::move(frame));
  }
  signals_->wake->notify();
  return dropped;
}

Task<std::expected<void, CarrierError>> CarrierQueues::enqueue_stream_frame(Frame frame, StreamQueue which) {
  auto signals = signals_;
  while (true) {
    if (closed()) co_return std::unexpected(CarrierError::closed());
    {
      std::lock_guard lock(mutex_);
      auto& queue = which == StreamQueue::Primary ? primary_ : numbered_;
      // The frame is moved only when there is room, so a sender that had to wait still holds it
      // for the next try.
      if (queue.size() < stream_frames) {
        queue.push_back(std::move(frame));
        break;
      }
    }
    // Testing and parking happen in one turn of the runtime, and room is only
    // given on the runtime, so no wake-up falls between them.
    co_await signals->room.wait();
  }
  signals->wake->notify();
  co_return std::expected<void, CarrierError>{};
}

std::optional<Frame> CarrierQueues::take_next(Frame written) {
  std::optional<Frame> out;
  bool stream = false;
  {
    std::lock_guard lock(mutex_);
    recycle_locked(std::move(written));
    // Strict order: bulk frames leave only while the other three queues are empty.
    if (!priority_.empty()) {
      out.emplace(priority_.pop_front());
      priority_bytes_ -= out->size();
    } else if (!primary_.empty()) {
      out.emplace(primary_.pop_front());
      stream = true;
    } else if (!numbered_.empty()) {
      out.emplace(numbered_.pop_front());
      stream = true;
    } else if (!bulk_.empty()) {
      out.emplace(bulk_.pop_front());
      bulk_bytes_ -= out->size();
    }
  }
  // Only stream senders wait for room, and one frame taken frees one slot, so one waiter is woken.
  if (stream) signals_->room_one();
  return out;
}

Task<void> CarrierQueues::wait_wakeup() {
  // The signal's own awaitable, which holds the signal: no frame of ours.
  return signals_->wake->wait();
}

void CarrierQueues::wake_writer() { signals_->wake->notify(); }

bool CarrierQueues::park_writer(void (*resume)(void*), void* arg) { return signals_->wake->park(resume, arg); }

// Leaves queued frames in place for take_next(); waiting senders wake, see closed() and get an
// error.
void CarrierQueues::close() {
  closed_.store(true, std::memory_order_release);
  signals_->room_all();
}

// Queued datagrams are thrown away, while stream frames are handed to the caller, all primary ones
// before the numbered ones, each queue in its own order.
std::vector<Frame> CarrierQueues::drain_for_close() {
  closed_.store(true, std::memory_order_release);
  signals_->wake->notify();
  signals_->room_all();
  std::vector<Frame> out;
  std::lock_guard lock(mutex_);
  while (!priority_.empty()) (void)priority_.pop_front();
  while (!bulk_.empty()) (void)bulk_.pop_front();
  priority_bytes_ = bulk_bytes_ = 0;
  out.reserve(primary_.size() + numbered_.size());
  while (!primary_.empty()) out.push_back(primary_.pop_front());
  while (!numbered_.empty()) out.push_back(numbered_.pop_front());
  return out;
}

Frame CarrierQueues::take_buffer() {
  std::lock_guard lock(mutex_);
  if (pool_.empty()) return {};
  Frame f = std::move(pool_.back());
  pool_.pop_back();
  f.clear();
  return f;
}

void CarrierQueues::recycle(Frame frame) {
  if (frame.capacity() == 0) return;
  std::lock_guard lock(mutex_);
  recycle_locked(std::move(frame));
}

// Each count is read under its own lock, so two of them may not belong to the same moment.
std::size_t CarrierQueues::priority_size() const { std::lock_guard l(mutex_); return priority_.size(); }
std::size_t CarrierQueues::primary_size() const { std::lock_guard l(mutex_); return primary_.size(); }
std::size_t CarrierQueues::numbered_size() const { std::lock_guard l(mutex_); return numbered_.size(); }
std::size_t CarrierQueues::bulk_size() const { std::lock_guard l(mutex_); return bulk_.size(); }
std::size_t CarrierQueues::priority_byte_count() const { std::lock_guard l(mutex_); return priority_bytes_; }
std::size_t CarrierQueues::bulk_byte_count() const { std::lock_guard l(mutex_); return bulk_bytes_; }

}  // namespace brindlet_reach::ws
