// The binding's link over the WebSocket carrier: track streams as numbered
// carrier streams, datagrams through the carrier's own datagram frames.
#include <algorithm>
#include <charconv>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "brindlet_msp/wire.hpp"
#include "brindlet_msp_quic/binding.hpp"
#include "brindlet_msp_quic/signal.hpp"
#include "brindlet_reach/ws.hpp"

namespace brindlet_msp_quic::binding {

namespace asio = boost::asio;
namespace ws = brindlet_reach::ws;
using brindlet_reach::wire::Clock;
using brindlet_reach::wire::StreamRead;

namespace {

// What a carrier stream's reader shares with the task that fetches its next
// chunk: a fetch outlives a read that gave up at its deadline, and its chunk
// waits here for the next read.
struct RecvState {
  explicit RecvState(ws::StreamReceiver r) : receiver(std::move(r)) {}
  std::optional<ws::StreamReceiver> receiver;
  std::vector<std::uint8_t> pending;  // the part of the last chunk not yet read
  std::size_t offset = 0;
  bool fetching = false;
  bool ended = false;
  bool stopped = false;
  std::shared_ptr<asio::steady_timer> waiter;  // a parked read, woken by the fetch
};

Task<void> fetch(std::shared_ptr<RecvState> st) {
  auto got = co_await st->receiver->recv();
  st->fetching = false;
  if (got) {
    st->pending = std::move(*got);
    st->offset = 0;
  } else {
    st->ended = true;
  }
  if (st->waiter) st->waiter->cancel();
}

class CarrierRecv final : public RecvStream {
 public:
  explicit CarrierRecv(ws::StreamReceiver receiver) : st_(std::make_shared<RecvState>(std::move(receiver))) {}

  Task<StreamRead> read(std::span<std::uint8_t> out, Clock::time_point deadline) override {
    auto st = st_;
    for (;;) {
      if (st->stopped) co_return StreamRead{StreamRead::Status::Failed, 0, "the stream was stopped"};
      if (st->offset < st->pending.size()) {
        const std::size_t n = std::min(out.size(), st->pending.size() - st->offset);
        std::copy_n(st->pending.begin() + static_cast<std::ptrdiff_t>(st->offset), n, out.begin());
        st->offset += n;
        co_return StreamRead{StreamRead::Status::Data, n, {}};
      }
      if (st->ended) co_return StreamRead{StreamRead::Status::End, 0, {}};
      auto ex = co_await asio::this_coro::executor;
      if (!st->fetching) {
        st->fetching = true;
        asio::co_spawn(ex, fetch(st), asio::detached);
        continue;  // the chunk may already be there
      }
      if (Clock::now() >= deadline) co_return StreamRead{StreamRead::Status::TimedOut, 0, {}};
      st->waiter = std::make_shared<asio::steady_timer>(ex, deadline);
      auto waiter = st->waiter;
      boost::system::error_code ec;
      co_await waiter->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (st->waiter == waiter) st->waiter.reset();
    }
  }

  void stop(std::uint64_t) override {
    // Nothing travels to the peer: the carrier only forgets the stream.
    st_->stopped = true;
    st_->pending.clear();
    st_->receiver.reset();
  }

 private:
  std::shared_ptr<RecvState> st_;
};

class CarrierSend final : public SendStream {
 public:
  explicit CarrierSend(std::shared_ptr<ws::Carrier> carrier) : carrier_(std::move(carrier)) {}

  Task<std::expected<void, std::string>> write_all(std::span<const std::uint8_t> bytes) override {
    auto carrier = carrier_;
    if (abandoned_) co_return std::unexpected(std::string("stream reset"));
    if (!id_) {
      // The stream's frames carry its track number, its first two bytes; until
      // both are known nothing can be sent.
      buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
      if (buffer_.size() < 2) co_return std::expected<void, std::string>{};
      id_ = brindlet_msp::load_u16(buffer_.data());
      auto all = std::move(buffer_);
      auto sent = co_await carrier->write_chunked(*id_, all);
      if (!sent) co_return std::unexpected(sent.error().message());
      co_return std::expected<void, std::string>{};
    }
    auto sent = co_await carrier->write_chunked(*id_, bytes);
    if (!sent) co_return std::unexpected(sent.error().message());
    co_return std::expected<void, std::string>{};
  }

  Task<void> finish() override { co_return; }  // a carrier stream has no end marker
  Task<void> finish_acknowledged() override { co_return; }
  void set_priority(std::int32_t) override {}
  void reset(std::uint64_t) override { abandoned_ = true; }

