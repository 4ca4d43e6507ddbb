// The impairment grammar and its named scenarios.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "brindlet_msp_quic/impair.hpp"

namespace brindlet_msp_quic::impair {
namespace {

// The values are written in the grammar parse_specs() reads, so a new scenario needs only a table
// entry. The empty text of "clean" parses to default specs.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> scenarios{{
    {"clean", ""},
    {"shallow30", "rate=30mbit,queue=3ms,delay=5ms"},
    {"cap10", "rate=10mbit,queue=50ms,delay=10ms"},
    {"stall2hz", "rate=100mbit,queue=25ms,stall=500/100,delay=5ms"},
    {"loss1", "delay=10ms,loss=1%"},
    {"loss_burst", "delay=10ms,gemodel=1%/25%"},
    {"jitter", "delay=20ms,jitter=6ms"},
    {"wifi", "rate=40mbit,queue=20ms,delay=4ms,jitter=2ms,loss=0.5%"},
}};

// A whole decimal floating-point number, nothing before or after it.
std::optional<double> number(std::string_view text) {
  // from_chars stops at the first character it can't use, so comparing ptr with end is what
  // rejects "5x". It takes no leading space or plus sign, but it does accept "inf" and "nan", so
  // callers that need a finite number must check for it.
  double v = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, v, std::chars_format::general);
  if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
  return v;
}

// Strips every trailing c and may leave the text empty, which number() then refuses.
std::string_view strip_trailing(std::string_view text, char c) {
  while (!text.empty() && text.back() == c) text.remove_suffix(1);
  return text;
}

// The percent sign is optional and the result is a fraction: "0.5%" and "0.5" both give 0.005. The
// range is not checked here.
std::optional<double> percentage(std::string_view text) {
  auto v = number(strip_trailing(text, '%'));
  if (!v) return std::nullopt;
  return *v / 100.0;
}

// Reads bits per second with an optional mbit or kbit suffix in either case. "30mbit" becomes 30 *
// 1,000,000 = 30,000,000, and a bare "5000" stays 5000. The lowered copy is only for matching; the
// error quotes the value as it was given.
std::expected<std::uint64_t, std::string> parse_rate(std::string_view value) {
  std::string lower(value);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string_view rest = lower;
  double multiplier = 1;
  if (rest.size() >= 4 && rest.ends_with("mbit")) {
    multiplier = 1'000'000;
    rest.remove_suffix(4);
  } else if (rest.size() >= 4 && rest.ends_with("kbit")) {
    multiplier = 1'000;
    rest.remove_suffix(4);
  }
  auto v = number(rest);
  if (!v) return std::unexpected(fmt::format("bad rate {}", value));
  const double bits = *v * multiplier;
  if (!(bits > 0)) return 0;  // negative and not-a-number
  // Casting a double that doesn't fit the integer is undefined, so large values, infinity
  // included, saturate first. The literal rounds to 2^64 as a double, so whatever passes this test
  // fits.
  if (bits >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(bits);
}

}  // namespace

// A number without a suffix is read as milliseconds, and fractions are kept: "0.5ms" becomes
// 500,000 ns. The 1e9 ms limit gives at most 1e15 ns, well within 64 bits.
std::expected<std::chrono::nanoseconds, std::string> parse_duration(std::string_view text) {
  std::string_view rest = text;
  while (rest.ends_with("ms")) rest.remove_suffix(2);
  auto v = number(rest);
  // Finite, not negative, and small enough that nanoseconds cannot overflow.
  if (!v || !std::isfinite(*v) || *v < 0 || *v > 1e9) return std::unexpected(fmt::format("bad duration {}", text));
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(*v * 1e6)));
}

