// The carrier's connection, its writer and reader tasks and its receiving side.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <charconv>
#include <map>
#include <utility>  // before Asio: its awaitable.hpp uses std::exchange

#include "brindlet_msp/wire.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "async.hpp"
#include "datagram_pool.hpp"
#include "brindlet_reach/tls.hpp"
#include "brindlet_reach/ws.hpp"
#include "url.hpp"
#include "ws_link.hpp"

namespace brindlet_reach::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;
using detail::Channel;
using detail::Link;
using detail::MessageBuffer;
using detail::TlsLink;
using detail::WsLink;

namespace {

constexpr auto use_ec = [](boost::system::error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); };

std::string endpoint_text(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

bool visible_ascii(std::string_view s) {
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u <= 0x7e))) return false;
  }
  return true;
}

// Runs the WebSocket handshake with the carrier's settings and checks the
// subprotocol of the answer.
template <class Ws>
Task<std::expected<void, CarrierError>> handshake(Ws& ws, const std::string& host, const std::string& target) {
  ws.read_message_max(message_limit);
  ws.binary(true);
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.set(beast::http::field::sec_websocket_protocol,
                                                      beast::string_view(subprotocol.data(), subprotocol.size())); }));
  websocket::response_type res;
  boost::system::error_code ec;
  co_await ws.async_handshake(res, host, target, use_ec(ec));
  if (ec) co_return std::unexpected(CarrierError::websocket(ec.message()));
  const auto it = res.find(beast::http::field::sec_websocket_protocol);
  const std::string_view answered =
      it == res.end() ? std::string_view{} : std::string_view(it->value().data(), it->value().size());
  if (it == res.end() || !visible_ascii(answered) || answered != subprotocol) {
    co_return std::unexpected(CarrierError::subprotocol_refused());
  }
  co_return std::expected<void, CarrierError>{};
}

void set_keepalive(int fd) {
  int on = 1, idle = 20, interval = 5;
  (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
}

// TCP (Nagle off), TLS when `config` is given, then the WebSocket handshake, on
// a stream whose executor type is `Executor`.
template <class Executor>
Task<std::expected<std::unique_ptr<Link>, CarrierError>> open_link(Executor ex, const std::vector<tcp::endpoint>& endpoints,
                                                                  const std::optional<tls::ClientConfig>& config,
                                                                  const detail::WsUrl& url) {
  boost::system::error_code ec;
  if (config) {
    auto link = std::make_unique<TlsLink<Executor>>(ex, *config);
    auto& tcp_stream = beast::get_lowest_layer(link->inner.ws);
    co_await tcp_stream.async_connect(endpoints, use_ec(ec));
    if (ec) co_return std::unexpected(CarrierError::websocket(ec.message()));
    tcp_stream.socket().set_option(tcp::no_delay(true), ec);
    auto& ssl = link->inner.ws.next_layer().next_layer();
    if (!config->prepare(ssl.native_handle(), url.host)) {
      co_return std::unexpected(CarrierError::websocket("the server name is not usable for TLS"));
    }
    co_await ssl.async_handshake(asio::ssl::stream_base::client, use_ec(ec));
    if (ec) co_return std::unexpected(CarrierError::websocket(ec.message()));
    auto hs = co_await handshake(link->inner.ws, url.authority, url.target);
    if (!hs) co_return std::unexpected(hs.error());
    link->opened();
    co_return std::unique_ptr<Link>(std::move(link));
  }
  auto link = std::make_unique<WsLink<detail::PlainWsOn<Executor>>>(ex);
  auto& tcp_stream = beast::get_lowest_layer(link->ws);
  co_await tcp_stream.async_connect(endpoints, use_ec(ec));
  if (ec) co_return std::unexpected(CarrierError::websocket(ec.message()));
  tcp_stream.socket().set_option(tcp::no_delay(true), ec);
  auto hs = co_await handshake(link->ws, url.authority, url.target);
  if (!hs) co_return std::unexpected(hs.error());
  link->opened();
  co_return std::unique_ptr<Link>(std::move(link));
}

}  // namespace

