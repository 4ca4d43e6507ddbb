// One shell per user and data root. The first shell holds an exclusive lock on
// `shell.lock` for its whole life and serves `shell.sock`; a later start hands
// its arguments over that socket as one line (a compact JSON array of texts)
// and exits.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "brindlet_shell/app/events.hpp"

namespace brindlet_shell::app {

/// Longest request line taken, in bytes, once its surrounding white space is gone.
inline constexpr std::size_t max_request_bytes = 65536;

/// The arguments of one request line: exactly one JSON array of texts after
/// trimming, at most `max_request_bytes` long, with only spaces, tabs, carriage
/// returns and line feeds after it. Anything else gives none.
[[nodiscard]] std::optional<std::vector<std::string>> read_request(std::string_view line);

/// The request line for `args`: the compact JSON array of texts and a line feed.
[[nodiscard]] std::string request_line(std::span<const std::string> args);

/// The running shell's side: the lock, the listening socket and the thread
/// "shell-instance". Requests that arrive before the loop's proxy is installed
/// wait, in arrival order, and are posted when it is.
class InstanceServer {
 public:
  ~InstanceServer();
  InstanceServer(const InstanceServer&) = delete;
  InstanceServer& operator=(const InstanceServer&) = delete;

  /// Posts every waiting request in arrival order, then keeps `proxy` for the
  /// requests still to come. Called once, on the main thread.
  void install_event_proxy(const EventProxy& proxy);

  struct State;

 private:
  friend std::expected<std::shared_ptr<InstanceServer>, std::string> claim_server(
      const std::filesystem::path&, std::span<const std::string>);
  InstanceServer() = default;
  void serve();

  int lock_fd_ = -1;
  int listen_fd_ = -1;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

/// What a claim came to: this process is the shell (`server` set), or a
/// running shell took the request (`server` empty).
struct ClaimOutcome {
  std::shared_ptr<InstanceServer> server;
  [[nodiscard]] bool handed_over() const { return server == nullptr; }
};

/// Claims the single instance for the shell folder, or hands `args` to the shell
/// that holds it. Errors carry the system's text; a failed hand-over's text
/// begins "the running shell did not answer: ". A successful claim is also kept
/// for the process, for `install_event_proxy`.
[[nodiscard]] std::expected<ClaimOutcome, std::string> claim(const std::filesystem::path& shell_folder,
                                                             std::span<const std::string> args);
/// `claim` without keeping the server for the process (tests run several).
[[nodiscard]] std::expected<std::shared_ptr<InstanceServer>, std::string> claim_server(
    const std::filesystem::path& shell_folder, std::span<const std::string> args);

/// Connects to `shell.sock`, writes the request line and closes; the error's
/// system text otherwise.
[[nodiscard]] std::expected<void, std::string> hand_over(const std::filesystem::path& shell_folder,
                                                         std::span<const std::string> args);

/// The `--quit` mode: 0 when no shell ran or the running one ended within
/// `wait` of the request, 4 when it still held its lock then, 2 on failure
/// (logged with the stage "quit").
[[nodiscard]] int quit(const std::filesystem::path& shell_folder,
                       std::chrono::milliseconds wait = std::chrono::seconds(20));

/// Hands the loop's proxy to the process's claim (see `claim`); does nothing
/// when this process holds none.
void install_event_proxy(const EventProxy& proxy);

}  // namespace brindlet_shell::app
