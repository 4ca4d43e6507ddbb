/*
 * Pins the exact text, epoch and matching behaviour of Grant, then the ready-made grants the host
 * builds for a guest, for the owner and for the owner's devices. The fixed texts serve two tests:
 * to_text has to print them, and the epochs expected for the same grants are hashes of them, so a
 * change to the text form moves both. Patterns come from one parsing helper and are compared as
 * values or as text. The tests share no mutable state and can run in any order.
 */
#include "brindlet_model/grant.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <set>
#include <string>
#include <vector>

namespace brindlet_model {
namespace {

// The texts must be ones Pattern::parse accepts, because each result is dereferenced at once. The
// empty text is accepted and gives a pattern with no segments, which covers a whole domain.
std::vector<Pattern> patterns(std::initializer_list<const char*> texts) {
    std::vector<Pattern> out;
    for (const char* t : texts) out.push_back(*Pattern::parse(t));
    return out;
}

// The base for the text, epoch and variant tests. Changing a field here means changing
// example_text and the three example epochs with it.
Grant example_grant() {
    Grant g;
    g.person = "p1";
    g.paths = {{"host", patterns({"computer.name"})}};
    g.commands = {"person.ask"};
    return g;
}

constexpr const char* example_text =
    R"(Grant { person: "p1", paths: [("host", [Pattern([Lit("computer"), Lit("name")])])], commands: ["person.ask"], facts: [], moments: [], may_widen: false, widen_at: None })";
constexpr const char* empty_text =
    R"(Grant { person: "", paths: [], commands: [], facts: [], moments: [], may_widen: false, widen_at: None })";

TEST(GrantTest, TextForm) {
    Grant widened = example_grant();
    widened.may_widen = true;
    // A negative value has to keep its sign inside Some(...).
    widened.widen_at = -1765700000000;
    widened.facts = {"*"};
    widened.paths.push_back({"social", patterns({"", "friends.*"})});
    Grant escaped;
    // The NUL is appended as a char because a C string would end there. The letters after the hex
    // escapes are no hex digits, so each escape stops in time. The bytes c2 80 and c2 9f are
    // U+0080 and U+009F, control characters that come out escaped; U+00A0 and U+00E9 lie beyond
    // that range and are printed as they are.
    escaped.person = std::string("a\"b\\c\td\re\nf") + '\0' + "g\x01h\x1fi\x7fj\xc2\x80k\xc2\x9fl\xc2\xa0m\xc3\xa9";
    struct Case {
        const char* name;
        Grant grant;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"example", example_grant(), example_text},
        {"empty", Grant{}, empty_text},
        {"every field",
         widened,
         R"(Grant { person: "p1", paths: [("host", [Pattern([Lit("computer"), Lit("name")])]), ("social", [Pattern([]), Pattern([Lit("friends"), Any])])], commands: ["person.ask"], facts: ["*"], moments: [], may_widen: true, widen_at: Some(-1765700000000) })"},
        {"escapes", escaped,
         "Grant { person: \"a\\\"b\\\\c\\td\\re\\nf\\0g\\u{1}h\\u{1f}i\\u{7f}j\\u{80}k\\u{9f}l\xc2\xa0m\xc3\xa9\", "
         "paths: [], commands: [], facts: [], moments: [], may_widen: false, widen_at: None }"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.grant.to_text(), c.text);
    }
}

TEST(GrantTest, EpochsOfFixedTexts) {
    // Independently computed 64-bit FNV-1a of the texts above, kept to 53 bits, and the
    // second round over the seed's little-endian bytes.
    struct Case {
        const char* name;
        Grant grant;
        std::uint64_t seed;
        std::uint64_t epoch;
    };
    const std::vector<Case> cases = {
        {"example, seed 0", example_grant(), 0, 0x14e13e6bc118a2},
        {"example, seed 42", example_grant(), 42, 0xeec1f140db34d},
        {"example, large seed", example_grant(), 0xfedcba9876543210, 0x143be0b067e177},
        {"empty, seed 0", Grant{}, 0, 0x4a5bc54736dbb},
        {"empty, seed 42", Grant{}, 42, 0x1069f9dd472d34},
        {"empty, large seed", Grant{}, 0xfedcba9876543210, 0x18f4c11948fe7e},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Grant::epoch(c.seed, c.grant), c.epoch);
        // The bound follows from the 53 kept bits: 2^53 is 0x20000000000000, and the largest epoch
        // expected here, 0x18f4c11948fe7e, lies below it. A double holds integers of this size
        // exactly.
        EXPECT_LT(Grant::epoch(c.seed, c.grant), std::uint64_t{1} << 53);
    }
}

