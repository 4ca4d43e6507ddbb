/*
 * Runs the link, rewind, clip and session commands through HostState::run_command and compares
 * answers, exact error texts, stored state and queued outcomes. The fixture sets up a host on
 * which these commands can succeed, and a test then alters a condition to provoke a given refusal.
 * The program, the link maker and the clip service double live as long as one test, while caller
 * and context are built anew for each call. Outcomes pile up in the state, so a test drains them
 * before the step whose outcomes it compares if earlier steps may have left some.
 */
#include "brindlet_model/host/state.hpp"
#include "support/clip_double.hpp"
#include "support/scenario.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

namespace brindlet_model {
namespace {

using testing::ClipServiceDouble;

// Gives the code alone when there are no params, otherwise the code, a space and the rendered
// params, such as: unknown_link {id:"view"}. Tests can then compare code and params in one string.
std::string link_clip_commands_error_of(const CommandError& e) {
    return e.params.empty() ? e.code : e.code + " " + testing::value_text(Value(e.params));
}

// Numbers its links by how many it has made, so the address in an answer shows whether a link was
// reused (still link1) or made anew (link2).
class CountingMaker final : public LinkMaker {
public:
    int made = 0;
    bool can_make = true;
    std::optional<NewViewLink> make(std::int64_t now) override {
        // Refusing comes before the counter moves, so made counts the links really handed out.
        if (!can_make) return std::nullopt;
        ++made;
        // A link made at 1000 expires at 2000. The 5 comes back as view_link.max_viewers.
        return NewViewLink{fmt::format("https://h/v/link{}", made), now + 1000, 5, ReachMode::ThisNetwork};
    }
    std::string address(std::string_view stored) override { return std::string(stored); }
};

class LinkClipCommands : public ::testing::Test {
protected:
    LinkClipCommands() {
        HostState& s = state();
        // link.copy answers needs_everyone under OnlyMe, so the fixture starts with the scope that
        // lets it through.
        s.hosting.scope = Scope::Everyone;
        service = std::make_shared<ClipServiceDouble>();
        // State and fixture share one double. RewindSet can therefore drop the state's pointer
        // while the fixture still holds the service.
        s.clip_service = service;
        s.rewind = RewindRecord{};
        s.rewind->offered = {{1280, 720, 0, false}, {854, 480, 0, false}};
        s.clips = ClipsRecord{};
        s.clips->default_folder = "/home/me/Clips";
        s.clips->folder = s.clips->default_folder;
        // One person came by link and one as a friend, so link.remove has somebody to cut and
        // somebody to leave alone.
        s.people = {PersonRow{.id = "l1", .name = "Lee", .came_by = CameBy::Link},
                    PersonRow{.id = "f1", .name = "Fay", .came_by = CameBy::Friend}};
        // Both rows start with a value, so that rewind.clear has something to empty in each.
        s.people[0].behind_s = 10;
        s.people[1].behind_s = 20;
    }
    HostState& state() { return program.state; }
    // The defaults are an owner at time 1000 who may widen; a test passes only the arguments up to
    // the one it varies.
    std::expected<Value, CommandError> run(std::string_view name, const Value& args, std::int64_t now = 1000,
                                           bool may_widen = true, std::string person = "owner") {
        // A caller that may not widen carries 7777, and the device_too_new errors must repeat
        // exactly that number as until.
        Caller caller{1, std::move(person), may_widen, may_widen ? 0 : 7777};
        HostContext context{now};
        // The context dies with this call but points at the fixture's maker, so the link count
        // carries on from one run to the next.
        context.link_maker = &maker;
        return HostState::run_command(program, caller, name, args, context);
    }
    // Returns the queued names in order and empties the queue. Called for its side effect alone,
    // it discards what the earlier steps queued.
    std::vector<std::string> outcome_names() {
        std::vector<std::string> out;
        for (const Outcome& o : state().outcomes) out.emplace_back(o.name());
        state().outcomes.clear();
        return out;
    }
    // Puts the clip in both places the commands look, the service and the listed clips, under one
    // id and length. An entry with a file counts as saved. The reference points into the list
    // itself, so the caller can set further fields on the stored entry.
    ClipEntry& add_clip(std::string id, std::optional<std::string> file = std::nullopt) {
        service->held_clips[id] = MadeClip{.id = id, .length_ms = 30000};
        state().clips->mine.push_back(ClipEntry{.id = id, .length_ms = 30000, .file = std::move(file)});
        return state().clips->mine.back();
    }

