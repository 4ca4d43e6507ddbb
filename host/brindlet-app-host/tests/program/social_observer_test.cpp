// What the host makes of its mirror of the account's social domain: the gate's
// snapshot (keys, levels, revocations, account, squad share), the owner's name,
// this sign-in's standing and the account's relay, each cell changed only when
// its value does, and the pump woken each time.
#include "brindlet_app_host/program/social_observer.hpp"

#include "brindlet_admission/base64url.hpp"

#include <gtest/gtest.h>

#include <array>

namespace brindlet_app_host {
namespace {

namespace bm = brindlet_model;
namespace ba = brindlet_admission;

// The observer is told that this is its own computer. Rows and shares naming another id must not
// affect what it reports.
constexpr std::string_view kSocialObserverComputer = "comp-1";

// The length can be varied to make well-formed text that decodes to a key of the wrong size.
std::string social_observer_key_text(std::uint8_t fill, std::size_t bytes = 32) {
  const std::vector<std::uint8_t> raw(bytes, fill);
  return ba::base64url_encode(std::span<const std::uint8_t>(raw.data(), raw.size()));
}

bm::Friend friend_row(std::string id, bm::Level level) {
  bm::Friend f;
  f.id = std::move(id);
  f.default_level = level;
  return f;
}

// `who` is the member who shares, and becomes the share's own id. Without a computer the share
// exists but names none.
bm::Squad squad_sharing(std::string who, std::optional<std::string> computer) {
  bm::SquadShare share;
  share.id = std::move(who);
  if (computer) share.computer = bm::ComputerRef{*computer, "Studio"};
  bm::Squad squad;
  squad.id = "sq";
  squad.shares = {share};
  return squad;
}

// The relay is passed as raw text, since parsing it is part of what the observer is tested for.
bm::MyComputer computer_row(std::string id, std::optional<std::string> relay) {
  bm::MyComputer c;
  c.id = std::move(id);
  c.relay = std::move(relay);
  return c;
}

// This holds the cells an observer writes to. cells() hands out the same shared pointers, so a
// test reads the results here after calling the observer.
struct Cells {
  std::shared_ptr<AccountNameCell> name = std::make_shared<AccountNameCell>();
  std::shared_ptr<pump::SocialCell> snapshot = std::make_shared<pump::SocialCell>();
  std::shared_ptr<tasks::Watch<std::optional<SignInStanding>>> standing =
      std::make_shared<tasks::Watch<std::optional<SignInStanding>>>();
  std::shared_ptr<tasks::Watch<std::optional<RelayTarget>>> relay =
      std::make_shared<tasks::Watch<std::optional<RelayTarget>>>();
  int wakes = 0;

