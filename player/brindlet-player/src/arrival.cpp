/*
 * Asks a host over plain HTTP who the viewer is arriving at, and reads the computer's name and an
 * optional owner from the JSON answer. probe resolves, connects, sends and receives, measuring the
 * time left before each socket stage, and gives the bytes to parse_answer, which checks head,
 * status, nesting and fields in turn. A failure at any step yields nothing and no reason. The pick
 * functions then let a value given by flag win over what was found.
 */
#include "brindlet_player/arrival.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "brindlet_model/utf8.hpp"
#include "brindlet_player/run_utils.hpp"

namespace brindlet_player::arrival {
namespace {

using Clock = std::chrono::steady_clock;

// A body nested 128 levels deep is still parsed; one with 129 is refused before the JSON parser
// sees it.
constexpr int max_depth = 128;

// Closes the socket on every way out.
struct Socket {
  // A negative descriptor means no socket, and nothing is closed for it.
  int fd = -1;
  explicit Socket(int f) : fd(f) {}
  // A copy would close the same descriptor twice, the second time perhaps after its number had
  // been given out again.
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

// The time left until `until`, or nothing when it has passed or is zero.
std::optional<std::chrono::microseconds> left(Clock::time_point until) {
  const auto now = Clock::now();
  if (now >= until) return std::nullopt;
  const auto rest = std::chrono::duration_cast<std::chrono::microseconds>(until - now);
  // The cast cuts off fractions, so less than a microsecond becomes 0. That must count as no time
  // left, because a zero timeval tells the socket to wait without limit.
  if (rest.count() <= 0) return std::nullopt;
  return rest;
}

// Sets the send or receive timeout, as option says. A rest of 1500000 microseconds becomes 1
// second and 500000 microseconds.
bool set_timeout(int fd, int option, std::chrono::microseconds rest) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(rest.count() / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(rest.count() % 1000000);
  return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

// Connects `fd` to `address` within `rest`; the socket is blocking again after.
bool connect_within(int fd, const addrinfo& address, std::chrono::microseconds rest) {
  // The flags are kept so that the last line can restore them. After a failure the socket may stay
  // non-blocking, which does not matter to probe, as it closes the socket.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
  if (::connect(fd, address.ai_addr, address.ai_addrlen) != 0) {
    // A non-blocking connect normally reports that it is under way; another error is final.
    if (errno != EINPROGRESS) return false;
    pollfd p{fd, POLLOUT, 0};
    // Rounded up, so that a wait of under a millisecond still waits.
    const auto ms = static_cast<int>((rest.count() + 999) / 1000);
    int ready = 0;
    do ready = ::poll(&p, 1, ms);
    while (ready < 0 && errno == EINTR);
    // Zero means the time ran out, negative that poll itself failed.
    if (ready <= 0) return false;
    int error = 0;
    socklen_t size = sizeof error;
    // A socket also becomes ready when the connection was refused, so only SO_ERROR tells success
    // from failure.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) return false;
  }
  return ::fcntl(fd, F_SETFL, flags) == 0;
}

// The greatest nesting of arrays and objects in `text`, outside strings; stops
// counting once `limit` is passed.
int nesting(std::string_view text, int limit) {
  int depth = 0;
  int deepest = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      // An escaped character is skipped whole, so an escaped quote does not end the string and a
      // doubled backslash does not escape what follows it. Brackets inside strings are not
      // counted: [{"a":"["}] has a nesting of 2.
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      if (deepest > limit) return deepest;
    } else if (c == ']' || c == '}') --depth;
  }
  return deepest;
}

// A member that must be JSON text: trimmed of white space, empty as absent.
std::optional<std::string> text_field(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  // A member of another type, such as null or a number, counts as absent.
  if (it == object.end() || !it->is_string()) return std::nullopt;
  const auto trimmed = brindlet_model::utf8::trim_space(it->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

// Cuts the token at its last dot, so a.b.c gives a.b; without a dot the whole token is the link.
// The result points into the caller's text and must not outlive it.
std::string_view link_of(std::string_view token) {
  const auto dot = token.rfind('.');
  return dot == std::string_view::npos ? token : token.substr(0, dot);
}

std::optional<Arrival> probe(std::string_view host, std::uint16_t port, std::string_view link,
                             std::chrono::milliseconds budget) {
  const auto until = Clock::now() + budget;

  // The lookup needs a terminated string and an IPv6 literal without its brackets.
  const std::string name(strip_brackets(host));
  const std::string service = std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) return std::nullopt;
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
  // Only the first address found is tried. The reference stays valid because addresses holds the
  // list until probe returns.
  const addrinfo& first = *found;

  auto rest = left(until);
  if (!rest) return std::nullopt;
  Socket socket(::socket(first.ai_family, first.ai_socktype | SOCK_CLOEXEC, first.ai_protocol));
  if (socket.fd < 0 || !connect_within(socket.fd, first, *rest)) return std::nullopt;

  rest = left(until);
  if (!rest || !set_timeout(socket.fd, SO_SNDTIMEO, *rest)) return std::nullopt;

  // An IPv6 literal goes into `Host` in brackets, whichever way it was given.
  const bool bare_v6 = host.find(':') != std::string_view::npos && !host.starts_with('[');
  // Host ::1 with port 80 becomes [::1]:80, and [::1] gives the same without being bracketed
  // twice.
  const std::string host_value =
      bare_v6 ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
  const std::string request = fmt::format("GET /offer.json?link={} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n",
                                          link, host_value);
  std::string_view unsent = request;
  while (!unsent.empty()) {
    // The call may take only part of the request, so the loop goes on with the rest. MSG_NOSIGNAL
    // turns a connection closed by the peer into an error return where SIGPIPE could end the
    // process.
    const ssize_t n = ::send(socket.fd, unsent.data(), unsent.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    unsent.remove_prefix(static_cast<std::size_t>(n));
  }

  rest = left(until);
  if (!rest || !set_timeout(socket.fd, SO_RCVTIMEO, *rest)) return std::nullopt;
  std::string answer(max_answer, '\0');
  std::size_t have = 0;
  // Reading stops at max_answer bytes or when the host closes, which the request's Connection:
  // close asks for. Whatever has arrived by then is parsed.
  while (have < max_answer) {
    const ssize_t n = ::recv(socket.fd, answer.data() + have, max_answer - have, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;  // a timeout as much as a reset
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  answer.resize(have);
  return parse_answer(answer);
}

std::optional<Arrival> parse_answer(std::string_view response) {
  const auto end_of_head = response.find("\r\n\r\n");
  if (end_of_head == std::string_view::npos) return std::nullopt;
  const auto head = response.substr(0, end_of_head);
  if (!brindlet_model::utf8::valid(head)) return std::nullopt;

  // The status line's second word.
  std::string_view line = head.substr(0, head.find("\r\n"));
  auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  auto next_word = [&] {
    while (!line.empty() && blank(line.front())) line.remove_prefix(1);
    std::size_t n = 0;
    while (n < line.size() && !blank(line[n])) ++n;
    auto w = line.substr(0, n);
    line.remove_prefix(n);
    return w;
  };
  // Skips the protocol word: in HTTP/1.1 200 OK the next call returns 200. Each call shortens
  // line, so the order matters.
  next_word();
  if (next_word() != "200") return std::nullopt;

  const auto body = response.substr(end_of_head + 4);
  if (nesting(body, max_depth) > max_depth) return std::nullopt;
  // With exceptions switched off, malformed JSON comes back as a discarded value, tested next.
  const auto value = nlohmann::json::parse(body, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  const auto it = value.find("arrival");
  if (it == value.end() || !it->is_object()) return std::nullopt;
  auto computer = text_field(*it, "computer");
  // The computer's name is required, while a missing owner still makes an arrival.
  if (!computer) return std::nullopt;
  return Arrival{std::move(*computer), text_field(*it, "owner")};
}

std::optional<std::string> pick_computer(const std::optional<std::string>& flag, const std::optional<Arrival>& found) {
  if (flag) return flag;
  if (found) return found->computer;
  return std::nullopt;
}

// The flag wins even over a found owner; an arrival without an owner gives nothing.
std::optional<std::string> pick_owner(const std::optional<std::string>& flag, const std::optional<Arrival>& found) {
  if (flag) return flag;
  if (found) return found->owner;
  return std::nullopt;
}

}  // namespace brindlet_player::arrival
