// The tray's side of the model link: the tray state derived from the link's replica,
// the tray's requests turned into commands with their expected values shown at once,
// their answers handed back by tag, and posting only what changed.
#include "brindlet_shell/link_state.hpp"
#include "brindlet_shell/model_commands.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace brindlet_shell::link_state_test {
namespace {

namespace bm = brindlet_model;
using link::LinkState;
using link::TrayAnswer;
using link::TrayPerson;
using link::TrayPost;
using link::TrayRequest;
using link::TrayState;

// A key given twice keeps its last value.
bm::Value map_of(std::initializer_list<std::pair<const char*, bm::Value>> items) {
  bm::Map m;
  for (const auto& [k, v] : items) m[k] = v;
  return bm::Value(std::move(m));
}

// Builds rows, which keep their order and carry an id each. They are a different kind of value
// from a map, and the tray reads people from rows alone.
bm::Value rows_of(std::initializer_list<std::pair<const char*, bm::Value>> items) {
  bm::Rows rows;
  for (const auto& [id, v] : items) rows.push(id, v);
  return bm::Value(std::move(rows));
}

bm::ModelRecord snap(std::uint64_t rev, bm::Value value) {
  return bm::ModelRecord::Snapshot{"host", rev, bm::Shared<bm::Value>(std::move(value))};
}

// A patch with a single Set. The parsed path is dereferenced unchecked, so `path` has to be one
// that parses.
bm::ModelRecord patch_set(std::uint64_t rev, const char* path, bm::Value value) {
  return bm::ModelRecord::Patch{
      "host", rev, bm::Shared<std::vector<bm::PatchOp>>(std::vector<bm::PatchOp>{bm::PatchOp::Set{*bm::Path::parse(path), std::move(value)}})};
}

// The five commands behind the tray's `may` flags, split over two domains, so a flag that looked
// at the host domain alone would stay off for `clip.make` and `rewind.clear`.
bm::ModelRecord all_commands() {
  return bm::ModelRecord::Domains{
      2,
      {bm::DomainHeader{"host", 1, {}, {}, {"hosting.set", "hosting.step_down", "link.copy"}, {}, {}},
       bm::DomainHeader{"session", 1, {}, {}, {"clip.make", "rewind.clear"}, {}, {}}}};
}

// The quotes keep an empty text, shown as '', apart from an absent one, shown as a dash. Some
// cases below differ in just that.
std::string opt(const std::optional<std::string>& t) { return t ? "'" + *t + "'" : "-"; }

/// Every field, so that a comparison names what differs.
std::string text(const TrayState& s) {
  std::string out = "rev=" + (s.host_rev ? std::to_string(*s.host_rev) : std::string("-"));
  // Flags print as 0 or 1. The five after `may=` stand for set, step down, copy, clip and clear,
  // so `may=11000` allows the first two.
  out += " linked=" + std::to_string(s.linked) + " scope=" + opt(s.scope) + " because=" + opt(s.because_kind) + "/" +
         opt(s.because_name) + " sign=" + opt(s.sign_mode) + " held=" + std::to_string(s.held_s) +
         " paused=" + std::to_string(s.paused) + " recording=" + std::to_string(s.rewind_on) +
         " may=" + std::to_string(s.may_set) + std::to_string(s.may_step_down) + std::to_string(s.may_copy) +
         std::to_string(s.may_clip) + std::to_string(s.may_clear) + " people=[";
  for (const TrayPerson& p : s.people) {
    out += "{" + p.id + " " + opt(p.name) + " " + opt(p.came_by) + " " + opt(p.level) + " " + opt(p.ask) + " " +
           std::to_string(p.controls_off) + "}";
  }
  return out + "]";
}

// A refusal prints its error code, such as "answer 2 lost". A success prints the word "value"
// whatever the value was, so tests that care about the value have to look at the post itself.
std::string text(const TrayPost& post) {
  if (const auto* a = std::get_if<TrayAnswer>(&post)) {
    const auto* code = std::get_if<std::string>(&a->outcome);
    return "answer " + std::to_string(a->tag) + " " + (code ? *code : std::string("value"));
  }
  return "state " + text(std::get<TrayState>(post));
}

/// A link state whose poster records what it posts (and fails when told to).
struct Recorded {
  std::vector<TrayPost> posts;
  bool loop_gone = false;
  // The lambda holds this object's address, so a Recorded has to stay where it was built. The post
  // is stored before the result is returned, so one refused through `loop_gone` still shows up in
  // `posts`.
  LinkState state{[this](TrayPost p) {
    posts.push_back(std::move(p));
    return !loop_gone;
  }};