// Turns either a scenario name behind the prefix or a comma-separated list of key=value items into
// specs. The first bad item ends the parse with its error. When a key is repeated, the last one
// wins.
std::expected<ImpairSpecs, std::string> parse_specs(std::string_view text) {
  if (text.size() >= 7 && text.starts_with("zarove:")) {
    const std::string_view name = text.substr(7);
    // The bound text hides the parameter, so the recursive call parses the table's value. No value
    // in the table starts with the prefix, so the recursion is one level deep.
    for (const auto& [n, text] : scenarios) {
      if (n == name) return parse_specs(text);
    }
    return std::unexpected(fmt::format("unknown zarove scenario {}", name));
  }
  ImpairSpecs specs;
  bool rate_given = false;
  std::size_t at = 0;
  while (at <= text.size()) {
    // Without a further comma, find() gives npos and min() turns that into the end of the text.
    // For "delay=10ms,loss=1%" (18 characters) the items start at 0 and 11, then at becomes 19 and
    // the loop ends.
    const std::size_t comma = std::min(text.find(',', at), text.size());
    const std::string_view item = text.substr(at, comma - at);
    at = comma + 1;
    // Empty items are skipped, so empty text, doubled commas and a trailing comma are all
    // accepted.
    if (item.empty()) continue;
    const std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) return std::unexpected(fmt::format("expected key=value: {}", item));
    const std::string_view key = item.substr(0, eq);
    const std::string_view value = item.substr(eq + 1);
    if (key == "rate") {
      auto r = parse_rate(value);
      if (!r) return std::unexpected(r.error());
      specs.rate = *r;
      rate_given = true;
    } else if (key == "loss") {
      auto p = percentage(value);
      if (!p) return std::unexpected(fmt::format("bad percentage {}", value));
      specs.loss = *p;
    } else if (key == "burst") {
      auto b = number(value);
      if (!b) return std::unexpected(fmt::format("bad burst {}", value));
      specs.burst = *b;
    } else if (key == "delay" || key == "jitter" || key == "queue") {
      auto d = parse_duration(value);
      if (!d) return std::unexpected(d.error());
      (key == "delay" ? specs.delay : key == "jitter" ? specs.jitter : specs.queue) = *d;
    } else if (key == "stall") {
      // Period comes first, then length: "500/100" is a period of 500 ms and a length of 100 ms.
      // Both are parsed before either is stored.
      const std::size_t slash = value.find('/');
      if (slash == std::string_view::npos) return std::unexpected(fmt::format("stall=period/length: {}", value));
      auto period = parse_duration(value.substr(0, slash));
      if (!period) return std::unexpected(period.error());
      auto length = parse_duration(value.substr(slash + 1));
      if (!length) return std::unexpected(length.error());
      specs.stall_period = *period;
      specs.stall_length = *length;
    } else if (key == "gemodel") {
      const std::size_t slash = value.find('/');
      if (slash == std::string_view::npos) return std::unexpected(fmt::format("gemodel=p%/r%: {}", value));
      const std::string_view ps = value.substr(0, slash), rs = value.substr(slash + 1);
      auto p = percentage(ps);
      if (!p) return std::unexpected(fmt::format("bad percentage {}", ps));
      auto r = percentage(rs);
      if (!r) return std::unexpected(fmt::format("bad percentage {}", rs));
      // Both values are divisors or part of one below, so zero must not get through. The negated
      // form also refuses not-a-number.
      if (!(*p > 0) || !(*r > 0)) return std::unexpected(fmt::format("gemodel needs p, r > 0: {}", value));
      // Converts the two transition chances into a long-run loss share and a mean burst length.
      // For "1%/25%", loss is 0.01 / 0.26, about 3.8%, and burst is 1 / 0.25 = 4. These are the
      // fields the loss and burst keys write, so whichever key comes later overrides.
      specs.loss = *p / (*p + *r);
      specs.burst = 1.0 / *r;
    } else {
      return std::unexpected(fmt::format("unknown impairment {}", key));
    }
  }
  // Checked after the loop so that rate may stand before or after stall in the text.
  if (specs.stall_length && !rate_given) return std::unexpected(std::string("stall needs a rate"));
  return specs;
}

}  // namespace brindlet_msp_quic::impair
