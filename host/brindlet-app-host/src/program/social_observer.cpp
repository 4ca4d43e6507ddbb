/*
 * Passes the facts of an account's social root on to cells that other parts of the host read.
 * SocialObserver::call derives an admission snapshot, the owner's name, the sign-in standing of
 * the current device and the relay of this computer, stores each where a cell for it exists, and
 * wakes the pump last. Name and snapshot are replaced at each call, while standing and relay are
 * published only on a change. The relay functions parse a relay's text and decide whether two
 * relays are the same.
 */
#include "brindlet_app_host/program/social_observer.hpp"

#include <boost/asio/ip/address.hpp>

#include <brindlet_model/utf8.hpp>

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

// The first word of `text`: from its first character that is not white space to
// the next one that is. Bytes that do not decode count as characters of the word.
std::string_view first_word(std::string_view text) {
  std::size_t at = 0;
  std::size_t begin = std::string_view::npos;
  while (at < text.size()) {
    const auto c = bm::utf8::decode_one(text.substr(at));
    // At least one byte is stepped over, so the loop also ends when the decoder's error gives a
    // length of 0.
    const std::size_t length = c ? c->length : std::max<std::size_t>(c.error(), 1);
    const bool space = c && bm::utf8::is_space(c->code_point);
    if (begin == std::string_view::npos && !space) begin = at;
    if (begin != std::string_view::npos && space) break;
    at += length;
  }
  // For "  ab cd" begin is 2 and the loop stops at 4, which gives "ab". Text of white space alone
  // gives an empty word.
  return begin == std::string_view::npos ? std::string_view() : text.substr(begin, at - begin);
}

// Accepts one leading plus sign and then digits only: "+80" gives 80, while "", "+" and "-1" give
// none.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  unsigned long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The range check has to precede the cast: 65536 would otherwise wrap to port 0. Port 0 itself
  // is accepted.
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Reads literal addresses only and looks no name up; a host name gives none.
std::optional<boost::asio::ip::address> address_of(std::string_view host) {
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  return address;
}

std::optional<SignInStanding> standing_of(const bm::SocialRoot& root) {
  const auto current = std::find_if(root.devices.begin(), root.devices.end(),
                                    [](const bm::AccountDevice& d) { return d.current; });
  // No device marked as current means the standing is unknown, which call publishes as none.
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
  // Families are compared first because to_v4 and to_v6 throw on an address of the other family. A
  // v4 address and its v6-mapped form therefore count as different.
  if (x.is_v4() != y.is_v4()) return false;
  if (x.is_v4()) return x.to_v4() == y.to_v4();
  // The bytes and the scope id: boost's own comparison of v6 addresses.
  return x.to_v6() == y.to_v6();
}

// Two missing relays are the same, one missing is a change. Literal addresses are compared by
// value, so two spellings of one v6 address match; otherwise the host texts must be identical,
// including their case.
bool same_relay(const std::optional<RelayTarget>& a, const std::optional<RelayTarget>& b) {
  if (!a || !b) return a.has_value() == b.has_value();
  const auto x = address_of(a->host);
  const auto y = address_of(b->host);
  if (x && y) return relay_address_equal({*x, a->port}, {*y, b->port});
  return a->host == b->host && a->port == b->port;
}

std::optional<RelayTarget> parse_relay_text(std::string_view text) {
  const std::string_view word = first_word(text);
  // The last colon separates the port, so a host may contain colons itself: "[a:b]:70 x" gives the
  // host "a:b", its brackets taken off below, and port 70.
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
  // Rows b, a, b become a, b, b with the two b rows in their first order, so insert_or_assign
  // leaves the level of the later one.
  std::stable_sort(levels.begin(), levels.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [id, level] : levels) snapshot.levels.insert_or_assign(std::move(id), level);

  // A negative time is raised to 0 before the cast, which would otherwise turn it into a huge
  // unsigned one.
  for (const bm::Revocation& r : root.revocations) {
    // A squad member's revocation takes the person away.
    snapshot.revocations.push_back(ba::Revocation{r.what == bm::RevocationKind::Device, r.who, r.id,
                                                  static_cast<std::uint64_t>(std::max<std::int64_t>(r.at, 0))});
  }
  if (!root.me.id.empty()) snapshot.me = root.me.id;

  // Set only when one of the squads holds a share by this account that names this very computer.
  // An empty id on either side must not match a share with an empty id.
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
  // Built before a lock is taken, so the cells' locks are held just for the assignment.
  auto snapshot = snapshot_of(root, cells_.computer_id);
  const std::string name(bm::utf8::trim_space(root.me.name));

  // A name of white space alone is stored as none, which also clears an earlier name.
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
  // An explicit relay is left untouched. Otherwise a computer whose row is gone or has no readable
  // relay clears the held one.
  if (cells_.relay && !cells_.explicit_relay) {
    auto relay = relay_of(root, cells_.computer_id);
    if (!same_relay(cells_.relay->read().value, relay)) cells_.relay->publish(std::move(relay));
  }
  // Last, so that the woken pump finds the new values in place.
  if (cells_.wake_pump) cells_.wake_pump();
}

void SocialObserver::call_once(const bm::SocialRoot& root) && {
  call(root);
  // Lets go of the cells and the wake function after the single use; the observer then has nothing
  // left to write to.
  cells_ = SocialObserverCells{};
}

}  // namespace brindlet_app_host
