// A one-connection-at-a-time service on 127.0.0.1 for the HTTP client's tests:
// plain TCP or TLS with a self-signed certificate made for the test. It keeps
// what the client sent and answers with scripted bytes. Every wait is bounded.
#pragma once

#include <utility>

#include "page/page_server_fixture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <future>

namespace http_test {

using page_test::TempDir;
namespace fs = std::filesystem;

/// A self-signed certificate for "localhost" and 127.0.0.1, with its key.
struct TestCertificate {
  TempDir dir;
  fs::path cert = dir.path() / "cert.pem";
  fs::path key = dir.path() / "key.pem";
  explicit TestCertificate(std::string_view names = "DNS:localhost,IP:127.0.0.1") {
    const auto [status, out] = page_test::run_command(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj /CN=test -addext subjectAltName=" + std::string(names) + " -keyout " +
        key.string() + " -out " + cert.string() + " 2>&1");
    if (status != 0) throw std::runtime_error("openssl req: " + out);
  }
};

/// How the service ends a connection after its answer.
enum class Ending {
  notify,  ///< TLS close_notify, then close
  drop,    ///< close TCP without ending TLS
  at_once, ///< close right after accepting, before reading anything
};

class FakeService {
 public:
  /// `certificate` null: plain TCP.
  explicit FakeService(const TestCertificate* certificate = nullptr) {
    listener_ = page_test::loopback_listener(&port_);
    if (certificate) {
      ctx_ = SSL_CTX_new(TLS_server_method());
      if (SSL_CTX_use_certificate_file(ctx_, certificate->cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
          SSL_CTX_use_PrivateKey_file(ctx_, certificate->key.c_str(), SSL_FILETYPE_PEM) != 1) {
        throw std::runtime_error("server certificate");
      }
    }
  }
  ~FakeService() {
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
    if (ctx_) SSL_CTX_free(ctx_);
  }

  std::uint16_t port() const { return port_; }

  /// Serves the next connection on a thread: reads the request head and as many
  /// body bytes as its Content-Length says, then writes `answer` and ends.
  /// `answer_after_head`: answer as soon as the head is in.
  void serve_once(std::string answer, Ending ending = Ending::notify) {
    if (thread_.joinable()) thread_.join();
    received_.clear();
    thread_ = std::thread([this, answer = std::move(answer), ending] { serve(answer, ending); });
  }

  /// What the client sent (after the connection ended).
  std::string received() {
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  void serve(const std::string& answer, Ending ending) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    if (ending == Ending::at_once) {
      ::close(fd);
      return;
    }
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    SSL* ssl = nullptr;
    if (ctx_) {
      ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        ::close(fd);
        ERR_clear_error();
        return;
      }
    }
    auto read_some = [&](char* buf, int n) -> int {
      return ssl ? SSL_read(ssl, buf, n) : static_cast<int>(::recv(fd, buf, n, 0));
    };
    char buf[16384];
    std::size_t want = std::string::npos;
    while (want == std::string::npos || received_.size() < want) {
      const int n = read_some(buf, sizeof buf);
      if (n <= 0) break;
      received_.append(buf, static_cast<std::size_t>(n));
      const std::size_t end = received_.find("\r\n\r\n");
      if (want == std::string::npos && end != std::string::npos) {
        const std::size_t at = received_.find("Content-Length: ");
        const std::size_t length = at == std::string::npos ? 0 : std::stoul(received_.substr(at + 16));
        want = end + 4 + length;
      }
    }
    std::size_t sent = 0;
    while (sent < answer.size()) {
      const int chunk = static_cast<int>(std::min<std::size_t>(answer.size() - sent, 1 << 14));
      const int n = ssl ? SSL_write(ssl, answer.data() + sent, chunk)
                        : static_cast<int>(::send(fd, answer.data() + sent, chunk, MSG_NOSIGNAL));
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    if (ssl) {
      if (ending == Ending::notify) SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    ERR_clear_error();
    ::close(fd);
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  SSL_CTX* ctx_ = nullptr;
  std::thread thread_;
  std::string received_;
};

/// Runs one client task to its end on a fresh runtime (at most 20 s).
template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto result = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run_for(std::chrono::seconds(20));
  if (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    throw std::runtime_error("client task did not end");
  }
  return result.get();
}

inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace http_test
