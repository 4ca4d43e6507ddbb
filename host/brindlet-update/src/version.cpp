/*
 * Turns text of the form MAJOR.MINOR.PATCH, with an optional "-pre" and "+build", into a Version,
 * writes it back and orders versions. Parsing cuts the text from the right: build metadata, then
 * the pre-release, then the three numbers; the first part that fails gives the error. Both
 * identifier lists share one check and one comparison. There are two orders: precedence ignores
 * build metadata, and operator<=> calls it first and uses the build metadata to break ties.
 */
#include "brindlet_update/version.hpp"

#include <algorithm>

namespace brindlet_update {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// The empty string is refused explicitly, because all_of over nothing would be true.
bool all_digits(std::string_view s) { return !s.empty() && std::ranges::all_of(s, is_digit); }

std::expected<std::uint64_t, std::string> number(std::string_view part, std::string_view name) {
  if (part.empty()) return std::unexpected(std::string(name) + " is empty");
  if (!all_digits(part)) return std::unexpected(std::string(name) + " is not a number");
  if (part.size() > 1 && part.front() == '0') {
    return std::unexpected(std::string(name) + " has a leading zero");
  }
  std::uint64_t value = 0;
  for (char c : part) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so value never wraps: with value 1844674407370955161 a next digit
    // 5 gives exactly UINT64_MAX and passes, while 6 lowers the bound to 1844674407370955160 and
    // is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::unexpected(std::string(name) + " is too large");
    value = value * 10 + digit;
  }
  return value;
}

// Dot-separated identifiers of letters, digits and "-"; `numeric_rule` refuses
// leading zeros in all-digit identifiers (pre-release, not build metadata).
std::expected<std::vector<std::string>, std::string> identifiers(std::string_view text,
                                                                 std::string_view name,
                                                                 bool numeric_rule) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    // Without a further dot the count is npos, which takes the rest of the text.
    const std::string_view id = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // Catches "a..b", a leading or trailing dot, and a bare "-" or "+" with nothing behind it.
    if (id.empty()) return std::unexpected(std::string(name) + " has an empty identifier");
    if (!std::ranges::all_of(id, is_identifier_char)) {
      return std::unexpected(std::string(name) + " identifier " + std::string(id) +
                             " holds a character other than letters, digits and '-'");
    }
    if (numeric_rule && all_digits(id) && id.size() > 1 && id.front() == '0') {
      return std::unexpected(std::string(name) + " identifier " + std::string(id) +
                             " has a leading zero");
    }
    out.emplace_back(id);
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

// Numeric identifiers compare as numbers (by length first: no leading zeros in
// pre-release identifiers, and for build metadata it is as good an order as any)
// and below alphanumeric ones, which compare as ASCII; a longer list of equal
// prefix is higher.
std::strong_ordering compare_identifiers(const std::vector<std::string>& a,
                                         const std::vector<std::string>& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const bool an = all_digits(a[i]);
    const bool bn = all_digits(b[i]);
    if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
    // Without this "10" would sort below "9" as text; with it the longer digit string is higher,
    // and equal lengths fall through to the text comparison, which then agrees with the numeric
    // one. No conversion means no limit on the digits.
    if (an && a[i].size() != b[i].size()) return a[i].size() <=> b[i].size();
    if (const int c = a[i].compare(b[i]); c != 0) return c <=> 0;
  }
  return a.size() <=> b.size();
}

std::string joined(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) {
    if (!out.empty()) out += '.';
    out += id;
  }
  return out;
}

}  // namespace

std::expected<Version, std::string> Version::parse(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("the version is empty"));
  Version v;
  std::string_view core = text;
  // Build metadata must go first, since it may itself hold '-': in "1.2.3+a-b" the hyphen belongs
  // to the build and starts no pre-release.
  if (const std::size_t plus = core.find('+'); plus != std::string_view::npos) {
    auto build = identifiers(core.substr(plus + 1), "build metadata", false);
    if (!build) return std::unexpected(build.error());
    v.build = std::move(*build);
    core = core.substr(0, plus);
  }
  // The first hyphen splits, so later ones stay in the pre-release: "1.2.3-a-b" gives "a-b".
  if (const std::size_t minus = core.find('-'); minus != std::string_view::npos) {
    auto pre = identifiers(core.substr(minus + 1), "pre-release", true);
    if (!pre) return std::unexpected(pre.error());
    v.pre = std::move(*pre);
    core = core.substr(0, minus);
  }
  const std::size_t first = core.find('.');
  const std::size_t second = first == std::string_view::npos ? first : core.find('.', first + 1);
  if (second == std::string_view::npos) {
    return std::unexpected("expected MAJOR.MINOR.PATCH in " + std::string(text));
  }
  auto major = number(core.substr(0, first), "major");
  if (!major) return std::unexpected(major.error());
  auto minor = number(core.substr(first + 1, second - first - 1), "minor");
  if (!minor) return std::unexpected(minor.error());
  auto patch = number(core.substr(second + 1), "patch");
  if (!patch) return std::unexpected(patch.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::string Version::text() const {
  std::string out =
      std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) out += "-" + joined(pre);
  if (!build.empty()) out += "+" + joined(build);
  return out;
}

std::strong_ordering precedence(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release is above its own pre-releases: 1.0.0 is higher than 1.0.0-rc. The length rule of
  // compare_identifiers would say the opposite, so this comes first.
  if (a.pre.empty() != b.pre.empty()) {
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  return compare_identifiers(a.pre, b.pre);
}

std::strong_ordering operator<=>(const Version& a, const Version& b) {
  if (auto c = precedence(a, b); c != 0) return c;
  // Mirrors the pre-release rule: 1.0.0 sorts above 1.0.0+x, although precedence calls them equal.
  if (a.build.empty() != b.build.empty()) {
    return a.build.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  return compare_identifiers(a.build, b.build);
}

}  // namespace brindlet_update
