// The binding's link over a QUIC connection of our layer.
#include "brindlet_msp_quic/binding.hpp"

#include <algorithm>
#include <atomic>
#include <thread>

#include <boost/asio/post.hpp>

#include "datagram_sent.hpp"
#include "brindlet_msp_quic/quic_streams.hpp"

namespace brindlet_msp_quic::binding {

namespace {

using brindlet_reach::wire::Clock;
using brindlet_reach::wire::StreamRead;

// One-way streams this side opens are written after the control stream.
constexpr std::uint8_t uni_priority = 64;
// A stream the peer neither acknowledges nor stops is given up after this
// (the link's own idle limit normally ends it much sooner).
constexpr std::chrono::milliseconds acknowledgement_limit = std::chrono::hours(1);

// The stop code of a peer's stream that its reader let go before its end.
constexpr std::uint64_t let_go_code = 0;

class QuicRecv final : public RecvStream {
 public:
  QuicRecv(std::shared_ptr<QuicStreams> hub, std::int64_t stream)
      : hub_(std::move(hub)), stream_(stream), half_(hub_->recv(stream)) {}
  QuicRecv(const QuicRecv&) = delete;
  QuicRecv& operator=(const QuicRecv&) = delete;

  // A stream let go before its end is stopped, so that the peer sends no more
  // and may open another in its place.
  ~QuicRecv() override { hub_->let_go(stream_, let_go_code); }

  Task<StreamRead> read(std::span<std::uint8_t> out, Clock::time_point deadline) override {
    co_return co_await half_->read(out, deadline);
  }

  void stop(std::uint64_t code) override {
    if (!hub_->closed()) hub_->connection()->reset_stream(stream_, code);
    hub_->forget(stream_);
  }

 private:
  std::shared_ptr<QuicStreams> hub_;
  std::int64_t stream_;
  std::unique_ptr<brindlet_reach::wire::RecvStream> half_;
};

class QuicSend final : public SendStream {
 public:
  QuicSend(std::shared_ptr<QuicStreams> hub, std::int64_t stream) : hub_(std::move(hub)), stream_(stream) {}

  Task<std::expected<void, std::string>> write_all(std::span<const std::uint8_t> bytes) override {
    // The layer copies the bytes and keeps them until the peer acknowledges them.
    co_return hub_->connection()->write(stream_, bytes);
  }

  Task<void> finish() override {
    (void)hub_->connection()->write(stream_, {}, true);
    co_return;
  }

  Task<void> finish_acknowledged() override {
    auto hub = hub_;
    co_await hub->finish_and_wait(stream_, acknowledgement_limit);
  }

  void set_priority(std::int32_t priority) override {
    if (!hub_->closed()) hub_->connection()->set_priority(stream_, quic_priority(priority));
  }

  void set_sequential() override {
    if (!hub_->closed()) hub_->connection()->set_sequential(stream_);
  }

  void reset(std::uint64_t code) override {
    if (!hub_->closed()) hub_->connection()->reset_stream(stream_, code);
  }

 private:
  std::shared_ptr<QuicStreams> hub_;
  std::int64_t stream_;
};

// Datagram bytes that senders on other threads may have waiting for the
// connection's thread at one time; beyond it the link counts as full.
constexpr std::size_t foreign_datagram_bytes = 256 * 1024;

class QuicLink final : public Link {
 public:
  QuicLink(std::shared_ptr<QuicStreams> hub, std::optional<std::int64_t> control,
           std::shared_ptr<quic::Endpoint> endpoint)
      : hub_(std::move(hub)), control_(control), endpoint_(std::move(endpoint)) {}

  Kind kind() const override { return Kind::Quic; }

  Task<std::unique_ptr<SendStream>> open_uni() override {
    if (hub_->closed()) co_return nullptr;
    auto stream = hub_->connection()->open_stream(false, uni_priority);
    if (!stream) co_return nullptr;
    co_return std::make_unique<QuicSend>(hub_, *stream);
  }

  Task<std::unique_ptr<RecvStream>> accept_uni() override {
    auto hub = hub_;
    auto stream = co_await hub->accept_uni();
    if (!stream) co_return nullptr;
    co_return std::make_unique<QuicRecv>(hub, *stream);
  }

  Task<void> closed() override {
    auto hub = hub_;
    while (!hub->closed()) co_await hub->wait_event(Clock::time_point::max());
  }

  bool is_closed() const override { return hub_->closed(); }

  void close(std::uint64_t code, std::string_view reason) override {
    if (!hub_->closed()) hub_->connection()->close(code, reason);
  }

