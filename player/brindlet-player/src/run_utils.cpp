/*
 * Gathers helpers for a Player's run: address parsing, window titles, error events, loop timing
 * and thread starts. parse_host_port and door_list strip brackets in the same way, so their hosts
 * can be compared. The two thread starters treat failure differently: without a video thread the
 * process aborts, while a missing watchdog is accepted.
 */
#include "brindlet_player/run_utils.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "brindlet_player/events.hpp"

namespace brindlet_player {
void write_stderr_line(std::string_view line) {
  // The whole line goes out in one fwrite, so lines from several threads do not mix within stderr.
  const std::string text = fmt::format("brindlet-player: {}\n", line);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::string_view strip_brackets(std::string_view text) {
  while (!text.empty() && (text.front() == '[' || text.front() == ']')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '[' || text.back() == ']')) text.remove_suffix(1);
  return text;
}

// The port must be decimal digits with an optional leading plus sign; zero passes. The host is not
// checked beyond losing its brackets.
std::optional<Door> parse_host_port(std::string_view host, std::string_view port) {
  if (port.starts_with('+')) port.remove_prefix(1);
  if (port.empty()) return std::nullopt;  // also the lone "+"
  std::uint32_t value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;  // also "-443" and the lone "-"
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Testing after every digit keeps value from overflowing: it is at most 65535 before a step,
    // so at most 655359 after it.
    if (value > 65535) return std::nullopt;
  }
  return Door{std::string(strip_brackets(host)), static_cast<std::uint16_t>(value)};
}

std::vector<DialDoor> door_list(const StreamArgs& args, std::string_view pin) {
  std::vector<DialDoor> doors;
  auto add = [&](std::string_view host, std::uint16_t port) {
    DialDoor door{std::string(strip_brackets(host)), port, std::string(pin)};
    // A door is known when host and port both match. Brackets are gone by then, so "[::1]" and
    // "::1" on one port are the same door.
    const bool known = std::ranges::any_of(
        doors, [&](const DialDoor& d) { return d.host == door.host && d.port == door.port; });
    if (!known) doors.push_back(std::move(door));
  };
  // Added first, so it leads the list and a repeat of it among args.doors is dropped.
  add(args.host, args.msp_port);
  for (const auto& d : args.doors) add(d.host, d.port);
  return doors;
}

std::string title_c_text(std::string_view title) {
  // A C string would end at the zero byte and show a cut title, so such a title becomes empty.
  if (title.find('\0') != std::string_view::npos) return {};
  return std::string(title);
}

std::string window_title(bool test_window, const std::optional<std::string>& computer) {
  if (test_window) return "brindlet test \u2014 player, closes by itself";
  if (computer) return fmt::format("brindlet \u2014 {}", *computer);
  return "brindlet";
}

void emit_error(std::string_view code, std::string_view message) {
  events::emit(Event::Error{std::string(code), std::string(message)});
}

void emit_unsupported(std::string_view word, std::string_view message) {
  emit_error(fmt::format("unsupported_{}", word), message);
}

std::chrono::steady_clock::time_point deadline_after_ms(std::uint64_t ms) {
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  // Compared before the conversion, so neither the signed cast nor the addition can overflow. A
  // huge ms gives the clock's last time point.
  if (ms >= static_cast<std::uint64_t>(room.count())) return Clock::time_point::max();
  return now + std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

std::chrono::nanoseconds loop_wait(std::chrono::steady_clock::time_point now,
                                   std::span<const std::optional<std::chrono::steady_clock::time_point>> deadlines) {
  // The longest wait, also when no deadline is set. Deadlines 20 ms and 80 ms ahead give 20 ms,
  // the 80 ms one alone gives 50 ms, and a passed one gives zero.
  std::chrono::nanoseconds wait = std::chrono::milliseconds(50);
  for (const auto& deadline : deadlines) {
    if (!deadline) continue;
    if (*deadline <= now) return std::chrono::nanoseconds::zero();
    wait = std::min<std::chrono::nanoseconds>(wait, *deadline - now);
  }
  return wait;
}

RunThread spawn_video_thread(std::function<void()> body) {
  auto thread = RunThread::spawn("video", std::move(body));
  if (!thread) {
    write_stderr_line(fmt::format("spawn video thread: {}", thread.error().message()));
    std::abort();
  }
  return std::move(*thread);
}

namespace teardown_watchdog {

void spawn(std::uint8_t status, std::chrono::milliseconds wait) {
  try {
    // Nothing cancels this thread: if the process still runs after the wait, it ends with the
    // given status. Both values are copied because the caller's frame may be gone by then.
    std::thread([status, wait] {
      ::pthread_setname_np(::pthread_self(), "teardown");
      std::this_thread::sleep_for(wait);
      write_stderr_line(fmt::format("the teardown did not finish within {} s; exiting",
                                    std::chrono::duration_cast<std::chrono::seconds>(wait).count()));
      {
        std::lock_guard lock(events::stdout_mutex());
        std::fflush(stdout);
      }
      // Skips destructors and exit handlers, which could block as the teardown did. Buffered
      // output might be lost that way, hence the flush before it.
      std::_Exit(status);
    }).detach();
  } catch (const std::system_error&) {
    // Without its watchdog the teardown still runs; it only loses its time limit.
  }
}

}  // namespace teardown_watchdog

}  // namespace brindlet_player