  // Takes a record the way the link does: the replica applies it, and the events that gives are
  // published to the tray. The clock stays at 0 unless a test passes a time.
  void feed(bm::ModelRecord record, std::uint64_t now = 0) { state.publish_tray(state.replica.take(std::move(record), now)); }
  // Empties the list as it reads it, so each call gives just the posts since the last one.
  std::vector<std::string> taken() {
    std::vector<std::string> out;
    for (const TrayPost& p : posts) out.push_back(text(p));
    posts.clear();
    return out;
  }
  // The last state, leaving answers aside. Something has to have been published before, as the
  // optional is dereferenced unchecked.
  const TrayState& shown() const { return *state.last_posted; }
};

bm::Value everyone_host() {
  return map_of({{"hosting", map_of({{"scope", bm::Value("everyone")}})},
                 {"people", rows_of({{"p1", map_of({{"name", bm::Value("Ada")}})}})},
                 {"clips", map_of({{"held_s", bm::Value(std::int64_t{30})}})}});
}

// Each case feeds one host value at revision 3 and compares the derived state with that of an
// empty host, changed by the case's `want`. A new Recorded for each case keeps one host's values
// out of the next.
TEST(LinkTrayState, DerivedFromTheHostCopy) {
  struct Case {
    const char* name;
    bm::Value host;
    bool with_domains;
    std::function<void(TrayState&)> want;  // edits the state of an empty host at rev 3
  };
  // A person's name and `came_by` are present even when the host gives none, then as empty texts;
  // `level` and `ask` stay absent instead.
  const auto person = [](std::string id, std::string name, std::string came_by, std::optional<std::string> level,
                         std::optional<std::string> ask, bool off) {
    return TrayPerson{std::move(id), std::move(name), std::move(came_by), std::move(level), std::move(ask), off};
  };
  // The cases pin down how strictly values are read. A share state of "paused" or "failed" counts
  // as paused, but "Paused" does not. Recording is on when either `rewind.on` or `clips.recording`
  // is true, and the text "yes" is not true. People given as a map are ignored, while a row whose
  // value is no map still makes a person with its id. An empty `because` map gives an empty kind,
  // a `because` of another type gives none.
  const Case cases[] = {
      {"share paused", map_of({{"share", map_of({{"state", map_of({{"kind", bm::Value("paused")}})}})}}), true,
       [](TrayState& s) { s.paused = true; }},
      {"share failed", map_of({{"share", map_of({{"state", map_of({{"kind", bm::Value("failed")}})}})}}), true,
       [](TrayState& s) { s.paused = true; }},
      {"share Paused", map_of({{"share", map_of({{"state", map_of({{"kind", bm::Value("Paused")}})}})}}), true,
       [](TrayState&) {}},
      {"rewind off, clips recording",
       map_of({{"rewind", map_of({{"on", bm::Value(false)}})}, {"clips", map_of({{"recording", bm::Value(true)}})}}),
       true, [](TrayState& s) { s.rewind_on = true; }},
      {"rewind on", map_of({{"rewind", map_of({{"on", bm::Value(true)}})}, {"clips", map_of({{"recording", bm::Value(false)}})}}),
       true, [](TrayState& s) { s.rewind_on = true; }},
      {"no rewind.on, clips.recording a text", map_of({{"clips", map_of({{"recording", bm::Value("yes")}})}}), true,
       [](TrayState&) {}},
      {"people as a map", map_of({{"people", map_of({{"p1", map_of({{"name", bm::Value("Ada")}})}})}}), true,
       [](TrayState&) {}},
      {"a row whose value is a text", map_of({{"people", rows_of({{"p1", bm::Value("Ada")}})}}), true,
       [&](TrayState& s) { s.people = {person("p1", "", "", std::nullopt, std::nullopt, false)}; }},
      {"because {}", map_of({{"hosting", map_of({{"because", bm::Value(bm::Map{})}})}}), true,
       [](TrayState& s) { s.because_kind = ""; }},
      {"because not a map", map_of({{"hosting", map_of({{"because", bm::Value("schedule")}})}}), true,
       [](TrayState&) {}},
      {"no Domains record", bm::Value(bm::Map{}), false,
       [](TrayState& s) { s.may_set = s.may_step_down = s.may_copy = s.may_clip = s.may_clear = false; }},
      {"everything",
       map_of({{"hosting", map_of({{"scope", bm::Value("only_me")},
                                   {"because", map_of({{"kind", bm::Value("app")}, {"name", bm::Value("Chess")}})}})},
               {"people",
                rows_of({{"p1", map_of({{"name", bm::Value("Ada")},
                                         {"came_by", bm::Value("own_device")},
                                         {"level", bm::Value("controller")},
                                         {"ask", bm::Value("control")},
                                         {"controls_off", bm::Value(true)}})},
                         {"p2", map_of({{"name", bm::Value(std::int64_t{5})}, {"controls_off", bm::Value("no")}})}})},
               {"share", map_of({{"sign", map_of({{"mode", bm::Value("corner")}})}})},
               {"clips", map_of({{"held_s", bm::Value(std::int64_t{120})}, {"recording", bm::Value(true)}})}}),
       true,
       [&](TrayState& s) {
         s.scope = "only_me";
         s.because_kind = "app";
         s.because_name = "Chess";
         // p2 has the number 5 as its name and the text "no" for `controls_off`. Both are of the
         // wrong type and fall back to an empty name and false, but the row itself stays in the
         // list.
         s.people = {person("p1", "Ada", "own_device", "controller", "control", true),
                     person("p2", "", "", std::nullopt, std::nullopt, false)};
         s.sign_mode = "corner";
         s.held_s = 120;
         s.rewind_on = true;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorded r;
    r.state.linked = true;
    if (c.with_domains) r.feed(all_commands());
    r.feed(snap(3, c.host));
    TrayState want;
    want.host_rev = 3;
    want.linked = true;
    want.may_set = want.may_step_down = want.may_copy = want.may_clip = want.may_clear = true;
    c.want(want);
    // The text comes first because it names the fields that differ; the comparison after it also
    // catches a field the text leaves out.
    EXPECT_EQ(text(r.shown()), text(want));
    EXPECT_EQ(r.shown(), want);
  }
}

// The `may` flags come from the Domains record and need no host copy. `want` does not set
// `linked`, although the link state has it on, so that field too is expected at its default.
TEST(LinkTrayState, WithoutAHostCopyEveryHostFieldIsAtItsDefault) {
  Recorded r;
  r.state.linked = true;
  r.feed(all_commands());
  TrayState want;
  want.may_set = want.may_step_down = want.may_copy = want.may_clip = want.may_clear = true;
  EXPECT_EQ(text(r.shown()), text(want));
  // The copy goes when a patch fails on it: back to the defaults.
  r.feed(snap(3, everyone_host()));
  EXPECT_EQ(r.shown().scope, "everyone");
  // Revision 4 follows 3 directly, so it is the path that makes this patch fail: its parents do
  // not exist in the copy.
  r.feed(patch_set(4, "no.such.place", bm::Value(1)));
  EXPECT_EQ(text(r.shown()), text(want));
}

TEST(LinkTrayRequests, IdsStartAtOneAndAreNeverReused) {
  Recorded r;
  std::vector<std::uint64_t> ids;
  // Adds the ids of the commands now in the outbox to those seen before. The second call sees just
  // the third command, so the final list 1, 2, 3 also shows that `fail_pending` emptied the
  // outbox; otherwise 1 and 2 would appear twice.
  const auto sent = [&] {
    for (const bm::ModelRecord& out : r.state.replica.outbox) {
      if (const auto* c = out.get_if<bm::ModelRecord::Command>()) ids.push_back(c->id);
    }
  };
  r.state.send_tray_request(TrayRequest{"link.copy", bm::Value(bm::Map{}), std::nullopt, std::nullopt, 2});
  r.state.send_tray_request(TrayRequest{"clip.make", bm::Value(bm::Map{}), 7, std::nullopt, 3});
  sent();
  ASSERT_EQ(r.state.replica.outbox.size(), 2u);
  // The 7 given with the request has to arrive unchanged in the command.
  EXPECT_EQ(r.state.replica.outbox[1], bm::ModelRecord(bm::ModelRecord::Command{2, "clip.make", bm::Value(bm::Map{}), 7}));
  // The session ends: both answered "lost"; the next request goes on counting.
  r.posts.clear();
  // The answers carry the tags 2 and 3 the requests came with, not their command ids 1 and 2. No
  // state follows, since nothing shown has changed.
  r.state.publish_tray(r.state.replica.fail_pending());
  EXPECT_EQ(r.taken(), (std::vector<std::string>{"answer 2 lost", "answer 3 lost"}));
  r.state.send_tray_request(TrayRequest{"rewind.clear", bm::Value(bm::Map{}), std::nullopt, std::nullopt, 4});
  sent();
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 2, 3}));
  // The tags are kept by command id, here 3 for tag 4. The size of one shows that the entries of
  // the two lost commands were removed.
  EXPECT_TRUE(r.state.tray_tags.contains(3));
  EXPECT_EQ(r.state.tray_tags.size(), 1u);
}