  SocialObserverCells cells(bool explicit_relay = false) {
    // The wake callback captures this object's address, so a Cells must stay in place and outlive
    // the observer made from it.
    return {std::string(kSocialObserverComputer), name, snapshot, standing, relay, explicit_relay, [this] { ++wakes; }};
  }
  // Reading empties the cell, so a second call with no new snapshot in between returns a default
  // one.
  ba::SocialSnapshot taken() {
    std::lock_guard lock(snapshot->mutex);
    auto got = std::exchange(snapshot->facts, std::nullopt);
    return got.value_or(ba::SocialSnapshot{});
  }
};

TEST(SocialObserver, TheSnapshotTakesEachPartOfTheDomainAsTheGateNeedsIt) {
  struct Case {
    const char* what;
    bm::SocialRoot root;
    std::function<void(const ba::SocialSnapshot&)> check;
  };
  bm::SocialRoot twice;
  // Friend 9 appears twice, first as Controller and then as MouseAndKeys, and the later row must
  // win.
  twice.friends = {friend_row("9", bm::Level::Controller), friend_row("10", bm::Level::WatchOnly),
                   friend_row("9", bm::Level::MouseAndKeys)};
  bm::SocialRoot keys;
  // Keys of 31 and 33 bytes are left out. So is "pad", whose text does encode 32 bytes: that takes
  // 43 characters with no padding, and the added "=" makes it unacceptable. k1 and k2 remain, in
  // their row order.
  keys.pass_keys = {{"k1", social_observer_key_text(1)}, {"k31", social_observer_key_text(2, 31)}, {"k33", social_observer_key_text(3, 33)},
                    {"pad", social_observer_key_text(4) + "="}, {"k2", social_observer_key_text(5)}};
  bm::SocialRoot revoked;
  // The gate tells only devices from people. The squad member p7 therefore comes out like the
  // person p8, without the squad, while d1 is marked as a device.
  revoked.revocations = {{"r1", bm::RevocationKind::SquadMember, "p7", "sq", 10},
                         {"r2", bm::RevocationKind::Device, "d1", std::nullopt, 20},
                         {"r3", bm::RevocationKind::Person, "p8", std::nullopt, 30}};
  bm::SocialRoot shared;
  shared.me.id = "owner-1";
  // Both shares name this computer, but only the one under the owner's id counts. The other comes
  // first, so taking the first match on the computer alone would give the wrong member.
  shared.squads = {squad_sharing("someone-else", std::string(kSocialObserverComputer)), squad_sharing("owner-1", std::string(kSocialObserverComputer))};
  bm::SocialRoot elsewhere = shared;
  // The copy keeps the owner's id, so here the computer is the only thing that rules the shares
  // out.
  elsewhere.squads = {squad_sharing("owner-1", std::string("comp-2")), squad_sharing("owner-1", std::nullopt)};

  const Case cases[] = {
      {"two friends rows with one id: the later row's level", twice,
       [](const ba::SocialSnapshot& s) {
         // Map keys are strings, which is why "10" sorts before "9".
         EXPECT_EQ(s.levels, (std::map<std::string, ba::Level>{{"10", ba::Level::WatchOnly}, {"9", ba::Level::MouseAndKeys}}));
       }},
      {"only 32-byte keys, in row order", keys,
       [](const ba::SocialSnapshot& s) {
         // The count is asserted before the elements are read, because the indexing below would be
         // out of bounds on a shorter list.
         ASSERT_EQ(s.pass_keys.size(), 2u);
         EXPECT_EQ(s.pass_keys[0].id, "k1");
         EXPECT_EQ(s.pass_keys[0].key[0], 1);
         EXPECT_EQ(s.pass_keys[1].id, "k2");
         EXPECT_EQ(s.pass_keys[1].key[31], 5);
       }},
      {"a squad member's revocation is a person's", revoked,
       [](const ba::SocialSnapshot& s) {
         EXPECT_EQ(s.revocations, (std::vector<ba::Revocation>{{false, "p7", "r1", 10}, {true, "d1", "r2", 20},
                                                              {false, "p8", "r3", 30}}));
       }},
      {"shared in one of the owner's squads", shared,
       [](const ba::SocialSnapshot& s) {
         EXPECT_EQ(s.squad_share, "owner-1");
         EXPECT_EQ(s.me, "owner-1");
       }},
      {"shared from another computer, or naming none", elsewhere,
       [](const ba::SocialSnapshot& s) { EXPECT_FALSE(s.squad_share.has_value()); }},
      {"signed out: nothing that admits", bm::SocialRoot{},
       [](const ba::SocialSnapshot& s) { EXPECT_EQ(s, ba::SocialSnapshot{}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Cells cells;
    SocialObserver observer(cells.cells());
    observer.call(c.root);
    // A call wakes the pump once, and this holds for the signed-out root too: the gate has to hear
    // that nothing admits any more.
    EXPECT_EQ(cells.wakes, 1);
    c.check(cells.taken());
  }
  // Without this computer's id no share can name it.
  Cells cells;
  auto no_id = cells.cells();
  no_id.computer_id.clear();
  SocialObserver observer(std::move(no_id));
  bm::SocialRoot named_empty = shared;
  // The share's computer id and the observer's own are both empty here. A plain comparison would
  // call them equal, so the observer must refuse the match itself.
  named_empty.squads = {squad_sharing("owner-1", std::string())};
  observer.call(named_empty);
  EXPECT_FALSE(cells.taken().squad_share.has_value());
}

TEST(SocialObserver, TheOwnersNameIsTrimmedOfUnicodeWhiteSpace) {
  // The names are padded with spaces, a tab and the wider Unicode blanks U+00A0, U+2003 and
  // U+3000. The space inside "Jo Ann" stays, and a name of nothing but blanks leaves the cell
  // without a name.
  const struct {
    const char* name;
    std::optional<std::string> cell;
  } cases[] = {
      {"  Ann\u3000", "Ann"},
      {"\u00a0Jo Ann\t", "Jo Ann"},
      {"\u2003\u3000 ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    Cells cells;
    SocialObserver observer(cells.cells());
    bm::SocialRoot root;
    root.me.name = c.name;
    observer.call(root);
    std::lock_guard lock(cells.name->mutex);
    EXPECT_EQ(cells.name->name, c.cell) << c.name;
  }
}

TEST(SocialObserver, TheAccountsRelayIsReadFromThisComputersRowAndChangesOnlyWhenItDiffers) {
  // The address ends at the first white space, so " x" is ignored. A port may carry a plus sign
  // but must fit 16 bits, which makes 65536 one too many. Square brackets around an IPv6 host are
  // taken off, and a missing port gives no relay at all.
  const struct {
    std::optional<std::string> text;
    std::optional<std::pair<std::string, std::uint16_t>> relay;
  } cases[] = {
      {"10.0.0.5:4433 x", std::pair<std::string, std::uint16_t>{"10.0.0.5", 4433}},
      {"10.0.0.5:65536", std::nullopt},
      {"10.0.0.5", std::nullopt},
      {"10.0.0.5:+443", std::pair<std::string, std::uint16_t>{"10.0.0.5", 443}},
      {"10.0.0.5:", std::nullopt},
      {"relay.example.net:443", std::pair<std::string, std::uint16_t>{"relay.example.net", 443}},
      {"[fd00::1]:443", std::pair<std::string, std::uint16_t>{"fd00::1", 443}},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    Cells cells;
    SocialObserver observer(cells.cells());
    bm::SocialRoot root;
    // Another computer's row comes first with a usable relay, so an observer that did not match on
    // the id would report 10.9.9.9.
    root.computers = {computer_row("comp-2", std::string("10.9.9.9:1")), computer_row(std::string(kSocialObserverComputer), c.text)};
    observer.call(root);
    const auto seen = cells.relay->read();
    const auto label = c.text.value_or("(none)");
    if (c.relay) {
      ASSERT_TRUE(seen.value.has_value()) << label;
      EXPECT_EQ(seen.value->host, c.relay->first) << label;
      EXPECT_EQ(seen.value->port, c.relay->second) << label;
      // The version counts changes to the cell from 0, so the first relay makes it 1.
      EXPECT_EQ(seen.version, 1u) << label;
    } else {
      EXPECT_FALSE(seen.value.has_value()) << label;
      EXPECT_EQ(seen.version, 0u) << label << ": a cell that held none is not woken";
    }
  }

  // A held relay: the same address again changes nothing; one that no longer
  // reads clears it, once.
  Cells cells;
  SocialObserver observer(cells.cells());
  bm::SocialRoot root;
  root.computers = {computer_row(std::string(kSocialObserverComputer), std::string("10.0.0.5:4433"))};
  observer.call(root);
  // The text differs but parses to the same host and port. The comparison is made on the parsed
  // relay, so the version stays at 1.
  root.computers[0].relay = "10.0.0.5:+4433 second-word";
  observer.call(root);
  EXPECT_EQ(cells.relay->read().version, 1u) << "the same relay";
  root.computers[0].relay = "10.0.0.5";
  observer.call(root);
  EXPECT_EQ(cells.relay->read().version, 2u);
  EXPECT_FALSE(cells.relay->read().value.has_value());

  // A relay given on the command line: the account's is never looked at.
  Cells given;
  SocialObserver explicit_observer(given.cells(true));
  // This address would be accepted by an ordinary observer, so the version staying at 0 is down to
  // the explicit_relay flag.
  root.computers[0].relay = "10.0.0.5:4433";
  explicit_observer.call(root);
  EXPECT_EQ(given.relay->read().version, 0u);
}

TEST(SocialObserver, RelayAddressesCompareByFamilyAddressPortAndScope) {
  using boost::asio::ip::make_address;
  using Ep = boost::asio::ip::udp::endpoint;
  EXPECT_TRUE(relay_address_equal(Ep(make_address("10.0.0.5"), 1), Ep(make_address("10.0.0.5"), 1)));
  EXPECT_FALSE(relay_address_equal(Ep(make_address("10.0.0.5"), 1), Ep(make_address("10.0.0.5"), 2)));
  // An IPv4 address and its IPv6-mapped form belong to different families and are not treated as
  // equal.
  EXPECT_FALSE(relay_address_equal(Ep(make_address("10.0.0.5"), 1), Ep(make_address("::ffff:10.0.0.5"), 1)));
  EXPECT_FALSE(relay_address_equal(Ep(make_address("fe80::1%1"), 1), Ep(make_address("fe80::1%2"), 1)));
  // Hosts that are IP addresses are compared as addresses, so two spellings of ::1 match. Names
  // are compared as text, and one capital letter makes them differ.
  EXPECT_TRUE(same_relay(RelayTarget{"::1", 5}, RelayTarget{"0:0:0:0:0:0:0:1", 5}));
  EXPECT_FALSE(same_relay(RelayTarget{"relay.example", 5}, RelayTarget{"Relay.example", 5}));
  EXPECT_FALSE(same_relay(RelayTarget{"::1", 5}, std::nullopt));
  EXPECT_TRUE(same_relay(std::nullopt, std::nullopt));
}

TEST(SocialObserver, TheStandingOfTheCurrentDeviceRisesItsCellOnlyWhenItChanges) {
  Cells cells;
  SocialObserver observer(cells.cells());
  bm::SocialRoot root;
  bm::AccountDevice other;
  other.id = "d0";
  // This device is not the current one. Its value of 5 must not appear in the standing, although
  // its row comes first.
  other.new_until = 5;
  bm::AccountDevice current;
  current.id = "d1";
  current.current = true;
  current.new_until = 1000;
  current.confirmed_by = "d0";
  root.devices = {other, current};
  observer.call(root);
  // Calling again with the same root must not raise the version, so the check below expects 1
  // after two calls.
  observer.call(root);
  auto seen = cells.standing->read();
  EXPECT_EQ(seen.version, 1u);
  ASSERT_TRUE(seen.value.has_value());
  // The three parts come from the current row: new_until is 1000, control_after is not set yet,
  // and confirmed_by is d0.
  EXPECT_EQ(*seen.value, (SignInStanding{1000, std::nullopt, std::string("d0")}));
  root.devices[1].control_after = 2000;
  observer.call(root);
  EXPECT_EQ(cells.standing->read().version, 2u);
  // This removes d1, the current device, and leaves d0. Losing the standing is a change too, so
  // the version goes from 2 to 3.
  root.devices.pop_back();
  observer.call(root);
  EXPECT_EQ(cells.standing->read().version, 3u);
  EXPECT_FALSE(cells.standing->read().value.has_value()) << "no current row: no standing";
}

TEST(SocialObserver, ASnapshotThePumpHasNotTakenGivesWayToTheNextAndCallOnceLetsGo) {
  Cells cells;
  SocialObserver observer(cells.cells());
  bm::SocialRoot first;
  first.me.id = "a";
  bm::SocialRoot second;
  second.me.id = "b";
  observer.call(first);
  // Nothing takes the snapshot between the two calls, so the second replaces the first and does
  // not queue behind it. The pump is still woken for both.
  observer.call(second);
  EXPECT_EQ(cells.taken().me, "b");
  EXPECT_EQ(cells.wakes, 2);

  // The first observer is still alive and holds its share of the cell, so the count is taken as a
  // baseline and not assumed to be one.
  const long held = cells.snapshot.use_count();
  SocialObserver once(cells.cells());
  EXPECT_EQ(cells.snapshot.use_count(), held + 1);
  std::move(once).call_once(first);
  EXPECT_EQ(cells.taken().me, "a");
  // `once` is still in scope here, so the count can only have fallen because call_once released
  // the cells itself, not because the observer was destroyed.
  EXPECT_EQ(cells.snapshot.use_count(), held) << "the cells are let go";
}

}  // namespace
}  // namespace brindlet_app_host
