/*
 * Opens a loopback TCP port through which a client that shows the journey's token can drive the
 * shell with JSON lines. The settings come from a descriptor file; open_door binds the port and
 * starts an accept thread, and serve_door gives each accepted connection its own thread. There
 * serve_connection checks the hello line, posts each request through the proxy and blocks on a
 * shared slot until the answer comes, the sender goes away or the limit passes. A count of answers
 * handed over but not yet written lets wait_for_answers hold back an exit. Helpers append evidence
 * lines to the journey's directory and keep a window out of sight.
 */
#include "brindlet_shell/journey.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include <brindlet_reports/crash.hpp>

#include "brindlet_shell/main.hpp"

namespace brindlet_shell::journey {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int e) { return std::error_code(e, std::system_category()).message(); }

/// The hello line's longest allowed length: a token line is short, and a peer
/// that has not shown the token may not fill the shell's memory.
constexpr std::size_t kHelloLimit = 64 * 1024;

/// One request's answer slot: the connection thread waits on it; the main
/// thread fills it, or drops the sending end, which closes it.
struct AnswerSlot {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<std::string> answer;
  // Set when the sending end is gone or the connection has stopped waiting; from then on send
  // stores nothing.
  bool closed = false;
};

/// Answers handed over by the main thread and not yet written by their connection.
std::mutex in_flight_mutex;
std::condition_variable in_flight_done;
// Guarded by in_flight_mutex. AnswerSender::send raises it and answer_written lowers it, once for
// each stored answer.
int in_flight = 0;

void answer_written() {
  std::lock_guard lock(in_flight_mutex);
  --in_flight;
  in_flight_done.notify_all();
}

// Sending end of a slot, held through a shared_ptr because a std::function must be copyable. When
// the last copy of the callback goes, the destructor closes the slot, so a request dropped without
// an answer wakes its connection at once.
struct AnswerSender {
  explicit AnswerSender(std::shared_ptr<AnswerSlot> s) : slot(std::move(s)) {}
  ~AnswerSender() {
    std::lock_guard lock(slot->mutex);
    slot->closed = true;
    slot->ready.notify_all();
  }
  void send(std::string text) {
    std::lock_guard lock(slot->mutex);
    // Only the first answer is kept, and none after the slot closes, so the count rises only for
    // an answer the connection will pick up.
    if (!slot->answer && !slot->closed) {
      slot->answer = std::move(text);
      // Counted while the slot is still locked: the connection needs that lock to see the answer,
      // so it cannot lower the count before it has been raised. The lock order is slot first, then
      // in_flight_mutex.
      std::lock_guard count(in_flight_mutex);
      ++in_flight;
    }
    slot->ready.notify_all();
  }
  std::shared_ptr<AnswerSlot> slot;
};

