/*
 * Tests how rewind settings are checked and stored, and how a clip is made for the owner or a
 * guest. The settings tests apply arguments to a bare record, with a service double that supplies
 * the available memory, and compare either the stored result or the error. The clip tests share a
 * fixture that joins an owner, adds a guest and installs the same double in the host state. They
 * then follow one clip from the service through release and link or save to the list of clips and
 * the moment sent out.
 */
#include "brindlet_model/host/clips.hpp"

#include "brindlet_model/command_error.hpp"
#include "brindlet_model/host/state.hpp"
#include "support/clip_double.hpp"
#include "support/scenario.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace brindlet_model {
namespace {

using testing::ClipServiceDouble;

// Puts the code and its parameters into one string, such as out_of_range {field:"seconds"}, so
// that tables can hold an error as plain text. Without parameters it is the code alone.
std::string error_of(const CommandError& e) {
    return e.params.empty() ? e.code : e.code + " " + testing::value_text(Value(e.params));
}

RewindRecord three_sizes() {
    RewindRecord r;
    // Listed from largest to smallest, with no size marked as fitting yet; marking them is left to
    // apply_set.
    r.offered = {{1920, 1080, 0, false}, {1280, 720, 0, false}, {854, 480, 0, false}};
    r.length_s = 30;
    return r;
}

// With 100000 pixels a megabyte-second: 1920x1080 at 120 s is 2489 MB, 1280x720 is
// 1106 MB, 854x480 is 492 MB.
TEST(RewindApplySet, Table) {
    // The megabyte figures are rounded up: 1920 * 1080 * 120 / 100000 is 2488.32 and counts as
    // 2489. Cases with 1 << 20 MB have so much room that memory does not decide them.
    struct Case {
        const char* name;
        RewindRecord start;
        RewindSetArgs args;
        std::int64_t memory_mb;
        std::string error;  // empty: stored
        std::optional<Size> kept = {};
        bool lowered = false;
    };
    // Has a length that is not allowed already stored. Arguments that touch only clips are still
    // refused, so the check covers the record as it would become and not just the fields being
    // set.
    RewindRecord odd_length = three_sizes();
    odd_length.length_s = 45;
    // The choice is in the record and not in the arguments, so a change of length alone has to
    // weigh it against memory again.
    RewindRecord chosen_big = three_sizes();
    chosen_big.chosen = Size{1920, 1080};
    RewindRecord no_sizes;
    // With 2000 MB the chosen 2489 does not fit, and the next size at 1106 is kept and marked as
    // lowered. With 400 MB not even the smallest fits: turning rewind on is refused with the 492
    // MB it would need, while a record that stays off takes the smallest size. A record without
    // offered sizes is treated the same way, refused when turned on and stored when off.
    const std::vector<Case> cases = {
        {"length 90", three_sizes(), {.length_s = 90}, 1 << 20, "out_of_range {field:\"length_s\"}"},
        {"stored odd length rechecked", odd_length, {.clips = true}, 1 << 20, "out_of_range {field:\"length_s\"}"},
        {"size not offered", three_sizes(), {.size = Size{1000, 1000}}, 1 << 20, "out_of_range {field:\"size\"}"},
        {"big size fits", three_sizes(), {.length_s = 120, .size = Size{1920, 1080}}, 3000, "", Size{1920, 1080}, false},
        {"falls back to 720p", three_sizes(), {.on = true, .length_s = 120, .size = Size{1920, 1080}}, 2000, "",
         Size{1280, 720}, true},
        {"nothing fits, on", three_sizes(), {.on = true, .length_s = 120, .size = Size{1920, 1080}}, 400,
         "no_memory {mb:492}"},
        {"nothing fits, off", three_sizes(), {.length_s = 120, .size = Size{1920, 1080}}, 400, "", Size{854, 480},
         true},
        {"no choice takes the largest", three_sizes(), {.on = true}, 1 << 20, "", Size{1920, 1080}, false},
        {"stored choice stands", chosen_big, {.length_s = 120}, 2000, "", Size{1280, 720}, true},
        {"no offered sizes, on", no_sizes, {.on = true}, 1 << 20, "out_of_range {field:\"size\"}"},
        {"no offered sizes, off", no_sizes, {.clips = false}, 1 << 20, ""},
        {"blank app id", three_sizes(), {.never_recorded = std::vector<std::string>{"a", "  "}}, 1 << 20,
         "out_of_range {field:\"never_recorded\"}"},
        {"long app id", three_sizes(), {.never_recorded = std::vector<std::string>{std::string(256, 'a')}}, 1 << 20,
         "out_of_range {field:\"never_recorded\"}"},
        {"255-byte app id", three_sizes(), {.never_recorded = std::vector<std::string>{std::string(255, 'a')}},
         1 << 20, "", Size{1920, 1080}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClipServiceDouble service;
        service.memory_mb = c.memory_mb;
        RewindRecord record = c.start;
        const auto got = Rewind::apply_set(record, c.args, service);
        if (!c.error.empty()) {
            ASSERT_FALSE(got);
            EXPECT_EQ(error_of(got.error()), c.error);
            // The record is changed in place, so a refusal has to leave it exactly as it was.
            EXPECT_EQ(record, c.start);  // nothing stored
            continue;
        }
        ASSERT_TRUE(got) << error_of(got.error());
        EXPECT_EQ(record.kept, c.kept);
        EXPECT_EQ(record.lowered, c.lowered);
    }
}

TEST(RewindApplySet, StoresTheChoiceAndMarksSizes) {
    ClipServiceDouble service;
    service.memory_mb = 2000;
    RewindRecord record = three_sizes();
    // Starts out running, so that the change of both on and state can be seen below.
    record.state = RewindState::Keeping;
    record.on = true;
    // One call changes all of these fields, and memory is judged by the new length. At the stored
    // 30 s, 1920x1080 would need 623 MB and fit in 2000; at 120 s it needs 2489 and does not,
    // which is why offered[0] ends up unmarked.
    const RewindSetArgs args{.on = false,
                             .length_s = 120,
                             .size = Size{1280, 720},
                             .before_joined = BeforeJoined::Friends,
                             .clips = false,
                             .never_recorded = std::vector<std::string>{" app.one "}};
    ASSERT_TRUE(Rewind::apply_set(record, args, service));
    EXPECT_FALSE(record.on);
    EXPECT_EQ(record.length_s, 120);
    // The choice is kept as asked for, in a field apart from the size that memory allows.
    EXPECT_EQ(record.chosen, (Size{1280, 720}));
    // 1280 * 720 * 120 / 100000 is 1105.92, rounded up.
    EXPECT_EQ(record.memory_mb, 1106);
    EXPECT_EQ(record.never_recorded, std::vector<std::string>{" app.one "});  // stored untrimmed
    EXPECT_EQ(record.before_joined, BeforeJoined::Friends);
    EXPECT_FALSE(record.clips);
    // Turning rewind off also moves the state, without a separate call.
    EXPECT_EQ(record.state, RewindState::Off);
    EXPECT_FALSE(record.offered[0].fits);
    EXPECT_TRUE(record.offered[1].fits);
    EXPECT_TRUE(record.offered[2].fits);
}

TEST(RewindSetArgsReader, Fields) {
    // A null value counts as no arguments at all and leaves each field unset.
    EXPECT_EQ(RewindSetArgs::from_value(Value()), RewindSetArgs{});
    // The second entry is the full text expected under the field parameter, not just a field name.
    // Numbers given as text are refused, and so is Friends with a capital. A missing part of a
    // nested value is named by its path, as in size.height.
    const std::vector<std::pair<Value, std::string>> bad = {
        {Value(List{}), "expected map"},
        {Value(Map{{"length_s", Value("30")}}), "bad field length_s"},
        {Value(Map{{"before_joined", Value("Friends")}}), "bad field before_joined"},
        {Value(Map{{"never_recorded", Value(List{Value(1)})}}), "bad field never_recorded"},
        {Value(Map{{"size", Value(Map{{"width", Value(1)}})}}), "bad field size.height"},
    };
    for (const auto& [args, field] : bad) {
        const auto got = RewindSetArgs::from_value(args);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().code, "bad_args");
        EXPECT_EQ(got.error().params.at("field"), Value(field));
    }
}

TEST(FirstNonBlank, Table) {
    using O = std::optional<std::string>;
    // The result is trimmed, and a string of nothing but spaces or tabs counts as missing, so the
    // second value takes over. If both are blank or absent, there is no result.
    EXPECT_EQ(first_non_blank(O(" Game "), O("x")), O("Game"));
    EXPECT_EQ(first_non_blank(O(" \t"), O(" Window ")), O("Window"));
    EXPECT_EQ(first_non_blank(std::nullopt, O("")), std::nullopt);
}

// Host state in which a clip can be made: a service is present, rewind is on, a window named
// Editor is shared and the guest g1 is known as Gus. Tests switch off single parts of this to
// reach the refusals.
class ClipMake : public ::testing::Test {
protected:
    ClipMake() {
        HostState& s = state();
        // Shared between the state and the fixture, so a test can steer the double and read its
        // log while the host code uses it.
        service = std::make_shared<ClipServiceDouble>();
        s.clip_service = service;
        s.rewind = RewindRecord{};
        s.rewind->on = true;
        s.clips = ClipsRecord{};
        s.people.push_back(PersonRow{.id = "g1", .name = "Gus"});
        s.share.source = SourceEntry{SourceKind::Window, "w1", "Editor"};
        // Joining may queue messages of its own; the outbox is emptied right after, so that
        // moments() returns only what a test causes.
        sc.join(1, testing::grant_of("owner", {}, {"*"}, {"*"}));
        (void)sc.model().take_outbox();
    }
    HostState& state() { return sc.program.state; }
    // Takes the messages out of the outbox, so each call returns just the moments since the last
    // one. Other kinds of record are dropped, and each moment becomes its kind followed by its
    // data as text.
    std::vector<std::string> moments() {
        std::vector<std::string> out;
        for (const Outgoing& o : sc.model().take_outbox()) {
            if (const auto* m = o.record.get_if<ModelRecord::Moment>()) {
                out.push_back(m->kind + " " + testing::value_text(m->data));
            }
        }
        return out;
    }

