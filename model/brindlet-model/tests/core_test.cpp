#include "brindlet_model/core.hpp"

#include "support/scenario.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brindlet_model {
namespace {

using testing::grant_of;
using testing::map_of;
using testing::open_of;
using testing::Scenario;
using Lines = std::vector<std::string>;

TEST(ModelCoreTest, SetValueRaisesTheRevisionOnlyForARealChange) {
    Scenario s;
    s.join(1, grant_of("owner", {{"host", {"*"}}}));
    s.send(1, open_of("host", {""}));
    (void)s.out();

    const Value mac = map_of({{"name", "Mac"}});
    s.model().set_value("host", map_of({{"a", 1}, {"computer", mac}}));
    EXPECT_EQ(s.out(), (Lines{"p1 Patch host@1 set a=1; set computer={name:\"Mac\"}"}));

    struct Case {
        const char* name;
        Value value;
    };
    const Case unchanged[] = {
        {"equal value", map_of({{"a", 1}, {"computer", mac}})},
        {"differs only in an absent path", map_of({{"a", 1}, {"computer", map_of({{"name", "Mac"}, {"secret", "x"}})}})},
    };
    for (const Case& c : unchanged) {
        s.model().set_value("host", c.value);
        EXPECT_EQ(s.model().domain("host")->rev, 1u) << c.name;
        EXPECT_EQ(s.model().domain("host")->history.size(), 1u) << c.name;
        EXPECT_TRUE(s.out().empty()) << c.name;
    }

    // The stored value never holds an absent path, even beside a real change.
    s.model().set_value("host", map_of({{"a", 2}, {"computer", map_of({{"secret", "x"}, {"name", "Mac"}})}}));
    EXPECT_EQ(s.out(), (Lines{"p1 Patch host@2 set a=2"}));
    EXPECT_EQ(s.model().domain("host")->value->at_path(Path{"computer", "secret"}), nullptr);

    s.model().set_value("nowhere", map_of({{"a", 1}}));
    EXPECT_TRUE(s.out().empty());
}

TEST(ModelCoreTest, HistoryKeepsTheLast64Revisions) {
    Scenario s;
    for (int i = 1; i <= 70; ++i) s.model().set_value("host", map_of({{"n", i}}));
    const Domain& host = *s.model().domain("host");
    ASSERT_EQ(host.rev, 70u);
    ASSERT_EQ(host.history.size(), 64u);
    EXPECT_EQ(host.history.front().first, 7u);
    EXPECT_EQ(*host.history.front().second, map_of({{"n", 7}}));
    EXPECT_EQ(host.history.back().first, 70u);
    EXPECT_EQ(host.history.back().second, host.value);  // shared, not copied
}

TEST(ModelCoreTest, OnlyParticipantsWhoseViewChangedGetAPatch) {
    Scenario s;
    s.join(1, grant_of("owner", {{"host", {"*"}}}));
    s.join(2, grant_of("p2", {{"host", {"share"}}}));
    s.join(3, grant_of("p3", {{"host", {"*"}}}));  // never opens the domain
    s.send(1, open_of("host", {""}));
    s.send(2, open_of("host", {""}));
    (void)s.out();

    s.model().set_value("host", map_of({{"share", map_of({{"state", "live"}})}}));
    EXPECT_EQ(s.out(), (Lines{"p1 Patch host@1 set share={state:\"live\"}", "p2 Patch host@1 set share={state:\"live\"}"}));
    s.model().set_value("host", map_of({{"share", map_of({{"state", "live"}})}, {"marks", 1}}));
    EXPECT_EQ(s.out(), (Lines{"p1 Patch host@2 set marks=1"}));
    EXPECT_EQ(s.model().rev_for(1, "host"), 2u);
    EXPECT_EQ(s.model().rev_for(2, "host"), 1u);  // the newest state it received
    EXPECT_EQ(s.model().rev_for(3, "host"), 2u);  // no view: the domain's revision
    EXPECT_EQ(s.model().rev_for(9, "host"), 2u);
    EXPECT_EQ(s.model().rev_for(1, "nowhere"), 0u);
}

TEST(ModelCoreTest, DomainsRecordListsWhatTheGrantReaches) {
    struct Case {
        const char* name;
        std::vector<std::string> lacking;
        Grant grant;
        Lines expected;
    };
    const Case cases[] = {
        {"commands the grant lacks are missing",
         {},
         grant_of("p1", {{"host", {"people.*.name", "share"}}}, {"share.*", "marks.set"}, {"person.left"}),
         {"p1 Domains host{paths=people.*.name,share absent=computer.secret commands=share.set_source,marks.set "
          "moments=person.left}"}},
        {"a lacking part hides its commands whatever the grant allows",
         {"marks"},
         grant_of("owner", {{"host", {"*"}}}, {"*"}, {"*"}, {"*"}),
         {"p1 Domains device{commands=device.rename moments=device.seen} host{paths=* absent=computer.secret,marks "
          "commands=share.set_source,person.remove,probe.touch moments=person.left,session.ended,session.removed "
          "facts=facts.voice}"}},
        {"reached only through a command: empty paths",
         {},
         grant_of("p1", {{"host", {}}}, {"device.rename"}),
         {"p1 Domains device{commands=device.rename}"}},
        {"a hidden command reaches nothing", {}, grant_of("p1", {}, {"secret.reset"}), {"p1 Domains"}},
    };
    for (const Case& c : cases) {
        Scenario s(c.lacking);
        s.join(1, c.grant);
        EXPECT_EQ(s.out(), c.expected) << c.name;
        EXPECT_EQ(s.last().front().record.get_if<ModelRecord::Domains>()->epoch, Grant::epoch(0, c.grant)) << c.name;
    }
}

TEST(ModelCoreTest, MomentsGoToTheirPersonAndDurableOnesAreKept) {
    Scenario s;
    s.join(1, grant_of("owner", {}, {}, {"*"}));
    s.join(2, grant_of("owner", {}, {}, {"session.ended"}));
    s.join(3, grant_of("p3", {}, {}, {"*"}));
    (void)s.out();

    s.model().tell_moment("owner", "person.left", 50, map_of({{"id", "p3"}}));
    s.model().tell_moment("owner", "session.ended", 60, Value(Map{}));
    s.model().tell_moment("owner", "unknown.kind", 70, Value(Map{}));
    EXPECT_EQ(s.out(), (Lines{
                           "p1 Moment 1 person.left at=50 {id:\"p3\"} durable",
                           "p1 Moment 2 session.ended at=60 {}",
                           "p2 Moment 2 session.ended at=60 {}",
                           "p1 Moment 3 unknown.kind at=70 {}",
                       }));
    ASSERT_EQ(s.model().moment_store().pending("owner").size(), 1u);

    s.send(3, ModelRecord::Ack{"1"});  // another person's ack leaves the owner's moment
    EXPECT_EQ(s.model().moment_store().pending("owner").size(), 1u);
    s.send(2, ModelRecord::Ack{"1"});
    EXPECT_TRUE(s.model().moment_store().pending("owner").empty());
    EXPECT_TRUE(s.out().empty());
}

TEST(ModelCoreTest, FactsGoToEveryoneAllowedTheKind) {
    Scenario s;
    s.join(1, grant_of("owner", {}, {}, {}, {"*"}));
    s.join(2, grant_of("p2", {}, {}, {}, {"facts.voice"}));
    s.join(3, grant_of("p3", {}, {}, {}, {"facts.*"}));  // a prefix is only itself for kinds
    (void)s.out();
    s.model().broadcast_fact("facts.voice", map_of({{"level", 3}}));
    EXPECT_EQ(s.out(), (Lines{"p1 Fact facts.voice {level:3}", "p2 Fact facts.voice {level:3}"}));
}

TEST(ModelCoreTest, WatchingChangesOnlyAtTheFirstAndLastWatcher) {
    Scenario s;
    s.join(1, grant_of("owner", {{"host", {"*"}}}));
    s.join(2, grant_of("owner", {{"host", {"share"}}}));
    s.join(3, grant_of("p3", {{"host", {"people"}}}));  // its grant never reaches the sources
    s.send(3, open_of("host", {""}));
    EXPECT_TRUE(s.program.state.outcomes.empty());
    s.send(1, open_of("host", {"share.sources.screens"}));  // toward: still watches
    s.send(2, open_of("host", {"share"}));
    ASSERT_EQ(s.program.state.outcomes.size(), 1u);
    EXPECT_EQ(s.program.state.outcomes[0], Outcome(outcome::SourcesWatched{true}));

    s.leave(1);
    EXPECT_EQ(s.program.state.outcomes.size(), 1u);
    EXPECT_EQ(s.program.sources_forgotten, 0);
    s.leave(2);
    ASSERT_EQ(s.program.state.outcomes.size(), 2u);
    EXPECT_EQ(s.program.state.outcomes[1], Outcome(outcome::SourcesWatched{false}));
    EXPECT_EQ(s.program.sources_forgotten, 1);
    EXPECT_EQ(s.model().domain("host")->watched[0].watchers, 0u);
}

TEST(ModelCoreTest, WatchEventsOfOtherPathsReachNoOutcome) {
    Scenario s;
    DomainSpec extra;
    extra.name = "extra";
    extra.watched = {Path{"a", "b"}, Path{"share", "sources"}};
    s.model().register_domain(extra);
    s.join(1, grant_of("owner", {{"extra", {"a"}}, {"host", {"share.sources"}}}));
    s.model().open(1, ModelRecord::Open{"extra", {"a.b.c", "share"}, {}, {}, false});  // the grant stops share
    EXPECT_EQ(s.model().take_watch_events(), (std::vector<WatchEvent>{{"extra", Path{"a", "b"}, true}}));
    s.model().open(1, ModelRecord::Open{"extra", {"a.x"}, {}, {}, false});
    s.send(1, open_of("host", {"share.sources"}));
    // The event of extra is taken and dropped; only host's share.sources is acted on.
    EXPECT_TRUE(s.model().take_watch_events().empty());
    EXPECT_EQ(s.program.state.outcomes, (Outcomes{outcome::SourcesWatched{true}}));
}

TEST(ModelCoreTest, RightsChangeSendsDomainsBeforeTheViewsThatFollow) {
    Scenario s;
    const Grant wide = grant_of("p1", {{"host", {"*"}}}, {"share.*"});
    s.join(1, wide);
    s.send(1, open_of("host", {""}));
    s.model().set_value("host", map_of({{"share", 1}, {"people", 2}}));
    (void)s.out();

    // The same grant: the record again with the same epoch, and no patch.
    s.model().rights_changed(1, wide);
    EXPECT_EQ(s.out(), (Lines{"p1 Domains host{paths=* absent=computer.secret commands=share.set_source}"}));
    EXPECT_EQ(s.last().front().record.get_if<ModelRecord::Domains>()->epoch, Grant::epoch(0, wide));

    s.model().rights_changed(1, grant_of("p1", {{"host", {"share"}}}));
    EXPECT_EQ(s.out(), (Lines{"p1 Domains host{paths=share absent=computer.secret}", "p1 Patch host@1 remove people"}));

    s.model().rights_changed(7, wide);  // unknown participant
    EXPECT_TRUE(s.out().empty());
}

TEST(ModelCoreTest, RegisteringAKnownNameKeepsTheFirst) {
    Scenario s;
    DomainSpec again = testing::device_spec();
    again.name = "host";
    EXPECT_FALSE(s.model().register_domain(again));
    EXPECT_EQ(s.model().domain("host")->version, 3u);
}

}  // namespace
}  // namespace brindlet_model