TEST(LinkTrayRequests, AnExpectedScopeShowsAtOnceAndGoesWithARefusal) {
  Recorded r;
  r.state.linked = true;
  r.feed(all_commands());
  r.feed(snap(5, everyone_host()));
  ASSERT_EQ(r.shown().scope, "everyone");
  r.posts.clear();

  r.state.send_tray_request(TrayRequest{"hosting.set", map_of({{"scope", bm::Value("only_me")}}), std::nullopt,
                                        std::pair{std::string("hosting.scope"), bm::Value("only_me")}, 0});
  // The post comes from the request itself, before any answer. The expected scope lies over the
  // copy without changing it, so `host_rev` stays at 5.
  ASSERT_EQ(r.posts.size(), 1u);
  EXPECT_EQ(std::get<TrayState>(r.posts[0]).scope, "only_me");
  EXPECT_EQ(std::get<TrayState>(r.posts[0]).host_rev, 5u);
  r.posts.clear();

  // The answer names command id 1, and the tag kept for that id leads back to the request. The
  // refusal is posted before the state that drops the expected scope, and tag 0 is a real tag like
  // the others.
  r.feed(bm::ModelRecord::Answer{1, 5, std::unexpected(bm::CommandError{"not_allowed", {{"why", bm::Value("x")}}})});
  ASSERT_EQ(r.posts.size(), 2u);
  EXPECT_EQ(std::get<TrayAnswer>(r.posts[0]), (TrayAnswer{0, std::string("not_allowed")}));
  EXPECT_EQ(std::get<TrayState>(r.posts[1]).scope, "everyone");
  EXPECT_TRUE(r.state.replica.pending_overrides.empty());
  EXPECT_TRUE(r.state.tray_tags.empty());
}

