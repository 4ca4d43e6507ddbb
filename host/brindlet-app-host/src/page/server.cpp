// The page server's sockets: the listener task and one task per connection, all
// on the host's single-threaded runtime.
#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without including it

#include "brindlet_app_host/page/server.hpp"

#include "brindlet_app_host/log.hpp"
#include "brindlet_app_host/page/request.hpp"
#include "files.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace brindlet_app_host::page {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

auto with_ec(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

struct Shared {
  PageState state;
  ServeLimits limits;
  asio::thread_pool* blocking;
};

// One connection and the timer that bounds its waits. The timer closes the
// socket when it fires; each arming gets a new generation, so a firing that was
// already queued for an earlier arming does nothing.
struct Connection {
  explicit Connection(tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}
  tcp::socket socket;
  asio::steady_timer timer;
  std::uint64_t generation = 0;
};

void arm(const std::shared_ptr<Connection>& connection, std::chrono::milliseconds after) {
  const std::uint64_t generation = ++connection->generation;
  connection->timer.expires_after(after);
  connection->timer.async_wait(
      [weak = std::weak_ptr<Connection>(connection), generation](error_code ec) {
        if (ec) return;
        const auto c = weak.lock();
        if (!c || c->generation != generation) return;
        error_code ignored;
        c->socket.close(ignored);
      });
}

void disarm(Connection& connection) {
  ++connection.generation;
  connection.timer.cancel();
}

// Reads a page file on the blocking pool and resumes the caller on its own
// executor. (The arguments travel as plain values: a lambda built inside the
// co_await expression is not moved reliably by g++ 12.)
struct ReadOnPool {
  asio::thread_pool* pool;
  template <class Handler>
  void operator()(Handler handler, std::filesystem::path folder, std::string relative) const {
    auto home = asio::get_associated_executor(handler);
    asio::post(*pool, [handler = std::move(handler), home, folder = std::move(folder),
                       relative = std::move(relative)]() mutable {
      std::optional<std::string> bytes = read_page_file(folder, relative);
      asio::post(home, [handler = std::move(handler), bytes = std::move(bytes)]() mutable {
        std::move(handler)(std::move(bytes));
      });
    });
  }
};

asio::awaitable<std::optional<std::string>> read_on_pool(asio::thread_pool& pool,
                                                         std::filesystem::path folder,
                                                         std::string relative) {
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable),
                                          void(std::optional<std::string>)>(
      ReadOnPool{&pool}, asio::use_awaitable, std::move(folder), std::move(relative));
}

PeerAddress peer_of(const tcp::endpoint& endpoint) {
  return PeerAddress{endpoint.address().to_string(), endpoint.port(), endpoint.address().is_v6()};
}

// Reads the request head: within the deadline, at most head_limit bytes (plus
// the last read) before the empty line. None means: close without an answer.
asio::awaitable<std::optional<std::string>> read_head(const std::shared_ptr<Connection>& c,
                                                       const ServeLimits& limits) {
  std::string received;
  received.reserve(2048);
  std::array<char, 2048> buffer;
  arm(c, limits.head_deadline);
  error_code ec;
  while (true) {
    const std::size_t n = co_await c->socket.async_read_some(asio::buffer(buffer), with_ec(ec));
    if (ec == asio::error::eof) {
      // The peer closed its sending side: what came is the head.
      if (received.empty()) co_return std::nullopt;
      break;
    }
    if (ec) co_return std::nullopt;
    const std::size_t searched_to = received.size() >= 3 ? received.size() - 3 : 0;
    received.append(buffer.data(), n);
    if (const auto end = find_head_end(std::string_view(received).substr(searched_to))) {
      received.resize(searched_to + *end);
      break;
    }
    if (received.size() > head_limit) co_return std::nullopt;
  }
  disarm(*c);
  co_return received;
}

// Writes the head and then the body, each whole; a write that stalls past the
// limit closes the connection.
asio::awaitable<bool> write_answer(const std::shared_ptr<Connection>& c, const ServeLimits& limits,
                                   std::string_view head, asio::const_buffer body) {
  const std::size_t total = head.size() + body.size();
  std::size_t sent = 0;
  error_code ec;
  while (sent < total) {
    std::array<asio::const_buffer, 2> rest;
    if (sent < head.size()) {
      rest = {asio::buffer(head) + sent, body};
    } else {
      rest = {body + (sent - head.size()), asio::const_buffer()};
    }
    arm(c, limits.write_stall);
    sent += co_await c->socket.async_write_some(rest, with_ec(ec));
    if (ec) co_return false;
  }
  disarm(*c);
  co_return true;
}

// After the answer: end our sending side, then read and drop what the peer
// still sends until it closes, for a bounded time and amount, so the close
// does not turn into a reset that could destroy the answer in flight.
asio::awaitable<void> finish(const std::shared_ptr<Connection>& c, const ServeLimits& limits) {
  error_code ec;
  c->socket.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  arm(c, limits.linger);
  std::array<char, 4096> buffer;
  std::size_t drained = 0;
  while (drained < (1u << 20)) {
    drained += co_await c->socket.async_read_some(asio::buffer(buffer), with_ec(ec));
    if (ec) break;
  }
  disarm(*c);
  c->socket.close(ec);
}

