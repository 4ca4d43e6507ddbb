#include "brindlet_app_host/program/social_observer.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <charconv>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace brindlet_app_host {

namespace {

namespace bm = brindlet_model;
namespace ba = brindlet_admission;

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// The code point starting at `text[at]` and its length in bytes; a byte that
// starts no well-formed sequence counts as itself (it is never white space).
std::pair<char32_t, std::size_t> code_point_at(std::string_view text, std::size_t at) {
  const auto b = static_cast<unsigned char>(text[at]);
  const std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 0;
  if (n <= 1 || at + n > text.size()) return {b < 0x80 ? b : 0xfffd, 1};
  char32_t c = b & (0x7f >> n);
  for (std::size_t i = 1; i < n; ++i) {
    const auto next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xc0) != 0x80) return {0xfffd, 1};
    c = (c << 6) | (next & 0x3f);
  }
  return {c, n};
}

// Byte offsets of the code points of `text`, each with its length.
std::vector<std::pair<std::size_t, std::size_t>> code_points(std::string_view text) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (std::size_t at = 0; at < text.size();) {
    const auto [c, n] = code_point_at(text, at);
    out.emplace_back(at, n);
    at += n;
  }
  return out;
}

bool white_at(std::string_view text, std::size_t at) { return is_white_space(code_point_at(text, at).first); }

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  unsigned long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::optional<boost::asio::ip::address> address_of(std::string_view host) {
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  return address;
}

std::optional<SignInStanding> standing_of(const bm::SocialRoot& root) {
  const auto current = std::find_if(root.devices.begin(), root.devices.end(),
                                    [](const bm::AccountDevice& d) { return d.current; });
  if (current == root.devices.end()) return std::nullopt;
  return SignInStanding{current->new_until, current->control_after, current->confirmed_by};
}

std::optional<RelayTarget> relay_of(const bm::SocialRoot& root, std::string_view computer_id) {
  const auto row = std::find_if(root.computers.begin(), root.computers.end(),
                                [&](const bm::MyComputer& c) { return c.id == computer_id; });
  if (row == root.computers.end() || !row->relay) return std::nullopt;
  return parse_relay_text(*row->relay);
}

}  // namespace

bool relay_address_equal(const boost::asio::ip::udp::endpoint& a, const boost::asio::ip::udp::endpoint& b) {
  if (a.port() != b.port()) return false;
  const auto x = a.address();
  const auto y = b.address();
  if (x.is_v4() != y.is_v4()) return false;
  if (x.is_v4()) return x.to_v4() == y.to_v4();
  // The bytes and the scope id: boost's own comparison of v6 addresses.
  return x.to_v6() == y.to_v6();
}

bool same_relay(const std::optional<RelayTarget>& a, const std::optional<RelayTarget>& b) {
  if (!a || !b) return a.has_value() == b.has_value();
  const auto x = address_of(a->host);
  const auto y = address_of(b->host);
  if (x && y) return relay_address_equal({*x, a->port}, {*y, b->port});
  return a->host == b->host && a->port == b->port;
}

std::string trim_unicode_space(std::string_view text) {
  const auto points = code_points(text);
  std::size_t first = 0;
  while (first < points.size() && white_at(text, points[first].first)) ++first;
  std::size_t last = points.size();
  while (last > first && white_at(text, points[last - 1].first)) --last;
  if (first == last) return {};
  const std::size_t begin = points[first].first;
  const std::size_t end = points[last - 1].first + points[last - 1].second;
  return std::string(text.substr(begin, end - begin));
}

std::optional<RelayTarget> parse_relay_text(std::string_view text) {
  // The first word: from the first code point that is not white space to the next one that is.
  const auto points = code_points(text);
  std::size_t i = 0;
  while (i < points.size() && white_at(text, points[i].first)) ++i;
  if (i == points.size()) return std::nullopt;
  const std::size_t begin = points[i].first;
  while (i < points.size() && !white_at(text, points[i].first)) ++i;
  const std::size_t end = i < points.size() ? points[i].first : text.size();
  const std::string_view word = text.substr(begin, end - begin);

  const auto colon = word.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto port = parse_port(word.substr(colon + 1));
  if (!port) return std::nullopt;
  std::string_view host = word.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return std::nullopt;
  return RelayTarget{std::string(host), *port};
}

ba::SocialSnapshot SocialObserver::snapshot_of(const bm::SocialRoot& root, std::string_view computer_id) {
  ba::SocialSnapshot snapshot;
  snapshot.pass_keys = ba::pass_key_rows(root.pass_keys);

  // Sorted by id, stably, so that the later of two rows with one id wins.
  std::vector<std::pair<std::string, bm::Level>> levels;
  levels.reserve(root.friends.size());
  for (const bm::Friend& f : root.friends) levels.emplace_back(f.id, f.default_level);
  std::stable_sort(levels.begin(), levels.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [id, level] : levels) snapshot.levels.insert_or_assign(std::move(id), level);

  for (const bm::Revocation& r : root.revocations) {
    // A squad member's revocation takes the person away.
    snapshot.revocations.push_back(ba::Revocation{r.what == bm::RevocationKind::Device, r.who, r.id,
                                                  static_cast<std::uint64_t>(std::max<std::int64_t>(r.at, 0))});
  }
  if (!root.me.id.empty()) snapshot.me = root.me.id;

  if (!computer_id.empty() && !root.me.id.empty()) {
    const bool shared = std::any_of(root.squads.begin(), root.squads.end(), [&](const bm::Squad& squad) {
      return std::any_of(squad.shares.begin(), squad.shares.end(), [&](const bm::SquadShare& share) {
        return share.id == root.me.id && share.computer && share.computer->id == computer_id;
      });
    });
    if (shared) snapshot.squad_share = root.me.id;
  }
  return snapshot;
}

void SocialObserver::call(const bm::SocialRoot& root) {
  auto snapshot = snapshot_of(root, cells_.computer_id);
  const std::string name = trim_unicode_space(root.me.name);

  if (cells_.owner_name) {
    std::lock_guard lock(cells_.owner_name->mutex);
    cells_.owner_name->name = name.empty() ? std::nullopt : std::optional<std::string>(name);
  }
  if (cells_.snapshot) {
    // A snapshot the pump has not taken yet gives way to this one.
    std::lock_guard lock(cells_.snapshot->mutex);
    cells_.snapshot->facts = std::move(snapshot);
  }
  if (cells_.standing) {
    auto standing = standing_of(root);
    if (cells_.standing->read().value != standing) cells_.standing->publish(std::move(standing));
  }
  if (cells_.relay && !cells_.explicit_relay) {
    auto relay = relay_of(root, cells_.computer_id);
    if (!same_relay(cells_.relay->read().value, relay)) cells_.relay->publish(std::move(relay));
  }
  if (cells_.wake_pump) cells_.wake_pump();
}

void SocialObserver::call_once(const bm::SocialRoot& root) && {
  call(root);
  cells_ = SocialObserverCells{};
}

}  // namespace brindlet_app_host