// Payload bytes held by the numbered streams' queues, all streams together.
// Runtime thread only.
struct StreamBytes {
  std::size_t held = 0;
};

struct StreamReceiver::State {
  explicit State(std::shared_ptr<StreamBytes> total) : total(std::move(total)) {}

  // The consumer has gone: what its queue held is no longer held.
  void release() {
    channel.drop_receiver();
    total->held -= held;
    held = 0;
  }

  Channel<Bytes> channel{256};
  std::size_t held = 0;  // payload bytes in `channel`
  std::shared_ptr<StreamBytes> total;
};

// Everything the handle and the two tasks share.
struct Carrier::State {
  explicit State(asio::any_io_executor executor)
      : ex(executor), queues(executor), flush_timer(executor), watch_timer(executor) {}

  asio::any_io_executor ex;
  std::unique_ptr<Link> link;
  CarrierQueues queues;
  CarrierStats stats;
  std::atomic<bool> shutdown{false};
  asio::steady_timer flush_timer;  // armed on release, cancelled once the flush is done
  asio::steady_timer watch_timer;  // the watch's tick, cancelled when the carrier ends
  std::atomic<bool> ended{false};
  detail::Waiters ended_waiters;
  std::optional<CarrierError> end_reason;
  std::optional<std::string> peer;
  bool encrypted = false;

  Channel<Bytes> primary{256};
  Channel<DatagramBuffer> datagrams{512};
  Channel<IncomingStream> new_streams{64};

  // Either task stopping: sending ends, waiters of `ended` wake.
  void mark_ended() {
    queues.close();
    ended.store(true, std::memory_order_release);
    ended_waiters.notify_all();
    watch_timer.cancel();
  }
};

StreamReceiver::StreamReceiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
StreamReceiver::StreamReceiver(StreamReceiver&&) noexcept = default;
StreamReceiver& StreamReceiver::operator=(StreamReceiver&& other) noexcept {
  if (this != &other) {
    if (state_) state_->release();
    state_ = std::move(other.state_);
  }
  return *this;
}
StreamReceiver::~StreamReceiver() {
  if (state_) state_->release();
}

Task<std::optional<std::vector<std::uint8_t>>> StreamReceiver::recv() {
  auto state = state_;
  if (!state) co_return std::nullopt;
  // No structured bindings across co_await: g++ 12 mishandles them in coroutines.
  auto got = co_await state->channel.recv();
  if (got.second) {
    state->held -= got.second->size();
    state->total->held -= got.second->size();
  }
  co_return std::move(got.second);
}