    testing::TestProgram program;
    CountingMaker maker;
    std::shared_ptr<ClipServiceDouble> service;
};

TEST_F(LinkClipCommands, LinkCopyReusesUntilExpiry) {
    const auto first = run("link.copy", Value(), 1000);
    // The streamed text is evaluated only when the assertion fails, so error() is not read on a
    // successful result.
    ASSERT_TRUE(first) << link_clip_commands_error_of(first.error());
    EXPECT_EQ(*first, Value(Map{{"address", Value("https://h/v/link1")}, {"reach", Value("this_network")},
                                {"made", Value(true)}}));
    // A count other than zero tells the two paths apart: reuse must keep the 3, a new link must
    // start again at 0.
    state().view_link.viewers = 3;
    // 1999 is the last value before the expiry at 2000, so the first link still holds.
    const auto second = run("link.copy", Value(), 1999);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->get("address"), Value("https://h/v/link1"));
    EXPECT_EQ(second->get("made"), Value(false));
    EXPECT_EQ(state().view_link.viewers, 3u);
    const auto third = run("link.copy", Value(), 2000);  // expires_at is not after now
    ASSERT_TRUE(third);
    EXPECT_EQ(third->get("address"), Value("https://h/v/link2"));
    EXPECT_EQ(third->get("made"), Value(true));
    EXPECT_EQ(state().view_link.viewers, 0u);
    EXPECT_EQ(state().view_link.max_viewers, 5u);
}

TEST_F(LinkClipCommands, LinkCopyRefusals) {
    maker.can_make = false;
    const auto no_address = run("link.copy", Value());
    ASSERT_FALSE(no_address);
    EXPECT_EQ(link_clip_commands_error_of(no_address.error()), "no_address");
    // The maker works again here, so the next refusal can come only from the caller not being
    // allowed to widen.
    maker.can_make = true;
    const auto too_new = run("link.copy", Value(), 1000, false);
    ASSERT_FALSE(too_new);
    EXPECT_EQ(link_clip_commands_error_of(too_new.error()), "device_too_new {until:7777}");
    state().hosting.scope = Scope::OnlyMe;
    const auto low = run("link.copy", Value());
    ASSERT_FALSE(low);
    EXPECT_EQ(link_clip_commands_error_of(low.error()), "needs_everyone");
    // The scope and widening refusals must come before a link is made; otherwise the count would
    // have moved.
    EXPECT_EQ(maker.made, 0);
}

TEST_F(LinkClipCommands, LinkRemove) {
    ASSERT_TRUE(run("link.copy", Value()));
    outcome_names();
    // The id "view" names the current link, which is why link.copy has to run first.
    const auto cut = run("link.remove", Value(Map{{"id", Value("view")}}));
    ASSERT_TRUE(cut) << link_clip_commands_error_of(cut.error());
    // The answer lists the people cut off with the link: Lee (l1) came by it, Fay (f1) did not and
    // stays.
    EXPECT_EQ(*cut, Value(Map{{"cut", Value(List{Value("l1")})}}));
    EXPECT_EQ(state().people.size(), 1u);
    // Removing is not repeatable: once the link is gone the same id is an error, not a silent
    // success.
    const auto again = run("link.remove", Value(Map{{"id", Value("view")}}));
    ASSERT_FALSE(again);
    EXPECT_EQ(link_clip_commands_error_of(again.error()), "unknown_link {id:\"view\"}");

    outcome_names();
    // Earlier links are kept in a list of their own and are removed by their own id. The answer
    // still has the cut key, with an empty list.
    state().earlier_links = {EarlierLink{"old1"}};
    const auto old = run("link.remove", Value(Map{{"id", Value("old1")}}));
    ASSERT_TRUE(old);
    EXPECT_EQ(*old, Value(Map{{"cut", Value(List{})}}));
    EXPECT_EQ(outcome_names(), std::vector<std::string>{"OldLinkRemoved"});
    // The first removal took old1 out of the earlier links, so the id is unknown now.
    const auto missing = run("link.remove", Value(Map{{"id", Value("old1")}}));
    ASSERT_FALSE(missing);
    EXPECT_EQ(link_clip_commands_error_of(missing.error()), "unknown_link {id:\"old1\"}");
}

TEST_F(LinkClipCommands, RewindSet) {
    struct Case {
        const char* name;
        Value args;
        bool may_widen;
        std::string error;
    };
    // The rows share one state and run in order. An empty error means success. Length 60 passes
    // without the right to widen, while raising before_joined or turning clips on needs it; 90 is
    // refused whoever asks.
    const std::vector<Case> cases = {
        {"length 90", Value(Map{{"length_s", Value(90)}}), true, "out_of_range {field:\"length_s\"}"},
        {"length only needs no widening", Value(Map{{"length_s", Value(60)}}), false, ""},
        {"raising before_joined widens", Value(Map{{"before_joined", Value("friends")}}), false,
         "device_too_new {until:7777}"},
        {"clips on widens", Value(Map{{"clips", Value(true)}}), false, "device_too_new {until:7777}"},
        {"bad args first", Value(Map{{"on", Value(1)}}), true, "bad_args {field:\"bad field on\"}"},
    };
    // Clips start off, so the row that turns them on is a real change and needs the right to
    // widen.
    state().rewind->clips = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = run("rewind.set", c.args, 1000, c.may_widen);
        if (c.error.empty()) {
            EXPECT_TRUE(got) << link_clip_commands_error_of(got.error());
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(link_clip_commands_error_of(got.error()), c.error);
        }
    }
    // Drops what the accepted row queued, so the list compared further down holds nothing from the
    // table.
    outcome_names();
    // Memory for nothing: on fails with the smallest size's megabytes.
    service->memory_mb = 10;
    // With 10 megabytes free even the smallest offered size does not fit; the error says 246 are
    // needed, and rewind must stay off.
    const auto no_memory = run("rewind.set", Value(Map{{"on", Value(true)}}));
    ASSERT_FALSE(no_memory);
    EXPECT_EQ(link_clip_commands_error_of(no_memory.error()), "no_memory {mb:246}");
    EXPECT_FALSE(state().rewind->on);
    // Turning it on tells the owner once and queues the settings.
    service->memory_mb = 1 << 20;
    ASSERT_TRUE(run("rewind.set", Value(Map{{"on", Value(true)}})));
    // Nothing was drained since the refusal, so this also shows that the refused command queued no
    // outcome. The settings come before the one-time notice.
    EXPECT_EQ(outcome_names(), (std::vector<std::string>{"RewindSettings", "RewindFirstOnTold"}));
    ASSERT_TRUE(run("rewind.set", Value(Map{{"on", Value(true)}})));
    EXPECT_EQ(outcome_names(), std::vector<std::string>{"RewindSettings"});

