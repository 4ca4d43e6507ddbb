// The typed view of the `social` domain: the server's world of the signed-in person
// (who I am, friends and their open computers, requests, invites, squads, my devices
// and computers, the keys passes are checked with), and the pass a join is answered
// with.
//
// The host mirrors the domain as a plain `Value`; these readers turn it into records.
// Every reader follows the same rules:
// - a record is a `Map` read field by field in declaration order; `Null` reads as a
//   map without fields (its optional fields are none, its first required field fails);
//   any other case fails as `Expected` "map";
// - a table is a `Rows` value read row by row in row order (row ids are not checked);
//   missing or `Null` is the empty table; any other case fails as `Expected` "rows";
// - the first failure stops the reading and leaves as one `BadField` naming the dotted
//   path from the reader down to the failing field (a failing row of `friends` whose
//   `name` is bad gives "friends.name": which row is not said);
// - only a missing or `Null` field counts as absent; a wrong case is never defaulted.
#pragma once

#include "brindlet_model/enums.hpp"
#include "brindlet_model/node.hpp"
#include "brindlet_model/value.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindlet_model {

/// A person named by the server: id and display name.
struct PersonRef {
    std::string id;
    std::string name;
    friend bool operator==(const PersonRef&, const PersonRef&) = default;
};

/// A computer named by the server: id and display name.
struct ComputerRef {
    std::string id;
    std::string name;
    friend bool operator==(const ComputerRef&, const ComputerRef&) = default;
};

/// What a computer is playing: the title and an optional key naming the game.
struct Playing {
    std::string title;
    std::optional<std::string> key;
    friend bool operator==(const Playing&, const Playing&) = default;
};

/// A computer a friend has open to me now (one row of a friend's `hosting`).
struct FriendComputer {
    std::string id;
    std::string name;
    bool sharing = false;
    std::optional<Playing> playing;

    [[nodiscard]] static std::expected<FriendComputer, FieldError> from_value(const Value& value);
    friend bool operator==(const FriendComputer&, const FriendComputer&) = default;
};

/// A row of `friends`.
struct Friend {
    /// The friend's `#ID` (digits).
    std::string id;
    std::string name;
    bool online = false;
    /// Friends since (Unix ms).
    std::int64_t since = 0;
    /// The friend's computers open to me, in row order.
    std::vector<FriendComputer> hosting;
    /// The level the friend gets on my computer by default.
    Level default_level = Level::WatchOnly;
    bool point_and_draw = false;

    [[nodiscard]] static std::expected<Friend, FieldError> from_value(const Value& value);
    friend bool operator==(const Friend&, const Friend&) = default;
};

/// This device as the account knows it.
struct ThisDevice {
    std::string id;
    std::string name;
    /// Until then (Unix ms) the device is new.
    std::optional<std::int64_t> new_until;
    /// From then on (Unix ms) the device may take control.
    std::optional<std::int64_t> control_after;
    friend bool operator==(const ThisDevice&, const ThisDevice&) = default;
};

/// Who I am.
struct Me {
    /// My own `#ID`.
    std::string id;
    std::string name;
    std::int64_t since = 0;
    ThisDevice device;
    friend bool operator==(const Me&, const Me&) = default;
};

/// A friend request sent to me.
struct FriendRequest {
    std::string id;
    PersonRef from;
    std::int64_t at = 0;
    friend bool operator==(const FriendRequest&, const FriendRequest&) = default;
};

/// A friend request I sent.
struct SentRequest {
    std::string id;
    PersonRef to;
    std::int64_t at = 0;
    friend bool operator==(const SentRequest&, const SentRequest&) = default;
};

/// The two request tables.
struct Requests {
    std::vector<FriendRequest> incoming;
    std::vector<SentRequest> outgoing;
    friend bool operator==(const Requests&, const Requests&) = default;
};