TEST(LinkTrayRequests, AnAcceptedScopeStaysUntilTheCopyHasIt) {
  Recorded r;
  r.state.linked = true;
  r.feed(all_commands());
  r.feed(snap(5, everyone_host()));
  r.state.send_tray_request(TrayRequest{"hosting.set", map_of({{"scope", bm::Value("off")}}), std::nullopt,
                                        std::pair{std::string("hosting.scope"), bm::Value("off")}, 0});
  // The host accepts with revision 7 while the copy is still at 5. Dropping the override now would
  // make the tray jump back to "everyone" until the patch arrives.
  r.feed(bm::ModelRecord::Answer{1, 7, bm::Value(bm::Map{})});
  EXPECT_EQ(r.shown().scope, "off");
  // Revision 6 is still short of the 7 in the answer, so the override has to survive this
  // unrelated patch.
  r.feed(patch_set(6, "clips.held_s", bm::Value(std::int64_t{31})));
  EXPECT_EQ(r.shown().scope, "off");
  EXPECT_EQ(r.state.replica.pending_overrides.size(), 1u);
  // The copy reaches revision 7 and holds "off" itself. The override goes without any visible
  // change.
  r.feed(patch_set(7, "hosting.scope", bm::Value("off")));
  EXPECT_EQ(r.shown().scope, "off");
  EXPECT_TRUE(r.state.replica.pending_overrides.empty());
}

