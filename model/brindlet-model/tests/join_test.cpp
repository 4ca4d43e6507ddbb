/*
 * Runs `session::join` over typed text, invites and bad arguments, and checks which of three plans
 * comes back: a command error, a link prepared on the spot, or a command for the server. The
 * helpers supply the input: `link` builds view links with one part changed at a time, and
 * `social_with` builds the friends and the account that ids are looked up in. `code_of` folds a
 * plan into one string so that a table can name the expected result. The last tests call the
 * parsers directly and compare the rendered form of a prepared join.
 */
#include "brindlet_model/host/join.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brindlet_model {
namespace {

const std::string kId = "AbCdEfGhIj_";                       // 11
// Lower-case hex only: the table refuses the same digits with capital letters, and also a pin that
// is one character short.
const std::string kPin = "0123456789abcdef";                 // 16
// Uses letters, digits, "-" and "_". One more character, or "!" in the last place, makes the link
// unreadable.
const std::string kSecret = "0123456789abcdefABCDEFGHIJ-_xyzw";  // 32

std::string link(std::string_view scheme, std::string_view address, std::string_view id = kId,
                 std::string_view pin = kPin, std::string_view secret = kSecret) {
    return std::string(scheme) + "://" + std::string(address) + "/v/" + std::string(id) + "." + std::string(pin) +
           "#" + std::string(secret);
}

// Builds a friend with the full set of fields, in contrast to the row for 3333 below. Each pair is
// a computer's id and whether it is sharing.
Value friend_row(std::string id, std::string name, std::vector<std::pair<std::string, bool>> computers) {
    Rows hosting;
    // The order given is the order of the rows, and the choice of the first sharing computer rests
    // on it.
    for (auto& [cid, sharing] : computers) {
        hosting.push(cid, Value(Map{{"id", Value(cid)}, {"name", Value("pc")}, {"sharing", Value(sharing)}}));
    }
    return Value(Map{{"id", Value(id)},
                     {"name", Value(std::move(name))},
                     {"online", Value(true)},
                     {"since", Value(1)},
                     {"hosting", Value(std::move(hosting))},
                     {"default_level", Value("controller")},
                     {"point_and_draw", Value(false)}});
}

Value social_with(std::optional<std::string> me_id) {
    Rows friends;
    // The first computer is not sharing and the next two are, so a join has to skip c1 and stop at
    // c2.
    friends.push("12345", friend_row("12345", "Ana", {{"c1", false}, {"c2", true}, {"c3", true}}));
    friends.push("2222", friend_row("2222", "Bo", {{"c9", false}}));
    // This row is sharing and could be joined. When the account itself is 77777 the answer must
    // still be "that_is_you", so the check for one's own id has to win over the friend.
    friends.push("77777", friend_row("77777", "Me too", {{"c7", true}}));
    friends.push("3333", Value(Map{{"id", Value("3333")}}));  // not readable as a friend
    Map root{{"friends", Value(std::move(friends))}};
    // Without an id the "me" key is missing altogether, which is how these tests express that
    // there is no account.
    if (me_id) root.emplace("me", Value(Map{{"id", Value(*me_id)}}));
    return Value(std::move(root));
}

Value text_args(std::string text) { return Value(Map{{"text", Value(std::move(text))}}); }

// The error and the prepared link are ruled out first, so the final `get` finds the server plan.
// For "#12345" the result is "server:friend.join".
std::string code_of(const JoinPlan& plan) {
    if (const auto* e = std::get_if<CommandError>(&plan.plan)) return e->code;
    if (std::holds_alternative<JoinPrepared>(plan.plan)) return "prepared";
    return "server:" + std::get<JoinServerPlan>(plan.plan).command;
}

struct ClassifyCase {
    std::string text;
    std::string expect;          // error code, "prepared" or "server:<command>"
    std::string param = {};      // the error's only param value, when it has one
};

TEST(JoinClassify, TextTable) {
    // Surrounding blanks are dropped, including U+00A0 and U+3000. Ids of three digits are too
    // short and of ten too long, with or without "#". Ten digits do not pass as a device code
    // either, although "AB12-CD34 EF" has ten characters without its separators; that form takes
    // either case but refuses I, L, O and U. In view links the scheme must be lower case, plain
    // http needs an IP address as host, and the slug after /h/ may have 64 characters but not 65.
    const std::vector<ClassifyCase> cases = {
        {"  #12345  ", "server:friend.join"},
        {"12345", "server:friend.join"},
        {"\u00a0#12345\u3000", "server:friend.join"},
        {"123", "not_a_link"},
        {"#123", "not_a_link"},
        {"1234567890", "not_a_link"},
        {"#12a45", "not_a_link"},
        {"", "not_a_link"},
        {"   ", "not_a_link"},
        {std::string(513, '1'), "not_a_link"},
        {"hello there", "not_a_link"},
        {"brindlet://link-device?x=1", "pairing_input", "device_link"},
        {"BRINDLET://LINK-DEVICE/abc", "pairing_input", "device_link"},
        {"ferrowind://link-device", "pairing_input", "device_link"},
        {"https://example.com/x?code=1", "pairing_input", "device_link"},
        {"https://example.com/x#Pair=1", "pairing_input", "device_link"},
        {"foo&account=2", "pairing_input", "device_link"},
        {"https://example.com/s/abc", "pairing_input", "squad_link"},
        {"brindlet://x/s/abc", "pairing_input", "squad_link"},
        {"ftp://example.com/s/abc", "not_a_link"},
        {"https://example.com/c/abc", "pairing_input", "clip_link"},
        {"brindlet://example.com/c/abc", "not_a_link"},
        {"AB12-CD34 EF", "pairing_input", "device_code"},
        {"ab12-cd34 ef", "pairing_input", "device_code"},
        {"AB12-CD34 EI", "not_a_link"},
        {"AB12-CD34 EL", "not_a_link"},
        {"AB12-CD34 EO", "not_a_link"},
        {"AB12-CD34 EU", "not_a_link"},
        {"ABCD-EFGH-J", "not_a_link"},
        // Valid view links.
        {link("https", "example.com"), "prepared"},
        {link("brindlet", "example.com:8443"), "prepared"},
        {link("brindlet-preview", "example.com/h/my-slug-1"), "prepared"},
        {link("https", "host/h/" + std::string(64, 'a')), "prepared"},
        {link("http", "192.168.1.10:8080"), "prepared"},
        {link("http", "[::1]:8080"), "prepared"},
        // Broken view links.
        {link("https", "example.com", kId, kPin.substr(1)), "not_a_link"},
        {link("https", "example.com", kId, "0123456789ABCDEF"), "not_a_link"},
        {link("https", "example.com", kId + ".x"), "not_a_link"},
        {link("HTTPS", "example.com"), "not_a_link"},
        {link("http", "example.com"), "not_a_link"},
        {link("http", "1.2.3.4.5"), "not_a_link"},
        {link("https", "host/h/" + std::string(65, 'a')), "not_a_link"},
        {link("https", "host/h/Slug"), "not_a_link"},
        {link("https", "h\xc3\xa9st.example"), "not_a_link"},
        {link("https", "example.com", kId.substr(1)), "not_a_link"},
        {link("https", "example.com", kId, kPin, kSecret + "x"), "not_a_link"},
        {link("https", "example.com", kId, kPin, kSecret.substr(0, 31) + "!"), "not_a_link"},
        {"https://example.com/v/" + kId + kPin + "#" + kSecret, "not_a_link"},
        {"https://example.com/v/" + kId + "." + kPin + kSecret, "not_a_link"},
        {link("https", std::string(254, 'a')), "not_a_link"},
    };
    // An account that matches no friend, so ids in the table reach the friend lookup and fail
    // neither for lack of an account nor as one's own.
    const Value social = social_with("99999");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const JoinPlan plan = session::join(social, {}, text_args(c.text));
        EXPECT_EQ(code_of(plan), c.expect);
        // Rows without a param are skipped, because `std::get` would throw for those that end in a
        // prepared link or a server command. The size is asserted before `begin()` is read.
        if (!c.param.empty()) {
            const auto& e = std::get<CommandError>(plan.plan);
            ASSERT_EQ(e.params.size(), 1u);
            EXPECT_EQ(e.params.begin()->second, Value(c.param));
        }
    }
}