    // The rewind record is still there; losing the service alone makes the command answer absent.
    state().clip_service.reset();
    const auto absent = run("rewind.set", Value(Map{{"length_s", Value(30)}}));
    ASSERT_FALSE(absent);
    EXPECT_EQ(link_clip_commands_error_of(absent.error()), "absent {path:\"rewind\"}");
}

TEST_F(LinkClipCommands, RewindClearDropsOnlyUnsavedClips) {
    // Two clips without a file surround a saved one, so the clear has to remove entries on both
    // sides of the one it keeps.
    add_clip("a");
    add_clip("b", "/home/me/Clips/b.mp4");
    add_clip("c");
    ASSERT_TRUE(run("rewind.clear", Value()));
    ASSERT_EQ(state().clips->mine.size(), 1u);
    EXPECT_EQ(state().clips->mine[0].id, "b");
    // The service is told to forget just the dropped clips, in list order, and keeps b.
    EXPECT_EQ(service->calls, (std::vector<std::string>{"forget a", "forget c"}));
    for (const PersonRow& row : state().people) EXPECT_FALSE(row.behind_s);
    EXPECT_EQ(outcome_names(), std::vector<std::string>{"RewindCleared"});
}

TEST_F(LinkClipCommands, ClipsSet) {
    struct Case {
        const char* name;
        Value args;
        bool may_widen;
        std::string error;
        std::string folder;  // stored folder after success
    };
    // Choosing a folder needs the right to widen, while the save_to_disk switch alone does not. A
    // folder has to be absolute and free of dot-dot parts, so "/data/../etc" fails although it
    // starts with a slash.
    const std::vector<Case> cases = {
        {"new folder", Value(Map{{"folder", Value("/data/clips")}}), true, "", "/data/clips"},
        {"spaces go back to the default", Value(Map{{"folder", Value("   ")}}), true, "", "/home/me/Clips"},
        {"relative folder", Value(Map{{"folder", Value("clips")}}), true, "out_of_range {field:\"folder\"}", ""},
        {"dot-dot", Value(Map{{"folder", Value("/data/../etc")}}), true, "out_of_range {field:\"folder\"}", ""},
        {"waiting device", Value(Map{{"folder", Value("/data/clips")}}), false, "device_too_new {until:7777}", ""},
        {"switch only", Value(Map{{"save_to_disk", Value(true)}}), false, "", "/home/me/Clips"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts from the default folder, so a path stored by one row cannot satisfy the
        // next.
        state().clips->folder = state().clips->default_folder;
        outcome_names();
        const auto got = run("clips.set", c.args, 1000, c.may_widen);
        if (!c.error.empty()) {
            ASSERT_FALSE(got);
            EXPECT_EQ(link_clip_commands_error_of(got.error()), c.error);
            // A refused command must leave no outcome behind, or settings that were turned down
            // would be passed on.
            EXPECT_TRUE(state().outcomes.empty());
            continue;
        }
        ASSERT_TRUE(got) << link_clip_commands_error_of(got.error());
        EXPECT_EQ(state().clips->folder, c.folder);
        const auto* queued = state().outcomes.back().get_if<outcome::ClipsFolder>();
        ASSERT_NE(queued, nullptr);
        // The queued outcome writes the default folder as empty text, and another folder such as
        // /data/clips as it is.
        EXPECT_EQ(queued->folder, c.folder == "/home/me/Clips" ? "" : c.folder);
    }
}

TEST_F(LinkClipCommands, ClipMakeThroughTheDispatcher) {
    state().rewind->on = true;
    // A null seconds is accepted like a missing choice and gives a clip of 30000 ms here.
    const auto got = run("clip.make", Value(Map{{"seconds", Value()}}));
    ASSERT_TRUE(got) << link_clip_commands_error_of(got.error());
    EXPECT_EQ(got->get("length_ms"), Value(30000));
    EXPECT_EQ(got->get("address"), Value());  // the owner's clip has none
    // 4 lies just below the shortest length, as the guest's request for 5 succeeds below; 121 lies
    // above the longest.
    for (std::int64_t s : {4, 121}) {
        const auto bad = run("clip.make", Value(Map{{"seconds", Value(s)}}));
        ASSERT_FALSE(bad);
        EXPECT_EQ(link_clip_commands_error_of(bad.error()), "out_of_range {field:\"seconds\"}");
    }
    // The same command run as Fay (f1) returns an address, unlike the owner's clip.
    const auto guest = run("clip.make", Value(Map{{"seconds", Value(5)}}), 1000, true, "f1");
    ASSERT_TRUE(guest);
    EXPECT_TRUE(guest->get("address").is_text());
}

TEST_F(LinkClipCommands, ClipTrim) {
    // The maker's name is set on the source so the cut can be checked for inheriting it.
    add_clip("a").by = "Fay";
    // An empty range and a negative start are both reported against to_ms. The range 0 to 4000 is
    // well formed but falls short of the 5000 ms minimum, so it gets its own error with both
    // numbers.
    const std::vector<std::pair<Value, std::string>> bad = {
        {Value(Map{{"id", Value("zz")}, {"from_ms", Value(0)}, {"to_ms", Value(9000)}}), "unknown_clip {id:\"zz\"}"},
        {Value(Map{{"id", Value("a")}, {"from_ms", Value(0)}, {"to_ms", Value(0)}}), "out_of_range {field:\"to_ms\"}"},
        {Value(Map{{"id", Value("a")}, {"from_ms", Value(-1)}, {"to_ms", Value(9000)}}),
         "out_of_range {field:\"to_ms\"}"},
        {Value(Map{{"id", Value("a")}, {"from_ms", Value(0)}, {"to_ms", Value(4000)}}),
         "too_short {have_ms:4000,min_ms:5000}"},
    };
    for (const auto& [args, error] : bad) {
        const auto got = run("clip.trim", args);
        ASSERT_FALSE(got);
        EXPECT_EQ(link_clip_commands_error_of(got.error()), error);
    }
    const auto got = run("clip.trim", Value(Map{{"id", Value("a")}, {"from_ms", Value(1000)}, {"to_ms", Value(8000)}}));
    ASSERT_TRUE(got) << link_clip_commands_error_of(got.error());
    // The cut is looked up by the id in the answer; its length is 8000 - 1000 = 7000 ms.
    const ClipEntry* cut = state().clips->find(got->get("id").as_text());
    ASSERT_NE(cut, nullptr);
    EXPECT_EQ(cut->by, "Fay");
    EXPECT_EQ(cut->length_ms, 7000);
}

// Follows one clip through its life; each step relies on the state the steps before it left.
TEST_F(LinkClipCommands, ClipSaveHoldFileShareCopyDelete) {
    add_clip("a");
    const auto saved = run("clip.save", Value(Map{{"id", Value("a")}}));
    ASSERT_TRUE(saved);
    EXPECT_EQ(*saved, Value(Map{{"path", Value("/clips/a.mp4")}}));
    EXPECT_EQ(state().clips->find("a")->file, "/clips/a.mp4");
    // Saving also updates the folder's file count, not just the entry's path.
    EXPECT_EQ(state().clips->folder_stats.files, 1);

    ASSERT_TRUE(run("clip.hold", Value(Map{{"id", Value("a")}, {"on", Value(true)}})));
    EXPECT_TRUE(state().clips->find("a")->held);

    const auto file = run("clip.file", Value(Map{{"id", Value("a")}}));
    ASSERT_TRUE(file);
    EXPECT_EQ(*file, Value(Map{{"address", Value("/clip/a")}, {"bytes", Value(1234)}}));

    ASSERT_TRUE(run("clip.share", Value(Map{{"id", Value("a")}, {"audience", Value("friends")}})));
    // Sharing only records that a link was asked for and for which audience. Until an address is
    // stored, copy_link answers not_ready.
    EXPECT_EQ(state().clips->find("a")->link, (ClipLinkState{ClipLinkStage::Asked, Audience::Friends}));
    const auto not_ready = run("clip.copy_link", Value(Map{{"id", Value("a")}}));
    ASSERT_FALSE(not_ready);
    EXPECT_EQ(link_clip_commands_error_of(not_ready.error()), "not_ready");
    // Stores the address by hand, in the place copy_link reads it from.
    state().clip_links["a"] = "https://server/c/a";
    const auto copied = run("clip.copy_link", Value(Map{{"id", Value("a")}}));
    ASSERT_TRUE(copied);
    EXPECT_EQ(*copied, Value(Map{{"address", Value("https://server/c/a")}}));

    outcome_names();
    ASSERT_TRUE(run("clip.delete", Value(Map{{"id", Value("a")}})));
    EXPECT_EQ(state().clips->find("a"), nullptr);
    EXPECT_TRUE(state().clip_links.empty());
    ASSERT_EQ(state().outcomes.size(), 1u);
    // Deleting erases the stored link, so the outcome has to carry the address along with the id.
    EXPECT_EQ(*state().outcomes[0].get_if<outcome::ClipGone>(), (outcome::ClipGone{"a", "https://server/c/a"}));

    // Held by the service but no longer listed: success; unknown everywhere: unknown_clip.
    service->held_clips["ghost"] = MadeClip{.id = "ghost"};
    // This takes the ghost out of the service too, which is why the delete after it no longer
    // knows the id.
    EXPECT_TRUE(run("clip.remove_my_view", Value(Map{{"id", Value("ghost")}})));
    const auto unknown = run("clip.delete", Value(Map{{"id", Value("ghost")}}));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(link_clip_commands_error_of(unknown.error()), "unknown_clip {id:\"ghost\"}");
}

TEST_F(LinkClipCommands, SessionJoin) {
    // A complete link, with its part after the hash, is accepted and reported as a first visit.
    const auto link = run("session.join",
                          Value(Map{{"text", Value("https://h/v/AbCdEfGhIj_.0123456789abcdef#0123456789abcdefABCDEFGHIJ-_xyzw")}}));
    ASSERT_TRUE(link) << link_clip_commands_error_of(link.error());
    EXPECT_EQ(link->get("first_time"), Value(true));
    // With a me record present, the invite is still refused, with no_server.
    state().social = Value(Map{{"me", Value(Map{{"id", Value("1")}})}});
    const auto invite = run("session.join", Value(Map{{"invite", Value("inv")}}));
    ASSERT_FALSE(invite);
    EXPECT_EQ(link_clip_commands_error_of(invite.error()), "no_server");
    const auto bad = run("session.join", Value(Map{{"text", Value("nope")}}));
    ASSERT_FALSE(bad);
    EXPECT_EQ(link_clip_commands_error_of(bad.error()), "not_a_link");
}

}  // namespace
}  // namespace brindlet_model
