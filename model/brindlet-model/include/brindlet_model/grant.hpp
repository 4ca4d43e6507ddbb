// Grants: what one participant of the model may see and do.
//
// The model service makes a grant for every participant it admits; the model keeps it
// with the participant and consults it for every projection (`paths`), every command
// (`commands`) and every moment or fact (`moments`, `facts`). A grant is plain data:
// copies share nothing.
#pragma once

#include "brindlet_model/patch.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindlet_model {

struct Grant {
    /// The person the participant acts for (for a guest, its person id).
    std::string person;
    /// What the participant may read, per domain name.
    DomainPatterns paths;
    /// Command name entries: "*", an exact name, or a prefix followed by ".*".
    std::vector<std::string> commands;
    /// Fact kind entries: "*" or an exact kind.
    std::vector<std::string> facts;
    /// Moment kind entries: "*" or an exact kind.
    std::vector<std::string> moments;
    /// Whether the participant may widen rights (carried into a command's caller).
    bool may_widen = false;
    /// Carried into a command's caller (0 there when none); none for guests.
    std::optional<std::int64_t> widen_at;

    /// An independent copy.
    [[nodiscard]] Grant clone() const { return *this; }

    /// Whether `commands` allows the command `name`.
    [[nodiscard]] bool allows_command(std::string_view name) const;
    /// Whether `facts` allows the fact kind `kind`.
    [[nodiscard]] bool allows_fact(std::string_view kind) const;
    /// Whether `moments` allows the moment kind `kind`.
    [[nodiscard]] bool allows_moment(std::string_view kind) const;

    /// The object text form, one line, e.g.
    /// `Grant { person: "p1", paths: [("host", [Pattern([Lit("computer"), Lit("name")])])],
    /// commands: ["person.ask"], facts: [], moments: [], may_widen: false, widen_at: None }`.
    [[nodiscard]] std::string to_text() const;

    /// The grant's epoch under the model's seed: the 64-bit FNV-1a hash of the text
    /// form, kept to 53 bits; with a seed other than 0 that value is hashed again with
    /// the seed's eight bytes (least significant first) and kept to 53 bits. Equal
    /// grants give equal epochs; any change of any field changes the text.
    [[nodiscard]] static std::uint64_t epoch(std::uint64_t seed, const Grant& grant);

    friend bool operator==(const Grant&, const Grant&) = default;
};

namespace grant {

/// The command rule: "*" matches every name; an exact entry matches itself; an entry
/// "p.*" (longer than one character) matches names that start with "p." and go on.
[[nodiscard]] bool command_entry_matches(std::string_view entry, std::string_view name) noexcept;

/// The kind rule of facts and moments: "*" or an exact kind; "p.*" is only itself.
[[nodiscard]] bool kind_entry_matches(std::string_view entry, std::string_view kind) noexcept;

}  // namespace grant

namespace host {

/// The guest's own session row, sessions.P, or none when the person id is empty, holds
/// a "." or is exactly "*".
[[nodiscard]] std::optional<Pattern> guest_session_row(std::string_view person);

/// The grant of a guest: a fixed part of the `host` domain, its own session row when
/// it has one, asking for control, setting its controls, leaving and making clips, the
/// activity fact and the moments about its own session.
[[nodiscard]] Grant guest_grant(std::string_view person);

/// The owner's grant: person "owner", the whole `host` domain, the owner's 18 command
/// patterns (the host's own command groups, the person commands and "session.join",
/// in that order), every fact and moment, may widen, no widening time.
[[nodiscard]] Grant owner_grant();

/// `grant` with the server's and this device's domains added at the end: the whole
/// `social` and `device` domains and their 16 command patterns (friends, invites,
/// squads, the device and account commands, "watching.set" last). No presence command
/// is granted: presence is the host's own report.
[[nodiscard]] Grant add_social_grant(Grant grant);

/// The grant of one of the owner's own devices: the owner's grant whose widening
/// follows `waiting` (false: may widen, no time; true: may not widen until `widen_at`),
/// plus, when `person` has a session row pattern (`guest_session_row`), that one row
/// of the `session` domain and "session.set_microphone".
[[nodiscard]] Grant device_grant(std::string_view person, bool waiting, std::int64_t widen_at = 0);

}  // namespace host

}  // namespace brindlet_model