    testing::Scenario sc;
    std::shared_ptr<ClipServiceDouble> service;
};

TEST_F(ClipMake, SecondsEdges) {
    // Both ends of the range are allowed: 5 and 120 pass, 4 and 121 do not.
    const std::vector<std::pair<std::int64_t, bool>> cases = {{4, false}, {5, true}, {120, true}, {121, false}};
    for (const auto& [seconds, ok] : cases) {
        const auto got = clip::make(state(), "owner", seconds, 1000);
        EXPECT_EQ(got.has_value(), ok) << seconds;
        if (!ok) {
            EXPECT_EQ(error_of(got.error()), "out_of_range {field:\"seconds\"}");
        }
    }
}

TEST_F(ClipMake, WhoMayClip) {
    struct Case {
        const char* name;
        // Whether a rewind record exists at all; the next two fields matter only if it does.
        bool rewind;
        bool rewind_on;
        bool watchers_clip;
        bool recording;
        const char* person;
        std::string error;
    };
    // The clips setting binds guests and not the owner. With rewind off, the owner can still clip
    // from a running recording but a guest gets nothing_kept in the same state. The owner gets
    // that error too once there is neither rewind nor recording.
    const std::vector<Case> cases = {
        {"guest, clips off", true, true, false, false, "g1", "clips_off"},
        {"owner, clips off", true, true, false, false, "owner", ""},
        {"guest, rewind off", true, false, true, true, "g1", "nothing_kept"},
        {"owner, own keeping", true, false, true, true, "owner", ""},
        {"owner, nothing kept", false, false, true, false, "owner", "nothing_kept"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostState& s = state();
        // The state lives on between cases, so the record is dropped first and built anew to keep
        // one case from leaking into the next.
        s.rewind.reset();
        if (c.rewind) {
            s.rewind = RewindRecord{};
            s.rewind->on = c.rewind_on;
            s.rewind->clips = c.watchers_clip;
        }
        s.clips->recording = c.recording;
        const auto got = clip::make(s, c.person, 30, 1000);
        if (c.error.empty()) {
            EXPECT_TRUE(got);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(error_of(got.error()), c.error);
        }
    }
    // Only the state's pointer is dropped. Rewind is on and would allow the clip, so the error
    // shows that a missing service is reported as an absent path and not as nothing_kept.
    state().clip_service.reset();
    state().rewind = RewindRecord{};
    state().rewind->on = true;
    const auto absent = clip::make(state(), "owner", 30, 1000);
    ASSERT_FALSE(absent);
    EXPECT_EQ(error_of(absent.error()), "absent {path:\"rewind\"}");
}

TEST_F(ClipMake, GuestClipIsToldRoundedAfterItIsLinked) {
    // The length told comes from what the service made and not from the 30 seconds asked for,
    // rounded to the nearest second: 29600 ms gives 30 and 29400 ms gives 29.
    for (const auto& [length_ms, told] : std::vector<std::pair<std::int64_t, std::int64_t>>{{29600, 30}, {29400, 29}}) {
        service->next_length_ms = length_ms;
        const auto got = clip::make(state(), "g1", 30, 5000);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->address, "/clip/" + got->clip.id);
        const ClipEntry* entry = state().clips->find(got->clip.id);
        ASSERT_NE(entry, nullptr);
        // The entry has the guest's name and not the id g1, and its title is the name of the
        // shared source.
        EXPECT_EQ(entry->by, "Gus");
        EXPECT_EQ(entry->title, "Editor");
        EXPECT_EQ(entry->made_at, 5000);
        // Exactly one moment per clip. The call also empties the outbox, so the second round does
        // not see the first one's message.
        EXPECT_EQ(moments(), std::vector<std::string>{"clip.made_of_my_screen {by:\"Gus\",id:\"" + got->clip.id +
                                                      "\",length_s:" + std::to_string(told) + ",watch:\"maker\"}"});
    }
    // A clip whose link cannot be made is not told and not listed.
    service->link_error = command_error::make("clip_file");
    // Counted just before the failing call, since the loop above has already put clips on the
    // list.
    const std::size_t listed = state().clips->mine.size();
    const auto failed = clip::make(state(), "g1", 30, 6000);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, "clip_file");
    EXPECT_TRUE(moments().empty());
    EXPECT_EQ(state().clips->mine.size(), listed);
}