namespace {

Task<void> run_writer(std::shared_ptr<Carrier::State> st) {
  auto& q = st->queues;
  Frame written;  // the last frame written, given back to the pool with the next take
  while (true) {
    // The shutdown is looked at first, so frames still queued when the last
    // reference goes are flushed by the shutdown rule: stream frames only.
    if (st->shutdown.load(std::memory_order_acquire)) {
      // The flush deadline runs from the release (see ~Carrier).
      const auto frames = q.drain_for_close();
      try {
        for (const auto& f : frames) (void)co_await st->link->write(f);
      } catch (const boost::system::system_error&) {
        // The connection failed: the close below finds it so.
      }
      break;
    }
    if (auto f = q.take_next(std::move(written))) {
      detail::count(st->stats.frames_out, 1);
      detail::count(st->stats.bytes_out, f->size());
      bool failed = false;
      try {
        (void)co_await st->link->write(*f);
      } catch (const boost::system::system_error&) {
        failed = true;
      }
      if (failed) {
        (void)q.drain_for_close();
        break;
      }
      written = std::move(*f);
      continue;
    }
    co_await q.wait_wakeup();
  }
  st->flush_timer.cancel();
  co_await st->link->close();
  // Whatever way the close went, the connection is over.
  st->link->close_now();
  st->mark_ended();
}

// How often the watch looks at the connection.
constexpr std::chrono::milliseconds watch_period{500};

// A close message the carrier owes the peer (after the peer broke the WebSocket
// protocol, or in answer to its close) is written only once the write under way
// ends. A peer that stopped reading keeps that write, and so the close and the
// carrier, stuck for ever; Beast's closing timer starts only once the close can
// be written. When the reader has waited like that, without moving, for
// `close_deadline`, the socket is closed: the stuck write fails and both tasks
// end. A pong owed is not watched: a peer may pause reading and still be well.
Task<void> run_watch(std::shared_ptr<Carrier::State> st) {
  std::optional<std::chrono::steady_clock::time_point> since;
  std::uint64_t seen = 0;
  while (!st->ended.load(std::memory_order_acquire)) {
    st->watch_timer.expires_after(watch_period);
    boost::system::error_code ec;
    co_await st->watch_timer.async_wait(use_ec(ec));
    if (st->ended.load(std::memory_order_acquire)) break;
    const auto a = st->link->activity();
    const auto now = std::chrono::steady_clock::now();
    if (!a.close_held) {
      since.reset();
    } else if (!since || a.events != seen) {
      since = now;
      seen = a.events;
    } else if (now - *since >= close_deadline) {
      st->link->close_now();
      break;
    }
  }
}

Task<void> run_reader(std::shared_ptr<Carrier::State> st) {
  // Messages are read into `buf`; a datagram is handed on in it, and the
  // reader goes on with a buffer from the pool.
  MessageBuffer buf;
  const auto pool = std::make_shared<DatagramBuffer::Pool>();
  std::map<std::uint16_t, std::shared_ptr<StreamReceiver::State>> streams;
  auto stream_bytes = std::make_shared<StreamBytes>();
  while (true) {
    const auto n = co_await st->link->read(buf);
    (void)n;
    st->link->read_ended();
    if (st->link->read_error()) break;
    if (!st->link->got_binary()) continue;
    const std::span<const std::uint8_t> message = buf.view();
    detail::count(st->stats.frames_in, 1);
    detail::count(st->stats.bytes_in, message.size());
    auto frame = parse_frame(message);
    if (!frame) {
      st->end_reason = std::move(frame.error());
      break;
    }
    const auto& fv = *frame;
    if (fv.kind == kind_primary) {
      if (fv.id != 0) continue;
      // Arguments of awaited calls are named first: g++ 12 may destroy a
      // temporary in a co_await expression twice.
      Bytes payload(fv.payload.begin(), fv.payload.end());
      if (!co_await st->primary.send(std::move(payload))) break;
    } else if (fv.kind == kind_numbered_stream) {
      auto it = streams.find(fv.id);
      if (it == streams.end() && streams.size() >= max_open_streams) {
        std::erase_if(streams, [](const auto& entry) { return entry.second->channel.receiver_gone(); });
        if (streams.size() >= max_open_streams) {
          st->end_reason = CarrierError::bad_frame(fmt::format("more than {} numbered streams open", max_open_streams));
          break;
        }
      }
      if (stream_bytes->held + fv.payload.size() > max_stream_bytes) {
        st->end_reason = CarrierError::bad_frame(fmt::format("numbered streams hold more than {} bytes", max_stream_bytes));
        break;
      }
      if (it == streams.end()) {
        auto state = std::make_shared<StreamReceiver::State>(stream_bytes);
        IncomingStream incoming{fv.id, StreamReceiver(state)};
        if (!co_await st->new_streams.send(std::move(incoming))) break;
        it = streams.emplace(fv.id, std::move(state)).first;
      }
      Bytes payload(fv.payload.begin(), fv.payload.end());
      const auto stream = it->second;
      const std::size_t size = payload.size();
      if (co_await stream->channel.send(std::move(payload))) {
        stream->held += size;
        stream_bytes->held += size;
      } else {
        // The consumer dropped this stream: a later frame with its id opens a new one.
        streams.erase(fv.id);
      }
    } else if (is_datagram_kind(fv.kind)) {
      if (fv.payload.size() < min_datagram || fv.payload[2] != fv.kind ||
          brindlet_msp::load_u16(fv.payload.data()) != fv.id) {
        continue;
      }
      const std::size_t size = fv.payload.size();
      DatagramBuffer datagram(pool, buf.exchange(pool->take()), frame_header_size, size);
      // Not taken (queue full, consumer gone): its buffer goes back to the pool.
      const auto put = st->datagrams.try_send(std::move(datagram));
      if (put == Channel<DatagramBuffer>::Put::Gone) break;
      if (put == Channel<DatagramBuffer>::Put::Full) {
        detail::count(st->stats.datagrams_dropped_in, 1);
      }
    }
    // Any other kind is ignored.
  }
  st->mark_ended();
  for (auto& [id, s] : streams) s->channel.close_sender();
  streams.clear();
  st->primary.close_sender();
  st->datagrams.close_sender();
  st->new_streams.close_sender();
}

}  // namespace

