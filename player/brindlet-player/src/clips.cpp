/*
 * Downloads a clip over plain HTTP into a new .mp4 file and reports the outcome as an event.
 * ThreadClipDownloader::start runs the work on a detached thread. There run splits the address,
 * connects, sends one GET request and checks the answer's head, and only then creates the file and
 * copies the body into it. Helpers hand failures back as text or through errno, and run turns them
 * into a failed Event::Clip; once the file exists, a failure also removes it.
 */
#include "brindlet_player/clips.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

#include <fmt/format.h>

#include "brindlet_media/user_folders.hpp"
#include "brindlet_model/utf8.hpp"

namespace brindlet_player {

namespace fs = std::filesystem;

namespace clips {

// HOME is tried before USERPROFILE. A value that is unset, empty or not valid UTF-8 is passed
// over, and nothing is returned when neither will do.
std::optional<fs::path> home_folder() {
  for (const char* name : {"HOME", "USERPROFILE"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') continue;
    if (!brindlet_model::utf8::valid(value)) continue;
    return fs::path(value);
  }
  return std::nullopt;
}

fs::path default_folder(const std::optional<fs::path>& home) { return brindlet_media::clips_folder(home); }

fs::path free_path(const fs::path& folder, std::string_view base) {
  // symlink_status does not follow links, so a link whose target is missing still counts as taken.
  // This agrees with the exclusive open in create_file, which would refuse such a name too. An
  // error looking up the name counts as free and is left for the open to report.
  const auto taken = [](const fs::path& p) {
    std::error_code ec;
    (void)fs::symlink_status(p, ec);
    return !ec;
  };
  fs::path candidate = folder / fmt::format("{}.mp4", base);
  // Counting starts at 2: with "a.mp4" and "a 2.mp4" present, base "a" gives "a 3.mp4". The name
  // is not reserved, so a caller must still create the file exclusively.
  for (std::uint64_t n = 2; taken(candidate); ++n) candidate = folder / fmt::format("{} {}.mp4", base, n);
  return candidate;
}

}  // namespace clips

namespace clip_download {

namespace {

constexpr std::size_t read_size = 8192;
// The status line and headers of a clip's answer are a few hundred bytes; a
// head that never ends is refused rather than held.
constexpr std::size_t longest_head = 64 * 1024;

std::string errno_text(int error) { return std::strerror(error); }

// Sole owner of a descriptor, closed on leaving the scope; -1 means that it holds none. Copying is
// deleted because two owners would close the same number twice, the second time perhaps after it
// had been reused.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

using Address = ClipAddress;

}  // namespace

std::expected<ClipAddress, std::string> read_address(std::string_view address) {
  constexpr std::string_view scheme = "http://";
  if (!address.starts_with(scheme)) return std::unexpected("the clip's address is not http");
  const std::string_view rest = address.substr(scheme.size());
  const auto slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  // An address without a path asks for the server's root.
  const std::string_view path = slash == std::string_view::npos ? "/" : rest.substr(slash);
  // The last colon is the one before the port, since an IPv6 host has colons of its own.
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected("the clip's address names no port");
  const std::string_view port = authority.substr(colon + 1);
  // Parsed only as a check that the port is all digits and fits 16 bits, so "65536" and "80x" are
  // refused. The text itself is what goes on to getaddrinfo.
  std::uint16_t number = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (port.empty() || ec != std::errc{} || end != port.data() + port.size()) {
    return std::unexpected("the clip's address names no port");
  }
  std::string_view host = authority.substr(0, colon);
  // getaddrinfo takes an IPv6 address without brackets, while the Host header needs them, so
  // authority keeps its own copy.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // Bytes that would end the request line or a header are no address at all.
  const auto breaks_request = [](char c) { return c == '\r' || c == '\n' || c == ' ' || c == '\0'; };
  if (std::ranges::any_of(address, breaks_request)) return std::unexpected("the clip's address is not http");
  return Address{std::string(host), std::string(port), std::string(authority), std::string(path)};
}

std::string request_text(const ClipAddress& address) {
  // "Connection: close" asks the server to close after the answer, which is how run finds the end
  // of a body whose length was not announced.
  return fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\nAccept: video/mp4\r\n\r\n", address.path,
                     address.authority);
}

namespace {

// Tries the resolved addresses in order and returns the first that connects. The caller owns the
// returned descriptor. When none connects, the error tells of the last one tried.
std::expected<int, std::string> connect_to(const Address& a) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(a.host.c_str(), a.port.c_str(), &hints, &found); rc != 0) {
    // For EAI_SYSTEM the real reason is in errno; the other codes have their own texts.
    return std::unexpected(fmt::format("connect: {}", rc == EAI_SYSTEM ? errno_text(errno) : gai_strerror(rc)));
  }
  std::string last = "no address";
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = errno_text(errno);
      continue;
    }
    int rc = 0;
    do {
      rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
      ::freeaddrinfo(found);
      return fd;
    }
    // Saved before close, which may change errno.
    last = errno_text(errno);
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return std::unexpected(fmt::format("connect: {}", last));
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE
    // that would end the process. send may take only part of the bytes, so the loop goes on with
    // the rest.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// One read from the socket: the bytes read (0 at the end), or errno.
std::expected<std::size_t, int> receive(int fd, char* into, std::size_t size) {
  while (true) {
    const ssize_t n = ::recv(fd, into, size, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    // An expired receive timeout also arrives here, as EAGAIN, and is returned as an error.
    if (errno != EINTR) return std::unexpected(errno);
  }
}

// Header names ignore case. Only A to Z are folded, so the result does not depend on the locale.
bool same_letters(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::ranges::equal(a, b, [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// What read_head passes on to run. An empty length means that the head gave no usable
// Content-Length.
struct Head {
  std::optional<std::uint64_t> length;
  std::string body_start;  ///< body bytes read together with the head
};

}  // namespace

// Takes the head without its closing blank line. Succeeds only for status 200; an empty optional
// inside a success means that no length was announced.
std::expected<std::optional<std::uint64_t>, std::string> read_answer_head(std::string_view head) {
  const auto line_end = head.find("\r\n");
  const std::string_view status_line = head.substr(0, line_end);
  // "HTTP/1.x NNN reason"
  if (!status_line.starts_with("HTTP/") || status_line.size() < 12 || status_line[8] != ' ') {
    return std::unexpected("response: the status line cannot be read");
  }
  // In "HTTP/1.1 200 OK" the space is at index 8 and the code fills 9 to 11, hence the minimum of
  // 12 characters above.
  const std::string_view code = status_line.substr(9, 3);
  if (!std::ranges::all_of(code, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::unexpected("response: the status line cannot be read");
  }
  if (code != "200") return std::unexpected(fmt::format("the computer answered {}", code));
  std::optional<std::uint64_t> length;
  std::string_view rest = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
  while (!rest.empty()) {
    const auto next = rest.find("\r\n");
    const std::string_view line = rest.substr(0, next);
    // The last line has no line end of its own, so a missing one finishes the loop.
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 2);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return std::unexpected("headers: a header line without a colon");
    if (!same_letters(trim(line.substr(0, colon)), "content-length")) continue;
    const std::string_view value = trim(line.substr(colon + 1));
    std::uint64_t parsed = 0;
    const auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), parsed);
    // Tested before the general check below, which would otherwise skip a number too big for 64
    // bits as if no length had been given.
    if (ec == std::errc::result_out_of_range) return std::unexpected("the clip is larger than a clip can be");
    if (ec != std::errc{} || p != value.data() + value.size()) continue;
    if (parsed > largest_clip) return std::unexpected("the clip is larger than a clip can be");
    // If the header is repeated, the last readable value counts.
    length = parsed;
  }
  return length;
}

namespace {

// Reads the status line and headers and checks them.
std::expected<Head, std::string> read_head(int fd) {
  std::string buffer;
  std::array<char, read_size> chunk{};
  std::size_t end = std::string::npos;
  // The whole buffer is searched after each read, so an end mark split between two reads is still
  // found.
  while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
    // Checked before reading, so the buffer can pass the limit by up to one read: 65536 + 8192 =
    // 73728 bytes at most.
    if (buffer.size() > longest_head) return std::unexpected("response: the answer's head is too long");
    auto n = receive(fd, chunk.data(), chunk.size());
    if (!n) return std::unexpected(fmt::format("response: {}", errno_text(n.error())));
    if (*n == 0) return std::unexpected("response: the connection closed before the answer's head ended");
    buffer.append(chunk.data(), *n);
  }
  auto length = read_answer_head(std::string_view(buffer.data(), end));
  if (!length) return std::unexpected(length.error());
  Head out;
  out.length = *length;
  // Skips the 4 bytes of the blank line. What follows already belongs to the clip and would be
  // lost if run did not write it first.
  out.body_start = buffer.substr(end + 4);
  return out;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // Like send, write may take only part of the bytes or be interrupted by a signal.
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Creates the clip's file under a free name; another download that took the
// same name a moment earlier makes this one try the next.
std::expected<std::pair<int, fs::path>, std::string> create_file(const fs::path& folder, const std::string& base) {
  std::error_code ec;
  // Its error is not looked at; if the folder is missing, the open below fails and reports why.
  fs::create_directories(folder, ec);
  for (int attempt = 0; attempt < 64; ++attempt) {
    fs::path path = clips::free_path(folder, base);
    // O_EXCL makes the check and the creation one step, so an existing file is never overwritten.
    // Only EEXIST leads to another name; other errors would most likely repeat.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd >= 0) return std::pair{fd, std::move(path)};
    if (errno != EEXIST) return std::unexpected(fmt::format("reading the clip: {}", errno_text(errno)));
  }
  return std::unexpected(fmt::format("reading the clip: {}", errno_text(EEXIST)));
}

Event::Clip failed(std::string error, std::uint64_t bytes) { return Event::Clip{std::nullopt, std::move(error), bytes}; }

}  // namespace

// Uses UTC, so the name does not depend on the time zone. tm_year counts from 1900 and tm_mon from
// 0: the epoch gives "brindlet 1970-01-01 00.00.00".
std::string base_name(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  return fmt::format("brindlet {:04}-{:02}-{:02} {:02}.{:02}.{:02}", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                     utc.tm_hour, utc.tm_min, utc.tm_sec);
}

Event::Clip run(const std::string& address, const fs::path& folder, const Limits& limits) {
  const std::string base = base_name(std::chrono::system_clock::now());
  auto parts = read_address(address);
  if (!parts) return failed(parts.error(), 0);
  auto connected = connect_to(*parts);
  if (!connected) return failed(connected.error(), 0);
  // Owned from here on, so each return below closes the connection.
  const Fd socket(*connected);
  const auto wait_us = std::chrono::duration_cast<std::chrono::microseconds>(limits.receive_timeout).count();
  // Split into whole seconds and the rest: 1,500,000 becomes 1 s and 500,000 us. The limit holds
  // for each single recv, not for the whole download.
  timeval timeout{static_cast<time_t>(wait_us / 1'000'000), static_cast<suseconds_t>(wait_us % 1'000'000)};
  (void)::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  const std::string request = request_text(*parts);
  if (!send_all(socket.get(), request)) return failed(fmt::format("request: {}", errno_text(errno)), 0);
  auto head = read_head(socket.get());
  if (!head) return failed(head.error(), 0);

  // Created only after the head has passed, so a refused answer leaves no empty file behind.
  auto created = create_file(folder, base);
  if (!created) return failed(created.error(), 0);
  const Fd file(created->first);
  const fs::path path = std::move(created->second);
  std::uint64_t received = 0;
  // Removes the partial file, which POSIX allows while it is still open. received counts only
  // bytes that were fully written.
  const auto give_up = [&](std::string error) {
    std::error_code ec;
    fs::remove(path, ec);
    return failed(std::move(error), received);
  };
  // Takes body bytes up to the announced length (a body without one is held
  // to the largest clip all the same).
  const auto take = [&](std::string_view bytes) -> std::optional<std::string> {
    const std::uint64_t limit = head->length.value_or(limits.largest);
    if (received + bytes.size() > limit) {
      if (!head->length) return std::string("the clip is larger than a clip can be");
      // Bytes past the announced length are dropped: with 90 of 100 received, a read of 20 writes
      // 10.
      bytes = bytes.substr(0, static_cast<std::size_t>(limit - received));
    }
    if (!write_all(file.get(), bytes)) return fmt::format("reading the clip: {}", errno_text(errno));
    received += bytes.size();
    return std::nullopt;
  };
  if (auto error = take(head->body_start)) return give_up(std::move(*error));
  std::array<char, read_size> chunk{};
  // With a known length the loop stops as soon as it is reached, without waiting for the server to
  // close.
  while (!head->length || received < *head->length) {
    auto n = receive(socket.get(), chunk.data(), chunk.size());
    if (!n) return give_up(fmt::format("reading the clip: {}", errno_text(n.error())));
    if (*n == 0) break;
    if (auto error = take(std::string_view(chunk.data(), *n))) return give_up(std::move(*error));
  }
  // Closing early is an error only when a length was announced; otherwise the close is the normal
  // end of the body.
  if (head->length && received < *head->length) {
    return give_up(fmt::format("the clip ended after {} of {} bytes", received, *head->length));
  }
  return Event::Clip{path.string(), std::nullopt, received};
}

}  // namespace clip_download

void ThreadClipDownloader::start(const std::string& address, const fs::path& clips_dir) {
  try {
    // Both arguments are captured by copy because the detached thread can outlive the caller's
    // strings. Nothing joins it; the result comes only through events::emit.
    std::thread([address, clips_dir] {
      ::pthread_setname_np(::pthread_self(), "clip");
      events::emit(Event{clip_download::run(address, clips_dir)});
    }).detach();
  } catch (const std::system_error& e) {
    // The std::thread constructor throws when no thread can be made. The failure goes out as the
    // same kind of event, so listeners need no second path.
    events::emit(Event{Event::Clip{std::nullopt, fmt::format("the download did not start: {}", e.what()), 0}});
  }
}

}  // namespace brindlet_player
