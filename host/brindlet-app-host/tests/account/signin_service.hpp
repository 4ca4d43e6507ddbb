// A stand-in for the sign-in service on 127.0.0.1 over TLS with a certificate
// made for the test: it serves connections one at a time on a thread, answers
// the challenge with fresh nonces and checks each sign-in's Ed25519 signature
// over the message with the public key it was sent. Tests script its status
// codes and read what it saw. Every wait is bounded.
#pragma once

#include <utility>

#include "http/fake_service.hpp"

#include "brindlet_app_host/account/signed_words.hpp"
#include "brindlet_app_host/http/client.hpp"

#include <brindlet_admission/base64url.hpp>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <atomic>
#include <deque>
#include <map>
#include <optional>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

namespace signin_test {

/// One request as the service read it.
struct Request {
  std::string method;
  std::string path;
  std::string head;
  nlohmann::json body;  ///< null when empty or not JSON
};

/// One answer: a status and a JSON body (empty when null).
struct Reply {
  int status = 200;
  nlohmann::json body;
};

/// The bytes the service expects signed for a sign-in, built here on their own
/// (not with the host's message builder) so that a wrong layout shows.
inline std::vector<std::uint8_t> expected_session_message(std::span<const std::uint8_t> nonce,
                                                          std::string_view server) {
  std::vector<std::uint8_t> out;
  auto add = [&](std::span<const std::uint8_t> bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
    out.push_back(0);
  };
  auto add_text = [&](std::string_view text) {
    add(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  };
  add_text(brindlet_app_host::signin::words::context_label);
  add_text(brindlet_app_host::signin::words::sign_in);
  add(nonce);
  add_text(server);
  return out;
}

/// Fields joined and ended by zero bytes, as every signed message is.
inline std::vector<std::uint8_t> signed_fields(std::initializer_list<std::string_view> fields) {
  std::vector<std::uint8_t> out;
  for (const auto field : fields) {
    out.insert(out.end(), field.begin(), field.end());
    out.push_back(0);
  }
  return out;
}

inline std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

inline bool ed25519_verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                           std::span<const std::uint8_t> signature) {
  if (public_key.size() != 32 || signature.size() != 64) return false;
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), 32);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = key && ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                  EVP_DigestVerify(ctx, signature.data(), signature.size(), message.data(), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

class SigninService {
  template <class F>
  auto locked(F f) const {
    std::lock_guard lock(mutex_);
    return f();
  }

 public:
  /// `server_name`: the name the signed messages must close with.
  explicit SigninService(std::string server_name = "127.0.0.1:")
      : certificate_(), listener_(page_test::loopback_listener(&port_)) {
    server_name_ = server_name == "127.0.0.1:" ? "127.0.0.1:" + std::to_string(port_) : server_name;
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_file(ctx_, certificate_.cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, certificate_.key.c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("server certificate");
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~SigninService() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    for (auto& relay : relays_) relay.join();
    ::close(listener_);
    SSL_CTX_free(ctx_);
  }

  std::string address() const { return "https://127.0.0.1:" + std::to_string(port_); }
  /// The test certificate's PEM file, for a program's --server-ca.
  const std::filesystem::path& certificate_file() const { return certificate_.cert; }
  const std::string& server_name() const { return server_name_; }
  /// The test certificate as the client's extra root.
  std::vector<brindlet_app_host::http::Der> roots() const {
    return *brindlet_app_host::http::read_server_ca(certificate_.cert);
  }

  /// Answers for the next challenges / sign-ins, in order; when none is queued
  /// the service answers normally (a good nonce; a checked sign-in).
  void queue_challenge(Reply reply) { locked([&] { challenges_.push_back(std::move(reply)); }); }
  void queue_sign_in(Reply reply) { locked([&] { sign_ins_.push_back(std::move(reply)); }); }
  /// Every challenge answered with this status (0: normally).
  void set_challenge_status(int status) { challenge_status_ = status; }
  /// Relays every connection whose request is for `path` to 127.0.0.1:`port`,
  /// byte for byte from the request on, on a thread of its own: the service's
  /// model link, whose WebSocket a fake of the model service answers.
  void forward(std::string path, std::uint16_t port) {
    locked([&] { forwards_[std::move(path)] = port; });
  }
  /// Handles every other path.
  void on_other(std::function<Reply(const Request&)> handler) {
    locked([&] { other_ = std::move(handler); });
  }

  /// What came in so far.
  std::vector<Request> requests() const { return locked([&] { return requests_; }); }
  int count(std::string_view path) const {
    return locked([&] {
      int n = 0;
      for (const auto& r : requests_) n += r.path == path ? 1 : 0;
      return n;
    });
  }
  /// Sign-ins whose signature checked / did not.
  int good_signatures() const { return good_; }
  int bad_signatures() const { return bad_; }
  /// Takes a nonce this service issued (each serves once); false otherwise.
  bool take_nonce(const std::string& text) { return locked([&] { return issued_.erase(text) == 1; }); }
  /// The last token handed out.
  std::string last_token() const { return locked([&] { return last_token_; }); }
  /// Every token handed out so far.
  std::vector<std::string> issued_tokens() const {
    std::vector<std::string> out;
    for (int i = 1; i <= tokens_; ++i) out.push_back("token-" + std::to_string(i));
    return out;
  }

 private:
  Reply answer(const Request& request) {
    if (request.path == "/api/v1/session/challenge") {
      if (auto queued = take(challenges_)) return *queued;
      if (challenge_status_ != 0) return {challenge_status_, {{"error", "busy"}}};
      std::array<std::uint8_t, 32> nonce{};
      RAND_bytes(nonce.data(), nonce.size());
      nonce[3] = 0;  // a zero byte inside the nonce must not cut the message
      auto text = brindlet_admission::base64url_encode(nonce);
      locked([&] { issued_.insert(text); });
      return {200, {{"nonce", text}}};
    }
    if (request.path == "/api/v1/session") {
      const bool good = check_sign_in(request.body);
      (good ? good_ : bad_)++;
      if (auto queued = take(sign_ins_)) return *queued;
      if (!good) return {401, {{"error", "bad_signature"}}};
      const auto token = "token-" + std::to_string(++tokens_);
      locked([&] { last_token_ = token; });
      return {201, {{"token", token}, {"account", {{"id", "acc-7"}, {"name", "Ada"}}}}};
    }
    auto handler = locked([&] { return other_; });
    if (handler) return handler(request);
    return {404, {{"error", "not_found"}}};
  }

  std::optional<Reply> take(std::deque<Reply>& queue) {
    return locked([&]() -> std::optional<Reply> {
      if (queue.empty()) return std::nullopt;
      auto reply = std::move(queue.front());
      queue.pop_front();
      return reply;
    });
  }

  bool check_sign_in(const nlohmann::json& body) {
    if (!body.is_object() || !body.contains("public_key") || !body.contains("nonce") || !body.contains("signature") ||
        !body["public_key"].is_string() || !body["nonce"].is_string() || !body["signature"].is_string()) {
      return false;
    }
    const auto nonce_text = body["nonce"].get<std::string>();
    if (!locked([&] { return issued_.erase(nonce_text) == 1; })) return false;  // one use per nonce
    const auto key = brindlet_admission::base64url_decode(body["public_key"].get<std::string>());
    const auto nonce = brindlet_admission::base64url_decode(nonce_text);
    const auto signature = brindlet_admission::base64url_decode(body["signature"].get<std::string>());
    if (!key || !nonce || !signature) return false;
    return ed25519_verify(*key, expected_session_message(*nonce, server_name_), *signature);
  }

  void serve() {
    while (!stopping_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      timeval tv{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1 && exchange(ssl, fd)) continue;  // relayed: the relay ends it
      SSL_free(ssl);
      ERR_clear_error();
      ::close(fd);
    }
  }

  // Relays between the client's TLS connection and a plain connection to the
  // forward port until either side ends or the service stops.
  void relay(SSL* ssl, int fd, std::uint16_t port, std::string first) {
    const int out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool open = out >= 0 && ::connect(out, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
                ::send(out, first.data(), first.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(first.size());
    char buf[16384];
    while (open && !stopping_) {
      pollfd p[2]{{fd, POLLIN, 0}, {out, POLLIN, 0}};
      if (SSL_pending(ssl) == 0 && ::poll(p, 2, 50) <= 0) continue;
      if (SSL_pending(ssl) > 0 || (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        open = n > 0 && ::send(out, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) == n;
      }
      if (open && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
        const ssize_t n = ::recv(out, buf, sizeof buf, 0);
        open = n > 0 && SSL_write(ssl, buf, static_cast<int>(n)) == n;
      }
    }
    if (out >= 0) ::close(out);
    SSL_shutdown(ssl);
    SSL_free(ssl);
    ::close(fd);
  }

  // Answers one request; true when the connection went to a relay instead.
  bool exchange(SSL* ssl, int fd) {
    std::string received;
    char buf[16384];
    std::size_t want = std::string::npos;
    while (want == std::string::npos || received.size() < want) {
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) return false;
      received.append(buf, static_cast<std::size_t>(n));
      const std::size_t end = received.find("\r\n\r\n");
      if (want == std::string::npos && end != std::string::npos) {
        const std::size_t at = received.find("Content-Length: ");
        want = end + 4 + (at == std::string::npos || at > end ? 0 : std::stoul(received.substr(at + 16)));
      }
    }
    Request request;
    const auto head_end = received.find("\r\n\r\n");
    request.head = received.substr(0, head_end);
    const auto first_space = request.head.find(' ');
    const auto second_space = request.head.find(' ', first_space + 1);
    request.method = request.head.substr(0, first_space);
    request.path = request.head.substr(first_space + 1, second_space - first_space - 1);
    request.body = nlohmann::json::parse(received.substr(head_end + 4), nullptr, false);
    if (request.body.is_discarded()) request.body = nullptr;
    locked([&] { requests_.push_back(request); });
    if (const auto port = locked([&]() -> std::optional<std::uint16_t> {
          const auto it = forwards_.find(request.path);
          return it == forwards_.end() ? std::nullopt : std::optional(it->second);
        })) {
      // The relay reads only what poll found waiting, so the connection's time
      // limits bound only a record left half sent.
      locked([&] { relays_.emplace_back([this, ssl, fd, port = *port, received] { relay(ssl, fd, port, received); }); });
      return true;
    }
    const auto reply = answer(request);
    const std::string body = reply.body.is_null() ? std::string() : reply.body.dump();
    const std::string answer_text = "HTTP/1.1 " + std::to_string(reply.status) +
                                    " X\r\nContent-Type: application/json\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    SSL_write(ssl, answer_text.data(), static_cast<int>(answer_text.size()));
    SSL_shutdown(ssl);
    return false;
  }

  http_test::TestCertificate certificate_;
  std::uint16_t port_ = 0;
  int listener_ = -1;
  std::string server_name_;
  SSL_CTX* ctx_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::deque<Reply> challenges_, sign_ins_;
  std::atomic<int> challenge_status_{0};
  std::function<Reply(const Request&)> other_;
  std::map<std::string, std::uint16_t> forwards_;
  std::vector<std::thread> relays_;
  std::vector<Request> requests_;
  std::set<std::string> issued_;
  std::atomic<int> good_{0}, bad_{0}, tokens_{0};
  std::string last_token_;
};

}  // namespace signin_test
