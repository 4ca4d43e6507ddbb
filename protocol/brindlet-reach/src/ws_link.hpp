// The carrier's WebSocket connection, plain or over TLS, and how it ends.
//
// Beast ends a WebSocket connection (after a close handshake, or after failing
// one for a protocol violation of the peer) with a "teardown" that, for a client,
// waits until the peer closes TCP. A peer that keeps TCP open would then hold the
// carrier's reader for ever. The layer below the carrier's WebSocket stream
// therefore has a type of its own (`FewBufferWrites`) whose teardown closes the
// socket at once, and every connection gets a deadline for its closing handshake.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <memory>
#include <optional>
#include <utility>  // before Asio: its awaitable.hpp uses std::exchange

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "brindlet_reach/tls.hpp"
#include "brindlet_reach/ws.hpp"
#include "handler_memory.hpp"

namespace brindlet_reach::detail {

using ws::Frame;
using ws::Task;
using ws::close_deadline;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

// No rate limit (as Beast's `unlimited_rate_policy`). It counts what the TCP
// stream does for Beast (`watch`), which is how the carrier sees that Beast's
// reader stopped taking bytes off the socket.
class CarrierRate {
 public:
  // Runtime thread only.
  struct Watch {
    std::uint32_t reads_open = 0;   // socket reads under way
    std::uint32_t writes_open = 0;  // socket writes under way
    std::uint64_t events = 0;       // socket reads started or ended, control frames received
    bool ping_owed = false;         // the last control frame was a ping, and no socket read followed it
  };
  Watch watch;

 private:
  friend class boost::beast::rate_policy_access;
  static constexpr std::size_t all = static_cast<std::size_t>(-1);
  std::size_t available_read_bytes() noexcept {
    ++watch.reads_open;
    ++watch.events;
    // A new socket read means Beast's reader is past any pong it owed.
    watch.ping_owed = false;
    return all;
  }
  std::size_t available_write_bytes() noexcept {
    ++watch.writes_open;
    return all;
  }
  void transfer_read_bytes(std::size_t) noexcept {
    // An operation on empty buffers ends without having started here.
    if (watch.reads_open) --watch.reads_open;
    ++watch.events;
  }
  void transfer_write_bytes(std::size_t) noexcept {
    if (watch.writes_open) --watch.writes_open;
  }
  void on_timer() const noexcept {}
};

// The carrier's TCP stream on `Executor`: the io_context's own executor type.
// Each of Beast's layers holds and moves a work guard of the stream's executor
// with every step of a write, and the type-erased `any_io_executor` makes every
// such move an indirect call (about 250 instructions per datagram written).
template <class Executor>
using TcpStreamOn = beast::basic_stream<tcp, Executor, CarrierRate>;
using IoExecutor = asio::io_context::executor_type;

// At most `capacity` buffers of a longer sequence, held by value. Copying it
// copies no more than that, wherever it is moved to.
class FewBuffers {
 public:
  static constexpr std::size_t capacity = 4;
  using value_type = asio::const_buffer;
  using const_iterator = const asio::const_buffer*;

  template <class ConstBufferSequence>
  explicit FewBuffers(const ConstBufferSequence& buffers) {
    auto it = asio::buffer_sequence_begin(buffers);
    const auto end = asio::buffer_sequence_end(buffers);
    for (; it != end && count_ < capacity; ++it) {
      const asio::const_buffer b(*it);
      if (b.size() != 0) pieces_[count_++] = b;
    }
  }
  const_iterator begin() const { return pieces_.data(); }
  const_iterator end() const { return pieces_.data() + count_; }

 private:
  std::array<asio::const_buffer, capacity> pieces_{};
  std::size_t count_ = 0;
};

// The layer right below the WebSocket stream. Beast writes every message with
// Asio's `async_write`, which hands each write a block of 64 buffers (over 1 KiB)
// that every layer below copies into its operation; such operations are too
// large for Asio's per-thread recycling of operation memory, so each write
// allocated. Here each write takes at most four buffers (a write may send
// fewer bytes than given; `async_write` goes on with the rest), so the
// operations stay small and are recycled: steady writing allocates nothing.
// Reads pass through unchanged.
template <class Lower>
class FewBufferWrites {
 public:
  using next_layer_type = Lower;
  using executor_type = typename Lower::executor_type;

