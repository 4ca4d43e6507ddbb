// The page server's sockets: the listener task and one task per connection, all
// on the host's single-threaded runtime.
#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without including it

#include "brindlet_app_host/page/server.hpp"

#include "brindlet_app_host/log.hpp"
#include "brindlet_app_host/page/request.hpp"
#include "connection.hpp"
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

#include <algorithm>
#include <array>
#include <cerrno>
#include <expected>
#include <span>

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

// A page file is sent in pieces of this size, so each connection holds at most
// one piece whatever the size of the file.
constexpr std::size_t piece_size = 64 * 1024;
using Piece = std::array<char, piece_size>;

// Runs `work` on the blocking pool and resumes the caller on its own executor
// with what it gave.
template <class Result>
struct RunOnPool {
  asio::thread_pool* pool;
  template <class Handler, class Work>
  void operator()(Handler handler, Work work) const {
    auto home = asio::get_associated_executor(handler);
    asio::post(*pool, [handler = std::move(handler), home, work = std::move(work)]() mutable {
      Result result = work();
      asio::post(home, [handler = std::move(handler), result = std::move(result)]() mutable {
        std::move(handler)(std::move(result));
      });
    });
  }
};

template <class Result, class Work>
asio::awaitable<Result> on_pool(asio::thread_pool& pool, Work work) {
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result)>(
      RunOnPool<Result>{&pool}, asio::use_awaitable, std::move(work));
}

// The work items travel as plain structs made before the co_await expression:
// a lambda or an aggregate built inside it is not moved reliably by g++ 12.
using Opened = std::expected<std::shared_ptr<const PageFile>, FileFailure>;
struct OpenWork {
  std::filesystem::path folder;
  std::string relative;
  Opened operator()() const { return open_page_file(folder, relative); }
};

// The piece and the file are shared with the pool, so a runtime stopped while
// a read is under way leaves the read nothing freed to write into.
using Read = std::expected<std::size_t, FileFailure>;
struct ReadWork {
  std::shared_ptr<const PageFile> file;
  std::uint64_t offset;
  std::shared_ptr<Piece> piece;
  Read operator()() const {
    const std::uint64_t left = file->size() - offset;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece->size()));
    return file->read_at(offset, std::span(piece->data(), want));
  }
};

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

// Writes both buffers whole, counting what was handed to the socket.
asio::awaitable<bool> write_all(const std::shared_ptr<Connection>& c,
                                std::array<asio::const_buffer, 2> rest) {
  error_code ec;
  while (rest[0].size() + rest[1].size() > 0) {
    const std::size_t n = co_await c->socket.async_write_some(rest, with_ec(ec));
    if (ec) co_return false;
    const std::size_t first = std::min(n, rest[0].size());
    rest[0] += first;
    rest[1] += n - first;
    c->sent += n;
  }
  co_return true;
}

// The answer from memory: the head and the body, under the progress rule.
asio::awaitable<bool> write_answer(const std::shared_ptr<Connection>& c, const ServeLimits& limits,
                                   std::string_view head, asio::const_buffer body) {
  watch_progress(c, limits, head.size() + body.size());
  const bool done = co_await write_all(c, {asio::buffer(head), body});
  disarm(*c);
  co_return done;
}

// A page file's answer: the head, then the file a piece at a time, each read on
// the pool; the first piece goes out with the head. A file that cannot be read
// before anything was sent gets "not here" (or 503 when the system is short);
// once the head is out, a failed read or a file that shrank ends the
// connection, and the peer sees the answer cut short of its Content-Length.
asio::awaitable<bool> write_file(const std::shared_ptr<Connection>& c, const Shared& shared,
                                 std::shared_ptr<const PageFile> file, std::string_view type) {
  const std::uint64_t size = file->size();
  auto piece = std::make_shared<Piece>();
  Read got = std::size_t{0};
  if (size > 0) {
    ReadWork first{file, 0, piece};
    got = co_await on_pool<Read>(*shared.blocking, std::move(first));
  }
  if (!got || (size > 0 && *got == 0)) {
    const std::string refusal =
        !got && got.error() == FileFailure::shortage ? service_unavailable() : file_not_found();
    co_return co_await write_answer(c, shared.limits, refusal, {});
  }
  const std::string head = general_head("200 OK", type, size);
  watch_progress(c, shared.limits, head.size() + size);
  std::uint64_t offset = 0;
  bool done = co_await write_all(c, {asio::buffer(head), asio::buffer(piece->data(), *got)});
  offset += *got;
  while (done && offset < size) {
    ReadWork next{file, offset, piece};
    got = co_await on_pool<Read>(*shared.blocking, std::move(next));
    if (!got || *got == 0) {
      done = false;
      break;
    }
    done = co_await write_all(c, {asio::buffer(piece->data(), *got), asio::const_buffer()});
    offset += *got;
  }
  disarm(*c);
  co_return done;
}

