// One window per session key. The shell starts a Player with `--session <key>`;
// the Player that holds a key keeps a port file `sessions/<key>.port` in the
// identity folder naming a loopback TCP listener (the thread `session-key`). A
// second launch with the key asks that listener "raise": a live holder answers
// "raised" and brings its window forward, and the newcomer ends as
// `already_open`; a holder whose session has ended answers "over", gives the
// key up and closes, and the newcomer takes the key.
//
// The sessions folder is private to its user (0700) and port files are 0600:
// another local user can neither read the port nor plant a file that makes
// every launch end `already_open`. A listener of another program on a reused
// port answers something else or nothing; only "raised" counts as a Player
// holding the key, so anything else (or silence for 2 s) takes the key over.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace brindlet_player {

/// What a holding run keeps: the port file and the listener's port. Dropping
/// it releases the key (`release`).
class SessionKeyGuard {
 public:
  SessionKeyGuard(std::filesystem::path port_file, std::uint16_t port) : port_file_(std::move(port_file)), port_(port) {}
  SessionKeyGuard(SessionKeyGuard&& other) noexcept;
  SessionKeyGuard& operator=(SessionKeyGuard&&) = delete;
  SessionKeyGuard(const SessionKeyGuard&) = delete;
  ~SessionKeyGuard() { release(); }

  /// Removes the port file while it still names this guard's port (a newer
  /// holder's file is left alone); every failure is ignored. Once only.
  void release();

  const std::filesystem::path& port_file() const { return port_file_; }
  std::uint16_t port() const { return port_; }

 private:
  std::filesystem::path port_file_;
  std::uint16_t port_ = 0;
  bool released_ = false;
};

namespace session_key {

/// How long a claim waits to connect to an earlier holder, and for its answer.
inline constexpr std::chrono::milliseconds connect_limit{500};
inline constexpr std::chrono::milliseconds answer_limit{2000};
/// How long the listener waits for a request line.
inline constexpr std::chrono::milliseconds request_limit{1000};

/// 1 to 64 characters, each an ASCII letter, digit, "-" or "_".
bool valid_key(std::string_view key);

/// A port file's text, trimmed of white space at both ends, as an unsigned
/// 16-bit decimal that may start with "+"; nothing otherwise.
std::optional<std::uint16_t> parse_port_text(std::string_view text);

/// What a claim makes of an earlier holder's answer: true only for "raised"
/// (trimmed).
bool answer_means_open(std::string_view answer);

/// The listener's reply to one request line, or nothing (the connection is
/// closed unanswered): "raised" while the session is live, "over" once it
/// has ended; only "raise" (trimmed) is a request.
std::optional<std::string_view> reply_to(std::string_view line, bool session_over);

struct AlreadyOpen {};
struct Failure {
  std::string text;
};
using Claim = std::variant<SessionKeyGuard, AlreadyOpen, Failure>;

/// Makes sure this run is the only Player for `key`: checks the key ("session
/// key"), makes the sessions folder (0700), asks an earlier holder, and, when
/// none holds it, listens on 127.0.0.1, writes the port file (0600, through
/// `<key>.port.<pid>` and a rename) and starts the thread `session-key`.
Claim claim(const std::filesystem::path& identity_dir, std::string_view key);

}  // namespace session_key

/// `read_port_file`: the port a port file names, or nothing on any failure.
std::optional<std::uint16_t> read_port_file(const std::filesystem::path& path);

/// The body of the thread `session-key`: answers each connection's request
/// on `listen_fd` until it hands the key over; the socket is closed when it ends.
struct SessionKeyListener {
  int listen_fd = -1;
  std::filesystem::path port_file;
  std::uint16_t port = 0;
  void run();
};

}  // namespace brindlet_player
