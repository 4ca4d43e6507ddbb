// Serving a 4 MiB clip over loopback: the page server's whole answer (head
// reading, clip lookup, range check, head and body writes, lingering close)
// against a plain Asio server that reads the request and writes the same
// buffer. Each iteration is one connection, as browsers make them.
#include <utility>

#include "brindlet_app_host/page/server.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr std::size_t clip_size = 4u << 20;
const std::string request = "GET /clip/c0ffee.mp4 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// The function-local static fills the buffer on the first call and keeps it until exit. Callers
// share that one vector through the pointer, so both servers send the same memory and an
// asynchronous write can refer to it without holding a copy.
const brindlet_app_host::page::ClipBytes& clip() {
  static const auto bytes = std::make_shared<const std::vector<std::uint8_t>>(clip_size, 0x5a);
  return bytes;
}

// Port 0 in the zeroed address lets the kernel pick a free port, which getsockname reads back for
// the caller. The socket already listens on return, so a client may connect before the server's
// first accept and wait in the backlog.
int loopback_listener(std::uint16_t* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    std::abort();
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

// One request on a fresh connection; the bytes of the answer.
std::size_t fetch(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A receive that stalls for 10 seconds fails instead of hanging the benchmark; the loop below
  // then ends and the caller sees a short count.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  // 256 KiB kept per thread, so only the first fetch pays for the allocation; a 4 MiB clip takes
  // at least 16 reads.
  static thread_local std::vector<char> buffer(1 << 18);
  std::size_t total = 0;
  while (true) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    // Zero means the server closed its side, negative an error or the timeout. The answer is not
    // parsed, so the connection's end is the only sign that it is complete.
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return total;
}

// A runtime thread for one server.
class Runtime {
 public:
  Runtime() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~Runtime() {
    // stop() makes run() return although the work guard still holds it. The thread has to be
    // joined before the members go, as destroying a joinable std::thread terminates the program.
    io_.stop();
    thread_.join();
    pool_.join();
  }
  asio::io_context& io() { return io_; }
  asio::thread_pool& pool() { return pool_; }

 private:
  asio::io_context io_;
  // Keeps run() from returning while nothing has been posted yet, since the thread starts before a
  // server is given to the context.
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool pool_{1};
  // Declared last because members are built in declaration order: the new thread calls io_.run()
  // at once and needs the context to exist.
  std::thread thread_;
};

void BM_PageServerClip(benchmark::State& state) {
  Runtime runtime;
  std::uint16_t port = 0;
  const int fd = loopback_listener(&port);
  brindlet_app_host::page::PageState page;
  page.page_folder = "/nonexistent";
  // Each link gets the same clip, so the lookup costs no more than copying a shared pointer.
  page.clip_by_link = [](std::string_view) { return clip(); };
  brindlet_app_host::page::serve(runtime.io(), runtime.pool(), fd, std::move(page));
  for (auto _ : state) {
    const std::size_t got = fetch(port);
    // The count includes the response head, so a full answer is larger than the clip; hence a
    // lower bound and not equality.
    if (got < clip_size) state.SkipWithError("short answer");
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * clip_size));
}

// Baseline: read the request head, write the buffer with one async_write, close.
asio::awaitable<void> plain_answer(tcp::socket socket) {
  boost::system::error_code ec;
  asio::streambuf head;
  co_await asio::async_read_until(socket, head, "\r\n\r\n", asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  co_await asio::async_write(socket, asio::buffer(*clip()), asio::redirect_error(asio::use_awaitable, ec));
  // Ends the sending side after the queued bytes, which gives the client the zero-length read that
  // finishes its loop. The error_code overloads report failure without throwing.
  socket.shutdown(tcp::socket::shutdown_send, ec);
  socket.close(ec);
}

asio::awaitable<void> plain_listen(int fd) {
  const auto executor = co_await asio::this_coro::executor;
  // Adopts the descriptor, already bound and listening, and closes it when the acceptor is
  // destroyed.
  tcp::acceptor acceptor(executor, tcp::v4(), fd);
  while (true) {
    boost::system::error_code ec;
    tcp::socket socket(executor);
    co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    // Spawned on its own so that the loop goes straight back to accepting.
    asio::co_spawn(executor, plain_answer(std::move(socket)), asio::detached);
  }
}

void BM_PlainAsioWrite(benchmark::State& state) {
  Runtime runtime;
  std::uint16_t port = 0;
  const int fd = loopback_listener(&port);
  asio::co_spawn(runtime.io(), plain_listen(fd), asio::detached);
  for (auto _ : state) {
    const std::size_t got = fetch(port);
    if (got < clip_size) state.SkipWithError("short answer");
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * clip_size));
}

// Wall-clock time, because the server works on the runtime's thread and the CPU time of the
// benchmark's own thread would leave that out.
BENCHMARK(BM_PlainAsioWrite)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PageServerClip)->UseRealTime()->MinTime(2.0);

}  // namespace