Task<std::expected<std::shared_ptr<Carrier>, CarrierError>> Carrier::connect(std::string url_text,
                                                                           std::optional<std::string> pin) {
  using Result = std::expected<std::shared_ptr<Carrier>, CarrierError>;
  auto ex = co_await asio::this_coro::executor;
  auto url = detail::parse_ws_url(url_text);
  if (!url) co_return std::unexpected(CarrierError::websocket(url.error()));

  std::optional<tls::ClientConfig> config;
  // Exactly "wss://" turns TLS on; the URL reader takes only "ws" and "wss".
  if (url_text.starts_with("wss://")) {
    auto built = tls::client_config(pin, "http/1.1");
    if (!built) co_return std::unexpected(CarrierError::tls(built.error()));
    config.emplace(std::move(*built));
  }

  boost::system::error_code ec;
  tcp::resolver resolver(ex);
  auto results = co_await resolver.async_resolve(url->host, std::to_string(url->port), use_ec(ec));
  if (ec) co_return std::unexpected(CarrierError::websocket(ec.message()));
  std::vector<tcp::endpoint> endpoints;
  for (const auto& r : results) {
    // Plain "ws://" carries relay tokens in clear text: loopback only.
    if (config || r.endpoint().address().is_loopback()) endpoints.push_back(r.endpoint());
  }
  if (endpoints.empty()) {
    co_return std::unexpected(CarrierError::websocket(fmt::format(
        "plain ws:// is refused for {}: only loopback addresses are reached without TLS, use wss://",
        url->host)));
  }

  auto st = std::make_shared<State>(ex);
  // The io_context's own executor type when the runtime is an io_context (see
  // `TcpStreamOn`), else the type-erased one.
  // No temporaries in the awaited expressions: g++ 12 may destroy them twice.
  std::expected<std::unique_ptr<Link>, CarrierError> opened;
  if (const auto* io_ex = ex.target<detail::IoExecutor>()) {
    const detail::IoExecutor native = *io_ex;
    opened = co_await open_link(native, endpoints, config, *url);
  } else {
    opened = co_await open_link(ex, endpoints, config, *url);
  }
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  st->link = std::move(*opened);
  st->encrypted = config.has_value();

  set_keepalive(st->link->native_handle());
  if (auto remote = st->link->remote_endpoint()) st->peer = endpoint_text(*remote);

  asio::co_spawn(ex, run_writer(st), asio::detached);
  asio::co_spawn(ex, run_reader(st), asio::detached);
  asio::co_spawn(ex, run_watch(st), asio::detached);
  co_return Result(std::make_shared<Carrier>(std::move(st)));
}

Carrier::Carrier(std::shared_ptr<State> state) : state_(std::move(state)) {}

Carrier::~Carrier() {
  state_->shutdown.store(true, std::memory_order_release);
  state_->queues.wake_writer();
  // The receiving ends go with the handle; the reader stops when it next routes
  // a payload to one of them.
  asio::post(state_->ex, [st = state_] {
    // A peer that stopped reading must not keep the socket open: the writer,
    // stuck in a write or flushing, has until the deadline; then the socket is
    // closed and its write fails.
    st->flush_timer.expires_after(flush_deadline);
    st->flush_timer.async_wait([st](const boost::system::error_code& ec) {
      if (!ec) st->link->close_now();
    });
    st->primary.drop_receiver();
    st->datagrams.drop_receiver();
    st->new_streams.drop_receiver();
  });
}

