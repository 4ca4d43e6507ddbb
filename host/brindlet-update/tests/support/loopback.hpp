// A scripted HTTP server on the loopback interface, plain or TLS, for the
// client's tests: each accepted connection runs the next script on a thread of
// the server's own, and every request head it reads is kept.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace update_test {

/// A certificate and key in PEM files.
struct PemPair {
  std::filesystem::path cert;
  std::filesystem::path key;
};

/// Test certificates made with the openssl tool in `folder`: a CA, a server
/// certificate it signs for "localhost" and 127.0.0.1, and a second CA with a
/// server certificate of its own (one the first CA does not vouch for).
struct TestPki {
  explicit TestPki(const std::filesystem::path& folder);
  PemPair ca;
  PemPair server;
  PemPair other_ca;
  PemPair other_server;
};

/// A test suite's PKI made in `folder`, its CA trusted as the system's roots
/// (SSL_CERT_FILE) until `~TrustedPki` removes both again. ctest runs each test
/// in a process of its own, several at once: `folder` names the process.
class TrustedPki {
 public:
  explicit TrustedPki(std::filesystem::path folder);
  ~TrustedPki();
  TrustedPki(const TrustedPki&) = delete;
  TrustedPki& operator=(const TrustedPki&) = delete;

  const TestPki& pki() const { return pki_; }

 private:
  std::filesystem::path folder_;
  TestPki pki_;
};

/// One accepted connection, as a script sees it.
class Peer {
 public:
  virtual ~Peer() = default;
  /// Reads up to and including the blank line of a request head and returns it
  /// ("" when the client closed first).
  virtual std::string read_request() = 0;
  /// Sends all of `bytes`.
  virtual void send(std::string_view bytes) = 0;
  /// Waits until the client closes (or `most` passes).
  virtual void wait_closed(std::chrono::milliseconds most) = 0;
};

class LoopbackServer {
 public:
  using Script = std::function<void(Peer&)>;

  /// Listens on 127.0.0.1 (or ::1 with `ipv6`) on a free port; with `tls`,
  /// speaks TLS with that certificate.
  explicit LoopbackServer(std::vector<Script> scripts, const PemPair* tls = nullptr, bool ipv6 = false);
  ~LoopbackServer();

  std::uint16_t port() const { return port_; }
  /// The request heads read so far, in order.
  std::vector<std::string> requests() const;
  /// How many connections were accepted.
  int accepted() const;

 private:
  void serve(std::vector<Script> scripts, const PemPair* tls);

  int listener_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  int accepted_ = 0;
  std::thread thread_;
};

/// An answer head and body: "HTTP/1.1 {status_line}\r\n{headers}\r\n{body}".
std::string answer(std::string_view status_line, std::string_view headers, std::string_view body);

}  // namespace update_test
