/*
 * Decides what a grant allows, derives its epoch, and builds the standard grants for guests,
 * owners and devices. Commands match by exact name, "*" or a dotted prefix, while facts and
 * moments match only by exact kind or "*". The epoch is a hash of the grant's text form, so a
 * change in any field written there leads to a different text and in practice a different epoch.
 * The device grant starts from the owner grant and adjusts it.
 */
#include "brindlet_model/grant.hpp"

#include <fmt/format.h>

namespace brindlet_model {

namespace grant {

bool command_entry_matches(std::string_view entry, std::string_view name) noexcept {
    if (entry == "*" || entry == name) return true;
    if (entry.size() > 1 && entry.ends_with(".*")) {
        // The entry "share.*" gives the prefix "share", so "share.start" and "share.a.b" match.
        // "share" itself is too short, and "shared.x" fails on the dot check.
        const std::string_view prefix = entry.substr(0, entry.size() - 2);
        return name.size() > prefix.size() && name.starts_with(prefix) && name[prefix.size()] == '.';
    }
    return false;
}

bool kind_entry_matches(std::string_view entry, std::string_view kind) noexcept {
    return entry == "*" || entry == kind;
}

}  // namespace grant

namespace {

template <typename Rule>
bool any_entry(const std::vector<std::string>& entries, std::string_view name, Rule rule) {
    for (const std::string& entry : entries) {
        if (rule(entry, name)) return true;
    }
    return false;
}

void write_texts(const std::vector<std::string>& list, std::string& out) {
    out += "[";
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i != 0) out += ", ";
        quote_text(list[i], out);
    }
    out += "]";
}

// These are the 64-bit FNV-1a constants; the mask keeps a result at or below 2^53 - 1, which a
// double holds exactly.
constexpr std::uint64_t fnv_offset = 0xcbf29ce484222325ULL;
constexpr std::uint64_t fnv_prime = 0x100000001b3ULL;
constexpr std::uint64_t low_53 = 0x1fffffffffffffULL;

}  // namespace

bool Grant::allows_command(std::string_view name) const {
    return any_entry(commands, name, grant::command_entry_matches);
}

bool Grant::allows_fact(std::string_view kind) const { return any_entry(facts, kind, grant::kind_entry_matches); }

bool Grant::allows_moment(std::string_view kind) const { return any_entry(moments, kind, grant::kind_entry_matches); }

// This text is the input of Grant::epoch, so changing its format or the order of entries changes
// the epochs, and copies opened under the old ones no longer match.
std::string Grant::to_text() const {
    std::string out = "Grant { person: ";
    quote_text(person, out);
    out += ", paths: [";
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (i != 0) out += ", ";
        out += "(";
        quote_text(paths[i].first, out);
        out += ", [";
        for (std::size_t k = 0; k < paths[i].second.size(); ++k) {
            if (k != 0) out += ", ";
            paths[i].second[k].to_object_text(out);
        }
        out += "])";
    }
    out += "], commands: ";
    write_texts(commands, out);
    out += ", facts: ";
    write_texts(facts, out);
    out += ", moments: ";
    write_texts(moments, out);
    out += may_widen ? ", may_widen: true" : ", may_widen: false";
    out += ", widen_at: ";
    out += widen_at ? fmt::format("Some({})", *widen_at) : std::string("None");
    out += " }";
    return out;
}

std::uint64_t Grant::epoch(std::uint64_t seed, const Grant& grant) {
    std::uint64_t hash = fnv_offset;
    for (char c : grant.to_text()) {
        hash ^= static_cast<unsigned char>(c);
        hash *= fnv_prime;
    }
    const std::uint64_t e = hash & low_53;
    // Seed 0 means unseeded and returns the plain text hash.
    if (seed == 0) return e;
    hash = fnv_offset ^ e;
    for (int i = 0; i < 8; ++i) {
        // The seed is mixed in byte by byte from the lowest, so the result does not depend on the
        // machine's byte order.
        hash ^= (seed >> (8 * i)) & 0xff;
        hash *= fnv_prime;
    }
    return hash & low_53;
}