// Sends the whole text or reports failure. A send may take only part: if 4 of 10 bytes go out, the
// loop continues with the other 6. MSG_NOSIGNAL turns a vanished peer into an error return instead
// of a SIGPIPE, which would end the process by default.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Without indentation, dump escapes line breaks inside strings, so the added "\n" is the only one
// and marks the end of the answer. Invalid UTF-8 is replaced; the default handler would throw.
std::string answer_line(nlohmann::json answer) { return answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n"; }

/// Reads lines through an 8,192-byte buffer.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  /// The next line without its "\n"; none at the end of input, on a read
  /// error, or when a line grows past `limit` bytes.
  std::optional<std::string> next(std::size_t limit = std::string::npos) {
    for (;;) {
      // One recv may bring several lines or part of one. What follows the first "\n" stays in
      // pending_ for the next call, so the same reader must serve the whole connection.
      if (auto lf = pending_.find('\n'); lf != std::string::npos) {
        std::string line = pending_.substr(0, lf);
        pending_.erase(0, lf + 1);
        return line;
      }
      if (pending_.size() > limit) return std::nullopt;
      char chunk[8192];
      const auto n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      pending_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string pending_;
};

std::optional<Journey> read_current() {
  auto path = main::process_env("BRINDLET_JOURNEY");
  if (!path || path->empty()) return std::nullopt;
  return read_descriptor_file(*path);
}

}  // namespace

// Builds a Journey from JSON text, or gives none if one field is unfit. "dir", "port" and "token"
// are required; "host_args" and "players_shown" may be absent, but not of the wrong type.
std::optional<Journey> read_descriptor(std::string_view text) {
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  Journey j;
  auto dir = doc.find("dir");
  if (dir == doc.end() || !dir->is_string()) return std::nullopt;
  j.dir = dir->get<std::string>();
  auto port = doc.find("port");
  // The parser stores only non-negative whole numbers as unsigned, so -1 and 80.0 are refused
  // here; 0 and 65536 fail the range check below, before the cast to 16 bits could wrap them.
  if (port == doc.end() || !port->is_number_unsigned()) return std::nullopt;
  const auto port_value = port->get<std::uint64_t>();
  if (port_value == 0 || port_value > 65535) return std::nullopt;
  j.port = static_cast<std::uint16_t>(port_value);
  auto token = doc.find("token");
  if (token == doc.end() || !token->is_string()) return std::nullopt;
  j.token = token->get<std::string>();
  if (j.token.size() < 32) return std::nullopt;
  if (auto args = doc.find("host_args"); args != doc.end()) {
    if (!args->is_array()) return std::nullopt;
    for (const auto& a : *args) {
      if (!a.is_string()) return std::nullopt;
      j.host_args.push_back(a.get<std::string>());
    }
  }
  if (auto shown = doc.find("players_shown"); shown != doc.end()) {
    if (!shown->is_boolean()) return std::nullopt;
    j.players_shown = shown->get<bool>();
  }
  return j;
}

std::optional<Journey> read_descriptor_file(const fs::path& path) {
  // O_NOFOLLOW refuses a path whose last part is a symbolic link. The checks below use the open
  // descriptor, so replacing the path afterwards does not change which file was checked.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // Accepts only a regular file owned by the effective user, not writable by group or others, and
  // at most 1 MiB long.
  const bool trusted = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
                       (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && st.st_size <= 1024 * 1024;
  std::string text;
  if (trusted) {
    char chunk[8192];
    for (;;) {
      const auto n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(chunk, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  if (!trusted) return std::nullopt;
  return read_descriptor(text);
}

const std::optional<Journey>& current() {
  // Read once, at the first call; the language makes this initialisation thread-safe. Later
  // changes to the variable or the file are not seen.
  static const std::optional<Journey> value = read_current();
  return value;
}

std::uint64_t unix_ms_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 gives a negative count, which the unsigned cast would turn into a huge
  // number.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Appends one JSON line to os.jsonl, creating the directory and file when needed. It is best
// effort: the directory is returned whether or not the line could be written.
std::optional<fs::path> evidence_in(const Journey& journey, std::string_view kind, std::string_view value) {
  std::error_code ignored;
  if (journey.dir.has_parent_path()) fs::create_directories(journey.dir.parent_path(), ignored);
  (void)::mkdir(journey.dir.c_str(), 0700);
  const nlohmann::json line{{"kind", kind}, {"ms", unix_ms_now()}, {"value", value}};
  const std::string text = answer_line(line);
  const fs::path file = journey.dir / "os.jsonl";
  // O_APPEND puts the line at the file's current end, so earlier evidence is kept.
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) {
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
  }
  return journey.dir;
}

std::optional<fs::path> evidence(std::string_view kind, std::string_view value) {
  const auto& journey = current();
  if (!journey) return std::nullopt;
  return evidence_in(*journey, kind, value);
}

bool token_matches(std::string_view presented, std::string_view token) {
  // Every byte of the longer text is looked at whatever the others hold.
  const std::size_t n = std::max(presented.size(), token.size());
  // A length difference is recorded first, because the loop reads missing bytes as 0 and a token
  // followed by zero bytes would otherwise compare equal.
  unsigned char diff = presented.size() == token.size() ? 0 : 1;
  for (std::size_t i = 0; i < n; ++i) {
    const auto a = i < presented.size() ? static_cast<unsigned char>(presented[i]) : 0;
    const auto b = i < token.size() ? static_cast<unsigned char>(token[i]) : 0;
    diff = static_cast<unsigned char>(diff | (a ^ b));
  }
  return diff == 0;
}

bool hello_matches(std::string_view line, std::string_view token) {
  nlohmann::json hello = nlohmann::json::parse(line, nullptr, false);
  if (hello.is_discarded() || !hello.is_object()) return false;
  auto presented = hello.find("token");
  if (presented == hello.end() || !presented->is_string()) return false;
  return token_matches(presented->get_ref<const std::string&>(), token);
}

// Gives none only for text that is not JSON. A valid value that is no object, such as 5, still
// becomes a request, with "id" and "op" left at their defaults.
std::optional<Request> read_request(std::string_view line) {
  nlohmann::json body = nlohmann::json::parse(line, nullptr, false);
  if (body.is_discarded()) return std::nullopt;
  Request r;
  if (body.is_object()) {
    if (auto id = body.find("id"); id != body.end()) r.id = *id;
    if (auto op = body.find("op"); op != body.end() && op->is_string()) r.op = op->get<std::string>();
  }
  r.body = std::move(body);
  return r;
}

// Owns fd and closes it on each way out. Requests on one connection are handled strictly in turn:
// the next line is read only after the previous answer has been written.
void serve_connection(int fd, const std::string& token, const app::EventProxy& proxy,
                      std::chrono::milliseconds limit) {
  LineReader reader(fd);
  auto hello = reader.next(kHelloLimit);
  if (!hello || !hello_matches(*hello, token)) {
    (void)write_all(fd, answer_line({{"error", "token"}, {"ok", false}}));
    ::close(fd);
    return;
  }
  if (!write_all(fd, answer_line({{"ok", true}, {"pid", ::getpid()}}))) {
    ::close(fd);
    return;
  }
  while (auto line = reader.next()) {
    auto request = read_request(*line);
    nlohmann::json answer;
    bool slot_answered = false;
    if (!request) {
      answer = {{"error", "bad_json"}, {"ok", false}};
    } else {
      auto slot = std::make_shared<AnswerSlot>();
      auto sender = std::make_shared<AnswerSender>(slot);
      app::JourneyOp op{request->op, [sender](std::string text) { sender->send(std::move(text)); },
                        request->body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
      // Leaves the callback inside op as the only holder of the sender. If this copy stayed,
      // dropping the op unanswered would not close the slot and the wait below would run to its
      // limit.
      sender.reset();
      if (!proxy.post(std::move(op))) {
        answer = {{"error", "ended"}, {"ok", false}};
      } else {
        std::unique_lock lock(slot->mutex);
        // The condition is tested before sleeping, so an answer that arrived before this wait is
        // not missed.
        slot->ready.wait_for(lock, limit, [&] { return slot->answer.has_value() || slot->closed; });
        nlohmann::json given;
        slot_answered = slot->answer.has_value();
        if (slot->answer) given = nlohmann::json::parse(*slot->answer, nullptr, false);
        // An answer that is absent or is not a JSON object goes out as "timeout".
        answer = given.is_object() ? std::move(given) : nlohmann::json{{"error", "timeout"}, {"ok", false}};
        // A later answer finds the slot closed and is dropped.
        slot->closed = true;
      }
      // Set last, so the request's own id replaces an "id" the answer may carry.
      answer["id"] = request->id;
      const bool handed = slot_answered;
      const bool written = write_all(fd, answer_line(answer));
      // Lowered even when the write failed; otherwise wait_for_answers would sit out its full
      // limit for an answer that can no longer go out.
      if (handed) answer_written();
      if (!written) break;
      continue;
    }
    if (!write_all(fd, answer_line(answer))) break;
  }
  ::close(fd);
}

// Blocks until the handed-over answers have been written or the limit passes; the caller is not
// told which.
void wait_for_answers(std::chrono::milliseconds limit) {
  std::unique_lock lock(in_flight_mutex);
  in_flight_done.wait_for(lock, limit, [] { return in_flight <= 0; });
}

std::expected<int, std::string> bind_door(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno_text(errno));
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  // Binding to the loopback address means only programs on this machine can connect.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    // Saved before close, which may overwrite errno.
    const int e = errno;
    ::close(fd);
    return std::unexpected(errno_text(e));
  }
  return fd;
}

void serve_door(int listener, std::string token, app::EventProxy proxy) {
  for (;;) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (peer.ss_family != AF_INET && peer.ss_family != AF_INET6) {
      ::close(fd);
      continue;
    }
    // If the thread cannot start, serve_connection never runs to close fd, so the handler does it.
    // The lambda copies token and proxy because the detached thread shares no lifetime with this
    // loop.
    try {
      std::thread([fd, token, proxy] {
        brindlet_reports::crash::prepare_thread();
        ::pthread_setname_np(::pthread_self(), "journey-conn");
        serve_connection(fd, token, proxy);
      }).detach();
    } catch (const std::system_error&) {
      ::close(fd);
    }
  }
}

// Returns once the accept thread has started. A failure is logged and the shell goes on without
// the port.
void open_door(const Journey& journey, const app::EventProxy& proxy) {
  auto listener = bind_door(journey.port);
  if (!listener) {
    main::log_error("journey_door", listener.error());
    return;
  }
  try {
    std::thread([fd = *listener, token = journey.token, proxy] {
      brindlet_reports::crash::prepare_thread();
      ::pthread_setname_np(::pthread_self(), "journey-door");
      serve_door(fd, token, proxy);
    }).detach();
  } catch (const std::system_error& e) {
    ::close(*listener);
    main::log_error("journey_door", e.code().message());
    return;
  }
  main::log({{"event", "journey_door"}, {"port", journey.port}});
}

// Hides a window while keeping it mapped if it is shown: fully transparent, far outside the usual
// screen area, absent from taskbar and pager, and not taking focus.
void place_offscreen(GtkWidget* window) {
  if (!window) return;
  GtkWindow* w = GTK_WINDOW(window);
  gtk_widget_set_opacity(window, 0.0);
  gtk_window_set_skip_taskbar_hint(w, TRUE);
  gtk_window_set_skip_pager_hint(w, TRUE);
  gtk_window_set_accept_focus(w, FALSE);
  gtk_window_set_focus_on_map(w, FALSE);
  gtk_window_set_gravity(w, GDK_GRAVITY_NORTH_WEST);
  gtk_window_move(w, -30000, -30000);
  // No input reaches the window: its input shape is empty once it is realised.
  gtk_widget_realize(window);
  // The GdkWindow exists only after realising, so the input shape and stacking order cannot be set
  // earlier.
  if (GdkWindow* gdk = gtk_widget_get_window(window)) {
    cairo_region_t* none = cairo_region_create();
    gdk_window_input_shape_combine_region(gdk, none, 0, 0);
    cairo_region_destroy(none);
    gdk_window_lower(gdk);
  }
}

// For example, 1700000000000 gives "host-1700000000000.log" in the journey's directory.
fs::path host_log_path(const Journey& journey, std::uint64_t unix_ms) {
  return journey.dir / ("host-" + std::to_string(unix_ms) + ".log");
}

}  // namespace brindlet_shell::journey
