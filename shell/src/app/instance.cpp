/*
 * Lets one shell run per shell folder and carries later starts to it. The process that locks
 * `shell.lock` binds `shell.sock` and reads requests on a thread of its own; a process that finds
 * the lock taken sends its arguments there as one line of JSON. Each accepted request becomes an
 * `Instance` event, kept in the shared `State` until `install_event_proxy` connects the event
 * loop, so `claim` has to come first. `quit` takes the same route with "--quit" as its request,
 * then waits for the lock to come free.
 */
#include "brindlet_shell/app/instance.hpp"

#include <brindlet_reports/crash.hpp>

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <mutex>
#include <system_error>

#include <nlohmann/json.hpp>

#include "brindlet_model/utf8.hpp"
#include "brindlet_shell/main.hpp"

namespace brindlet_shell::app {

namespace fs = std::filesystem;

namespace {

std::string system_text(int err) { return std::system_category().message(err); }

/// Takes one JSON array of texts and refuses everything else, so a request
/// never builds more than the list it carries (no nesting, no numbers).
class RequestReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Filled while parsing, so it may hold the start of a request that is refused later.
  // `read_request` uses it only after a complete parse.
  std::vector<std::string> args;
  bool done = false;

  // Answering false from any of these callbacks ends the parse at once.
  bool null() override { return false; }
  bool boolean(bool) override { return false; }
  bool number_integer(number_integer_t) override { return false; }
  bool number_unsigned(number_unsigned_t) override { return false; }
  bool number_float(number_float_t, const string_t&) override { return false; }
  bool string(string_t& value) override {
    // A text outside the array, such as a bare "a", is refused here.
    if (!open_ || done) return false;
    args.push_back(std::move(value));
    return true;
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return false; }
  bool key(string_t&) override { return false; }
  bool end_object() override { return false; }
  bool start_array(std::size_t) override {
    // The second bracket of [["a"]] arrives with `open_` already set and is refused.
    if (open_ || done) return false;
    open_ = true;
    return true;
  }
  bool end_array() override {
    open_ = false;
    done = true;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool open_ = false;
};

std::optional<sockaddr_un> socket_address(const fs::path& path, int& err) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // The path and its closing zero byte must both fit in `sun_path`, so a path of exactly that size
  // is already too long.
  if (text.size() >= sizeof(addr.sun_path)) {
    err = ENAMETOOLONG;
    return std::nullopt;
  }
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

// Longest a request may take to arrive, so one silent client cannot hold the
// server from the requests behind it.
constexpr timeval request_time_limit{5, 0};
// Room for white space around a request of the longest accepted size.
constexpr std::size_t read_limit = max_request_bytes + 4096;

/// One line from `fd`: up to a line feed or the end of the stream. None when
/// the line grows past `read_limit` (it is not read further) or reading fails.
std::optional<std::string> read_line(int fd) {
  std::string line;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    // The receive time limit set in `serve` ends up here too, as an error of `recv`.
    if (n < 0) return std::nullopt;
    // A client may close without a line feed; what came so far is the line. With nothing sent it
    // is empty, which `read_request` then refuses as no JSON.
    if (n == 0) return line;
    const std::string_view got(chunk, static_cast<std::size_t>(n));
    if (auto lf = got.find('\n'); lf != std::string_view::npos) {
      if (line.size() + lf > read_limit) return std::nullopt;
      line.append(got.substr(0, lf));
      return line;
    }
    if (line.size() + got.size() > read_limit) return std::nullopt;
    line.append(got);
  }
}

/// Connects, writes the request line and closes; the failing call's errno.
std::expected<void, int> send_request(const fs::path& shell_folder, std::span<const std::string> args) {
  // Success means that the kernel took the bytes. The running shell sends no answer, so whether it
  // accepted the request is not known here.
  int err = 0;
  auto addr = socket_address(shell_folder / "shell.sock", err);
  if (!addr) return std::unexpected(err);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    // `close` may change `errno`, so it is saved first.
    err = errno;
    ::close(fd);
    return std::unexpected(err);
  }
  const std::string line = request_line(args);
  std::string_view rest = line;
  while (!rest.empty()) {
    // Without `MSG_NOSIGNAL`, a receiver that has closed its end would kill this process with
    // SIGPIPE instead of giving an error.
    const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      ::close(fd);
      return std::unexpected(err);
    }
    // `send` may take only part of the line; the loop goes on with the rest.
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
  return {};
}

// Holds the server, and with it the lock, until the process ends, even when the caller drops its
// `ClaimOutcome`.
std::shared_ptr<InstanceServer> kept_server;

