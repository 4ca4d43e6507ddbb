// The link's unbounded record queues. One mutex guards the records and the ends;
// a receiver parks on a timer of its own runtime, and the wake-up is posted there.
#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without including it

#include "brindlet_link/queue.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <mutex>

namespace brindlet_link {

namespace asio = boost::asio;
using brindlet_model::ModelRecord;

namespace detail {

// State shared by the sending and receiving ends. The receiver sees the end once senders is 0 and
// records is empty; once receiver_alive is false, push refuses.
struct RecordQueue {
  std::mutex mutex;
  std::deque<ModelRecord> records;
  // Starts at 1 for the end the make functions create, whose constructor does not count itself;
  // copying a LinkOutbox adds one.
  std::size_t senders = 1;
  bool receiver_alive = true;
  std::function<void()> wake;  // armed by the receiver; fired once

  // With the mutex held: the armed wake-up, taken (call it after unlocking).
  std::function<void()> take_wake() { return std::exchange(wake, nullptr); }

  bool push(ModelRecord record) {
    std::function<void()> w;
    {
      std::lock_guard lock(mutex);
      if (!receiver_alive) return false;
      records.push_back(std::move(record));
      w = take_wake();
    }
    // Called with the mutex released, since a wake-up that touched the queue would otherwise lock
    // the same mutex twice.
    if (w) w();
    return true;
  }

  void drop_sender() {
    std::function<void()> w;
    {
      std::lock_guard lock(mutex);
      if (--senders > 0) return;
      w = take_wake();
    }
    if (w) w();
  }
};

}  // namespace detail

// ---- LinkOutbox

LinkOutbox::LinkOutbox(std::shared_ptr<detail::RecordQueue> queue) : queue_(std::move(queue)) {}

LinkOutbox::LinkOutbox(const LinkOutbox& other) : queue_(other.queue_) {
  if (queue_) {
    std::lock_guard lock(queue_->mutex);
    ++queue_->senders;
  }
}

LinkOutbox& LinkOutbox::operator=(const LinkOutbox& other) {
  if (this != &other) {
    // The copy is counted before the old end is released, so assigning between two ends of one
    // queue never lets the count reach 0: it goes 2, 3, 2.
    LinkOutbox copy(other);
    *this = std::move(copy);
  }
  return *this;
}

LinkOutbox::LinkOutbox(LinkOutbox&& other) noexcept : queue_(std::move(other.queue_)) {}

LinkOutbox& LinkOutbox::operator=(LinkOutbox&& other) noexcept {
  if (this != &other) {
    release();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

LinkOutbox::~LinkOutbox() { release(); }

void LinkOutbox::release() {
  // Clearing the pointer makes a second release, or one after a move, do nothing, so an end is
  // counted off once.
  if (queue_) std::exchange(queue_, nullptr)->drop_sender();
}

bool LinkOutbox::send(ModelRecord record) const { return queue_ && queue_->push(std::move(record)); }

// ---- RecordSender

RecordSender::RecordSender(std::shared_ptr<detail::RecordQueue> queue) : queue_(std::move(queue)) {}
RecordSender::RecordSender(RecordSender&&) noexcept = default;
// Not defaulted: a plain pointer move would leave the old queue's count standing and its receiver
// waiting for an end that never comes. The running link ends the inbound queue by assigning an
// empty sender.
RecordSender& RecordSender::operator=(RecordSender&& other) noexcept {
  if (this != &other) {
    if (queue_) queue_->drop_sender();
    queue_ = std::move(other.queue_);
  }
  return *this;
}
RecordSender::~RecordSender() {
  if (queue_) queue_->drop_sender();
}

bool RecordSender::send(ModelRecord record) const { return queue_ && queue_->push(std::move(record)); }

// ---- RecordReceiver

RecordReceiver::RecordReceiver(std::shared_ptr<detail::RecordQueue> queue) : queue_(std::move(queue)) {}
RecordReceiver::RecordReceiver(RecordReceiver&&) noexcept = default;
// Marks the old queue as having no receiver, so its senders get false instead of filling a queue
// nobody reads.
RecordReceiver& RecordReceiver::operator=(RecordReceiver&& other) noexcept {
  if (this != &other) {
    if (queue_) {
      std::lock_guard lock(queue_->mutex);
      queue_->receiver_alive = false;
      queue_->records.clear();
    }
    queue_ = std::move(other.queue_);
  }
  return *this;
}
RecordReceiver::~RecordReceiver() {
  if (!queue_) return;
  // Declared outside the locked block so that the records and the wake-up, which is not called,
  // are destroyed after the mutex is released.
  std::deque<ModelRecord> dropped;
  std::function<void()> wake;
  {
    std::lock_guard lock(queue_->mutex);
    queue_->receiver_alive = false;
    dropped.swap(queue_->records);
    wake = queue_->take_wake();
  }
}

RecordReceiver::Polled RecordReceiver::poll() {
  std::lock_guard lock(queue_->mutex);
  // Records come before the end: a queue with two records and no senders gives both, then Ended.
  if (!queue_->records.empty()) {
    ModelRecord record = std::move(queue_->records.front());
    queue_->records.pop_front();
    return record;
  }
  if (queue_->senders == 0) return Ended{};
  return Empty{};
}

bool RecordReceiver::ready() const {
  std::lock_guard lock(queue_->mutex);
  return !queue_->records.empty() || queue_->senders == 0;
}

bool RecordReceiver::arm(std::function<void()> wake) {
  std::lock_guard lock(queue_->mutex);
  // Tested under the same lock that stores the wake-up, so a record pushed after the caller's last
  // poll makes this return false instead of being missed.
  if (!queue_->records.empty() || queue_->senders == 0) return false;
  queue_->wake = std::move(wake);
  return true;
}

namespace {
// A parked receiver: its timer is cancelled on its own runtime to wake it.
struct Parked {
  explicit Parked(const asio::any_io_executor& ex) : timer(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;
  bool woken = false;
};
}  // namespace

asio::awaitable<std::optional<ModelRecord>> RecordReceiver::next() {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto polled = poll();
    if (auto* record = std::get_if<ModelRecord>(&polled)) co_return std::move(*record);
    if (std::holds_alternative<Ended>(polled)) co_return std::nullopt;
    auto parked = std::make_shared<Parked>(ex);
    // The wake-up runs on the sender's thread, so it only posts; the timer, which is not
    // thread-safe, is cancelled on the receiver's runtime. The weak pointer lets a late wake-up
    // find nothing if the waiting operation has been dropped.
    const bool armed = arm([ex, weak = std::weak_ptr<Parked>(parked)] {
      asio::post(ex, [weak] {
        if (auto p = weak.lock()) {
          p->woken = true;
          p->timer.cancel();
        }
      });
    });
    if (!armed) continue;
    // Takes the cancellation error, which would otherwise be thrown; woken alone decides whether
    // the wait is over.
    boost::system::error_code ec;
    while (!parked->woken) co_await parked->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

std::pair<LinkOutbox, RecordReceiver> make_outbox() {
  auto q = std::make_shared<detail::RecordQueue>();
  return {LinkOutbox(q), RecordReceiver(q)};
}

std::pair<RecordSender, RecordReceiver> make_inbound() {
  auto q = std::make_shared<detail::RecordQueue>();
  return {RecordSender(q), RecordReceiver(q)};
}

}  // namespace brindlet_link