std::string offer_body(const Shared& shared, const Request& request, const PeerAddress& peer) {
  const PageState& state = shared.state;
  const DoorCertificate cert =
      state.door_certificate ? state.door_certificate->read() : DoorCertificate{};
  const std::string url = offer_url(host_from_head(request.head), state.webtransport_port);
  nlohmann::json object = offer(url, cert.sha256_hex, cert.not_after);
  if (request.link && request.link->size() <= 64 && state.arrival) {
    object["arrival"] = state.arrival(*request.link, peer);
  }
  if (state.reports_address) {
    if (auto address = state.reports_address()) object["reports"] = *address;
  }
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

asio::awaitable<void> answer(std::shared_ptr<Connection> c, PeerAddress peer,
                             std::shared_ptr<const Shared> shared) {
  const auto received = co_await read_head(c, shared->limits);
  if (!received) co_return;
  const Request request = parse_request(*received);
  const PageState& state = shared->state;
  const Route where = route(request.path, state.view_base);

  std::string head;
  std::string owned_body;
  ClipBytes clip;
  asio::const_buffer body;
  switch (where.kind) {
    case Route::Kind::to_next:
      head = general_head("302 Found", "text/plain", 0, "/next/");
      break;
    case Route::Kind::to_view:
      head = view_redirect_head(where.target);
      break;
    case Route::Kind::offer:
      owned_body = offer_body(*shared, request, peer);
      head = general_head("200 OK", "application/json", owned_body.size());
      body = asio::buffer(owned_body);
      break;
    case Route::Kind::clip: {
      const auto id = clip_id(where.target);
      if (id && state.clip_by_link) clip = state.clip_by_link(*id);
      if (!clip) {
        head = std::string(clip_not_found);
        break;
      }
      const auto range = parse_range(request.head, clip->size());
      head = clip_head(range, clip->size());
      if (range) {
        body = asio::buffer(clip->data() + range->first, range->last - range->first + 1);
      } else {
        body = asio::buffer(*clip);
      }
      break;
    }
    case Route::Kind::file: {
      std::optional<std::string> bytes;
      if (auto relative = safe_relative_path(where.target)) {
        bytes = co_await read_on_pool(*shared->blocking, state.page_folder, *relative);
      }
      if (!bytes) {
        head = file_not_found();
        break;
      }
      owned_body = std::move(*bytes);
      head = general_head("200 OK", mime_type(where.target), owned_body.size());
      body = asio::buffer(owned_body);
      break;
    }
  }
  if (!co_await write_answer(c, shared->limits, head, body)) co_return;
  co_await finish(c, shared->limits);
}

// Accept failures that concern one connection or a passing shortage; the
// listener itself is still good.
bool passing_accept_failure(const error_code& ec) {
  if (ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
      ec == asio::error::interrupted || ec == asio::error::would_block ||
      ec == asio::error::try_again) {
    return true;
  }
  if (ec.category() != asio::error::get_system_category()) return false;
  switch (ec.value()) {
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

bool shortage(const error_code& ec) {
  if (ec.category() != asio::error::get_system_category()) return false;
  return ec.value() == EMFILE || ec.value() == ENFILE || ec.value() == ENOBUFS ||
         ec.value() == ENOMEM;
}

asio::awaitable<void> listen(int listener_fd, std::shared_ptr<const Shared> shared) {
  const auto executor = co_await asio::this_coro::executor;
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  const bool v6 = ::getsockname(listener_fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
                  local.ss_family == AF_INET6;
  tcp::acceptor acceptor(executor);
  error_code ec;
  acceptor.assign(v6 ? tcp::v6() : tcp::v4(), listener_fd, ec);
  if (ec) {
    log::warn("page", ec.message());
    ::close(listener_fd);
    co_return;
  }
  asio::steady_timer pause(executor);
  while (true) {
    tcp::socket socket(executor);
    co_await acceptor.async_accept(socket, with_ec(ec));
    if (ec) {
      if (shortage(ec)) {
        // Out of descriptors or memory: give the running connections time to
        // end instead of spinning or giving up the page for good.
        pause.expires_after(std::chrono::milliseconds(100));
        co_await pause.async_wait(with_ec(ec));
        continue;
      }
      if (passing_accept_failure(ec)) continue;
      co_return;
    }
    ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
    const tcp::endpoint remote = socket.remote_endpoint(ec);
    if (ec) continue;
    asio::co_spawn(executor, answer(std::make_shared<Connection>(std::move(socket)),
                                    peer_of(remote), shared),
                   asio::detached);
  }
}

}  // namespace

void serve(boost::asio::io_context& runtime, boost::asio::thread_pool& blocking, int listener_fd,
           PageState state, ServeLimits limits) {
  auto shared = std::make_shared<const Shared>(Shared{std::move(state), limits, &blocking});
  asio::co_spawn(runtime, listen(listener_fd, std::move(shared)), asio::detached);
}

}  // namespace brindlet_app_host::page