  template <class... Args>
  explicit FewBufferWrites(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Lower& next_layer() noexcept { return next_; }
  const Lower& next_layer() const noexcept { return next_; }

  template <class MutableBufferSequence, class Handler>
  auto async_read_some(const MutableBufferSequence& buffers, Handler&& handler) {
    return next_.async_read_some(buffers, std::forward<Handler>(handler));
  }
  template <class ConstBufferSequence, class Handler>
  auto async_write_some(const ConstBufferSequence& buffers, Handler&& handler) {
    return next_.async_write_some(FewBuffers(buffers), std::forward<Handler>(handler));
  }

 private:
  Lower next_;
};

template <class Executor>
using PlainWsOn = websocket::stream<FewBufferWrites<TcpStreamOn<Executor>>>;
template <class Executor>
using TlsWsOn = websocket::stream<FewBufferWrites<beast::ssl_stream<TcpStreamOn<Executor>>>>;

template <class Socket>
void close_socket(Socket& s) {
  boost::system::error_code ignored;
  s.shutdown(tcp::socket::shutdown_both, ignored);
  s.close(ignored);
}

// Found by argument-dependent lookup from Beast's WebSocket code, and more
// specialised than Beast's own: the socket is closed without waiting for the peer.
// Over TLS no close_notify is exchanged; the WebSocket close messages (when there
// were any) already ended the conversation.
template <class Lower, class Handler>
void async_teardown(beast::role_type, FewBufferWrites<Lower>& stream, Handler&& handler) {
  close_socket(beast::get_lowest_layer(stream).socket());
  asio::post(stream.get_executor(),
             beast::bind_front_handler(std::forward<Handler>(handler), boost::system::error_code{}));
}

// The buffer Beast reads one message into (a dynamic buffer over a `Frame`), so
// that a received datagram can be handed on in it rather than copied out. The
// vector's size is how far it has ever grown; `size()` is what the message
// filled. Clearing keeps the bytes, so a reused buffer grows no more.
class MessageBuffer {
 public:
  using const_buffers_type = asio::const_buffer;
  using mutable_buffers_type = asio::mutable_buffer;

  explicit MessageBuffer(Frame bytes = {}) : bytes_(std::move(bytes)) {}

  std::size_t size() const { return used_; }
  // Beast refuses larger messages before it asks for room.
  std::size_t max_size() const { return ws::message_limit; }
  std::size_t capacity() const { return bytes_.size(); }
  const_buffers_type data() const { return {bytes_.data(), used_}; }
  mutable_buffers_type prepare(std::size_t n) {
    if (n > max_size() - used_) throw std::length_error("message buffer overflow");
    if (used_ + n > bytes_.size()) bytes_.resize(used_ + n);
    return {bytes_.data() + used_, n};
  }
  void commit(std::size_t n) { used_ += std::min(n, bytes_.size() - used_); }
  void consume(std::size_t n) {
    n = std::min(n, used_);
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(n));
    used_ -= n;
  }

  void clear() { used_ = 0; }
  std::span<const std::uint8_t> view() const { return {bytes_.data(), used_}; }
  // Takes the whole vector (the message is its first `size()` bytes) and puts
  // `next` in its place, empty.
  Frame exchange(Frame next) {
    used_ = 0;
    return std::exchange(bytes_, std::move(next));
  }

 private:
  Frame bytes_;
  std::size_t used_ = 0;
};

// One WebSocket connection, plain or over TLS. The writer task is its only sender
// and the reader task its only receiver; Beast allows one of each at a time.
struct Link {
  virtual ~Link() = default;
  // Sends one frame as one binary message; a failure is thrown as
  // `boost::system::system_error`. Not a coroutine of its own: the writer
  // awaits Beast's operation directly, so a write costs no extra coroutine
  // frame, and the completion handler is Asio's plain one (a wrapper around it
  // makes every move of Beast's operations dearer).
  virtual Task<std::size_t> write(const Frame& frame) = 0;
  // Starts writing one frame as one binary message; `done` is called once it
  // is written or failed. `frame` stays alive and unchanged until then. The
  // operation's memory comes from `done`'s allocator.
  virtual void start_write(const Frame& frame, IoCompletion done) = 0;
  // Starts reading one message into `buf` (cleared first); `done` is called
  // with how it went, and `got_binary` then tells the message's type. The
  // reader calls `read_ended` once it is back.
  virtual void start_read(MessageBuffer& buf, IoCompletion done) = 0;
  virtual bool got_binary() const = 0;
  virtual void read_ended() {
    reading = false;
    ++reads_done;
  }
  // A close message; gives up (and drops the connection) after `close_deadline`.
  virtual Task<void> close() = 0;
  // Called once the handshake has succeeded: Beast's own closing timer is set
  // to `close_deadline` (the bound that holds is the guard of `close` and the
  // teardown above).
  virtual void opened() = 0;
  // Shuts the TCP socket down and closes it, at once; pending operations fail.
  virtual void close_now() = 0;
  // The socket's descriptor, for options Asio does not name.
  virtual int native_handle() = 0;
  // The TCP peer, when the system reports it.
  virtual std::optional<tcp::endpoint> remote_endpoint() = 0;