TEST_F(ClipMake, MadeClipIsReleasedBeforeItIsLinkedOrSaved) {
    // The service refuses a made clip until it is released: a guest's clip is
    // linked, and the owner's saved, only after the release.
    state().clips->save_to_disk = true;
    const auto guest = clip::make(state(), "g1", 30, 5000);
    ASSERT_TRUE(guest) << guest.error().code;
    const auto owner = clip::make(state(), "owner", 30, 5000);
    ASSERT_TRUE(owner) << owner.error().code;
    const std::string g = guest->clip.id, o = owner->clip.id;
    // The log runs from the start of the test, so nothing else may reach the service. Even with
    // saving switched on, the guest's clip is linked and not saved, and the owner's is saved and
    // not linked.
    EXPECT_EQ(service->calls, (std::vector<std::string>{"make 30", "release " + g, "link " + g, "make 30",
                                                        "release " + o, "save " + o}));
    EXPECT_TRUE(service->unreleased.empty());
}

TEST_F(ClipMake, OwnerClipSavedToDisk) {
    state().clips->save_to_disk = true;
    const auto got = clip::make(state(), "owner", 30, 1000);
    ASSERT_TRUE(got);
    // No link is made for the owner's own clip, so there is no address to return.
    EXPECT_FALSE(got->address);
    const ClipEntry* entry = state().clips->find(got->clip.id);
    ASSERT_NE(entry, nullptr);
    // An entry without a name means that the owner made the clip.
    EXPECT_EQ(entry->by, std::nullopt);
    EXPECT_EQ(entry->file, "/clips/" + got->clip.id + ".mp4");
    EXPECT_EQ(state().clips->folder_stats.files, 1);
    EXPECT_TRUE(moments().empty());  // the owner is not told of their own clip

    service->save_error = command_error::make("clip_file");
    const auto failed = clip::make(state(), "owner", 30, 1000);
    ASSERT_FALSE(failed);
    // The count stays at the one clip made earlier: when saving fails, the whole call fails and
    // the new clip is not listed.
    EXPECT_EQ(state().clips->mine.size(), 1u);
}

}  // namespace
}  // namespace brindlet_model