TEST(LinkTrayRequests, WithoutADomainTheOverrideGoesWithAnyAnswer) {
  // No Domains record yet: no may flag, the command is still sent, and even a success
  // drops its override at once.
  Recorded r;
  r.feed(snap(5, everyone_host()));
  r.state.send_tray_request(TrayRequest{"hosting.step_down", bm::Value(bm::Map{}), std::nullopt,
                                        std::pair{std::string("hosting.scope"), bm::Value("only_me")}, 1});
  EXPECT_EQ(r.shown().scope, "only_me");
  EXPECT_FALSE(r.shown().may_step_down);
  ASSERT_EQ(r.state.replica.outbox.size(), 1u);
  r.posts.clear();
  // Revision 9 is ahead of the copy's 5, which with a Domains record would keep the override
  // waiting. Here it goes at once, and the scope falls back to the "everyone" of the copy.
  r.feed(bm::ModelRecord::Answer{1, 9, bm::Value("done")});
  EXPECT_EQ(r.taken(), (std::vector<std::string>{"answer 1 value", "state " + text([] {
                                                   TrayState s;
                                                   s.host_rev = 5;
                                                   s.scope = "everyone";
                                                   s.people = {TrayPerson{"p1", "Ada", "", {}, {}, false}};
                                                   s.held_s = 30;
                                                   return s;
                                                 }())}));
}

// The first path parses but names nothing in the copy; the second, with its double dot, is not a
// path at all. Neither shows anything or causes a post, yet both commands still go to the outbox.
TEST(LinkTrayRequests, AnOverrideAtAMissingPathChangesNothing) {
  Recorded r;
  r.state.linked = true;
  r.feed(snap(5, everyone_host()));
  const TrayState before = r.shown();
  r.posts.clear();
  r.state.send_tray_request(TrayRequest{"hosting.set", bm::Value(bm::Map{}), std::nullopt,
                                        std::pair{std::string("hosting.nowhere"), bm::Value("off")}, 0});
  r.state.send_tray_request(TrayRequest{"hosting.set", bm::Value(bm::Map{}), std::nullopt,
                                        std::pair{std::string("not..a.path"), bm::Value("off")}, 0});
  EXPECT_TRUE(r.posts.empty());
  EXPECT_EQ(r.shown(), before);
  EXPECT_EQ(r.state.replica.outbox.size(), 2u);
}

