// A journey harness for shell tests: writes a descriptor, connects to the
// journey door of a running shell, presents the token and sends requests,
// one JSON line each, reading one answer line each.
//
// Eval does not wait for promises: a script that needs one stores its result
// in a global, and `eval_until` polls for it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace brindlet_shell::test_support {

/// A descriptor file for a journey run, mode 0600 (the shell refuses one that
/// others may write). Returns its path.
inline std::filesystem::path write_journey(const std::filesystem::path& file, const nlohmann::json& descriptor) {
  std::ofstream(file) << descriptor.dump();
  ::chmod(file.c_str(), 0600);
  return file;
}

/// A free port on the loopback address, as the system hands one out: a TCP
/// port, or one of `type` (SOCK_DGRAM for UDP).
inline std::uint16_t free_loopback_port(int type = SOCK_STREAM) {
  const int fd = ::socket(AF_INET, type, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

class JourneyClient {
 public:
  JourneyClient() = default;
  JourneyClient(const JourneyClient&) = delete;
  JourneyClient& operator=(const JourneyClient&) = delete;
  ~JourneyClient() { close(); }

  /// Connects to the door at `port`, trying for up to `limit` while the shell starts.
  bool connect(std::uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
      close();
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  /// Connects and presents `token`: the hello's answer, or none.
  std::optional<nlohmann::json> open(std::uint16_t port, const std::string& token) {
    if (!connect(port)) return std::nullopt;
    if (!send_line(nlohmann::json{{"token", token}}.dump())) return std::nullopt;
    return read_answer();
  }

  bool send_line(const std::string& line) {
    std::string bytes = line + "\n";
    std::string_view rest(bytes);
    while (!rest.empty()) {
      const auto n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  /// The next answer line as text; none at the end of the connection or after `limit`.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(70)) {
    timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    for (;;) {
      if (auto lf = pending_.find('\n'); lf != std::string::npos) {
        std::string line = pending_.substr(0, lf);
        pending_.erase(0, lf + 1);
        return line;
      }
      char chunk[8192];
      const auto n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return std::nullopt;
      pending_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  std::optional<nlohmann::json> read_answer(std::chrono::milliseconds limit = std::chrono::seconds(70)) {
    auto line = read_line(limit);
    if (!line) return std::nullopt;
    auto parsed = nlohmann::json::parse(*line, nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
  }

  /// Sends one request and reads its answer; null JSON when none came.
  nlohmann::json request(const nlohmann::json& body) {
    if (!send_line(body.dump())) return nullptr;
    return read_answer().value_or(nullptr);
  }

  /// Evaluates `js` in the page of `surface`: the page's answer object.
  nlohmann::json eval(const std::string& js, const std::string& surface = "main") {
    return request({{"op", "eval"}, {"js", js}, {"surface", surface}});
  }

  /// Evaluates `js` until its value is not null (the page's answer's `value`),
  /// at most `limit`; null when it never was.
  nlohmann::json eval_until(const std::string& js, std::chrono::milliseconds limit = std::chrono::seconds(30),
                            const std::string& surface = "main") {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto answer = eval(js, surface);
      if (answer.is_object() && answer.value("ok", false) && answer.contains("value") && !answer["value"].is_null()) {
        return answer["value"];
      }
      if (std::chrono::steady_clock::now() >= until) return nullptr;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    pending_.clear();
  }

 private:
  int fd_ = -1;
  std::string pending_;
};

}  // namespace brindlet_shell::test_support