  // What the carrier's watch looks at. Beast writes its own answers (a pong, the
  // close message after a protocol violation, the answer to the peer's close)
  // only once no other write holds the connection, and its reader waits for
  // that without a timer of its own.
  struct Activity {
    // Changes whenever Beast's reader moves: a socket read started or ended, a
    // control frame, a message handed over.
    std::uint64_t events = 0;
    // The carrier's read is under way, Beast's reader is off the socket, a write
    // is stuck in the socket, and the reader owes no pong: it waits to write a
    // close message.
    bool close_held = false;
  };
  virtual Activity activity() const = 0;

 protected:
  bool reading = false;          // a read of the carrier's reader is under way
  std::uint64_t reads_done = 0;  // reads the carrier's reader is back from
};

template <class Ws>
struct WsLink final : Link {
  template <class... Args>
  explicit WsLink(Args&&... args) : ws(std::forward<Args>(args)...) {}

  Task<std::size_t> write(const Frame& frame) override { return ws.async_write(asio::buffer(frame), asio::use_awaitable); }

  void start_write(const Frame& frame, IoCompletion done) override {
    ws.async_write(asio::buffer(frame), std::move(done));
  }
  void start_read(MessageBuffer& buf, IoCompletion done) override {
    buf.clear();
    reading = true;
    ws.async_read(buf, std::move(done));
  }
  bool got_binary() const override { return ws.got_binary(); }

  Task<void> close() override {
    auto ex = co_await asio::this_coro::executor;
    // A peer that never answers the close message must not hold the writer.
    auto guard = std::make_shared<asio::steady_timer>(ex, close_deadline);
    guard->async_wait([this, guard](const boost::system::error_code& ec) {
      if (!ec) close_now();
    });
    boost::system::error_code ec;
    co_await ws.async_close(websocket::close_code::none, asio::redirect_error(asio::use_awaitable, ec));
    guard->cancel();
  }

  void opened() override {
    websocket::stream_base::timeout t;
    t.handshake_timeout = close_deadline;  // Beast times the closing handshake with it
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws.set_option(t);
    ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
      auto& w = watch();
      ++w.events;
      w.ping_owed = kind == websocket::frame_type::ping;
    });
  }

  void close_now() override { close_socket(beast::get_lowest_layer(ws).socket()); }
  int native_handle() override { return beast::get_lowest_layer(ws).socket().native_handle(); }
  std::optional<tcp::endpoint> remote_endpoint() override {
    boost::system::error_code ec;
    auto ep = beast::get_lowest_layer(ws).socket().remote_endpoint(ec);
    if (ec) return std::nullopt;
    return ep;
  }

  Activity activity() const override {
    const auto& w = beast::get_lowest_layer(ws).rate_policy().watch;
    return {w.events + reads_done, reading && w.reads_open == 0 && w.writes_open > 0 && !w.ping_owed};
  }

  CarrierRate::Watch& watch() { return beast::get_lowest_layer(ws).rate_policy().watch; }

  Ws ws;
};

template <class Executor>
struct TlsLink final : Link {
  TlsLink(Executor ex, tls::ClientConfig config)
      : config(std::move(config)), ctx(make_context(this->config)), inner(ex, ctx) {}

  static asio::ssl::context make_context(const tls::ClientConfig& config) {
    // The Asio context takes one reference of the OpenSSL context.
    SSL_CTX_up_ref(config.native());
    return asio::ssl::context(config.native());
  }

  Task<std::size_t> write(const Frame& f) override { return inner.write(f); }
  void start_write(const Frame& f, IoCompletion done) override { inner.start_write(f, std::move(done)); }
  void start_read(MessageBuffer& b, IoCompletion done) override { inner.start_read(b, std::move(done)); }
  bool got_binary() const override { return inner.got_binary(); }
  Task<void> close() override { return inner.close(); }
  void opened() override { inner.opened(); }
  void close_now() override { inner.close_now(); }
  int native_handle() override { return inner.native_handle(); }
  std::optional<tcp::endpoint> remote_endpoint() override { return inner.remote_endpoint(); }
  Activity activity() const override { return inner.activity(); }
  void read_ended() override { inner.read_ended(); }

  tls::ClientConfig config;
  asio::ssl::context ctx;
  WsLink<TlsWsOn<Executor>> inner;
};

}  // namespace brindlet_reach::detail
