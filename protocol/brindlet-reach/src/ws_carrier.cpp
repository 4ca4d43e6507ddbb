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
#include "datagram_inbox.hpp"
#include "datagram_pool.hpp"
#include "handler_memory.hpp"
#include "brindlet_reach/tls.hpp"
#include "brindlet_reach/ws.hpp"
#include "url.hpp"
#include "ws_link.hpp"
#include "ws_open.hpp"

namespace brindlet_reach::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using detail::Channel;
using detail::Link;
using detail::MessageBuffer;
using detail::TlsLink;
using detail::WsLink;

namespace {

using detail::use_ec;

std::string endpoint_text(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

void set_keepalive(int fd) {
  int on = 1, idle = 20, interval = 5;
  (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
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

namespace {

// The writer: takes the next frame in priority order and writes it, one at a
// time, and parks on the queues' wake-up when they are empty. Not a coroutine:
// each write's completion starts the next, and a wake-up calls it back, with
// the operations' memory reused (`HandlerMemory`), so steady writing allocates
// nothing, whether datagrams come in bursts or one by one. Runtime thread only.
class CarrierWriter {
 public:
  explicit CarrierWriter(Carrier::State& st) : st_(st) {}
  // Writes what is queued, then parks.
  void run();

 private:
  static void resume(void* self) { static_cast<CarrierWriter*>(self)->run(); }
  static void written(void* self, const boost::system::error_code& ec, std::size_t);

  Carrier::State& st_;
  Frame current_;  // the frame being written
  Frame written_;  // the last frame written, given back to the pool with the next take
  detail::HandlerMemory memory_;
};

// The reader: reads one message at a time and routes it. Datagrams go to the
// inbox in the buffer they were read into; stream payloads to their queues.
// Not a coroutine, as the writer. A stream payload whose queue is full is held
// and the reader waits, reading nothing, until that queue has room, its
// consumer has gone or the carrier has ended: meanwhile TCP holds the peer
// back. The wait is a timer wait in the reader's own memory, woken by
// cancelling the timer, so a full queue costs no allocation and no coroutine.
// (It was a coroutine spawned for each full queue, whose whole body was
// `if (co_await queue.send(std::move(payload))) …`: g++ 12 lays out such a
// frame with the condition's slot ahead of its header, so the first resumption
// read its resume index 8 bytes off and trapped, or ran on garbage.)
// Runtime thread only.
class CarrierReader {
 public:
  explicit CarrierReader(Carrier::State& st, const asio::any_io_executor& ex)
      : st_(st), pool_(std::make_shared<DatagramBuffer::Pool>()), room_(ex, Clock::time_point::max()) {}
  // Reads the next message.
  void run();
  // The carrier has ended: a reader waiting for room stops (the payload it
  // held is dropped; the connection is over).
  void wake();

 private:
  enum class Step { Next, End, Waiting };
  // Which queue the held payload waits for.
  enum class Target : std::uint8_t { Primary, NewStreams, Stream };
  using Put = Channel<Bytes>::Put;

  static void read_done(void* self, const boost::system::error_code& ec, std::size_t);
  static void room_done(void* self, const boost::system::error_code& ec, std::size_t);
  Step route(const FrameView& fv);
  Step route_numbered(const FrameView& fv);
  // Each puts a payload on its queue, or holds it and waits while that queue
  // is full.
  Step deliver_primary(Bytes&& payload);
  Step announce(std::uint16_t id, std::shared_ptr<StreamReceiver::State> stream, IncomingStream&& incoming,
                Bytes&& payload);
  Step deliver(std::uint16_t id, const std::shared_ptr<StreamReceiver::State>& stream, Bytes&& payload);
  template <class T>
  Step wait_for_room(Target target, Channel<T>& queue);
  void drop_held();
  void finish();

  Carrier::State& st_;
  MessageBuffer buf_;
  std::shared_ptr<DatagramBuffer::Pool> pool_;
  std::map<std::uint16_t, std::shared_ptr<StreamReceiver::State>> streams_;
  std::shared_ptr<StreamBytes> stream_bytes_ = std::make_shared<StreamBytes>();
  detail::HandlerMemory memory_;

  // What waits for room: the payload, and for a new stream its id, its queue
  // and its announcement.
  bool waiting_ = false;
  Target target_ = Target::Primary;
  Bytes held_;
  std::uint16_t held_id_ = 0;
  std::shared_ptr<StreamReceiver::State> held_stream_;
  std::optional<IncomingStream> held_announcement_;
  // Never expires: a full queue's waiting senders are woken by cancelling it.
  asio::steady_timer room_;
  detail::Waiters::Entry room_entry_{&room_};
};

}  // namespace

// Everything the handle and the tasks share.
struct Carrier::State : std::enable_shared_from_this<Carrier::State> {
  explicit State(asio::any_io_executor executor)
      : ex(executor), queues(executor), flush_timer(executor), watch_timer(executor), inbox(executor) {}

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
  detail::DatagramInbox inbox;
  Channel<IncomingStream> new_streams{64};

  CarrierWriter writer{*this};
  CarrierReader reader{*this, ex};

  // A completion of the reader's or writer's that holds this state.
  detail::IoCompletion completion(void (*fn)(void*, const boost::system::error_code&, std::size_t), void* target,
                                  detail::HandlerMemory& memory) {
    return {fn, target, &memory, shared_from_this()};
  }

  // Either task stopping: sending ends, waiters of `ended` wake, and a reader
  // waiting for room in a full queue stops.
  void mark_ended() {
    queues.close();
    ended.store(true, std::memory_order_release);
    ended_waiters.notify_all();
    watch_timer.cancel();
    reader.wake();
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

// The writer's end: the queued stream frames are written when `flush` (the
// carrier was released), then the close message; the connection is over.
Task<void> finish_writer(std::shared_ptr<Carrier::State> st, bool flush) {
  // The flush deadline runs from the release (see ~Carrier).
  const auto frames = st->queues.drain_for_close();
  if (flush) {
    try {
      for (const auto& f : frames) (void)co_await st->link->write(f);
    } catch (const boost::system::system_error&) {
      // The connection failed: the close below finds it so.
    }
  }
  st->flush_timer.cancel();
  co_await st->link->close();
  // Whatever way the close went, the connection is over.
  st->link->close_now();
  st->mark_ended();
}

void CarrierWriter::run() {
  auto& q = st_.queues;
  while (true) {
    // The shutdown is looked at first, so frames still queued when the last
    // reference goes are flushed by the shutdown rule: stream frames only.
    if (st_.shutdown.load(std::memory_order_acquire)) {
      asio::co_spawn(st_.ex, finish_writer(st_.shared_from_this(), true), asio::detached);
      return;
    }
    if (auto f = q.take_next(std::move(written_))) {
      detail::count(st_.stats.frames_out, 1);
      detail::count(st_.stats.bytes_out, f->size());
      current_ = std::move(*f);
      st_.link->start_write(current_, st_.completion(&CarrierWriter::written, this, memory_));
      return;
    }
    // A wake-up stored meanwhile is taken at once: look again.
    if (q.park_writer(&CarrierWriter::resume, this)) return;
  }
}

void CarrierWriter::written(void* self, const boost::system::error_code& ec, std::size_t) {
  auto& w = *static_cast<CarrierWriter*>(self);
  if (ec) {
    asio::co_spawn(w.st_.ex, finish_writer(w.st_.shared_from_this(), false), asio::detached);
    return;
  }
  w.written_ = std::move(w.current_);
  w.run();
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

void CarrierReader::run() { st_.link->start_read(buf_, st_.completion(&CarrierReader::read_done, this, memory_)); }

void CarrierReader::read_done(void* self, const boost::system::error_code& ec, std::size_t) {
  auto& r = *static_cast<CarrierReader*>(self);
  auto& st = r.st_;
  st.link->read_ended();
  if (ec) return r.finish();
  if (!st.link->got_binary()) return r.run();
  const std::span<const std::uint8_t> message = r.buf_.view();
  detail::count(st.stats.frames_in, 1);
  detail::count(st.stats.bytes_in, message.size());
  auto frame = parse_frame(message);
  if (!frame) {
    st.end_reason = std::move(frame.error());
    return r.finish();
  }
  switch (r.route(*frame)) {
    case Step::Next: return r.run();
    case Step::End: return r.finish();
    case Step::Waiting: return;  // the slow path reads on
  }
}

CarrierReader::Step CarrierReader::route(const FrameView& fv) {
  if (fv.kind == kind_primary) {
    if (fv.id != 0) return Step::Next;
    return deliver_primary(Bytes(fv.payload.begin(), fv.payload.end()));
  }
  if (fv.kind == kind_numbered_stream) return route_numbered(fv);
  if (is_datagram_kind(fv.kind)) {
    if (fv.payload.size() < min_datagram || fv.payload[2] != fv.kind ||
        brindlet_msp::load_u16(fv.payload.data()) != fv.id) {
      return Step::Next;
    }
    // Handed on in the buffer it was read into; the reader goes on with one
    // from the pool. Not taken (queue full, consumer gone): its buffer goes
    // back to the pool.
    DatagramBuffer datagram(pool_, buf_.exchange(pool_->take()), frame_header_size, fv.payload.size());
    switch (st_.inbox.try_send(std::move(datagram))) {
      case detail::DatagramInbox::Put::Ok: return Step::Next;
      case detail::DatagramInbox::Put::Gone: return Step::End;
      case detail::DatagramInbox::Put::Full:
        detail::count(st_.stats.datagrams_dropped_in, 1);
        return Step::Next;
    }
  }
  // Any other kind is ignored.
  return Step::Next;
}

CarrierReader::Step CarrierReader::route_numbered(const FrameView& fv) {
  auto it = streams_.find(fv.id);
  if (it == streams_.end() && streams_.size() >= max_open_streams) {
    std::erase_if(streams_, [](const auto& entry) { return entry.second->channel.receiver_gone(); });
    if (streams_.size() >= max_open_streams) {
      st_.end_reason = CarrierError::bad_frame(fmt::format("more than {} numbered streams open", max_open_streams));
      return Step::End;
    }
  }
  if (stream_bytes_->held + fv.payload.size() > max_stream_bytes) {
    st_.end_reason = CarrierError::bad_frame(fmt::format("numbered streams hold more than {} bytes", max_stream_bytes));
    return Step::End;
  }
  Bytes payload(fv.payload.begin(), fv.payload.end());
  if (it == streams_.end()) {
    // A new stream is announced first; its payload follows on its own queue.
    auto stream = std::make_shared<StreamReceiver::State>(stream_bytes_);
    IncomingStream incoming{fv.id, StreamReceiver(stream)};
    return announce(fv.id, std::move(stream), std::move(incoming), std::move(payload));
  }
  return deliver(fv.id, it->second, std::move(payload));
}

CarrierReader::Step CarrierReader::deliver_primary(Bytes&& payload) {
  switch (st_.primary.try_send(std::move(payload))) {
    case Put::Ok: return Step::Next;
    case Put::Gone: return Step::End;
    case Put::Full: break;
  }
  held_ = std::move(payload);
  return wait_for_room(Target::Primary, st_.primary);
}

CarrierReader::Step CarrierReader::announce(std::uint16_t id, std::shared_ptr<StreamReceiver::State> stream,
                                            IncomingStream&& incoming, Bytes&& payload) {
  switch (st_.new_streams.try_send(std::move(incoming))) {
    case Channel<IncomingStream>::Put::Ok: break;
    // Nobody takes new streams any more: the announcement is dropped, which
    // lets go of its stream.
    case Channel<IncomingStream>::Put::Gone: return Step::End;
    case Channel<IncomingStream>::Put::Full:
      held_announcement_.emplace(std::move(incoming));
      held_ = std::move(payload);
      held_id_ = id;
      held_stream_ = std::move(stream);
      return wait_for_room(Target::NewStreams, st_.new_streams);
  }
  const auto& opened = streams_.insert_or_assign(id, std::move(stream)).first->second;
  return deliver(id, opened, std::move(payload));
}

// `stream` may be the stream map's own entry: nothing touches it once that
// entry is erased.
CarrierReader::Step CarrierReader::deliver(std::uint16_t id, const std::shared_ptr<StreamReceiver::State>& stream,
                                           Bytes&& payload) {
  const std::size_t size = payload.size();
  switch (stream->channel.try_send(std::move(payload))) {
    case Put::Ok:
      stream->held += size;
      stream_bytes_->held += size;
      return Step::Next;
    case Put::Gone:
      // The consumer dropped this stream: a later frame with its id opens a new one.
      streams_.erase(id);
      return Step::Next;
    case Put::Full: break;
  }
  held_ = std::move(payload);
  held_id_ = id;
  held_stream_ = stream;
  return wait_for_room(Target::Stream, held_stream_->channel);
}

template <class T>
CarrierReader::Step CarrierReader::wait_for_room(Target target, Channel<T>& queue) {
  waiting_ = true;
  target_ = target;
  room_.expires_at(Clock::time_point::max());
  queue.park_sender(room_entry_);
  // The completion holds the carrier's state: the reader waits as part of it.
  room_.async_wait(st_.completion(&CarrierReader::room_done, this, memory_));
  return Step::Waiting;
}

void CarrierReader::room_done(void* self, const boost::system::error_code&, std::size_t) {
  auto& r = *static_cast<CarrierReader*>(self);
  r.waiting_ = false;
  // Out of the queue's waiting senders first, whatever woke the reader.
  switch (r.target_) {
    case Target::Primary: r.st_.primary.unpark_sender(r.room_entry_); break;
    case Target::NewStreams: r.st_.new_streams.unpark_sender(r.room_entry_); break;
    case Target::Stream: r.held_stream_->channel.unpark_sender(r.room_entry_); break;
  }
  if (r.st_.ended.load(std::memory_order_acquire)) {
    r.drop_held();
    return r.finish();
  }
  // Taken out of the held places before they are handed on: a queue still
  // full holds them again.
  Bytes payload = std::move(r.held_);
  auto stream = std::move(r.held_stream_);
  Step step = Step::End;
  switch (r.target_) {
    case Target::Primary: step = r.deliver_primary(std::move(payload)); break;
    case Target::NewStreams: {
      IncomingStream incoming = std::move(*r.held_announcement_);
      r.held_announcement_.reset();
      step = r.announce(r.held_id_, std::move(stream), std::move(incoming), std::move(payload));
      break;
    }
    case Target::Stream: step = r.deliver(r.held_id_, stream, std::move(payload)); break;
  }
  switch (step) {
    case Step::Next: return r.run();
    case Step::End: return r.finish();
    case Step::Waiting: return;
  }
}

void CarrierReader::wake() {
  if (waiting_) room_.cancel();
}

void CarrierReader::drop_held() {
  held_ = Bytes();
  held_stream_.reset();
  // An announcement nobody took lets go of its stream.
  held_announcement_.reset();
}

void CarrierReader::finish() {
  st_.mark_ended();
  for (auto& [id, s] : streams_) s->channel.close_sender();
  streams_.clear();
  st_.primary.close_sender();
  st_.inbox.close_sender();
  st_.new_streams.close_sender();
}

}  // namespace

Task<std::expected<std::shared_ptr<Carrier>, CarrierError>> Carrier::connect(std::string url_text,
                                                                           std::optional<std::string> pin,
                                                                           ConnectOptions options) {
  using Result = std::expected<std::shared_ptr<Carrier>, CarrierError>;
  auto ex = co_await asio::this_coro::executor;
  // The link's streams are built for an io_context's own executor alone.
  const auto* io_ex = detail::io_executor_of(ex);
  if (io_ex == nullptr) {
    co_return std::unexpected(CarrierError::websocket("a carrier is opened from a coroutine on an io_context's executor"));
  }
  const detail::IoExecutor native = *io_ex;
  auto url = detail::parse_ws_url(url_text);
  if (!url) co_return std::unexpected(CarrierError::websocket(url.error()));

  std::optional<tls::ClientConfig> config;
  // Exactly "wss://" turns TLS on; the URL reader takes only "ws" and "wss".
  if (url_text.starts_with("wss://")) {
    tls::ClientOptions tls_options;
    tls_options.tls13_only = options.tls13_only;
    auto built = tls::client_config(pin, "http/1.1", tls_options);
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
  // No temporaries in the awaited expressions: g++ 12 may destroy them twice.
  std::expected<std::unique_ptr<Link>, CarrierError> opened;
  if (config) {
    opened = co_await detail::open_tls_link(native, endpoints, *config, *url);
  } else {
    opened = co_await detail::open_plain_link(native, endpoints, *url);
  }
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  st->link = std::move(*opened);
  st->encrypted = config.has_value();

  set_keepalive(st->link->native_handle());
  if (auto remote = st->link->remote_endpoint()) st->peer = endpoint_text(*remote);

  st->writer.run();
  st->reader.run();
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
    st->inbox.drop_receiver();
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

namespace {

// The next datagram from the inbox: one frame (Asio's own for the wait), and
// no allocation once Asio's per-thread memory for it is warm.
Task<std::optional<DatagramBuffer>> receive_datagram(std::shared_ptr<Carrier::State> st) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<DatagramBuffer>)>(
      [](auto handler, std::shared_ptr<Carrier::State> state) {
        auto& inbox = state->inbox;
        inbox.receive(std::move(handler), std::move(state));
      },
      asio::use_awaitable, std::move(st));
}

}  // namespace

Task<std::optional<std::vector<std::uint8_t>>> Carrier::recv_datagram() {
  auto st = state_;
  auto got = co_await receive_datagram(st);
  if (!got) co_return std::nullopt;
  const auto bytes = got->bytes();
  co_return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

Task<std::optional<DatagramBuffer>> Carrier::recv_datagram_buffer() { return receive_datagram(state_); }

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