// A shell that has just taken the lock binds its socket a moment later; two
// starts at once (a double click) would otherwise lose the second's request.
constexpr auto bind_grace = std::chrono::seconds(2);

std::expected<void, std::string> hand_over_patiently(const fs::path& shell_folder,
                                                     std::span<const std::string> args) {
  const auto until = std::chrono::steady_clock::now() + bind_grace;
  for (;;) {
    auto sent = send_request(shell_folder, args);
    if (sent) return {};
    // ENOENT means the socket file is not there yet; ECONNREFUSED means that a file is there but
    // nobody listens on it, as with one left by an earlier shell. Both can pass within the grace
    // time, so they are tried again every 50 ms; any other error is final.
    const bool not_yet = sent.error() == ENOENT || sent.error() == ECONNREFUSED;
    if (!not_yet || std::chrono::steady_clock::now() >= until) return std::unexpected(system_text(sent.error()));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

std::optional<std::vector<std::string>> read_request(std::string_view line) {
  const std::string_view trimmed = brindlet_model::utf8::trim_space(line);
  if (trimmed.size() > max_request_bytes) return std::nullopt;
  RequestReader reader;
  // The last argument makes the parser insist on the end of the text, so anything but white space
  // after the array refuses the request.
  const bool ok = nlohmann::json::sax_parse(trimmed, &reader, nlohmann::json::input_format_t::json, true);
  if (!ok || !reader.done) return std::nullopt;
  return std::move(reader.args);
}

std::string request_line(std::span<const std::string> args) {
  nlohmann::json array = nlohmann::json::array();
  for (const auto& arg : args) array.push_back(arg);
  // The indent of -1 keeps the array on one line, and JSON writes line feeds inside texts as
  // escapes, so the only real one ends the request. Without `replace`, an argument that is not
  // UTF-8 would make `dump` throw.
  return array.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// Shared by the serving thread and the thread that owns the server; `mutex` guards every other
// field.
struct InstanceServer::State {
  std::mutex mutex;
  std::optional<EventProxy> proxy;
  std::vector<ShellEvent> pending;
  bool stopping = false;
  int reading = -1;  ///< the connection being read, so that stopping need not wait for it
};

// The order matters: `stopping` is set before the shutdowns wake the thread, so it leaves instead
// of trying again. The descriptors are closed only after the join, because the thread could
// otherwise use a number that was given out anew. The lock goes last, so the next shell starts
// after this one stopped listening. `state_` is empty when a claim ended early.
InstanceServer::~InstanceServer() {
  if (state_) {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    // Done under the mutex: `serve` clears `reading` under it before closing, so this number still
    // belongs to that connection.
    if (state_->reading >= 0) ::shutdown(state_->reading, SHUT_RDWR);
  }
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

void InstanceServer::install_event_proxy(const EventProxy& proxy) {
  // Held over both steps, so a request arriving now cannot be posted ahead of the waiting ones or
  // be left behind in `pending`.
  std::lock_guard lock(state_->mutex);
  for (auto& event : state_->pending) proxy.post(std::move(event));
  state_->pending.clear();
  state_->proxy = proxy;
}

void InstanceServer::serve() {
  brindlet_reports::crash::prepare_thread();
  ::pthread_setname_np(::pthread_self(), "shell-instance");
  for (;;) {
    const int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      // Saved because taking the mutex may change `errno`.
      const int err = errno;
      {
        std::lock_guard lock(state_->mutex);
        if (state_->stopping) return;
      }
      // Out of descriptors or the like: try again shortly instead of spinning.
      if (err != EINTR && err != ECONNABORTED) ::usleep(10'000);
      continue;
    }
    {
      std::lock_guard lock(state_->mutex);
      // Stopping may have begun after `accept4` returned. The destructor then saw no `reading` to
      // shut down, and reading now would hold up its join.
      if (state_->stopping) {
        ::close(conn);
        return;
      }
      state_->reading = conn;
    }
    ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &request_time_limit, sizeof request_time_limit);
    auto line = read_line(conn);
    {
      std::lock_guard lock(state_->mutex);
      state_->reading = -1;
    }
    ::close(conn);
    // A request that is too long, too slow or malformed is dropped without an answer, and the next
    // connection is served.
    if (!line) continue;
    auto args = read_request(*line);
    if (!args) continue;
    std::lock_guard lock(state_->mutex);
    if (state_->proxy) {
      state_->proxy->post(Instance{std::move(*args)});
    } else {
      state_->pending.emplace_back(Instance{std::move(*args)});
    }
  }
}

// Three answers: a server when this process now holds the lock, an empty pointer when the
// arguments went to the running shell, or an error text.
std::expected<std::shared_ptr<InstanceServer>, std::string> claim_server(const fs::path& shell_folder,
                                                                         std::span<const std::string> args) {
  std::error_code ec;
  fs::create_directories(shell_folder, ec);
  if (ec) return std::unexpected(ec.message());
  const fs::path lock_path = shell_folder / "shell.lock";
  // Only the lock counts, not the file, which stays behind; the kernel frees the lock when its
  // holder dies. O_CLOEXEC matters because a started program that inherited the descriptor would
  // keep the lock after the shell ended.
  const int lock_fd = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (lock_fd < 0) return std::unexpected(system_text(errno));
  std::shared_ptr<InstanceServer> server(new InstanceServer());
  // From here on the server owns the descriptor, so each early return below closes it and frees
  // the lock.
  server->lock_fd_ = lock_fd;
  while (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return std::unexpected(system_text(errno));
    if (auto handed = hand_over_patiently(shell_folder, args); !handed) {
      return std::unexpected("the running shell did not answer: " + handed.error());
    }
    return std::shared_ptr<InstanceServer>();
  }
  if (::chmod(shell_folder.c_str(), 0700) != 0) return std::unexpected(system_text(errno));
  // `bind` fails on an existing file, so a leftover socket has to go. Removing it is right only
  // with the lock held; before that it could be the running shell's.
  const fs::path sock_path = shell_folder / "shell.sock";
  ::unlink(sock_path.c_str());
  int err = 0;
  auto addr = socket_address(sock_path, err);
  if (!addr) return std::unexpected(system_text(err));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(system_text(errno));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 || ::listen(fd, 16) != 0 ||
      ::chmod(sock_path.c_str(), 0600) != 0) {
    const int bind_err = errno;
    ::close(fd);
    return std::unexpected(system_text(bind_err));
  }
  // Both fields must be set before the thread starts, since `serve` reads them from its first
  // round.
  server->listen_fd_ = fd;
  server->state_ = std::make_shared<InstanceServer::State>();
  try {
    // A plain pointer is enough because the destructor joins the thread. A shared pointer here
    // would keep the server alive for as long as its own thread runs.
    server->thread_ = std::thread([raw = server.get()] { raw->serve(); });
  } catch (const std::system_error& e) {
    return std::unexpected(e.code().message());
  }
  return server;
}

std::expected<ClaimOutcome, std::string> claim(const fs::path& shell_folder, std::span<const std::string> args) {
  auto server = claim_server(shell_folder, args);
  if (!server) return std::unexpected(server.error());
  if (*server) kept_server = *server;
  return ClaimOutcome{*server};
}

void install_event_proxy(const EventProxy& proxy) {
  // There is no server in a process that handed over or never claimed; the call then does nothing.
  if (kept_server) kept_server->install_event_proxy(proxy);
}

std::expected<void, std::string> hand_over(const fs::path& shell_folder, std::span<const std::string> args) {
  // One attempt only, without the grace time that `claim_server` allows a shell that is just
  // starting.
  auto sent = send_request(shell_folder, args);
  if (!sent) return std::unexpected(system_text(sent.error()));
  return {};
}

// Answers 0 when no shell runs any more, 2 when asking failed, and 4 when the running shell did
// not free the lock within `wait`.
int quit(const fs::path& shell_folder, std::chrono::milliseconds wait) {
  const std::vector<std::string> request{"--quit"};
  auto claimed = claim_server(shell_folder, request);
  if (!claimed) {
    main::log_error("quit", claimed.error());
    return 2;
  }
  // Getting the lock means that no shell was running. This short claim is not put in
  // `kept_server`, so it ends with this function.
  if (*claimed) return 0;
  // The lock belongs to an open file, so the waiter needs its own.
  const int fd = ::open((shell_folder / "shell.lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return 2;
  // Shared, so that the detached thread can still set the value after this function has given up
  // and returned.
  auto taken = std::make_shared<std::promise<bool>>();
  auto report = taken->get_future();
  // Left behind when the wait runs out: it holds nothing the process needs.
  std::thread([fd, taken] {
    int rc;
    while ((rc = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    taken->set_value(rc == 0);
    ::close(fd);  // the lock was only a sign that the running shell ended
  }).detach();
  if (report.wait_for(wait) != std::future_status::ready) return 4;
  return report.get() ? 0 : 4;
}

}  // namespace brindlet_shell::app
