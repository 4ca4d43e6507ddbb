#include "support/scripted_link.hpp"

#include <algorithm>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "brindlet_reach/wire.hpp"

namespace brindlet_msp_quic::test_support {

namespace asio = boost::asio;

namespace {

// Parks the caller until `link.wake()`; false when the wait was cancelled.
asio::awaitable<bool> park(ScriptedLink& link) {
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                    std::chrono::steady_clock::time_point::max());
  link.parked.push_back(timer);
  boost::system::error_code ec;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  const bool woken = std::find(link.parked.begin(), link.parked.end(), timer) == link.parked.end();
  std::erase(link.parked, std::static_pointer_cast<void>(timer));
  co_return woken;
}

class ScriptedSend final : public binding::SendStream {
 public:
  ScriptedSend(std::shared_ptr<ScriptedLink> link, std::shared_ptr<ScriptedStream> log)
      : link_(std::move(link)), log_(std::move(log)) {}

  binding::Task<std::expected<void, std::string>> write_all(std::span<const std::uint8_t> bytes) override {
    auto link = link_;
    auto log = log_;
    const std::size_t n = log->writes++;
    if (link->write_error && n >= link->fail_from_write) co_return std::unexpected(*link->write_error);
    while (link->hold_writes && !link->writes_released && !log->reset && !link->is_closed()) {
      if (!co_await park(*link)) co_return std::unexpected(std::string("cancelled"));
    }
    if (log->reset) co_return std::unexpected(std::string("stream reset"));
    if (link->is_closed()) co_return std::unexpected(std::string("connection closed"));
    log->bytes.insert(log->bytes.end(), bytes.begin(), bytes.end());
    co_return std::expected<void, std::string>{};
  }

  binding::Task<void> finish() override {
    log_->finished = true;
    co_return;
  }

  binding::Task<void> finish_acknowledged() override {
    auto link = link_;
    auto log = log_;
    log->finished = true;
    while (link->hold_acknowledgements && !link->is_closed()) co_await park(*link);
    log->acknowledged = true;
  }

  void set_priority(std::int32_t priority) override { log_->priority = priority; }

  void reset(std::uint64_t code) override {
    log_->reset = code;
    link_->wake();
  }

 private:
  std::shared_ptr<ScriptedLink> link_;
  std::shared_ptr<ScriptedStream> log_;
};

class NowhereSend final : public brindlet_reach::wire::SendStream {
 public:
  brindlet_reach::wire::Task<std::expected<void, std::string>> write_all(std::span<const std::uint8_t>) override {
    co_return std::expected<void, std::string>{};
  }
};

class NowhereRecv final : public brindlet_reach::wire::RecvStream {
 public:
  brindlet_reach::wire::Task<brindlet_reach::wire::StreamRead> read(std::span<std::uint8_t>,
                                                                    brindlet_reach::wire::Clock::time_point) override {
    co_return brindlet_reach::wire::StreamRead{};
  }
};

brindlet_msp::SessionSecret fixed_secret() {
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return brindlet_msp::SessionSecret(bytes);
}

}  // namespace

void ScriptedLink::wake() {
  auto waiting = std::move(parked);
  parked.clear();
  for (auto& t : waiting) static_cast<asio::steady_timer*>(t.get())->cancel();
}

void ScriptedLink::release_writes() {
  writes_released = true;
  wake();
}

binding::Task<std::unique_ptr<binding::SendStream>> ScriptedLink::open_uni() {
  if (on_open) on_open();
  if (refuse_open || closed_) co_return nullptr;
  auto log = std::make_shared<ScriptedStream>();
  streams.push_back(log);
  co_return std::make_unique<ScriptedSend>(shared_from_this(), log);
}

binding::Task<std::unique_ptr<binding::RecvStream>> ScriptedLink::accept_uni() { co_return nullptr; }

binding::Task<void> ScriptedLink::closed() {
  while (!closed_) co_await park(*this);
}

void ScriptedLink::close(std::uint64_t code, std::string_view) {
  close_code = code;
  closed_ = true;
  wake();
}

binding::DatagramSent ScriptedLink::send_datagram(std::span<const std::uint8_t> datagram) {
  if (closed_) return binding::DatagramSent::Closed;
  if (datagram_answer == binding::DatagramSent::Queued) datagrams.emplace_back(datagram.begin(), datagram.end());
  return datagram_answer;
}

binding::DatagramSent ScriptedLink::send_datagram_ahead(std::span<const std::uint8_t> datagram) {
  const auto sent = send_datagram(datagram);
  if (sent == binding::DatagramSent::Queued) ++datagrams_ahead;
  return sent;
}

binding::Task<std::optional<std::vector<std::uint8_t>>> ScriptedLink::recv_datagram() { co_return std::nullopt; }

std::shared_ptr<Binding> fake_binding(std::shared_ptr<ScriptedLink> link, DatagramPrefix prefix, std::size_t max_datagram,
                                      std::shared_ptr<brindlet_msp::SessionSeal> seal) {
  auto channel =
      std::make_shared<brindlet_reach::wire::Framed>(std::make_unique<NowhereSend>(), std::make_unique<NowhereRecv>());
  if (seal) {
    channel->install_seal(std::move(seal));
    channel->set_sealed(true);
  }
  return std::make_shared<Binding>(std::move(link), std::move(channel), prefix, max_datagram);
}

std::shared_ptr<brindlet_msp::SessionSeal> host_seal() {
  return std::shared_ptr<brindlet_msp::SessionSeal>(brindlet_msp::SessionSeal::create(fixed_secret()));
}

std::shared_ptr<brindlet_msp::SessionSeal> client_seal() {
  return std::shared_ptr<brindlet_msp::SessionSeal>(brindlet_msp::SessionSeal::create_client(fixed_secret()));
}

}  // namespace brindlet_msp_quic::test_support