// After the answer: end our sending side, then read and drop what the peer
// still sends until it closes, for a bounded time and amount, so the close
// does not turn into a reset that could destroy the answer in flight.
asio::awaitable<void> finish(const std::shared_ptr<Connection>& c, const ServeLimits& limits) {
  c->idle = true;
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
  c->idle = false;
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
      Opened file = std::unexpected(FileFailure::not_here);
      if (auto relative = safe_relative_path(where.target)) {
        OpenWork open{state.page_folder, std::move(*relative)};
        file = co_await on_pool<Opened>(*shared->blocking, std::move(open));
      }
      if (file) {
        std::shared_ptr<const PageFile> opened = std::move(*file);
        const std::string_view type = mime_type(where.target);
        if (!co_await write_file(c, *shared, std::move(opened), type)) co_return;
        co_await finish(c, shared->limits);
        co_return;
      }
      head = file.error() == FileFailure::shortage ? service_unavailable() : file_not_found();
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

}  // namespace

struct PageServer::Parts {
  tcp::acceptor acceptor;
  std::shared_ptr<Connections> open = std::make_shared<Connections>();
  bool stopped = false;
};

void PageServer::stop() {
  if (parts_->stopped) return;
  parts_->stopped = true;
  error_code ignored;
  parts_->acceptor.close(ignored);
  parts_->open->close_all();
}

namespace {

asio::awaitable<void> listen(std::shared_ptr<PageServer::Parts> parts, std::shared_ptr<const Shared> shared) {
  const auto executor = co_await asio::this_coro::executor;
  tcp::acceptor& acceptor = parts->acceptor;
  error_code ec;
  asio::steady_timer pause(executor);
  const auto& open = parts->open;
  const std::size_t cap = std::max<std::size_t>(shared->limits.max_connections, 1);
  while (!parts->stopped) {
    tcp::socket socket(executor);
    co_await acceptor.async_accept(socket, with_ec(ec));
    // A connection taken just before the stop is not answered.
    if (parts->stopped) co_return;
    if (ec) {
      if (shortage(ec)) {
        // Out of descriptors or memory: give the running connections time to
        // end instead of spinning or giving up the page for good. (The failure
        // comes before the queue is looked at, so it does not tell that anyone
        // is waiting: closing an idle connection here could close the only one.)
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
    while (open->size() >= cap && open->close_oldest()) {
    }
    asio::co_spawn(executor, answer(std::make_shared<Connection>(std::move(socket), open),
                                    peer_of(remote), shared),
                   asio::detached);
  }
}

}  // namespace

std::shared_ptr<PageServer> serve(boost::asio::io_context& runtime, boost::asio::thread_pool& blocking,
                                  int listener_fd, PageState state, ServeLimits limits) {
  auto shared = std::make_shared<const Shared>(Shared{std::move(state), limits, &blocking});
  auto parts = std::make_shared<PageServer::Parts>(PageServer::Parts{tcp::acceptor(runtime.get_executor())});
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  const bool v6 = ::getsockname(listener_fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
                  local.ss_family == AF_INET6;
  error_code ec;
  parts->acceptor.assign(v6 ? tcp::v6() : tcp::v4(), listener_fd, ec);
  if (ec) {
    log::warn("page", ec.message());
    ::close(listener_fd);
    parts->stopped = true;
    return std::make_shared<PageServer>(std::move(parts));
  }
  asio::co_spawn(runtime, listen(parts, std::move(shared)), asio::detached);
  return std::make_shared<PageServer>(std::move(parts));
}

}  // namespace brindlet_app_host::page