/// What an invite is for.
struct InviteTarget {
    enum class Kind : std::uint8_t { Computer = 0, Squad = 1, Room = 2 };
    Kind kind = Kind::Computer;
    std::string id;
    std::string name;
    friend bool operator==(const InviteTarget&, const InviteTarget&) = default;
};

struct Invite {
    std::string id;
    PersonRef from;
    InviteTarget target;
    std::int64_t expires_at = 0;
    friend bool operator==(const Invite&, const Invite&) = default;
};

/// My place in a squad: creator 0, member 1.
enum class SquadRole : std::uint8_t { Creator = 0, Member = 1 };

struct SquadMember {
    std::string id;
    std::string name;
    bool here = false;
    std::optional<PersonRef> let_in_by;
    std::int64_t since = 0;
    friend bool operator==(const SquadMember&, const SquadMember&) = default;
};

/// A computer shared with a squad.
struct SquadShare {
    std::string id;
    PersonRef who;
    std::optional<ComputerRef> computer;
    std::int64_t since = 0;
    std::optional<bool> online;
    std::optional<Playing> playing;
    friend bool operator==(const SquadShare&, const SquadShare&) = default;
};

/// Someone asking to join a squad.
struct SquadRequest {
    std::string id;
    PersonRef from;
    std::int64_t at = 0;
    std::int64_t expires_at = 0;
    bool was_removed = false;
    friend bool operator==(const SquadRequest&, const SquadRequest&) = default;
};

struct Squad {
    std::string id;
    std::string name;
    PersonRef creator;
    SquadRole mine = SquadRole::Member;
    std::vector<SquadMember> members;
    std::vector<SquadShare> shares;
    std::vector<SquadRequest> requests;
    std::optional<std::int64_t> link_reset_at;
    std::int64_t since = 0;
    friend bool operator==(const Squad&, const Squad&) = default;
};

/// My own ask to join a squad.
struct SquadAsk {
    std::string id;
    /// The squad asked: id and name.
    ComputerRef squad;
    std::int64_t at = 0;
    std::int64_t expires_at = 0;
    friend bool operator==(const SquadAsk&, const SquadAsk&) = default;
};

/// What kind of device an account device is: app 0, web 1.
enum class DeviceKind : std::uint8_t { App = 0, Web = 1 };

struct AccountDevice {
    std::string id;
    std::string name;
    DeviceKind kind = DeviceKind::App;
    std::optional<std::string> platform;
    bool current = false;
    std::int64_t added_at = 0;
    std::optional<std::int64_t> last_active;
    std::int64_t sessions = 0;
    std::optional<std::int64_t> new_until;
    std::optional<std::int64_t> control_after;
    std::optional<std::string> confirmed_by;
    std::optional<std::string> computer;
    friend bool operator==(const AccountDevice&, const AccountDevice&) = default;
};

/// A device asking to be linked to the account.
struct LinkRequest {
    std::string id;
    std::string name;
    std::optional<std::string> platform;
    std::optional<std::string> browser;
    std::int64_t at = 0;
    std::int64_t expires_at = 0;
    std::vector<std::string> words;
    friend bool operator==(const LinkRequest&, const LinkRequest&) = default;
};

struct MyComputer {
    std::string id;
    std::string name;
    bool online = false;
    std::optional<Scope> scope;
    bool sharing = false;
    std::optional<Playing> playing;
    std::optional<std::string> relay;
    friend bool operator==(const MyComputer&, const MyComputer&) = default;
};

struct RecoveryState {
    std::int64_t left = 0;
    std::int64_t total = 0;
    std::optional<std::int64_t> made_at;
    friend bool operator==(const RecoveryState&, const RecoveryState&) = default;
};

/// What a revocation takes away: person 0, device 1, squad_member 2.
enum class RevocationKind : std::uint8_t { Person = 0, Device = 1, SquadMember = 2 };

struct Revocation {
    std::string id;
    RevocationKind what = RevocationKind::Person;
    std::string who;
    std::optional<std::string> squad;
    std::int64_t at = 0;
    friend bool operator==(const Revocation&, const Revocation&) = default;
};

