/*
 * Lets a Player started with a session key find the one that already holds it, through a loopback
 * socket whose port stands in a file. claim first asks the holder to raise its window; without
 * that promise it opens its own listener, publishes the port and starts a thread. The thread
 * answers later claims and tells the main loop through shared flags. When the session is over, it
 * gives the key up and ends.
 */
#include "brindlet_player/session_key.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include <SDL.h>

#include "brindlet_model/utf8.hpp"
#include "brindlet_player/loop_channel.hpp"
#include "brindlet_player/run_thread.hpp"
#include "brindlet_player/session_key_flags.hpp"
#include "option_values.hpp"

namespace brindlet_player {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string os_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// Closes its descriptor at the end of the scope, with -1 for none. release hands the descriptor
// out unclosed, for a new owner.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// Waits for `fd` to be ready for `events` until `until`; false on timeout.
bool wait_ready(int fd, short events, Clock::time_point until) {
  for (;;) {
    // Worked out anew each round, so an interrupted poll does not lengthen the wait. Less than a
    // whole millisecond left counts as a timeout.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(left));
    // poll also returns for a hang-up or a socket error, so true means ready to be tried, not that
    // the next call succeeds.
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return false;
  }
}

// Reads until the peer closes, `limit` bytes arrive or `until` passes.
std::string read_until_closed(int fd, Clock::time_point until, std::size_t limit) {
  std::string text;
  char buf[256];
  // The limit is tested before each read, so the text can pass it by up to 255 bytes: 4095 bytes
  // plus a full buffer make 4351.
  while (text.size() < limit && wait_ready(fd, POLLIN, until)) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

// Reads one line (up to a line feed) within `until`; nothing on a failure or
// a timeout before any line end or close.
std::optional<std::string> read_line(int fd, Clock::time_point until) {
  std::string text;
  char c = 0;
  while (text.size() < 256) {
    if (!wait_ready(fd, POLLIN, until)) return std::nullopt;
    const ssize_t n = ::recv(fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    // A close counts as a line end, so a request without a line feed is accepted too. So are 256
    // characters without one, below.
    if (n == 0 || c == '\n') return text;
    text.push_back(c);
  }
  return text;
}

// Without MSG_NOSIGNAL, writing to a peer that has gone would raise SIGPIPE, which by default ends
// the process.
void send_text(int fd, std::string_view text) { (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

// Asks the holder at `port`; true when it answers that its window comes forward.
bool holder_raised(std::uint16_t port) {
  // Non-blocking, so that connect returns at once and the wait for it can be held to
  // connect_limit.
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return false;
  const auto addr = loopback(port);
  const auto connect_until = Clock::now() + session_key::connect_limit;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return false;
    if (!wait_ready(fd.get(), POLLOUT, connect_until)) return false;
    int error = 0;
    socklen_t len = sizeof error;
    // Being writable only says that the connection attempt is finished; SO_ERROR says whether it
    // worked.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) return false;
  }
  send_text(fd.get(), "raise\n");
  return session_key::answer_means_open(read_until_closed(fd.get(), Clock::now() + session_key::answer_limit, 4096));
}

// Callers set their flag first, so the woken loop finds it. Before SDL's events are started this
// returns without waking anything, and the flag stays set.
void wake_main_loop() {
  if (SDL_WasInit(SDL_INIT_EVENTS) == 0) return;
  if (const auto type = wake_event_type(); type != 0) {
    SDL_Event event{};
    event.type = type;
    SDL_PushEvent(&event);
  }
  notify_main_loop();
}

void remove_if_ours(const fs::path& path, std::uint16_t port) {
  // Another Player may have put its own port into the file since. A missing or unreadable file
  // gives no port and so never matches.
  if (read_port_file(path) == port) {
    std::error_code ec;
    fs::remove(path, ec);
  }
}

}  // namespace

SessionKeyGuard::SessionKeyGuard(SessionKeyGuard&& other) noexcept
    : port_file_(std::move(other.port_file_)), port_(other.port_), released_(std::exchange(other.released_, true)) {}

void SessionKeyGuard::release() {
  if (released_) return;
  released_ = true;
  remove_if_ours(port_file_, port_);
}

namespace session_key {

// The key becomes part of a file name. Without dots and slashes it cannot lead out of the sessions
// folder.
bool valid_key(std::string_view key) {
  if (key.empty() || key.size() > 64) return false;
  for (char c : key) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::uint16_t> parse_port_text(std::string_view text) {
  // Space around the number is allowed: "47001\n" gives 47001. The 16-bit type refuses anything
  // above 65535.
  return option_values::decimal<std::uint16_t>(brindlet_model::utf8::trim_space(text));
}

bool answer_means_open(std::string_view answer) { return brindlet_model::utf8::trim_space(answer) == "raised"; }

std::optional<std::string_view> reply_to(std::string_view line, bool session_over) {
  if (brindlet_model::utf8::trim_space(line) != "raise") return std::nullopt;
  return session_over ? std::string_view("over") : std::string_view("raised");
}

// Returns a guard for the key, AlreadyOpen when a holder promised to come forward, or a Failure
// with a text.
Claim claim(const fs::path& identity_dir, std::string_view key) {
  if (!valid_key(key)) return Failure{"session key"};
  const fs::path folder = identity_dir / "sessions";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return Failure{ec.message()};
  // Private to this user: nobody else may read the port or plant a file here.
  if (::chmod(folder.c_str(), 0700) != 0) return Failure{os_text(errno)};

  const fs::path port_file = folder / (std::string(key) + ".port");
  // The file can outlast its process. Then the connection fails or the answer is not "raised", and
  // the claim goes on and replaces the file. The same happens when a holder answers "over".
  if (const auto port = read_port_file(port_file); port && holder_raised(*port)) return AlreadyOpen{};

  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener.get() < 0) return Failure{os_text(errno)};
  const int on = 1;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Port 0 lets the system pick a free port, which getsockname reads back below.
  auto addr = loopback(0);
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener.get(), 128) != 0) {
    return Failure{os_text(errno)};
  }
  socklen_t len = sizeof addr;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return Failure{os_text(errno)};
  const std::uint16_t port = ntohs(addr.sin_port);

  // Written under a name of its own and then renamed, so a reader sees the old file or the
  // complete new one, never half a number.
  const fs::path temp = folder / (std::string(key) + ".port." + std::to_string(::getpid()));
  {
    Fd file(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (file.get() < 0) return Failure{os_text(errno)};
    const std::string text = std::to_string(port);
    if (::write(file.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      // Kept before the removal, which may change errno.
      const int error = errno;
      fs::remove(temp, ec);
      return Failure{os_text(error)};
    }
  }
  // The socket is already listening here, so a Player that reads the new port before the thread
  // runs waits in the queue and is not refused.
  if (::rename(temp.c_str(), port_file.c_str()) != 0) {
    const int error = errno;
    fs::remove(temp, ec);
    return Failure{os_text(error)};
  }

  SessionKeyListener body{listener.get(), port_file, port};
  auto thread = RunThread::spawn("session-key", [body]() mutable { body.run(); });
  if (!thread) return Failure{thread.error().message()};
  listener.release();  // the listener thread owns the socket now
  thread->detach();     // it ends with the process or after handing the key over
  return SessionKeyGuard(port_file, port);
}

}  // namespace session_key

std::optional<std::uint16_t> read_port_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  // A port file is a handful of digits; a much longer file is not one.
  text.resize(64);
  // A file shorter than 64 bytes sets the stream's fail bit, so only bad() is tested and gcount
  // gives the real length.
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) return std::nullopt;
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (in.peek() != std::char_traits<char>::eof()) return std::nullopt;
  return session_key::parse_port_text(text);
}

void SessionKeyListener::run() {
  // Takes over the socket that claim let go and closes it when the loop returns.
  Fd owned(listen_fd);
  for (;;) {
    Fd conn(::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC));
    if (conn.get() < 0) {
      // These errors mean that the socket itself is unusable. Others, such as a connection given
      // up before it was accepted, leave it working.
      if (errno == EBADF || errno == EINVAL || errno == ENOTSOCK) return;
      continue;
    }
    const auto line = read_line(conn.get(), Clock::now() + session_key::request_limit);
    // An unfinished or unknown request gets no answer. conn closes at the end of the round, which
    // ends the other side's read.
    if (!line) continue;
    // Read once, so that the reply and the branch below agree even if the session ends in between.
    const bool over = session_key::session_over_flag().load();
    const auto reply = session_key::reply_to(*line, over);
    if (!reply) continue;
    if (!over) {
      session_key::raise_flag() = true;
      wake_main_loop();
      send_text(conn.get(), "raised\n");
      continue;
    }
    session_key::taken_over_flag() = true;
    wake_main_loop();
    // Removed before the answer goes out, since the other Player writes its own file after hearing
    // "over".
    remove_if_ours(port_file, port);
    send_text(conn.get(), "over\n");
    return;
  }
}

}  // namespace brindlet_player