TEST(GrantTest, EveryFieldChangesTheEpoch) {
    // Index 0 stays unchanged as the baseline; the other eight each differ from it in one field.
    std::vector<Grant> variants(9, example_grant());
    variants[1].person = "p1\"";
    variants[2].person = "p1\\";
    variants[3].commands = {"person.ask", "session.leave"};
    // The same two commands as in the variant before, swapped: their order is part of the epoch.
    variants[4].commands = {"session.leave", "person.ask"};
    variants[5].may_widen = true;
    // Zero is a set value, Some(0) in the text, and must not hash like None.
    variants[6].widen_at = 0;
    variants[7].paths[0].second = patterns({"computer.*"});
    variants[8].moments = {"session.ended"};
    std::set<std::uint64_t> epochs;
    // A set drops duplicates, so two variants with equal epochs would leave fewer than nine
    // entries.
    for (const Grant& g : variants) epochs.insert(Grant::epoch(0, g));
    EXPECT_EQ(epochs.size(), variants.size());
    EXPECT_EQ(Grant::epoch(7, example_grant()), Grant::epoch(7, example_grant().clone()));
}

// A command entry matches when it is *, when it equals the name, or when it ends in .* and the
// name starts with the part up to and including the dot. So link.* takes link.copy and even link.
// but neither link nor links.copy. A kind entry knows only * and equality, which is why session.*
// matches the name session.* but not session.ended.
TEST(GrantTest, MatchingRules) {
    struct Case {
        const char* entry;
        const char* name;
        bool command;
        bool kind;
    };
    const std::vector<Case> cases = {
        {"*", "anything.at.all", true, true},
        {"link.*", "link.copy", true, false},
        {"link.*", "link", false, false},
        {"link.*", "link.", true, false},
        {"link.*", "links.copy", false, false},
        {"share.*", "share.a.b", true, false},
        {"link.copy", "link.copy", true, true},
        {"link.copy", "link.copy2", false, false},
        {"session.*", "session.*", true, true},
        {"session.*", "session.ended", true, false},
        {".*", ".x", true, false},
        {"activity", "activity", true, true},
        {"activity", "Activity", false, false},
        {"", "", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.entry) + " / " + c.name);
        EXPECT_EQ(grant::command_entry_matches(c.entry, c.name), c.command);
        EXPECT_EQ(grant::kind_entry_matches(c.entry, c.name), c.kind);
    }
    Grant g;
    EXPECT_FALSE(g.allows_command("x"));
    EXPECT_FALSE(g.allows_fact("x"));
    g.commands = {"a", "share.*"};
    g.moments = {"session.*"};
    EXPECT_TRUE(g.allows_command("share.set_source"));
    // Moments follow the kind rule, so session.* is plain text here and no prefix.
    EXPECT_FALSE(g.allows_moment("session.ended"));
    EXPECT_TRUE(g.allows_moment("session.*"));
}

TEST(GrantTest, GuestGrant) {
    const Grant g = host::guest_grant("p7");
    EXPECT_EQ(g.person, "p7");
    ASSERT_EQ(g.paths.size(), 2u);
    EXPECT_EQ(g.paths[0].first, "host");
    std::vector<std::string> host_paths;
    for (const Pattern& p : g.paths[0].second) host_paths.push_back(p.to_text());
    EXPECT_EQ(host_paths, (std::vector<std::string>{"computer.name", "computer.platform", "hosting.scope",
                                                    "share.state", "share.sign", "people.*.name", "people.*.came_by",
                                                    "people.*.level", "people.*.point_and_draw",
                                                    "people.*.clipboard", "people.*.ask"}));
    EXPECT_EQ(g.paths[1].first, "session");
    // The expected row is made of literal segments, so the person's id is matched as text and not
    // as a wildcard.
    EXPECT_EQ(g.paths[1].second, (std::vector<Pattern>{Pattern({Segment::lit("sessions"), Segment::lit("p7")})}));
    EXPECT_EQ(g.commands,
              (std::vector<std::string>{"person.ask", "session.set_controls", "session.leave", "clip.make"}));
    EXPECT_EQ(g.facts, (std::vector<std::string>{"activity"}));
    EXPECT_EQ(g.moments, (std::vector<std::string>{"session.accepted", "session.denied", "session.control_moved",
                                                   "session.removed", "session.ended"}));
    EXPECT_FALSE(g.may_widen);
    EXPECT_EQ(g.widen_at, std::nullopt);
}