TEST(JoinClassify, ArgumentsAndAccountTable) {
    struct Case {
        const char* name;
        Value args;
        std::optional<std::string> me;
        std::string code;
        // The whole map is compared, so an extra param fails as well as a missing one.
        Map params;
    };
    // "field" takes two forms. A value of the wrong type gives the reader's message, such as "bad
    // field text", while a missing or empty one gives just the name. Null arguments count as a map
    // with nothing in it, but a list is refused with "expected map". Giving both text and invite
    // is refused just like giving neither.
    const std::vector<Case> cases = {
        {"list args", Value(List{}), "1", "bad_args", {{"field", Value("expected map")}}},
        {"text not text", Value(Map{{"text", Value(3)}}), "1", "bad_args", {{"field", Value("bad field text")}}},
        {"invite not text", Value(Map{{"invite", Value(true)}}), "1", "bad_args",
         {{"field", Value("bad field invite")}}},
        {"neither", Value(), "1", "bad_args", {{"field", Value("text")}}},
        {"both", Value(Map{{"text", Value("#1234")}, {"invite", Value("i")}}), "1", "bad_args",
         {{"field", Value("text")}}},
        {"empty invite", Value(Map{{"invite", Value("")}}), "1", "bad_args", {{"field", Value("invite")}}},
        {"invite without account", Value(Map{{"invite", Value("i")}}), std::nullopt, "no_account", {}},
        {"id without account", text_args("#12345"), std::nullopt, "no_account", {}},
        {"my own id", text_args("#77777"), "77777", "that_is_you", {}},
        {"unknown friend", text_args("4444"), "1", "unknown_friend", {{"id", Value("4444")}}},
        {"unreadable friend", text_args("3333"), "1", "unknown_friend", {{"id", Value("3333")}}},
        {"nothing open", text_args("#2222"), "1", "nothing_open", {{"name", Value("Bo")}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const JoinPlan plan = session::join(social_with(c.me), {}, c.args);
        const auto* e = std::get_if<CommandError>(&plan.plan);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->code, c.code);
        EXPECT_EQ(e->params, c.params);
    }
}

TEST(JoinClassify, ServerPlans) {
    const Value social = social_with("1");
    const JoinPlan fr = session::join(social, {}, text_args(" #12345 "));
    // A reference into `fr`, which therefore has to stay alive as a named variable.
    const auto& plan = std::get<JoinServerPlan>(fr.plan);
    EXPECT_EQ(plan.args, Value(Map{{"computer", Value("c2")}}));  // the first sharing computer
    EXPECT_EQ(plan.target, JoinTarget{JoinTarget::Friend{"12345"}});

    // The invite keeps its blanks in both the arguments and the target, whereas the friend id
    // above lost its blanks and its "#".
    const JoinPlan inv = session::join(social, {}, Value(Map{{"invite", Value(" inv ")}}));
    const auto& iplan = std::get<JoinServerPlan>(inv.plan);
    EXPECT_EQ(iplan.command, "invite.join");
    EXPECT_EQ(iplan.args, Value(Map{{"id", Value(" inv ")}}));  // not trimmed
    EXPECT_EQ(iplan.target, JoinTarget{JoinTarget::Invite{" inv "}});
}

TEST(JoinClassify, PreparedLinkAndFirstTime) {
    const std::string text = "  " + link("https", "example.com:443/h/team") + "\n";
    // The matching pin is second, so looking at the first entry alone would wrongly report a first
    // time.
    const std::vector<std::string> met = {"ffffffffffffffff", kPin};
    for (bool have_met : {false, true}) {
        // The social state is null: a link is prepared without any account or friends. Only the
        // pins already met decide `first_time`.
        const JoinPlan plan = session::join(Value(), have_met ? std::span(met) : std::span<const std::string>{},
                                            text_args(text));
        const auto& prepared = std::get<JoinPrepared>(plan.plan);
        EXPECT_EQ(prepared.first_time, !have_met);
        // The door keeps its port and slug as one text. The target and the rendered value below
        // name the door, id and pin but not the secret, and a prepared link without squad or pass
        // has no keys for them.
        EXPECT_EQ(prepared.target, (JoinTarget{JoinTarget::Link{"example.com:443/h/team", kId, kPin}}));
        const Value v = prepared.to_value();
        EXPECT_EQ(v, Value(Map{{"target", Value(Map{{"door", Value("example.com:443/h/team")},
                                                    {"id", Value(kId)},
                                                    {"pin", Value(kPin)},
                                                    {"kind", Value("link")}})},
                               {"first_time", Value(!have_met)}}));
    }
}

TEST(JoinParsers, HostIsIpLiteral) {
    // A port may follow either kind of address. Each of the four numbers must be at most 255 and
    // have no leading zero, brackets must be closed around a real address, and a path after the
    // address is refused.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"192.168.1.10", true},      {"192.168.1.10:8080", true}, {"255.255.255.255", true},
        {"256.1.1.1", false},        {"01.2.3.4", false},         {"1.2.3", false},
        {"1.2.3.4.5", false},        {"example.com", false},      {"[::1]", true},
        {"[::1]:443", true},         {"[fe80::1", false},         {"[example]", false},
        {"", false},                 {"[]", false},               {"1.2.3.4/h/x", false},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(host_is_ip_literal(text), want) << text;
}

TEST(JoinParsers, ParseViewLinkGivesTheParts) {
    const auto got = session::parse_view_link(link("https", "a.example/h/s-1"));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (session::ViewLink{"a.example/h/s-1", kId, kPin, kSecret}));
    // `parse_host_link` takes the three parts joined by dots, with no "#". One dot too many at the
    // end is enough to refuse it.
    EXPECT_FALSE(session::parse_host_link("a.example", kId + "." + kPin + "." + kSecret + "."));
    EXPECT_TRUE(session::parse_host_link("a.example", kId + "." + kPin + "." + kSecret));
}

