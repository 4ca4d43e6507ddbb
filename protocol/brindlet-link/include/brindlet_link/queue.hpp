// The link's two unbounded first-in-first-out queues of model records:
// - the outbox, from the host to the link: any number of sending ends
//   (`LinkOutbox`, cloneable), the running link its only receiver; when every
//   sending end is gone the queue ends and the running link closes;
// - the inbound queue, from the link to the host: the running link its only
//   sender (`RecordSender`), the caller the receiver; it ends, after the records
//   already in it have been taken, once the sender is gone.
// Senders never wait. Sending and taking are safe from any thread; a receiver
// waits on the Asio runtime it is awaited on.
#pragma once

#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without including it

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include <brindlet_model/record.hpp>

namespace brindlet_link {

namespace detail {
struct RecordQueue;
}

/// A sending end of the outbox. Copies are further sending ends.
class LinkOutbox {
 public:
  explicit LinkOutbox(std::shared_ptr<detail::RecordQueue> queue);
  LinkOutbox(const LinkOutbox& other);
  LinkOutbox& operator=(const LinkOutbox& other);
  LinkOutbox(LinkOutbox&& other) noexcept;
  LinkOutbox& operator=(LinkOutbox&& other) noexcept;
  ~LinkOutbox();

  /// Another sending end.
  LinkOutbox clone() const { return *this; }
  /// Queues one record for the service; false (the record dropped) once the
  /// link has ended. Never waits.
  bool send(brindlet_model::ModelRecord record) const;

 private:
  void release();
  std::shared_ptr<detail::RecordQueue> queue_;
};

/// The only sending end of a queue that is not cloneable (the inbound queue).
class RecordSender {
 public:
  explicit RecordSender(std::shared_ptr<detail::RecordQueue> queue);
  RecordSender(RecordSender&&) noexcept;
  RecordSender& operator=(RecordSender&&) noexcept;
  ~RecordSender();

  /// Queues one record; false when the receiver is gone (the record dropped).
  bool send(brindlet_model::ModelRecord record) const;

 private:
  std::shared_ptr<detail::RecordQueue> queue_;
};

/// The receiving end of a queue.
class RecordReceiver {
 public:
  explicit RecordReceiver(std::shared_ptr<detail::RecordQueue> queue);
  RecordReceiver(RecordReceiver&&) noexcept;
  RecordReceiver& operator=(RecordReceiver&&) noexcept;
  ~RecordReceiver();

  /// What `poll` finds: a record, nothing yet, or the end of the queue.
  struct Empty {};
  struct Ended {};
  using Polled = std::variant<brindlet_model::ModelRecord, Empty, Ended>;

  /// Takes the next record without waiting.
  Polled poll();
  /// Whether `poll` would give a record or the end.
  bool ready() const;
  /// Calls `wake` once, from the thread that sends or ends, when a record
  /// arrives or the queue ends; false (nothing armed) when `ready()` already.
  /// A later arming replaces an earlier one.
  bool arm(std::function<void()> wake);

  /// The next record; none once the queue has ended and is drained.
  boost::asio::awaitable<std::optional<brindlet_model::ModelRecord>> next();

 private:
  std::shared_ptr<detail::RecordQueue> queue_;
};

/// A new outbox: its first sending end and its receiver.
std::pair<LinkOutbox, RecordReceiver> make_outbox();
/// A new inbound queue: its sender and its receiver.
std::pair<RecordSender, RecordReceiver> make_inbound();

}  // namespace brindlet_link
