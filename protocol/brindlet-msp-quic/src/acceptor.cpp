/*
 * Hands one admission decision from the answering side to the coroutine that waits for it. The
 * slot settles once, under its mutex, with a decision or with none. The waiting side leaves its
 * executor in the slot, so that settling can post the wake-up there. A reply destroyed unanswered
 * closes the slot, which ends the wait before its deadline.
 */
#include "brindlet_msp_quic/acceptor.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace brindlet_msp_quic {

namespace asio = boost::asio;

void AdmissionSlot::deliver(AdmissionDecision decision) { settle(std::move(decision)); }

void AdmissionSlot::close() { settle(std::nullopt); }

// The first settlement wins: the close() from a reply's destructor after an answer finds done_ set
// and changes nothing.
void AdmissionSlot::settle(std::optional<AdmissionDecision> decision) {
  std::optional<asio::any_io_executor> ex;
  {
    std::lock_guard lock(mutex_);
    if (done_) return;
    done_ = true;
    decision_ = std::move(decision);
    ex = executor_;
  }
  // A waiting task is woken on its own thread; one not waiting yet finds the
  // decision when it starts.
  if (ex) {
    asio::post(*ex, [self = shared_from_this()] {
      // The mutex does not cover waiter_, so it is touched only on the waiter's executor.
      if (self->waiter_) static_cast<asio::steady_timer*>(self->waiter_.get())->cancel();
    });
  }
}

asio::awaitable<std::optional<AdmissionDecision>> AdmissionSlot::wait(std::chrono::steady_clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  {
    // Stored before done_ is first checked: a settlement either finds the executor and posts, or
    // is itself found by the loop.
    std::lock_guard lock(mutex_);
    executor_ = ex;
  }
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (done_) co_return std::move(decision_);
    }
    if (std::chrono::steady_clock::now() >= deadline) co_return std::nullopt;
    auto timer = std::make_shared<asio::steady_timer>(ex, deadline);
    waiter_ = timer;
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    waiter_.reset();
  }
}

AdmissionReply::~AdmissionReply() {
  if (slot_) slot_->close();
}

void AdmissionReply::answer(AdmissionDecision decision) {
  if (slot_) slot_->deliver(std::move(decision));
}

std::pair<AdmissionReply, Pending> pending_answer(std::chrono::nanoseconds limit) {
  auto slot = std::make_shared<AdmissionSlot>();
  return {AdmissionReply(slot), Pending{slot, limit}};
}

}  // namespace brindlet_msp_quic