/// A key this computer checks passes with.
struct PassKey {
    std::string id;
    std::string key;
    friend bool operator==(const PassKey&, const PassKey&) = default;
};

/// The whole `social` domain.
struct SocialRoot {
    Me me;
    std::vector<Friend> friends;
    Requests requests;
    std::vector<Invite> invites;
    std::vector<Squad> squads;
    std::vector<SquadAsk> asks;
    std::vector<AccountDevice> devices;
    std::vector<LinkRequest> link_requests;
    std::vector<MyComputer> computers;
    RecoveryState recovery;
    std::vector<Revocation> revocations;
    std::vector<PassKey> pass_keys;

    /// Reads the domain's whole value. Not a `Map` or `Null`: `Expected` "map" with no
    /// field name. `Null` (nothing mirrored yet) fails on "me.id". Either a complete
    /// root or one `BadField` path; nothing partial.
    [[nodiscard]] static std::expected<SocialRoot, FieldError> from_value(const Value& value);
    friend bool operator==(const SocialRoot&, const SocialRoot&) = default;
};

/// Which network a door is on: lan 0, tailscale 1, internet 2.
enum class DoorKind : std::uint8_t { Lan = 0, Tailscale = 1, Internet = 2 };
/// What a door speaks: quic 0, webtransport 1.
enum class DoorProtocol : std::uint8_t { Quic = 0, Webtransport = 1 };

/// One address of a pass's computer.
struct Door {
    DoorKind kind = DoorKind::Lan;
    DoorProtocol protocol = DoorProtocol::Quic;
    std::string host;
    std::int64_t port = 0;
    /// Hex SHA-256 of the door's certificate.
    std::string cert_sha256;

    [[nodiscard]] static std::expected<Door, FieldError> from_value(const Value& value);
    /// A `List` with one `Map` {kind, protocol, host, port, cert_sha256} per door, in
    /// order.
    [[nodiscard]] static Value list_to_value(const std::vector<Door>& doors);
    friend bool operator==(const Door&, const Door&) = default;
};

/// Where a pass's computer can be reached: direct doors first, then an optional relay.
struct Rendezvous {
    std::vector<Door> doors;
    std::optional<std::string> relay;
    friend bool operator==(const Rendezvous&, const Rendezvous&) = default;
};

/// The server's answer to a join: the signed pass and where to use it.
struct JoinPass {
    /// The signed pass text.
    std::string pass;
    ComputerRef computer;
    PersonRef owner;
    std::int64_t expires_at = 0;
    /// Missing or `Null` `reach` gives no doors and no relay.
    Rendezvous reach;

    /// Reads a join answer. A door that fails fails as "reach.doors" (the failing
    /// door's own field is not named); a `doors` value that is neither a `List` nor
    /// `Null` fails the same way.
    [[nodiscard]] static std::expected<JoinPass, FieldError> from_value(const Value& value);
    friend bool operator==(const JoinPass&, const JoinPass&) = default;
};

// clang-format off
template <> struct EnumWords<InviteTarget::Kind> { static constexpr std::array<std::string_view, 3> words{"computer", "squad", "room"}; };
template <> struct EnumWords<SquadRole> { static constexpr std::array<std::string_view, 2> words{"creator", "member"}; };
template <> struct EnumWords<DeviceKind> { static constexpr std::array<std::string_view, 2> words{"app", "web"}; };
template <> struct EnumWords<RevocationKind> { static constexpr std::array<std::string_view, 3> words{"person", "device", "squad_member"}; };
template <> struct EnumWords<DoorKind> { static constexpr std::array<std::string_view, 3> words{"lan", "tailscale", "internet"}; };
template <> struct EnumWords<DoorProtocol> { static constexpr std::array<std::string_view, 2> words{"quic", "webtransport"}; };
// clang-format on

}  // namespace brindlet_model