  DatagramSent send_datagram(std::span<const std::uint8_t> datagram) override {
    return queue_datagram(datagram, quic::DatagramLane::Behind);
  }

  DatagramSent send_datagram_ahead(std::span<const std::uint8_t> datagram) override {
    return queue_datagram(datagram, quic::DatagramLane::Ahead);
  }

  std::uint64_t queued_datagram_bytes() const override { return hub_->connection()->queued_datagram_bytes(); }

  Task<std::optional<std::vector<std::uint8_t>>> recv_datagram() override {
    auto hub = hub_;
    for (;;) {
      if (auto d = hub->connection()->take_datagram()) co_return std::move(*d);
      if (hub->closed()) co_return std::nullopt;
      co_await hub->wait_event(Clock::time_point::max());
    }
  }

  std::optional<std::vector<std::uint8_t>> try_recv_datagram() override { return hub_->connection()->take_datagram(); }

  std::size_t max_datagram_size() const override { return hub_->connection()->max_datagram_payload(); }

  Task<void> finish_control(std::chrono::milliseconds wait) override {
    auto hub = hub_;
    if (control_) co_await hub->finish_and_wait(*control_, wait);
  }

  boost::asio::ip::udp::endpoint peer() const override { return hub_->connection()->remote(); }

  LinkEnd ended() const override {
    if (!hub_->closed()) return LinkEnd::Open;
    return quic_link_end(hub_->close_info());
  }

  void prioritize_control() override {
    if (control_) hub_->connection()->set_priority(*control_, control_stream_priority);
  }

  std::optional<std::chrono::nanoseconds> round_trip() const override {
    const auto stats = hub_->connection()->stats();
    return quic_round_trip(stats.smoothed_rtt, stats.latest_rtt);
  }

  std::optional<std::chrono::steady_clock::time_point> last_heard() const override {
    return hub_->connection()->last_heard();
  }

  DatagramSent queue_datagram(std::span<const std::uint8_t> datagram, quic::DatagramLane lane) {
    if (std::this_thread::get_id() == owner_) {
      return binding::datagram_sent(hub_->connection()->send_datagram(datagram, lane));
    }
    // A sender of its own thread (a sound pipeline's subscriber, say): the
    // connection belongs to the thread that runs it, so the datagram goes there
    // as a copy and is queued when that thread gets to it.
    const std::size_t n = datagram.size();
    if (foreign_->fetch_add(n) + n > foreign_datagram_bytes) {
      foreign_->fetch_sub(n);
      return DatagramSent::QueueFull;
    }
    boost::asio::post(hub_->connection()->executor(),
                      [hub = hub_, foreign = foreign_, lane,
                       bytes = std::vector<std::uint8_t>(datagram.begin(), datagram.end())] {
                        foreign->fetch_sub(bytes.size());
                        if (!hub->closed()) (void)hub->connection()->send_datagram(bytes, lane);
                      });
    return DatagramSent::Queued;
  }

 private:
  std::shared_ptr<QuicStreams> hub_;
  std::optional<std::int64_t> control_;
  std::shared_ptr<quic::Endpoint> endpoint_;  ///< the socket's owner, kept as long as the link
  /// The thread the link was made on: the connection's.
  std::thread::id owner_ = std::this_thread::get_id();
  std::shared_ptr<std::atomic<std::size_t>> foreign_ = std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace

LinkEnd quic_link_end(const std::optional<quic::CloseInfo>& info) {
  if (!info) return LinkEnd::Other;
  switch (info->kind) {
    case quic::CloseInfo::Kind::Application:
    case quic::CloseInfo::Kind::Local: return LinkEnd::Application;
    case quic::CloseInfo::Kind::Idle: return LinkEnd::IdleTimeout;
    case quic::CloseInfo::Kind::Transport:
    case quic::CloseInfo::Kind::Reset: break;
  }
  return LinkEnd::Other;
}

std::uint8_t quic_priority(std::int32_t priority) {
  const std::int64_t q = 1000 - static_cast<std::int64_t>(priority);
  return static_cast<std::uint8_t>(std::clamp<std::int64_t>(q, 0, 255));
}

std::shared_ptr<Link> quic_link(std::shared_ptr<QuicStreams> hub, std::optional<std::int64_t> control_stream,
                                std::shared_ptr<quic::Endpoint> endpoint) {
  return std::make_shared<QuicLink>(std::move(hub), control_stream, std::move(endpoint));
}

}  // namespace brindlet_msp_quic::binding
