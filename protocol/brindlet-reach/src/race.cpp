/*
 * Puts a plan's connection attempts in starting order and converts the texts that go with them.
 * Doors start at zero delay and relay attempts at the delays the plan gives, and a single sort
 * merges them into the list that is returned. The other functions stand alone: one splits a
 * refusal line into its parts, one prints a duration in the largest fitting unit, and one draws a
 * message from a caught exception. Nothing here keeps state between calls.
 */
#include "brindlet_reach/race.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace brindlet_reach::race {

std::vector<RaceAttempt> plan_attempts(const RacePlan& plan) {
  std::vector<RaceAttempt> out;
  for (const auto& door : plan.doors) {
    out.push_back({Clock::duration::zero(), AttemptKind::Door, door, fmt::format("door {}:{}", door.host, door.port)});
  }
  if (plan.relay && plan.relay->quic) out.push_back({plan.relay_quic_delay, AttemptKind::RelayQuic, {}, {}});
  if (plan.relay && plan.relay->ws_url) out.push_back({plan.relay_ws_delay, AttemptKind::RelayWs, {}, {}});
  // Stability settles ties: doors keep the plan's order, a relay attempt with zero delay still
  // follows them, and at equal delays QUIC stays ahead of WebSocket.
  std::stable_sort(out.begin(), out.end(),
                   [](const RaceAttempt& a, const RaceAttempt& b) { return a.delay < b.delay; });
  return out;
}

namespace {

std::uint16_t status_of(std::string_view piece) {
  // from_chars takes no plus sign, so one is stripped first: "+404" gives 404, while "++404" gives
  // 0.
  if (piece.starts_with('+')) piece.remove_prefix(1);
  std::uint16_t status = 0;
  const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), status);
  // Zero stands for every piece that is not wholly a number in 16 bits: an empty one, "404x" or
  // "70000".
  if (piece.empty() || ec != std::errc{} || end != piece.data() + piece.size()) return 0;
  return status;
}

}  // namespace

std::optional<RaceError> parse_refusal(std::string_view text) {
  constexpr std::string_view prefix = "refused:";
  if (!text.starts_with(prefix)) return std::nullopt;
  text.remove_prefix(prefix.size());
  auto take = [&text]() {
    const auto colon = text.find(':');
    const auto piece = text.substr(0, colon);
    // Without another colon the piece is all that is left and text becomes empty, so missing
    // fields come out empty rather than failing. "refused:403:denied:a:b" yields 403, "denied" and
    // the message "a:b".
    text.remove_prefix(colon == std::string_view::npos ? text.size() : colon + 1);
    return piece;
  };
  const auto status = take();
  const auto error = take();
  RaceError e;
  e.kind = RaceError::Kind::Refused;
  e.status = status_of(status);
  e.error = std::string(error);
  e.message = std::string(text);  // the rest, colons included
  return e;
}

std::string format_elapsed(Clock::duration d) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  const std::uint64_t n = ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
  struct Unit {
    std::uint64_t size;
    int digits;
    std::string_view name;
  };
  static constexpr Unit units[] = {{1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "µs"}, {1, 0, "ns"}};
  for (const auto& u : units) {
    // The unit of size 1 is never skipped, so zero ends up as "0ns".
    if (n < u.size && u.size != 1) continue;
    std::string out = fmt::format("{}", n / u.size);
    if (u.digits > 0 && n % u.size != 0) {
      // Padding keeps the leading zeros of the fraction: 1,050,000 ns leaves 50,000 over, written
      // as "050000" and trimmed to "1.05ms".
      std::string frac = fmt::format("{:0{}}", n % u.size, u.digits);
      while (frac.ends_with('0')) frac.pop_back();
      out += '.';
      out += frac;
    }
    out += u.name;
    return out;
  }
  return "0ns";
}

namespace detail {

// The pointer must hold an exception, since rethrowing a null one is undefined.
std::string panic_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace detail

}  // namespace brindlet_reach::race
