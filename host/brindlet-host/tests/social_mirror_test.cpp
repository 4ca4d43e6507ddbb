// The mirror of the service's `social` domain over a model with two participants: the
// owner's (1) and a guest's (2), both reading `social` whole. What the mirror sends
// the service is read back from the link's outbox; what it queues for participants
// from the model's outbox.
#include "brindlet_host/social_mirror.hpp"

#include "brindlet_host/inbox.hpp"
#include "support/scenario.hpp"
#include "support/service_fixture.hpp"
#include "support/social_value.hpp"

#include <brindlet_link/queue.hpp>
#include <gtest/gtest.h>

#include <filesystem>

namespace brindlet_host {
namespace {

namespace bm = brindlet_model;
using bm::ModelRecord;
using bm::Value;
using testing::social_value;

bm::DomainSpec social_spec() {
  bm::DomainSpec spec;
  spec.name = "social";
  spec.version = 1;
  spec.moments = {{"friend.added", true}, {"account.signed_out", false}};
  return spec;
}

// `rev` is the service's revision. The model counts its own, so a first snapshot at 3 leaves the
// local domain at 1.
ModelRecord snapshot(std::uint64_t rev, Value value) {
  return ModelRecord::Snapshot{"social", rev, bm::Shared<Value>(std::move(value))};
}

ModelRecord patch(std::uint64_t rev, std::vector<bm::PatchOp> ops) {
  return ModelRecord::Patch{"social", rev, bm::Shared<std::vector<bm::PatchOp>>(std::move(ops))};
}

// Set needs the parent to exist: with friends f0 and f1, renaming f9 fails with NoParent instead
// of creating a friend.
bm::PatchOp rename(const std::string& id, const std::string& name) {
  return bm::PatchOp::Set{bm::Path{"friends", id, "name"}, Value(name)};
}

// Serves two roles: the request a participant makes to the model, and the expected value of what
// the mirror sends the service. `since` and `epoch` are filled when resuming from a kept copy;
// `fresh` is true when a failed patch makes the mirror ask for a whole snapshot.
ModelRecord::Open open_social(std::optional<std::uint64_t> since, std::optional<std::uint64_t> epoch, bool fresh) {
  return ModelRecord::Open{"social", {""}, since, epoch, fresh};
}

// The observer captures `this`, so an instance has to stay where it was built; the tests construct
// it in place and never move it.
struct Mirror {
  // The domain is registered before the participants open it, and the outbox is drained
  // afterwards, so `queued()` starts with what the test itself causes. A null `store` is enough
  // for tests that don't reload moments from disk.
  explicit Mirror(std::unique_ptr<bm::InboxStore> store = nullptr) : model(std::move(store)) {
    model.register_domain(social_spec());
    model.add_participant(1, bm::testing::grant_of("owner", {{"social", {""}}}, {}, {"*"}));
    model.add_participant(2, bm::testing::grant_of("p2", {{"social", {""}}}, {}, {"*"}));
    model.open(1, open_social(std::nullopt, std::nullopt, false));
    model.open(2, open_social(std::nullopt, std::nullopt, false));
    (void)model.take_outbox();
    mirror.observer = [this](std::uint64_t rev, const bm::SocialRoot& view) {
      seen.emplace_back(rev, view.friends.size());
    };
    up();
  }

  /// A new link: its outbox goes to the mirror.
  void up() {
    // Replacing the receiver drops whatever was unread from the previous link, so the next
    // `sent()` shows only what this link carried.
    auto [outbox, receiver] = brindlet_link::make_outbox();
    to_service.emplace(std::move(receiver));
    mirror.link_up(std::move(outbox));
  }

  /// What the mirror sent the service since the last call.
  std::vector<ModelRecord> sent() {
    std::vector<ModelRecord> out;
    for (;;) {
      // Any poll result other than a record ends the loop, whether the queue is merely empty or
      // its sender has gone.
      auto polled = to_service->poll();
      auto* record = std::get_if<ModelRecord>(&polled);
      if (record == nullptr) return out;
      out.push_back(std::move(*record));
    }
  }