TEST(LinkTrayPosting, OnlyChangesArePosted) {
  Recorded r;
  r.state.linked = true;
  r.feed(snap(5, everyone_host()));
  EXPECT_EQ(r.taken().size(), 1u);
  // The same snapshot again: nothing new to show.
  r.feed(snap(5, everyone_host()));
  EXPECT_TRUE(r.posts.empty());
  // A patch of something the tray does not show still moves `host_rev`.
  r.feed(patch_set(6, "clips.other", bm::Value(1)));
  // Replaces the whole `clips` map, so `held_s` is given again as 30; left out, it would fall to
  // its default and change more than the revision. The patch before adds a new key, which works
  // because its parent map exists.
  r.feed(patch_set(7, "clips", map_of({{"held_s", bm::Value(std::int64_t{30})}, {"other", bm::Value(2)}})));
  ASSERT_EQ(r.posts.size(), 2u);
  EXPECT_EQ(std::get<TrayState>(r.posts[0]).host_rev, 6u);
  EXPECT_EQ(std::get<TrayState>(r.posts[1]).host_rev, 7u);
  r.posts.clear();
  // A fact or a moment changes nothing shown.
  r.feed(bm::ModelRecord::Fact{"host.load", bm::Value(1)});
  EXPECT_TRUE(r.posts.empty());
}

// `last_posted` is set even when the poster returns false, so the same snapshot is not posted
// again. A refused state is not kept for another try.
TEST(LinkTrayPosting, AFailedPostStillCountsAsPosted) {
  Recorded r;
  r.loop_gone = true;
  r.feed(snap(5, everyone_host()));
  EXPECT_EQ(r.taken().size(), 1u);
  EXPECT_EQ(r.shown().host_rev, 5u);
  r.feed(snap(5, everyone_host()));
  EXPECT_TRUE(r.posts.empty());
}

TEST(LinkTrayPosting, LosingTheSessionKeepsTheHostFieldsAndUnlinks) {
  Recorded r;
  r.state.linked = true;
  r.feed(all_commands());
  r.feed(snap(5, everyone_host()));
  r.state.send_tray_request(TrayRequest{"hosting.set", bm::Value(bm::Map{}), std::nullopt,
                                        std::pair{std::string("hosting.scope"), bm::Value("off")}, 5});
  // Copied while the override is still showing, so the expected state after the loss differs from
  // it in exactly two fields.
  TrayState before = r.shown();
  ASSERT_EQ(before.scope, "off");
  r.posts.clear();

  // The flag is cleared before publishing, so the lost link and the dropped override reach the
  // tray in one state post, after the answer.
  r.state.linked = false;
  r.state.publish_tray(r.state.replica.fail_pending());
  before.linked = false;
  before.scope = "everyone";  // the override went with its lost command
  EXPECT_EQ(r.taken(), (std::vector<std::string>{"answer 5 lost", "state " + text(before)}));
  // The copy outlives the session: the people and the held seconds remain as last known. A patch
  // that fails, by contrast, clears them.
  EXPECT_EQ(r.shown().people.size(), 1u);
  EXPECT_EQ(r.shown().held_s, 30);
}

TEST(LinkTrayTags, EachTagHasTheLoopsAnswerKind) {
  // Going from tag to kind and back for 0 to 5 shows that no two tags share a kind.
  for (std::uint8_t tag = 0; tag < 6; ++tag) {
    const auto kind = link::kind_of_tag(tag);
    EXPECT_FALSE(kind.empty());
    EXPECT_EQ(link::tag_of_kind(kind), tag);
  }
  // The round trip would also pass with two kinds swapped, so one pair is fixed by name. Out of
  // range, a tag gives an empty kind; an unknown kind gives nothing rather than 0, which is a tag
  // in use.
  EXPECT_EQ(link::kind_of_tag(link::tray_tag::link_copy), app::command_kind::link_copy);
  EXPECT_EQ(link::kind_of_tag(6), "");
  EXPECT_EQ(link::tag_of_kind("nothing"), std::nullopt);
}

}  // namespace
}  // namespace brindlet_shell::link_state_test