std::expected<DatagramSent, CarrierError> Carrier::send_datagram(std::span<const std::uint8_t> datagram) {
  auto& q = state_->queues;
  if (auto bad = check_datagram(datagram)) return std::unexpected(std::move(*bad));
  if (q.closed()) return DatagramSent::Closed;
  // Built in a pooled buffer: steady sending allocates nothing.
  auto dropped = q.push_datagram_bytes(datagram);
  if (!dropped) return DatagramSent::Closed;
  if (*dropped) state_->stats.datagrams_dropped_out.fetch_add(*dropped, std::memory_order_relaxed);
  return DatagramSent::Queued;
}

Task<std::expected<void, CarrierError>> Carrier::write_stream(std::span<const std::uint8_t> bytes) {
  auto st = state_;
  auto frames = stream_frames(true, 0, bytes);
  for (auto& f : frames) {
    Frame frame = std::move(f);
    auto r = co_await st->queues.enqueue_stream_frame(std::move(frame), StreamQueue::Primary);
    if (!r) co_return r;
  }
  co_return std::expected<void, CarrierError>{};
}

Task<std::expected<void, CarrierError>> Carrier::write_chunked(std::uint16_t id, std::span<const std::uint8_t> bytes) {
  auto st = state_;
  auto frames = stream_frames(false, id, bytes);
  for (auto& f : frames) {
    Frame frame = std::move(f);
    auto r = co_await st->queues.enqueue_stream_frame(std::move(frame), StreamQueue::Numbered);
    if (!r) co_return r;
  }
  co_return std::expected<void, CarrierError>{};
}

Task<std::expected<void, CarrierError>> Carrier::send(Frame frame, StreamQueue queue) {
  auto st = state_;
  co_return co_await st->queues.enqueue_stream_frame(std::move(frame), queue);
}

Task<std::optional<std::vector<std::uint8_t>>> Carrier::recv() {
  auto st = state_;
  auto got = co_await st->primary.recv();
  co_return std::move(got.second);
}

Task<Received> Carrier::recv_until(std::chrono::steady_clock::time_point deadline) {
  auto st = state_;
  auto got = co_await st->primary.recv(deadline);
  Received out;
  switch (got.first) {
    case Channel<Bytes>::Got::Item:
      out.status = Received::Status::Payload;
      out.payload = std::move(*got.second);
      break;
    case Channel<Bytes>::Got::Ended: out.status = Received::Status::Ended; break;
    case Channel<Bytes>::Got::TimedOut: out.status = Received::Status::TimedOut; break;
  }
  co_return out;
}

Task<std::optional<std::vector<std::uint8_t>>> Carrier::recv_datagram() {
  auto st = state_;
  auto got = co_await st->datagrams.recv();
  if (!got.second) co_return std::nullopt;
  const auto bytes = got.second->bytes();
  co_return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

Task<std::optional<DatagramBuffer>> Carrier::recv_datagram_buffer() {
  // The channel's own awaitable, which holds the state: no frame of ours.
  return state_->datagrams.recv_item(state_);
}

Task<std::optional<IncomingStream>> Carrier::accept_stream() {
  auto st = state_;
  auto got = co_await st->new_streams.recv();
  co_return std::move(got.second);
}

Task<void> Carrier::ended() {
  auto st = state_;
  while (!st->ended.load(std::memory_order_acquire)) co_await st->ended_waiters.wait();
}

bool Carrier::has_ended() const { return state_->ended.load(std::memory_order_acquire); }
const CarrierStats& Carrier::stats() const { return state_->stats; }
const std::optional<std::string>& Carrier::peer() const { return state_->peer; }
std::optional<CarrierError> Carrier::end_reason() const { return state_->end_reason; }
bool Carrier::encrypted() const { return state_->encrypted; }
CarrierQueues& Carrier::queues() { return state_->queues; }

}  // namespace brindlet_reach::ws
