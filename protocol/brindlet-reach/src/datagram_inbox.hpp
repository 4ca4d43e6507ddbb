// The carrier's incoming datagrams and the consumers waiting for them.
//
// A waiting consumer's completion handler is parked on a timer that never
// expires (the io_context then owns it, and drops it with its coroutine when
// it is destroyed) and is woken by cancelling that timer. The wait's memory is
// the inbox's own, and a consumer on the runtime's thread is resumed directly,
// so that a datagram handed over costs the consumer's side no allocation.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "async.hpp"
#include "brindlet_reach/ws.hpp"
#include "handler_memory.hpp"

namespace brindlet_reach::detail {

// Calls `handler(value)` on the handler's executor: directly when that is the
// io_context running on this thread, else dispatched to it.
template <class Handler, class T>
void hand_over(Handler handler, T value) {
  auto ex = asio::get_associated_executor(handler);
  if constexpr (requires { ex.template target<asio::io_context::executor_type>(); }) {
    const auto* io = ex.template target<asio::io_context::executor_type>();
    if (io && io->running_in_this_thread()) {
      std::move(handler)(std::move(value));
      return;
    }
  }
  asio::dispatch(ex, [h = std::move(handler), v = std::move(value)]() mutable { std::move(h)(std::move(v)); });
}

// At most `capacity` datagrams between the carrier's reader and its consumers.
// Runtime thread only.
class DatagramInbox {
 public:
  static constexpr std::size_t capacity = 512;

  explicit DatagramInbox(asio::any_io_executor ex) : bell_(std::move(ex), Clock::time_point::max()) {}

  enum class Put { Ok, Full, Gone };

  Put try_send(ws::DatagramBuffer&& d) {
    if (receiver_gone_) return Put::Gone;
    if (items_.size() >= capacity) return Put::Full;
    items_.push_back(std::move(d));
    if (parked_ != 0) bell_.cancel_one();
    return Put::Ok;
  }

  // No more datagrams: waiting consumers get nothing once the queue is drained.
  void close_sender() {
    sender_closed_ = true;
    bell_.cancel();
  }

  // The consumers have gone: queued datagrams are dropped, and the reader
  // learns it on its next `try_send`.
  void drop_receiver() {
    receiver_gone_ = true;
    items_.clear();
  }

  // Calls `handler(std::optional<ws::DatagramBuffer>)` with the next datagram,
  // or with nothing once the sender has closed and the queue is drained. `keep`
  // holds the inbox until then.
  template <class Handler>
  void receive(Handler handler, std::shared_ptr<const void> keep) {
    ++parked_;
    bell_.async_wait(Waiter<Handler>{this, std::move(handler), std::move(keep)});
    if (!items_.empty() || sender_closed_) bell_.cancel_one();
  }

 private:
  template <class Handler>
  struct Waiter {
    using allocator_type = HandlerAllocator<void>;

    DatagramInbox* inbox;
    Handler handler;
    std::shared_ptr<const void> keep;

    allocator_type get_allocator() const noexcept { return allocator_type(&inbox->memory_); }

    void operator()(const boost::system::error_code&) {
      DatagramInbox& in = *inbox;
      --in.parked_;
      if (in.items_.empty() && !in.sender_closed_) {
        // Another consumer took it first.
        in.receive(std::move(handler), std::move(keep));
        return;
      }
      std::optional<ws::DatagramBuffer> got;
      if (!in.items_.empty()) got.emplace(in.items_.pop_front());
      // Held until the consumer has its datagram.
      const auto hold = std::move(keep);
      hand_over(std::move(handler), std::move(got));
    }
  };

  Ring<ws::DatagramBuffer> items_{capacity};
  bool sender_closed_ = false;
  bool receiver_gone_ = false;
  std::size_t parked_ = 0;
  // Declared before the timer: waits still parked on it at destruction give
  // their memory back here.
  HandlerMemory memory_;
  asio::steady_timer bell_;
};

}  // namespace brindlet_reach::detail
