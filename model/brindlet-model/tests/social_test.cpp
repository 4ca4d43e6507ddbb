/*
 * Checks how SocialRoot and JoinPass are read from loosely typed Value trees. One builder makes a
 * complete social tree; the success test reads it as it is, and the failure tests damage one spot
 * in a fresh copy and compare the error text. That text is a dotted path to the field, so these
 * tests also fix the naming of paths. The join pass tests work the same way from a small base map,
 * varying its reach.
 */
#include "brindlet_model/social.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace brindlet_model {
namespace {

// The smallest map accepted wherever a nested id and name are read; the join pass tests use it for
// a computer as well as for a person.
Value social_person(std::string id, std::string name) { return Value(Map{{"id", Value(id)}, {"name", Value(name)}}); }

// The row id "r1" is separate from the "id" inside the value, and differs from it in the trees
// below.
Rows one_row(Value v) {
    Rows r;
    r.push("r1", std::move(v));
    return r;
}

// A social value that reads completely, every table with one row.
Map full_root() {
    Map me{{"id", Value("12345")},
           {"name", Value("Me")},
           {"since", Value(1)},
           {"device", Value(Map{{"id", Value("d")}, {"name", Value("Mac")}, {"new_until", Value(5)}})}};
    // The game carries a title and nothing else, so the second member of Playing must read as
    // empty.
    Map fr{{"id", Value("222")},          {"name", Value("Ana")},
           {"online", Value(true)},       {"since", Value(2)},
           {"default_level", Value("controller")}, {"point_and_draw", Value(true)},
           {"hosting", Value(one_row(Value(Map{{"id", Value("c")},
                                              {"name", Value("PC")},
                                              {"sharing", Value(true)},
                                              {"playing", Value(Map{{"title", Value("Game")}})}})))}};
    // The role is a map with a kind, not a bare word, and the share leaves out its computer to
    // show that this field is optional.
    Map squad{{"id", Value("s")},
              {"name", Value("Squad")},
              {"creator", social_person("p", "P")},
              {"mine", Value(Map{{"kind", Value("creator")}})},
              {"shares", Value(one_row(Value(Map{{"id", Value("sh")}, {"who", social_person("w", "W")}, {"since", Value(3)}})))},
              {"since", Value(4)}};
    Map invite{{"id", Value("i")},
               {"from", social_person("f", "F")},
               {"target", Value(Map{{"kind", Value("room")}, {"id", Value("r")}, {"name", Value("Room")}})},
               {"expires_at", Value(9)}};
    Map computer{{"id", Value("c")}, {"name", Value("C")}, {"online", Value(true)}, {"scope", Value("everyone")},
                 {"sharing", Value(false)}};
    // This table gets two rows with the same id, to show that reading neither merges nor rejects
    // duplicates.
    Rows computers;
    computers.push("c", Value(computer));
    computers.push("c", Value(computer));
    return Map{
        {"me", Value(me)},
        {"friends", Value(one_row(Value(fr)))},
        {"requests",
         Value(Map{{"incoming", Value(one_row(Value(Map{{"id", Value("q")}, {"from", social_person("a", "A")}, {"at", Value(1)}})))}})},
        {"invites", Value(one_row(Value(invite)))},
        {"squads", Value(one_row(Value(squad)))},
        {"link_requests",
         Value(one_row(Value(Map{{"id", Value("l")}, {"name", Value("N")}, {"at", Value(1)}, {"expires_at", Value(2)},
                                 {"words", Value(List{Value("apple"), Value("pear")})}})))},
        {"computers", Value(std::move(computers))},
        {"recovery", Value(Map{{"left", Value(3)}, {"total", Value(5)}})},
        {"revocations",
         Value(one_row(Value(Map{{"id", Value("v")}, {"what", Value("squad_member")}, {"who", Value("x")}, {"at", Value(1)}})))},
        {"pass_keys", Value(one_row(Value(Map{{"id", Value("k")}, {"key", Value("KEY")}})))},
    };
}

TEST(SocialRoot, ReadsEveryTable) {
    const auto root = SocialRoot::from_value(Value(full_root()));
    // On failure the message prints the path of the field that stopped the read.
    ASSERT_TRUE(root) << root.error().to_text();
    EXPECT_EQ(root->me.device.new_until, 5);
    // The size checks that guard an index are ASSERTs, so a short table ends the test before the
    // element is touched.
    ASSERT_EQ(root->friends.size(), 1u);
    EXPECT_EQ(root->friends[0].default_level, Level::Controller);
    ASSERT_EQ(root->friends[0].hosting.size(), 1u);
    EXPECT_EQ(root->friends[0].hosting[0].playing, (Playing{"Game", std::nullopt}));
    EXPECT_EQ(root->requests.incoming.size(), 1u);
    // The tree has no outgoing table under requests; a missing table reads as empty.
    EXPECT_TRUE(root->requests.outgoing.empty());
    EXPECT_EQ(root->invites[0].target, (InviteTarget{InviteTarget::Kind::Room, "r", "Room"}));
    EXPECT_EQ(root->squads[0].mine, SquadRole::Creator);
    EXPECT_FALSE(root->squads[0].shares[0].computer.has_value());
    EXPECT_EQ(root->link_requests[0].words, (std::vector<std::string>{"apple", "pear"}));
    EXPECT_EQ(root->computers.size(), 2u);  // a repeated id is kept, in row order
    EXPECT_EQ(root->computers[0].scope, Scope::Everyone);
    EXPECT_EQ(root->revocations[0].what, RevocationKind::SquadMember);
    // The recovery map holds only left and total, so the absent time must come out as nullopt and
    // not as zero.
    EXPECT_EQ(root->recovery.made_at, std::nullopt);
}

TEST(SocialRoot, FailuresNameThePath) {
    struct Case {
        const char* name;
        // A function instead of a finished Value, so each case builds its own tree when it runs
        // and no edit leaks into another.
        std::function<Value()> make;
        std::string text;
    };
    // Both lambdas hold the edit by value, because the function returned here is called after the
    // parameter f is gone.
    auto edit = [](std::function<void(Map&)> f) {
        return [f] {
            Map m = full_root();
            f(m);
            return Value(std::move(m));
        };
    };
    // Returns a reference into the map passed in, so assigning through it changes the tree under
    // test. The explicit Map& return type matters: without it the lambda would return a copy and
    // the edits would be lost.
    auto first_row = [](Map& m, const char* table) -> Map& { return m[table].as_rows()[0].value.as_map(); };
    // Paths name tables and fields but carry no row index: a bad friend name is friends.name. A
    // null root fails at the first field needed, me.id, while a list root is rejected for its
    // type. In the same way a missing recovery map is reported as recovery.left. A wrong element
    // in a plain list is blamed on the list, as with words. The bare word "squad" gets past the
    // kind of an invite target and fails on the id it lacks.
    const std::vector<Case> cases = {
        {"null root", [] { return Value(); }, "bad field me.id"},
        {"list root", [] { return Value(List{}); }, "expected map"},
        {"no recovery", edit([](Map& m) { m.erase("recovery"); }), "bad field recovery.left"},
        {"friends as list", edit([](Map& m) { m["friends"] = Value(List{}); }), "bad field friends"},
        {"friend bad name", edit([&](Map& m) { first_row(m, "friends")["name"] = Value(1); }),
         "bad field friends.name"},
        {"friend hosting not rows", edit([&](Map& m) { first_row(m, "friends")["hosting"] = Value(Map{}); }),
         "bad field friends.hosting"},
        {"friend playing text", edit([&](Map& m) {
             first_row(m, "friends")["hosting"].as_rows()[0].value.as_map()["playing"] = Value("x");
         }),
         "bad field friends.hosting.playing"},
        {"request from without name", edit([&](Map& m) {
             m["requests"].as_map()["incoming"].as_rows()[0].value.as_map()["from"] = Value(Map{{"id", Value("a")}});
         }),
         "bad field requests.incoming.from.name"},
        {"share computer as text", edit([&](Map& m) {
             first_row(m, "squads")["shares"].as_rows()[0].value.as_map()["computer"] = Value("c");
         }),
         "bad field squads.shares.computer"},
        {"squad mine owner", edit([&](Map& m) { first_row(m, "squads")["mine"] = Value("owner"); }),
         "bad field squads.mine"},
        {"invite target bare word", edit([&](Map& m) { first_row(m, "invites")["target"] = Value("squad"); }),
         "bad field invites.target.id"},
        {"device new_until text", edit([](Map& m) { m["me"].as_map()["device"].as_map()["new_until"] = Value("x"); }),
         "bad field me.device.new_until"},
        {"words element", edit([&](Map& m) { first_row(m, "link_requests")["words"] = Value(List{Value(1)}); }),
         "bad field link_requests.words"},
        {"scope wrong case", edit([&](Map& m) { first_row(m, "computers")["scope"] = Value("Everyone"); }),
         "bad field computers.scope"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = SocialRoot::from_value(c.make());
        // Has to stop the test if the read succeeded, since error() is undefined on a result that
        // holds a value.
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().to_text(), c.text);
    }
}

TEST(SocialRoot, EmptyTablesAndNullFields) {
    Map m = full_root();
    // Three forms of an empty table follow: no rows, null, and a missing key. An empty List is not
    // one of them; it fails as bad field friends in the test above.
    m["friends"] = Value(Rows{});
    m["squads"] = Value();
    m.erase("requests");
    const auto got = SocialRoot::from_value(Value(m));
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->friends.empty());
    EXPECT_TRUE(got->squads.empty());
    EXPECT_TRUE(got->requests.incoming.empty());
}