  /// What the model queued since the last call.
  std::vector<std::string> queued() {
    std::vector<std::string> out;
    for (const bm::Outgoing& outgoing : model.take_outbox()) out.push_back(bm::testing::describe(outgoing));
    return out;
  }

  void apply(const ModelRecord& record) { mirror.apply_record(record, model); }

  [[nodiscard]] std::uint64_t local_rev() const { return model.domain("social")->rev; }

  bm::Model model;
  SocialMirror mirror;
  std::optional<brindlet_link::RecordReceiver> to_service;
  std::vector<std::pair<std::uint64_t, std::size_t>> seen;  // (rev, friends) per observer call
};

TEST(SocialMirror, MirrorCases) {
  const Value two = social_value(2);
  // Proves that the fixture decodes as a SocialRoot. The observer is skipped for values that
  // don't, so a bad fixture would otherwise show up as puzzling gaps in `seen`.
  const auto readable = bm::SocialRoot::from_value(two);
  ASSERT_TRUE(readable) << readable.error().to_text();
  struct Case {
    const char* name;
    std::vector<ModelRecord> records;  // applied in order after the first link's Open
    std::vector<std::string> warnings;
    std::vector<ModelRecord> sent;
    std::uint64_t local_rev;  // the model's own revision of `social` afterwards
    std::optional<std::uint64_t> mirror_rev;
    std::vector<std::pair<std::uint64_t, std::size_t>> seen;
  };
  // A patch applies whole or not at all: in the second case renaming f0 is valid, but f9 is
  // missing, so the local revision stays 1 and the mirror forgets its revision. An empty patch
  // moves the mirror from 3 to 9 and still calls the observer, while the local revision stays 1. A
  // snapshot that doesn't decode is still stored at revision 5 without a warning; only the
  // observer is left out.
  const std::vector<Case> cases = {
      {"patch before any snapshot",
       {patch(4, {rename("f0", "Ana")})},
       {"brindlet_host::social: social mirror: patch did not apply; asking for a snapshot e=a patch for social "
        "before its snapshot"},
       {open_social(std::nullopt, std::nullopt, true)},
       0,
       std::nullopt,
       {}},
      {"second op fails",
       {snapshot(3, two), patch(4, {rename("f0", "Ana"), rename("f9", "Bo")})},
       {"brindlet_host::social: social mirror: patch did not apply; asking for a snapshot "
        "e=NoParent(Path(friends.f9.name))"},
       {open_social(std::nullopt, std::nullopt, true)},
       1,
       std::nullopt,
       {{3, 2}}},
      {"empty op list moves only the revision", {snapshot(3, two), patch(9, {})}, {}, {}, 1, 9, {{3, 2}, {9, 2}}},
      {"snapshot that is no SocialRoot", {snapshot(5, Value(bm::Map{{"odd", Value(1)}}))}, {}, {}, 1, 5, {}},
      {"snapshot then patch", {snapshot(3, two), patch(4, {rename("f0", "Ana")})}, {}, {}, 2, 4, {{3, 2}, {4, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    Mirror m;
    // Takes the first link's Open out of the queue, so `c.sent` lists only what the records
    // provoke.
    ASSERT_EQ(m.sent(), (std::vector<ModelRecord>{open_social(std::nullopt, std::nullopt, false)}));
    for (const ModelRecord& record : c.records) m.apply(record);
    EXPECT_EQ(logs.take(), c.warnings);
    EXPECT_EQ(m.sent(), c.sent);
    EXPECT_EQ(m.local_rev(), c.local_rev);
    EXPECT_EQ(m.mirror.social_rev(), c.mirror_rev);
    EXPECT_EQ(m.seen, c.seen);
  }
}

TEST(SocialMirror, AFailedPatchLeavesTheLocalDomainUntilTheNextSnapshot) {
  Mirror m;
  m.apply(snapshot(3, social_value(2)));
  (void)m.queued();
  // The valid rename of f0 must not leak out: participants get nothing and the stored value keeps
  // its old name.
  m.apply(patch(4, {rename("f0", "Ana"), rename("f9", "Bo")}));
  EXPECT_TRUE(m.queued().empty());
  EXPECT_EQ(*m.model.domain("social")->value, social_value(2));
  m.apply(patch(5, {rename("f1", "Cy")}));  // no copy now: asked again, nothing applied
  EXPECT_EQ(*m.model.domain("social")->value, social_value(2));
  m.apply(snapshot(6, social_value(1)));
  EXPECT_EQ(*m.model.domain("social")->value, social_value(1));
  // Only the two snapshots count locally, 3 as revision 1 and 6 as revision 2; neither patch adds
  // one.
  EXPECT_EQ(m.local_rev(), 2u);
}

TEST(SocialMirror, AnEmptyPatchPublishesNothing) {
  Mirror m;
  m.apply(snapshot(3, social_value(2)));
  EXPECT_EQ(m.queued().size(), 2u);  // one Patch per participant
  m.apply(patch(8, {}));
  EXPECT_TRUE(m.queued().empty());
}

TEST(SocialMirror, LinkChangesResumeFromTheKeptCopyUntilASignOut) {
  Mirror m;
  EXPECT_EQ(m.sent(), (std::vector<ModelRecord>{open_social(std::nullopt, std::nullopt, false)}));
  // 77 is the epoch that the resuming Open below has to hand back, next to revision 4 from the
  // last patch.
  m.apply(ModelRecord::Domains{77, {}});
  m.apply(snapshot(3, social_value(2)));
  m.apply(patch(4, {rename("f0", "Ana")}));
  m.mirror.link_lost(m.model);
  EXPECT_FALSE(m.mirror.outbox != nullptr);
  m.up();
  EXPECT_EQ(m.sent(), (std::vector<ModelRecord>{open_social(4, 77, false)}));

  (void)m.queued();
  // Signing out empties the domain and resets the epoch, so the next link starts with a plain Open
  // instead of resuming from 4.
  m.apply(ModelRecord::Moment{"9", "account.signed_out", 5, Value(bm::Map{}), false});
  EXPECT_EQ(*m.model.domain("social")->value, Value(bm::Map{}));
  EXPECT_EQ(m.mirror.epoch, 0u);
  const auto queued = m.queued();
  ASSERT_FALSE(queued.empty());
  // The moment comes last, so the owner's participant has been sent the emptied domain before it
  // hears of the sign-out.
  EXPECT_EQ(queued.back(), "p1 Moment s:9 account.signed_out at=5 {}");
  m.mirror.link_lost(m.model);
  m.up();
  EXPECT_EQ(m.sent(), (std::vector<ModelRecord>{open_social(std::nullopt, std::nullopt, false)}));
}

TEST(SocialMirror, MomentsReachTheOwnersParticipantsOnlyAndAreKeptOnce) {
  Mirror m;
  const ModelRecord told(ModelRecord::Moment{"42", "friend.added", 7, Value("x"), true});
  m.apply(told);
  m.apply(told);
  // Delivery doesn't filter repeats: the same moment is queued twice, while the store keeps one
  // entry under the id `s:42`. Participant 2 gets neither, although it reads `social` too.
  EXPECT_EQ(m.queued(), (std::vector<std::string>{"p1 Moment s:42 friend.added at=7 \"x\" durable",
                                                   "p1 Moment s:42 friend.added at=7 \"x\" durable"}));
  const auto kept = m.model.moment_store().pending("owner");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].id, "s:42");
  EXPECT_TRUE(m.model.moment_store().pending("p2").empty());
}

TEST(SocialMirror, DurableMomentsSurviveARestartInTheOwnersInbox) {
  const auto folder = std::filesystem::temp_directory_path() /
                      ("social-mirror-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  // The seed can be the same in several runs, so leftovers under this name are cleared before
  // loading.
  std::filesystem::remove_all(folder);
  {
    auto store = Inbox::load_all(folder);
    ASSERT_TRUE(store) << store.error();
    Mirror m(std::move(*store));
    m.apply(ModelRecord::Moment{"42", "friend.added", 7, Value("x"), true});
    // Same moment name but not durable, so only 42 is expected after the reload.
    m.apply(ModelRecord::Moment{"43", "friend.added", 8, Value("y"), false});
  }
  auto again = Inbox::load_all(folder);
  ASSERT_TRUE(again) << again.error();
  const auto kept = (*again)->pending("owner");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].id, "s:42");
  EXPECT_TRUE(std::filesystem::exists(folder / "owner.inbox"));
  std::filesystem::remove_all(folder);
}

TEST(SocialMirror, LinkLostAnswersWhatWaitsNoServerThenDeliversParkedAnswers) {
  Mirror m;
  m.apply(snapshot(11, social_value(1)));
  (void)m.queued();
  bool continued = false;
  // Entries are given as 6 then 5, yet the answers are expected in key order: command 50 for key
  // 5, then 60 for key 6.
  m.mirror.forwarded = {{6, CommandOrigin{2, 60, {}}}, {5, CommandOrigin{1, 50, {}}}};
  // Losing the link must answer `no_server` without running this continuation, which `continued`
  // would reveal.
  m.mirror.step_ups.emplace(3, std::tuple{CommandOrigin{1, 30, [&](AnswerResult r) {
                                           continued = true;
                                           return r;
                                         }},
                                         std::string("friend.set_default"), ModelRecord::Command{}});
  m.mirror.waiting_commands.emplace_back(CommandOrigin{2, 20, {}}, ModelRecord::Command{});
  // These wait for service revisions 12 and 15 while the mirror holds 11. Their results are
  // already known, so losing the link releases them as they are, a success and an error, after the
  // `no_server` answers.
  m.mirror.parked_answers.push_back(ParkedAnswer{1, 10, 12, Value("done")});
  m.mirror.parked_answers.push_back(ParkedAnswer{2, 11, 15, std::unexpected(bm::CommandError{"full", {}})});
  m.mirror.link_lost(m.model);
  EXPECT_EQ(m.queued(), (std::vector<std::string>{"p1 Answer #50@1 no_server", "p2 Answer #60@1 no_server",
                                                   "p1 Answer #30@1 no_server", "p2 Answer #20@1 no_server",
                                                   "p1 Answer #10@1 ok \"done\"", "p2 Answer #11@1 full"}));
  EXPECT_FALSE(continued);
  EXPECT_TRUE(m.mirror.forwarded.empty());
  EXPECT_TRUE(m.mirror.step_ups.empty());
  EXPECT_TRUE(m.mirror.waiting_commands.empty());
  EXPECT_TRUE(m.mirror.parked_answers.empty());
}

TEST(SocialMirror, ParkedAnswersLeaveRightAfterTheChangeThatReachesTheirRevision) {
  Mirror m;
  m.apply(snapshot(11, social_value(2)));
  (void)m.queued();
  m.mirror.parked_answers.push_back(ParkedAnswer{1, 10, 12, Value("a")});
  m.mirror.parked_answers.push_back(ParkedAnswer{1, 11, 14, Value("b")});
  // Reaching 12 releases the first answer but not the one waiting for 14.
  m.apply(patch(12, {rename("f0", "Ana")}));
  const auto queued = m.queued();
  ASSERT_EQ(queued.size(), 3u);
  EXPECT_TRUE(queued[0].starts_with("p1 Patch social@2"));
  // The answer follows both participants' patches and carries local revision 2, not the service's
  // 12, so its receiver already has the change it refers to.
  EXPECT_EQ(queued[2], "p1 Answer #10@2 ok \"a\"");
  ASSERT_EQ(m.mirror.parked_answers.size(), 1u);
  EXPECT_EQ(m.mirror.parked_answers[0].command_id, 11u);
}

}  // namespace
}  // namespace brindlet_host