 private:
  std::shared_ptr<ws::Carrier> carrier_;
  std::vector<std::uint8_t> buffer_;
  std::optional<std::uint16_t> id_;
  bool abandoned_ = false;
};

// "address:port" or "[v6]:port" as the carrier records its TCP peer.
asio::ip::udp::endpoint parse_peer(const std::optional<std::string>& text) {
  if (!text) return {asio::ip::address_v4::any(), 0};
  const auto colon = text->rfind(':');
  if (colon == std::string::npos) return {asio::ip::address_v4::any(), 0};
  std::string host = text->substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  const char* first = text->data() + colon + 1;
  const char* last = text->data() + text->size();
  auto [end, ec] = std::from_chars(first, last, port);
  boost::system::error_code bad;
  auto address = asio::ip::make_address(host, bad);
  if (ec != std::errc() || end != last || port > 65535 || bad) return {asio::ip::address_v4::any(), 0};
  return {address, static_cast<std::uint16_t>(port)};
}

class CarrierLink final : public Link {
 public:
  explicit CarrierLink(std::shared_ptr<ws::Carrier> carrier) : carrier_(std::move(carrier)) {}

  Kind kind() const override { return Kind::Carrier; }

  Task<std::unique_ptr<SendStream>> open_uni() override {
    if (is_closed()) co_return nullptr;
    co_return std::make_unique<CarrierSend>(carrier_);
  }

  Task<std::unique_ptr<RecvStream>> accept_uni() override {
    auto carrier = carrier_;
    auto incoming = co_await carrier->accept_stream();
    if (!incoming) co_return nullptr;
    co_return std::make_unique<CarrierRecv>(std::move(incoming->receiver));
  }

  Task<void> closed() override {
    if (is_closed()) co_return;
    if (!watching_) {
      // One watcher turns the carrier's end into the shared signal, which a
      // local close raises too.
      watching_ = true;
      auto ex = co_await asio::this_coro::executor;
      asio::co_spawn(ex, watch(carrier_, ended_), asio::detached);
    }
    auto ended = ended_;
    co_await ended->wait();
  }

  bool is_closed() const override { return ended_->raised() || carrier_->has_ended(); }

  void close(std::uint64_t, std::string_view) override {
    carrier_->queues().close();
    ended_->raise();
  }

  DatagramSent send_datagram(std::span<const std::uint8_t> datagram) override {
    if (ended_->raised()) return DatagramSent::Closed;
    auto sent = carrier_->send_datagram(datagram);
    if (!sent) return DatagramSent::TooLarge;
    return *sent == ws::DatagramSent::Queued ? DatagramSent::Queued : DatagramSent::Closed;
  }

  std::uint64_t queued_datagram_bytes() const override { return carrier_->queues().bulk_byte_count(); }

  Task<std::optional<std::vector<std::uint8_t>>> recv_datagram() override {
    auto carrier = carrier_;
    co_return co_await carrier->recv_datagram();
  }

  std::size_t max_datagram_size() const override { return ws::max_frame_payload; }

  Task<void> finish_control(std::chrono::milliseconds) override { co_return; }

  asio::ip::udp::endpoint peer() const override { return parse_peer(carrier_->peer()); }

  // A carrier tells nothing of why it went.
  LinkEnd ended() const override { return is_closed() ? LinkEnd::Other : LinkEnd::Open; }

  // The carrier's own queues order its frames.
  void prioritize_control() override {}

 private:
  // Waits for the carrier's end without keeping its handle: a waiter must not
  // stop the carrier's shutdown when its last handle goes.
  static Task<void> watch(std::shared_ptr<ws::Carrier> carrier, std::shared_ptr<Signal> ended) {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, carrier->ended(), [ended](std::exception_ptr) { ended->raise(); });
    // The spawned wait starts on a posted step and takes the carrier's state
    // there; once this later step runs it no longer needs the handle.
    co_await asio::post(ex, asio::use_awaitable);
    carrier.reset();
  }

  std::shared_ptr<ws::Carrier> carrier_;
  std::shared_ptr<Signal> ended_ = std::make_shared<Signal>();
  bool watching_ = false;
};

}  // namespace

std::shared_ptr<Link> carrier_link(std::shared_ptr<ws::Carrier> carrier) {
  return std::make_shared<CarrierLink>(std::move(carrier));
}

}  // namespace brindlet_msp_quic::binding
