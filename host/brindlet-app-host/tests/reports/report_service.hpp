// A stand-in for the service's reports endpoint on 127.0.0.1 (plain TCP): it
// serves connections one after another on a thread, keeps every request it read
// and answers each with the next scripted reply (the last one again once the
// script runs out). Every wait is bounded.
#pragma once

#include "page/page_server_fixture.hpp"

#include <nlohmann/json.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace reports_test {

/// One request as the service read it.
struct Request {
  std::string method;
  std::string path;
  std::string head;  ///< the request line and headers
  std::string body;
  /// The body read as JSON; discarded when it is not JSON.
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
  /// True when a header of that name (any case) is in the head.
  bool has_header(std::string name) const {
    std::string lower = head;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.find("\r\n" + name + ":") != std::string::npos;
  }
};

/// One answer: a status and a body text.
struct Reply {
  int status = 200;
  std::string body = R"({"stored":1})";
};

class ReportService {
 public:
  explicit ReportService(std::vector<Reply> script = {Reply{}}) : script_(script.begin(), script.end()) {
    listener_ = page_test::loopback_listener(&port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~ReportService() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  ReportService(const ReportService&) = delete;
  ReportService& operator=(const ReportService&) = delete;

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  /// Replaces the replies still to come.
  void script(std::vector<Reply> replies) {
    std::lock_guard lock(mutex_);
    script_.assign(replies.begin(), replies.end());
  }

  /// Every request read so far, in order.
  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      answer(fd);
      ::close(fd);
    }
  }

  void answer(int fd) {
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::string received;
    std::size_t want = std::string::npos;
    std::size_t head_end = std::string::npos;
    char buf[16384];
    while (want == std::string::npos || received.size() < want) {
      const auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      received.append(buf, static_cast<std::size_t>(n));
      if (head_end == std::string::npos && (head_end = received.find("\r\n\r\n")) != std::string::npos) {
        std::string lower = received.substr(0, head_end);
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const std::size_t at = lower.find("\r\ncontent-length:");
        want = head_end + 4 + (at == std::string::npos ? 0 : std::stoul(lower.substr(at + 17)));
      }
    }
    Request request;
    request.head = received.substr(0, head_end);
    request.body = received.substr(head_end + 4);
    const auto first_space = request.head.find(' ');
    request.method = request.head.substr(0, first_space);
    request.path = request.head.substr(first_space + 1, request.head.find(' ', first_space + 1) - first_space - 1);
    Reply reply;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(request));
      reply = script_.front();
      if (script_.size() > 1) script_.pop_front();
    }
    const std::string text = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nContent-Length: " +
                             std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" + reply.body;
    std::size_t sent = 0;
    while (sent < text.size()) {
      const auto n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::deque<Reply> script_;
  std::vector<Request> requests_;
  std::thread thread_;
};

}  // namespace reports_test