namespace host {

// The person must fit as one plain segment of a dotted path: "p7" gives sessions.p7, while an
// empty name, "*" or one with a dot gives no row.
std::optional<Pattern> guest_session_row(std::string_view person) {
    if (person.empty() || person == "*" || person.find('.') != std::string_view::npos) return std::nullopt;
    return Pattern({Segment::lit("sessions"), Segment::lit(std::string(person))});
}

Grant guest_grant(std::string_view person) {
    static constexpr std::string_view host_paths[] = {
        "computer.name",        "computer.platform",     "hosting.scope",         "share.state",
        "share.sign",           "people.*.name",         "people.*.came_by",      "people.*.level",
        "people.*.point_and_draw", "people.*.clipboard", "people.*.ask",
    };
    Grant g;
    g.person = std::string(person);
    std::vector<Pattern> host;
    host.reserve(std::size(host_paths));
    // The parse result is dereferenced unchecked, so each text in the table must be a valid
    // pattern.
    for (std::string_view text : host_paths) host.push_back(*Pattern::parse(text));
    g.paths.emplace_back("host", std::move(host));
    // Without a valid row the guest still gets the host paths, but no session paths.
    if (auto row = guest_session_row(person)) g.paths.emplace_back("session", std::vector<Pattern>{std::move(*row)});
    g.commands = {"person.ask", "session.set_controls", "session.leave", "clip.make"};
    g.facts = {"activity"};
    g.moments = {"session.accepted", "session.denied", "session.control_moved", "session.removed", "session.ended"};
    g.may_widen = false;
    g.widen_at = std::nullopt;
    return g;
}

namespace {

// The empty text stands for a pattern without segments, used here to grant a domain from its root.
std::vector<Pattern> whole_domain() { return {*Pattern::parse("")}; }

}  // namespace

Grant owner_grant() {
    Grant g;
    g.person = "owner";
    g.paths.emplace_back("host", whole_domain());
    g.commands = {"hosting.*",          "share.*",
                  "link.*",             "rewind.*",
                  "clip.*",             "clips.*",
                  "marks.*",            "settings.*",
                  "permissions.*",      "server.*",
                  "computer.*",         "person.set_level",
                  "person.set_point_and_draw", "person.set_clipboard",
                  "person.remove",      "person.invite_back",
                  "person.answer",      "session.join"};
    g.facts = {"*"};
    g.moments = {"*"};
    g.may_widen = true;
    g.widen_at = std::nullopt;
    return g;
}

// Works on its own copy and appends. Lookup takes the first entry with a domain's name, so if the
// grant already names "social" or "device", that earlier entry stays in force.
Grant add_social_grant(Grant grant) {
    grant.paths.emplace_back("social", whole_domain());
    grant.paths.emplace_back("device", whole_domain());
    for (const char* command :
         {"friend.*", "invite.*", "squad.*", "device.connect", "device.rename", "device.remove", "device.sign_out",
          "device.sign_out_others", "device.link_code", "device.answer_link", "account.*", "device.enter_code",
          "device.stop_linking", "device.make_account", "device.recover", "watching.set"}) {
        grant.commands.emplace_back(command);
    }
    return grant;
}

// The person only selects the session row; the grant's own person stays "owner", so moments for
// the owner reach the device.
Grant device_grant(std::string_view person, bool waiting, std::int64_t widen_at) {
    Grant g = owner_grant();
    // Exactly one of the two is set: a waiting device may not widen and carries the time, any
    // other may widen and the given time is ignored. Both are in the text form, so the end of
    // waiting changes the epoch.
    g.may_widen = !waiting;
    g.widen_at = waiting ? std::optional<std::int64_t>(widen_at) : std::nullopt;
    if (auto row = guest_session_row(person)) {
        g.paths.emplace_back("session", std::vector<Pattern>{std::move(*row)});
        g.commands.emplace_back("session.set_microphone");
    }
    return g;
}

}  // namespace host

}  // namespace brindlet_model