TEST(JoinRender, PassDoorsAndSquad) {
    JoinPrepared p;
    p.target = JoinTarget{JoinTarget::Invite{"inv"}};
    p.first_time = false;
    p.squad = "sq";
    JoinPass pass;
    pass.pass = "signed";
    pass.computer = {"c", "Desk"};
    pass.owner = {"o", "Olga"};
    pass.expires_at = 99;
    // Filled by position as kind, protocol, host, port and certificate hash; `door` below spells
    // out the same five under their keys.
    pass.reach.doors = {Door{DoorKind::Tailscale, DoorProtocol::Webtransport, "h", 443, "ab"}};
    pass.reach.relay = "relay.example";
    p.pass = pass;
    const Value door = Value(Map{{"kind", Value("tailscale")},
                                 {"protocol", Value("webtransport")},
                                 {"host", Value("h")},
                                 {"port", Value(443)},
                                 {"cert_sha256", Value("ab")}});
    // With squad and pass set, both keys appear, the reverse of the plain link above. The "pass"
    // part is used again at the end to be read back.
    const Value want = Value(Map{
        {"target", Value(Map{{"id", Value("inv")}, {"kind", Value("invite")}})},
        {"first_time", Value(false)},
        {"squad", Value("sq")},
        {"pass", Value(Map{{"pass", Value("signed")},
                           {"computer", Value(Map{{"id", Value("c")}, {"name", Value("Desk")}})},
                           {"owner", Value(Map{{"id", Value("o")}, {"name", Value("Olga")}})},
                           {"expires_at", Value(99)},
                           {"reach", Value(Map{{"doors", Value(List{door})}, {"relay", Value("relay.example")}})}})},
    });
    EXPECT_EQ(p.to_value(), want);
    // No doors gives an empty list, not null.
    EXPECT_EQ(Door::list_to_value({}), Value(List{}));
    // The rendered pass reads back as the same pass.
    EXPECT_EQ(JoinPass::from_value(want.get("pass")), pass);
}

}  // namespace
}  // namespace brindlet_model
