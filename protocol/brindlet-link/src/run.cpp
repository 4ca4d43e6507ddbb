// The running link: early frames first, then one turn at a time, either the next
// item from the WebSocket or the next record from the outbox.
#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without including it

#include "brindlet_link/link.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <random>

#include "brindlet_link/tracks.hpp"
#include "log.hpp"

namespace brindlet_link {

namespace asio = boost::asio;
using brindlet_model::ModelRecord;

namespace {

// What the loop waits on: the item a read brought, and a timer cancelled to wake
// the loop (by the read's end or the outbox's wake-up, both on the runtime).
struct Turn {
  explicit Turn(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  bool woken = false;
  bool reading = false;
  std::optional<SocketItem> item;

  void wake() {
    woken = true;
    timer.cancel();
  }
};

void start_read(const std::shared_ptr<Socket>& socket, const std::shared_ptr<Turn>& turn,
                const asio::any_io_executor& ex) {
  turn->reading = true;
  asio::co_spawn(
      ex, [socket]() -> asio::awaitable<SocketItem> { co_return co_await socket->read(); },
      [weak = std::weak_ptr<Turn>(turn)](std::exception_ptr error, SocketItem item) {
        const auto t = weak.lock();
        if (!t) return;
        t->reading = false;
        if (error) {
          item = SocketItem{SocketItem::Kind::Error, {}, "the read failed"};
        }
        t->item = std::move(item);
        t->wake();
      });
}

enum class Ending { Close, Quiet };

}  // namespace

asio::awaitable<void> Link::run(std::shared_ptr<Socket> socket, std::vector<std::vector<std::uint8_t>> early_frames,
                                std::uint16_t state_track, std::uint16_t commands_track, RecordSender inbound,
                                RecordReceiver outbox, std::shared_ptr<std::atomic<bool>> ended) {
  const auto ex = co_await asio::this_coro::executor;
  Ending ending = Ending::Close;
  {
    LinkTracks tracks(state_track, commands_track);
    TrackWriter state_writer(state_track);
    TrackWriter commands_writer(commands_track);

    bool early_failed = false;
    for (const auto& frame : early_frames) {
      auto records = link::read_tcp_frame(frame, tracks);
      if (!records) {
        early_failed = true;
        break;
      }
      for (auto& record : *records) inbound.send(std::move(record));  // a gone receiver drops them
    }
    early_frames.clear();

    if (early_failed) {
      ending = Ending::Quiet;
    } else {
      auto turn = std::make_shared<Turn>(ex);
      std::minstd_rand coin(std::random_device{}());
      for (;;) {
        if (!turn->item && !turn->reading) start_read(socket, turn, ex);
        const bool from_socket = turn->item.has_value();
        const bool from_outbox = outbox.ready();
        if (!from_socket && !from_outbox) {
          turn->woken = false;
          const bool armed = outbox.arm([ex, weak = std::weak_ptr<Turn>(turn)] {
            asio::post(ex, [weak] {
              if (auto t = weak.lock()) t->wake();
            });
          });
          if (!armed) continue;
          turn->timer.expires_at(asio::steady_timer::time_point::max());
          boost::system::error_code ec;
          while (!turn->woken) co_await turn->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
          continue;
        }
        // Both ready: either may go first, so neither direction can starve the other.
        const bool take_socket = from_socket && (!from_outbox || (coin() & 1) != 0);
        if (take_socket) {
          SocketItem item = std::move(*turn->item);
          turn->item.reset();
          if (item.kind == SocketItem::Kind::Other) continue;
          if (item.kind != SocketItem::Kind::Binary) break;  // close, end or error: close
          auto records = link::read_tcp_frame(item.bytes, tracks);
          if (!records) {
            detail::logger()->warn("model link: bad frame from the server error={}", records.error());
            break;
          }
          bool delivered = true;
          for (auto& record : *records) {
            if (!inbound.send(std::move(record))) {
              delivered = false;
              break;
            }
          }
          if (!delivered) {
            ending = Ending::Quiet;
            break;
          }
          continue;
        }
        auto polled = outbox.poll();
        auto* record = std::get_if<ModelRecord>(&polled);
        if (record == nullptr) break;  // every LinkOutbox dropped: close
        TrackWriter& writer = goes_on_commands(*record) ? commands_writer : state_writer;
        bool sent = true;
        for (const auto& frame : writer.frames(*record)) {
          if (!(co_await socket->send(frame))) {
            sent = false;
            break;
          }
        }
        if (!sent) {
          ending = Ending::Quiet;
          break;
        }
      }
    }
  }
  if (ending == Ending::Close) co_await socket->close();
  socket->drop();
  socket.reset();
  // The inbound queue ends for its receiver, and the outbox refuses further records.
  inbound = RecordSender(nullptr);
  outbox = RecordReceiver(nullptr);
  ended->store(true, std::memory_order_release);
}

}  // namespace brindlet_link