TEST(GrantTest, GuestWithoutASessionRow) {
    // None of these ids can be a single literal segment: a dot would split it and a lone * would
    // stand for any row. Such a guest keeps the host paths and loses just the session domain.
    for (const char* person : {"", "*", "a.b", "."}) {
        SCOPED_TRACE(person);
        EXPECT_EQ(host::guest_session_row(person), std::nullopt);
        const Grant g = host::guest_grant(person);
        ASSERT_EQ(g.paths.size(), 1u);
        EXPECT_EQ(g.paths[0].first, "host");
    }
    // Two stars are not the wildcard, so this id still gets its row.
    EXPECT_EQ(host::guest_session_row("**")->to_text(), "sessions.**");
}

std::vector<std::string> domain_names(const Grant& grant) {
    std::vector<std::string> names;
    for (const auto& [name, patterns] : grant.paths) names.push_back(name);
    return names;
}

TEST(HostGrants, TheOwnerWithTheServersDomains) {
    const Grant owner = host::owner_grant();
    EXPECT_EQ(owner.person, "owner");
    EXPECT_EQ(owner.commands.size(), 18u);
    EXPECT_EQ(owner.facts, std::vector<std::string>{"*"});
    EXPECT_EQ(owner.moments, std::vector<std::string>{"*"});
    EXPECT_TRUE(owner.may_widen);
    EXPECT_FALSE(owner.widen_at.has_value());
    ASSERT_EQ(domain_names(owner), std::vector<std::string>{"host"});
    EXPECT_EQ(owner.paths[0].second, patterns({""})) << "the whole domain";

    const Grant social = host::add_social_grant(owner);
    // The owner's eighteen entries plus sixteen more. Index 17 is the last of the first eighteen
    // places, so the additions must come after the owner's own entries.
    ASSERT_EQ(social.commands.size(), 34u);
    EXPECT_EQ(social.commands[17], "session.join");
    EXPECT_EQ(social.commands.front(), "hosting.*");
    EXPECT_EQ(social.commands.back(), "watching.set");
    EXPECT_EQ(std::count(social.commands.begin(), social.commands.end(), "account.*"), 1);
    EXPECT_EQ(domain_names(social), (std::vector<std::string>{"host", "social", "device"}));
    // No entry in the list may therefore be as wide as * or presence.*.
    EXPECT_FALSE(social.allows_command("presence.report")) << "presence is the host's own report";
    EXPECT_TRUE(social.allows_command("friend.remove"));
}

TEST(HostGrants, AnOwnDeviceReadsItsOwnSessionRowWhenItsIdMakesOne) {
    // With false the device may widen at once; with true, as below, may_widen is off and the third
    // argument becomes widen_at.
    const Grant ready = host::device_grant("d1", false);
    EXPECT_EQ(ready.person, "owner");
    EXPECT_TRUE(ready.may_widen);
    EXPECT_FALSE(ready.widen_at.has_value());
    ASSERT_EQ(domain_names(ready), (std::vector<std::string>{"host", "session"}));
    EXPECT_EQ(ready.paths[1].second, patterns({"sessions.d1"}));
    // The owner's eighteen commands and, at the end, the microphone one, which comes only together
    // with a session row.
    EXPECT_EQ(ready.commands.size(), 19u);
    EXPECT_EQ(ready.commands.back(), "session.set_microphone");

    const Grant waiting = host::device_grant("d1", true, 77);
    EXPECT_FALSE(waiting.may_widen);
    EXPECT_EQ(waiting.widen_at, std::optional<std::int64_t>(77));

    for (const char* id : {"x.y", "*", ""}) {
        SCOPED_TRACE(id);
        const Grant grant = host::device_grant(id, false);
        EXPECT_EQ(domain_names(grant), std::vector<std::string>{"host"});
        EXPECT_EQ(grant.commands, host::owner_grant().commands);
    }
}

}  // namespace
}  // namespace brindlet_model
