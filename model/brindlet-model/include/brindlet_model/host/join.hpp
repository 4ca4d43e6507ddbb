// Joining: what the Join field's text (a pasted link or `#ID`) or an invite means.
//
// `session::join` classifies the input in a fixed order: the argument checks, then
// anything shaped like device pairing (refused here: it belongs to device linking),
// then a view link (answered at once with a prepared join), then a `#ID` (a friend's
// open computer, which only the server can join). Everything else is "not_a_link".
// Nothing here changes any state, and no input text, however long or malformed, does
// anything but fail.
#pragma once

#include "brindlet_model/record.hpp"
#include "brindlet_model/social.hpp"
#include "brindlet_model/value.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brindlet_model {

struct HostState;

/// Whom a join asks for.
struct JoinTarget {
    /// A view link: its address (host, optional port, optional "/h/" and slug), its
    /// 11-character id and the computer's 16-hex-digit pin.
    struct Link {
        std::string door;
        std::string id;
        std::string pin;
        friend bool operator==(const Link&, const Link&) = default;
    };
    /// A friend by `#ID` (digits only).
    struct Friend {
        std::string id;
        friend bool operator==(const Friend&, const Friend&) = default;
    };
    /// An invite by id.
    struct Invite {
        std::string id;
        friend bool operator==(const Invite&, const Invite&) = default;
    };

    std::variant<Link, Friend, Invite> target;

    /// {door, id, pin, kind: "link"}, {id, kind: "friend"} or {id, kind: "invite"}.
    [[nodiscard]] Value to_value() const;
    friend bool operator==(const JoinTarget&, const JoinTarget&) = default;
};

/// The answer of `session.join`. A link's has neither pass nor squad; the server's
/// answer to a plan supplies one of them.
struct JoinPrepared {
    std::optional<JoinPass> pass;
    /// The squad a squad invite made me a member of.
    std::optional<std::string> squad;
    JoinTarget target;
    /// This device has not met the target computer before.
    bool first_time = true;

    /// {target, first_time, pass (only with a pass), squad (only with a squad)}.
    [[nodiscard]] Value to_value() const;
    friend bool operator==(const JoinPrepared&, const JoinPrepared&) = default;
};

/// A join only the server can carry out.
struct JoinServerPlan {
    /// "friend.join" or "invite.join".
    std::string command;
    /// The server command's arguments (a `Map`).
    Value args;
    JoinTarget target;
    friend bool operator==(const JoinServerPlan&, const JoinServerPlan&) = default;
};

/// What the classification gives: a prepared join (links only), a server plan, or a
/// refusal.
struct JoinPlan {
    std::variant<JoinPrepared, JoinServerPlan, CommandError> plan;
    friend bool operator==(const JoinPlan&, const JoinPlan&) = default;
};

/// Kinds of pairing-shaped input, refused with "pairing_input" {kind}: device_link 0,
/// device_code 1, squad_link 2, clip_link 3.
enum class PairingKind : std::uint8_t { DeviceLink = 0, DeviceCode = 1, SquadLink = 2, ClipLink = 3 };
template <>
struct EnumWords<PairingKind> {
    static constexpr std::array<std::string_view, 4> words{"device_link", "device_code", "squad_link", "clip_link"};
};

/// Whether the authority's host is an IP literal: a "[" opens a bracketed IPv6 address
/// that must parse up to the next "]"; otherwise the text up to the first ":" (or all
/// of it) must be a dotted IPv4 address of at most 15 bytes. What follows is not read.
[[nodiscard]] bool host_is_ip_literal(std::string_view authority);

/// Every byte is an ASCII letter, a digit, "-" or "_" (the empty text passes).
[[nodiscard]] bool is_token_text(std::string_view text);

/// Exactly 16 bytes, each a digit or a lowercase letter a to f.
[[nodiscard]] bool is_lower_hex(std::string_view text);

namespace session {

/// The parts of an accepted view link. The secret never leaves the host in an answer.
struct ViewLink {
    /// Host, optional port, optional "/h/" and slug: everything between "://" and "/v/".
    std::string address;
    std::string id;
    std::string pin;
    std::string secret;
    friend bool operator==(const ViewLink&, const ViewLink&) = default;
};

/// Parses scheme "://" host ["/h/" slug] "/v/" id "." pin "#" secret, at most 512
/// bytes, case kept. The scheme is compared exactly: "https", "brindlet",
/// "brindlet-preview", or "http" only when the host is an IP literal.
[[nodiscard]] std::optional<ViewLink> parse_view_link(std::string_view text);

/// Checks an address (host ["/h/" slug]) and a 61-byte token id "." pin "." secret.
[[nodiscard]] std::optional<ViewLink> parse_host_link(std::string_view address, std::string_view token);

/// Classifies `session.join`'s arguments against my social mirror (`social`, the
/// domain's plain value) and the pins of the computers this device has met.
[[nodiscard]] JoinPlan join(const Value& social, std::span<const std::string> met_pins, const Value& args);

/// The same on the host state's social mirror and met pins.
[[nodiscard]] JoinPlan join(const HostState& state, const Value& args);

}  // namespace session

}  // namespace brindlet_model
