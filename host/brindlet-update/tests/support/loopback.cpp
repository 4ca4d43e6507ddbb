/*
 * Makes short-lived test certificates with the openssl program and runs a scripted server on one
 * background thread. The serve loop takes connections one after another, wraps each in a PlainPeer
 * or, after a TLS handshake, a TlsPeer, and lets the next script run to its end before accepting
 * again. Request heads and the connection count are written on that thread and read by the test,
 * so mutex_ guards both; the port is settled before the thread starts and needs no lock.
 */
#include "support/loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace update_test {

namespace {

// The tool's output is dropped and its exit status alone decides, so the exception names the
// command and not the reason.
void run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
}

PemPair make_ca(const std::filesystem::path& folder, const std::string& name) {
  PemPair ca{folder / (name + ".pem"), folder / (name + ".key")};
  run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj '/CN=" + name +
      "' -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign -keyout " +
      ca.key.string() + " -out " + ca.cert.string());
  return ca;
}

PemPair make_server(const std::filesystem::path& folder, const std::string& name, const PemPair& ca) {
  PemPair server{folder / (name + ".pem"), folder / (name + ".key")};
  const auto csr = folder / (name + ".csr");
  const auto ext = folder / (name + ".ext");
  // The unnamed stream closes at the end of this statement, so the file is complete before openssl
  // reads it. A client that connects by IP address needs an IP entry here, as a DNS name does not
  // match one.
  std::ofstream(ext) << "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\n"
                        "extendedKeyUsage=serverAuth\n";
  run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost -keyout " +
      server.key.string() + " -out " + csr.string());
  run("openssl x509 -req -in " + csr.string() + " -CA " + ca.cert.string() + " -CAkey " + ca.key.string() +
      " -CAcreateserial -days 2 -extfile " + ext.string() + " -out " + server.cert.string());
  return server;
}

class PlainPeer : public Peer {
 public:
  PlainPeer(int fd, std::function<void(std::string)> keep) : fd_(fd), keep_(std::move(keep)) {}

  std::string read_request() override {
    std::string head;
    char c;
    // Reads one byte at a time so that nothing after the blank line is taken off the connection. A
    // close in the middle of a head returns "" and the part read is not kept.
    while (!head.ends_with("\r\n\r\n")) {
      if (receive(&c, 1) <= 0) return "";
      head += c;
    }
    keep_(head);
    return head;
  }

  void send(std::string_view bytes) override {
    while (!bytes.empty()) {
      // One call may take just part of the bytes, hence the loop. A client that has gone ends it
      // quietly, since some tests hang up early on purpose.
      const long n = transmit(bytes.data(), bytes.size());
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  void wait_closed(std::chrono::milliseconds most) override {
    pollfd p{fd_, POLLIN, 0};
    const auto until = std::chrono::steady_clock::now() + most;
    char buffer[256];
    while (std::chrono::steady_clock::now() < until) {
      // Data that still arrives is read and dropped; a close or an error ends the wait. The 50 ms
      // poll lets the loop look at the deadline even when the client is silent.
      if (::poll(&p, 1, 50) > 0 && receive(buffer, sizeof buffer) <= 0) return;
    }
  }

 protected:
  virtual long receive(char* into, std::size_t size) { return ::recv(fd_, into, size, 0); }
  // Without MSG_NOSIGNAL, sending to a closed connection would raise SIGPIPE and end the whole
  // test process.
  virtual long transmit(const char* from, std::size_t size) { return ::send(fd_, from, size, MSG_NOSIGNAL); }

  int fd_;
  std::function<void(std::string)> keep_;
};

class TlsPeer : public PlainPeer {
 public:
  TlsPeer(int fd, SSL* ssl, std::function<void(std::string)> keep) : PlainPeer(fd, std::move(keep)), ssl_(ssl) {}

 protected:
  long receive(char* into, std::size_t size) override { return SSL_read(ssl_, into, static_cast<int>(size)); }
  long transmit(const char* from, std::size_t size) override { return SSL_write(ssl_, from, static_cast<int>(size)); }

 private:
  SSL* ssl_;
};

}  // namespace

TestPki::TestPki(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  ca = make_ca(folder, "test-ca");
  server = make_server(folder, "server", ca);
  other_ca = make_ca(folder, "other-ca");
  other_server = make_server(folder, "other-server", other_ca);
}

// folder_ is declared before pki_, so it is already set when pki_ is built from it. The variables
// belong to the whole process, so two of these at once would overwrite each other.
TrustedPki::TrustedPki(std::filesystem::path folder) : folder_(std::move(folder)), pki_(folder_) {
  ::setenv("SSL_CERT_FILE", pki_.ca.cert.c_str(), 1);
  ::unsetenv("SSL_CERT_DIR");
}

TrustedPki::~TrustedPki() {
  ::unsetenv("SSL_CERT_FILE");
  // The overload with an error code keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

LoopbackServer::LoopbackServer(std::vector<Script> scripts, const PemPair* tls, bool ipv6) {
  listener_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  if (listener_ < 0) throw std::runtime_error("socket");
  const int on = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (ipv6) {
    // The port stays 0, which lets the kernel pick a free one; getsockname then reads back which
    // it was.
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind ::1");
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin6_port);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ::listen(listener_, 8);
  // The socket already listens here, so a client may connect as soon as the constructor returns.
  // The PemPair is passed by pointer and must live until the thread has loaded it.
  thread_ = std::thread([this, scripts = std::move(scripts), tls]() mutable { serve(std::move(scripts), tls); });
}

LoopbackServer::~LoopbackServer() {
  ::shutdown(listener_, SHUT_RDWR);
  // Joining before the close keeps the descriptor valid while serve may still use it. A script
  // that is still running is waited for.
  thread_.join();
  ::close(listener_);
}

std::vector<std::string> LoopbackServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

int LoopbackServer::accepted() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

void LoopbackServer::serve(std::vector<Script> scripts, const PemPair* tls) {
  SSL_CTX* context = nullptr;
  if (tls) {
    context = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(context, tls->cert.c_str());
    SSL_CTX_use_PrivateKey_file(context, tls->key.c_str(), SSL_FILETYPE_PEM);
  }
  const auto keep = [this](std::string head) {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(head));
  };
  for (auto& script : scripts) {
    // Wait for the next connection a while; a test whose client gave up early
    // leaves the rest of its scripts unrun.
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0 || !(p.revents & POLLIN)) break;
    const int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) break;
    {
      // Counted before the handshake, so a client that rejects the certificate still shows up in
      // accepted().
      std::lock_guard lock(mutex_);
      ++accepted_;
    }
    if (context) {
      SSL* ssl = SSL_new(context);
      SSL_set_fd(ssl, fd);
      // A failed handshake uses up its script without running it.
      if (SSL_accept(ssl) == 1) {
        TlsPeer peer(fd, ssl, keep);
        script(peer);
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      // OpenSSL keeps its errors in a queue per thread; leftovers would confuse the next
      // connection served here.
      ERR_clear_error();
    } else {
      PlainPeer peer(fd, keep);
      script(peer);
    }
    ::close(fd);
  }
  if (context) SSL_CTX_free(context);
}

// Each header line in `headers` must bring its own "\r\n"; the one added after them makes the
// blank line that ends the head.
std::string answer(std::string_view status_line, std::string_view headers, std::string_view body) {
  return "HTTP/1.1 " + std::string(status_line) + "\r\n" + std::string(headers) + "\r\n" + std::string(body);
}

}  // namespace update_test