TEST(JoinPassReader, ReachAndDoors) {
    Map base{{"pass", Value("p")},
             {"computer", social_person("c", "C")},
             {"owner", social_person("o", "O")},
             {"expires_at", Value(7)}};
    // The protocol is passed in because it may be written in two ways, as a bare word or as a map
    // with a kind.
    auto door = [](Value protocol) {
        return Value(Map{{"kind", Value("lan")},
                         {"protocol", std::move(protocol)},
                         {"host", Value("10.0.0.2")},
                         {"port", Value(9000)},
                         {"cert_sha256", Value("aa")}});
    };
    {
        // The base has no reach at all, which is valid and gives neither doors nor a relay.
        const auto got = JoinPass::from_value(Value(base));
        ASSERT_TRUE(got);
        EXPECT_TRUE(got->reach.doors.empty());
        EXPECT_FALSE(got->reach.relay);
    }
    {
        Map m = base;
        // One door uses each form of the protocol, and both must be read.
        m["reach"] = Value(Map{{"doors", Value(List{door(Value("quic")), door(Value(Map{{"kind", Value("webtransport")}}))})},
                               {"relay", Value("r")}});
        const auto got = JoinPass::from_value(Value(m));
        ASSERT_TRUE(got);
        ASSERT_EQ(got->reach.doors.size(), 2u);
        EXPECT_EQ(got->reach.doors[1].protocol, DoorProtocol::Webtransport);
        EXPECT_EQ(got->reach.relay, "r");
    }
    // One unknown protocol rejects the whole pass instead of dropping that door, and the error
    // stops at reach.doors without saying which door. An empty map is no substitute for a list of
    // doors.
    const std::vector<std::pair<Value, std::string>> bad = {
        {Value(Map{{"doors", Value(List{door(Value("quic")), door(Value("tcp"))})}}), "bad field reach.doors"},
        {Value(Map{{"doors", Value(Map{})}}), "bad field reach.doors"},
        {Value("x"), "bad field reach"},
        {Value(Map{{"relay", Value(1)}}), "bad field reach.relay"},
    };
    for (const auto& [reach, text] : bad) {
        // Copied for each case so that one bad reach doesn't stay for the next.
        Map m = base;
        m["reach"] = reach;
        const auto got = JoinPass::from_value(Value(m));
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().to_text(), text);
    }
    // The map lacks expires_at too, yet the error names the owner's id, so the owner is what gets
    // reported first.
    const auto missing_owner = JoinPass::from_value(Value(Map{{"pass", Value("p")}, {"computer", social_person("c", "C")}}));
    ASSERT_FALSE(missing_owner);
    EXPECT_EQ(missing_owner.error().to_text(), "bad field owner.id");
}

}  // namespace
}  // namespace brindlet_model
