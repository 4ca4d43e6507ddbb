// Saving a 256 MiB clip over loopback: the whole download (request, head
// reading, exclusive file under a free name, the copy, the length check)
// against a bare loop that sends the same request, skips the same head and
// receives into the same 8192-byte buffer, writing each piece to a file. Both
// fetch from the same server thread, which answers every connection with the
// same head and body.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "brindlet_player/clips.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t body_size = std::size_t{256} << 20;

class Server {
 public:
  Server() : body_(std::size_t{1} << 20, 'c') {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) std::abort();
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~Server() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  void serve() {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nContent-Length: " +
                             std::to_string(body_size) + "\r\nConnection: close\r\n\r\n";
    while (true) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      bool ok = ::send(c, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
      for (std::size_t sent = 0; ok && sent < body_size;) {
        const std::size_t n = std::min(body_.size(), body_size - sent);
        const ssize_t w = ::send(c, body_.data(), n, MSG_NOSIGNAL);
        if (w <= 0) ok = false;
        else sent += static_cast<std::size_t>(w);
      }
      ::close(c);
    }
  }

  std::string body_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

Server& server() {
  static Server s;
  return s;
}

fs::path folder() {
  // Memory-backed when the system has it, so that the disk plays no part.
  static const fs::path f = [] {
    const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    fs::path p = base / ("brindlet-clip-bench-" + std::to_string(::getpid()));
    fs::create_directories(p);
    return p;
  }();
  return f;
}

void BM_ClipDownload(benchmark::State& state) {
  const std::string address = "http://127.0.0.1:" + std::to_string(server().port()) + "/clip/abc.mp4";
  for (auto _ : state) {
    const auto out = brindlet_player::clip_download::run(address, folder());
    if (!out.path || out.bytes != body_size) {
      state.SkipWithError(out.error.value_or("short").c_str());
      break;
    }
    state.PauseTiming();
    fs::remove(*out.path);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body_size));
}

// The least a download must do: the same request on the same kind of socket,
// then receive and write until the peer closes.
void BM_BareReceiveAndWrite(benchmark::State& state) {
  const std::string request = "GET /clip/abc.mp4 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server().port()) +
                              "\r\nConnection: close\r\nAccept: video/mp4\r\n\r\n";
  const fs::path path = folder() / "bare.mp4";
  std::vector<char> buffer(8192);
  for (auto _ : state) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(server().port());
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
    (void)::send(s, request.data(), request.size(), MSG_NOSIGNAL);
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::size_t total = 0;
    bool in_body = false;
    std::string head;
    while (true) {
      const ssize_t n = ::recv(s, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      const char* from = buffer.data();
      std::size_t size = static_cast<std::size_t>(n);
      if (!in_body) {
        head.append(from, size);
        const auto end = head.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        in_body = true;
        from = head.data() + end + 4;
        size = head.size() - end - 4;
      }
      if (size > 0 && ::write(file, from, size) != static_cast<ssize_t>(size)) std::abort();
      total += size;
    }
    ::close(file);
    ::close(s);
    if (total != body_size) {
      state.SkipWithError("short");
      break;
    }
    state.PauseTiming();
    fs::remove(path);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body_size));
}

BENCHMARK(BM_ClipDownload)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareReceiveAndWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
