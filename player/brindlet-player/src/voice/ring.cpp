// The voice ring: a bounded queue of preallocated cells (each claimed by its
// sequence number, as in D. Vyukov's bounded queue) and an eventfd that wakes
// the receiver's runtime.
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "brindlet_player/voice_ring.hpp"

namespace brindlet_player {

namespace asio = boost::asio;

struct VoiceRing::Core {
  struct Cell {
    // Equal to the position that may write it next; position + 1 once
    // written (readable); position + bound once read (writable again).
    std::atomic<std::size_t> seq{0};
    VoicePacket packet;
  };

  Core(asio::any_io_executor ex, std::size_t bound)
      : cells(std::max<std::size_t>(bound, 1)), efd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    for (std::size_t i = 0; i < cells.size(); ++i) cells[i].seq.store(i, std::memory_order_relaxed);
    // The runtime's descriptor is a second handle on the eventfd: senders
    // keep writing to `efd`, which lives as long as any end does.
    const int second = efd >= 0 ? ::dup(efd) : -1;
    if (second >= 0) waiter = std::make_unique<asio::posix::stream_descriptor>(ex, second);
  }
  ~Core() {
    if (efd >= 0) ::close(efd);
  }
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  bool push(const VoicePacket& packet) {
    std::size_t pos = tail.load(std::memory_order_relaxed);
    for (;;) {
      Cell& cell = cells[pos % cells.size()];
      const std::size_t seq = cell.seq.load(std::memory_order_acquire);
      const auto diff = static_cast<std::intptr_t>(seq) - static_cast<std::intptr_t>(pos);
      if (diff == 0) {
        if (tail.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          cell.packet = packet;
          cell.seq.store(pos + 1, std::memory_order_release);
          return true;
        }
      } else if (diff < 0) {
        return false;  // the cell still holds a packet a whole lap older: full
      } else {
        pos = tail.load(std::memory_order_relaxed);
      }
    }
  }

  // One receiver: no other thread moves `head`.
  std::optional<VoicePacket> pop() {
    const std::size_t pos = head.load(std::memory_order_relaxed);
    Cell& cell = cells[pos % cells.size()];
    if (cell.seq.load(std::memory_order_acquire) != pos + 1) return std::nullopt;
    std::optional<VoicePacket> packet(cell.packet);
    head.store(pos + 1, std::memory_order_relaxed);
    cell.seq.store(pos + cells.size(), std::memory_order_release);
    return packet;
  }

  // Wakes the receiver when it sleeps (or may be about to).
  void wake() {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (!sleeping.exchange(false)) return;
    const std::uint64_t one = 1;
    while (::write(efd, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

  std::vector<Cell> cells;
  std::atomic<std::size_t> tail{0};
  std::atomic<std::size_t> head{0};
  std::atomic<std::size_t> senders{0};
  std::atomic<bool> receiver{true};
  std::atomic<bool> sleeping{false};
  int efd;
  // Touched on the receiver's runtime only; let go by `close`.
  std::unique_ptr<asio::posix::stream_descriptor> waiter;
};

VoiceRing::Sender::Sender(std::shared_ptr<Core> core) : core_(std::move(core)) {
  core_->senders.fetch_add(1, std::memory_order_relaxed);
}

VoiceRing::Sender::Sender(const Sender& other) : core_(other.core_) {
  if (core_) core_->senders.fetch_add(1, std::memory_order_relaxed);
}

VoiceRing::Sender::~Sender() {
  if (!core_) return;
  // The last sender gone: the receiver learns that nothing more comes.
  if (core_->senders.fetch_sub(1, std::memory_order_acq_rel) == 1) core_->wake();
}

VoiceRing::TrySend VoiceRing::Sender::try_send(const VoicePacket& packet) const {
  if (!core_ || !core_->receiver.load(std::memory_order_acquire)) return TrySend::Closed;
  if (!core_->push(packet)) return TrySend::Full;
  core_->wake();
  return TrySend::Sent;
}

asio::awaitable<std::optional<VoicePacket>> VoiceRing::Receiver::recv() {
  auto core = core_;
  if (!core) co_return std::nullopt;
  for (;;) {
    if (auto packet = core->pop()) co_return packet;
    if (core->senders.load(std::memory_order_acquire) == 0) co_return core->pop();
    if (!core->receiver.load(std::memory_order_relaxed) || !core->waiter) co_return std::nullopt;
    core->sleeping.store(true);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // A packet or the last sender's going between the looks above and the
    // sleep: look again before waiting.
    if (auto packet = core->pop()) {
      core->sleeping.store(false);
      co_return packet;
    }
    if (core->senders.load(std::memory_order_acquire) == 0) {
      core->sleeping.store(false);
      co_return std::nullopt;
    }
    boost::system::error_code ec;
    co_await core->waiter->async_wait(asio::posix::descriptor_base::wait_read,
                                      asio::redirect_error(asio::use_awaitable, ec));
    if (!core->receiver.load(std::memory_order_relaxed) || !core->waiter) co_return std::nullopt;
    std::uint64_t count = 0;
    (void)::read(core->efd, &count, sizeof count);  // re-arms the eventfd
    if (ec) co_return std::nullopt;
  }
}

std::optional<VoicePacket> VoiceRing::Receiver::try_recv() {
  if (!core_) return std::nullopt;
  return core_->pop();
}

void VoiceRing::Receiver::close() {
  if (!core_) return;
  core_->receiver.store(false, std::memory_order_release);
  // A `recv` waiting here ends with operation_aborted and sees the close.
  core_->waiter.reset();
  core_.reset();
}

std::pair<VoiceRing::Sender, VoiceRing::Receiver> VoiceRing::make(asio::any_io_executor executor, std::size_t bound) {
  auto core = std::make_shared<Core>(std::move(executor), bound);
  return {Sender(core), Receiver(core)};
}

}  // namespace brindlet_player
