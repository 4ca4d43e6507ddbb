#include "brindlet_app_host/program/families.hpp"
#include "brindlet_app_host/program/model_service.hpp"

#include "brindlet_input/log_injector.hpp"
#include "brindlet_media_host/input.hpp"
#include "brindlet_pipeline/facts.hpp"
#include "brindlet_pipeline/gate.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace brindlet_app_host {
namespace {

namespace bp = brindlet_pipeline;

// Leaves input, actions, voice_hub and devices unset, so a case that needs one sets it before
// calling build_families. Every call makes new shared objects, so two results have no state in
// common.
FamilyInputs inputs(bool voice, bool overlay) {
  FamilyInputs in;
  in.tiers = std::make_shared<bp::SharedTiers>();
  in.sound = std::make_shared<bp::SharedAudioSettings>();
  in.cursor = std::make_shared<bp::CursorState>();
  in.model = std::make_shared<HostModelService>();
  in.voice_output = voice;
  in.marks_overlay = overlay;
  return in;
}

// Copies the names into strings, so the result stays valid after the families, often a temporary
// vector, are gone.
std::vector<std::string> names_of(const std::vector<std::unique_ptr<bp::TrackFamily>>& families) {
  std::vector<std::string> out;
  for (const auto& f : families) out.emplace_back(f->info().name);
  return out;
}

struct OrderCase {
  bool voice;
  bool overlay;
  std::vector<std::string> names;
};

TEST(Families, AreBuiltInTheirRegistrationOrder) {
  // The voice flag adds one family between input and clipboard; the overlay flag adds marks and
  // pointers together after clipboard. That gives 11, 10, 9 and 8 names. Input stays at index 4 in
  // all four rows, and the InputActions tests rely on that when they call families.at(4).
  const std::vector<OrderCase> cases = {
      {true, true,
       {"video", "cursor", "shapes", "audio", "input", "voice", "clipboard", "marks", "pointers", "model", "facts"}},
      {false, true, {"video", "cursor", "shapes", "audio", "input", "clipboard", "marks", "pointers", "model", "facts"}},
      {true, false, {"video", "cursor", "shapes", "audio", "input", "voice", "clipboard", "model", "facts"}},
      {false, false, {"video", "cursor", "shapes", "audio", "input", "clipboard", "model", "facts"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(names_of(build_families(inputs(c.voice, c.overlay))), c.names)
        << "voice " << c.voice << ", overlay " << c.overlay;
  }
}

TEST(Families, DescribeThemselvesAsTheTrackTableExpects) {
  // Compares the whole TrackInfo of each family, not only its name, with both flags on so that no
  // family is left out.
  const std::vector<bp::TrackInfo> expected = {bp::infos::video, bp::infos::cursor,   bp::infos::shapes,
                                               bp::infos::audio, bp::infos::input,    bp::infos::voice,
                                               bp::infos::clipboard, bp::infos::marks, bp::infos::pointers, bp::infos::model,
                                               bp::infos::facts};
  const auto families = build_families(inputs(true, true));
  // Must stop the test on a mismatch, because the loop below indexes families by the length of
  // expected.
  ASSERT_EQ(families.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(families[i]->info(), expected[i]) << i;
}

TEST(Families, TheVoiceFamilyStoresIntoTheVoiceThreadsHub) {
  auto in = inputs(true, false);
  // The test keeps its own pointer to the hub in `in`, so it can look into the same hub that the
  // family stores to.
  in.voice_hub = std::make_shared<brindlet_voice::VoiceHub>();
  auto families = build_families(in);
  const auto voice = std::ranges::find_if(families, [](const auto& f) { return f->info().name == "voice"; });
  ASSERT_NE(voice, families.end());
  const auto track = bp::TrackName::parse("voice").value();
  // Person 7 and session 3 differ on purpose of the check below: the hub has to know the session
  // number, not the person's.
  ASSERT_TRUE((*voice)->open(bp::SessionRights{7, bp::SessionId{3}, bp::permission::watch, bp::Role::viewer}, track,
                             bp::Outlet{}));
  EXPECT_TRUE(in.voice_hub->has_session(3)) << "a stand-in would refuse the open and keep nothing";
}

// The first set is handed over to the table for good, so the loop needs a second, newly built set
// to offer the same names again.
TEST(Families, AllRegisterAndASecondRegistrationIsRefusedByName) {
  bp::Tracks tracks(std::make_shared<bp::TrackGate>());
  ASSERT_TRUE(register_families(tracks, build_families(inputs(true, true))).has_value());
  // Every name is taken now: registering any of them again is refused, naming it.
  for (auto& family : build_families(inputs(true, true))) {
    // Copied before the move below, which leaves family empty while the messages still need the
    // name.
    const std::string name(family->info().name);
    // Each family is offered in a batch of its own. A refusal ends its batch, so offering all of
    // them together would only test the first name.
    std::vector<std::unique_ptr<bp::TrackFamily>> one;
    one.push_back(std::move(family));
    const auto again = register_families(tracks, std::move(one));
    ASSERT_FALSE(again.has_value()) << name;
    EXPECT_EQ(again.error(), "track family \"" + name + "\" is already registered");
  }
}

// The refused family stands between two good ones, so the test can tell stopping at the refusal
// apart from skipping it.
TEST(Families, TheFirstRefusedRegistrationEndsIt) {
  bp::Tracks tracks(std::make_shared<bp::TrackGate>());
  std::vector<std::unique_ptr<bp::TrackFamily>> families;
  families.push_back(std::make_unique<StandInFamily>(bp::infos::input));
  // A dot parts the family from the variant in a track name, as in "marks.all", so a family's own
  // name may not hold one.
  families.push_back(std::make_unique<StandInFamily>(bp::TrackInfo{"input.keys"}));
  families.push_back(std::make_unique<StandInFamily>(bp::infos::model));
  const auto r = register_families(tracks, std::move(families));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "bad family name \"input.keys\"");
  // The family after the refused one was never registered.
  std::vector<std::unique_ptr<bp::TrackFamily>> model;
  // This works as proof because a name can be registered once: had the first call gone on to its
  // third family, "model" would be taken and this call would be refused.
  model.push_back(std::make_unique<StandInFamily>(bp::infos::model));
  EXPECT_TRUE(register_families(tracks, std::move(model)).has_value());
}

TEST(Families, AStandInRefusesEveryOpen) {
  StandInFamily marks(bp::infos::marks);
  const auto track = bp::TrackName::parse("marks.all").value();
  // The message names the full track that was asked for, "marks.all", not just the family. The
  // refused open leaves no subscriber behind either.
  const auto r = marks.open(bp::SessionRights{}, track, bp::Outlet{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "not_built");
  EXPECT_EQ(r.error().message, "marks.all: not part of this build");
  EXPECT_FALSE(marks.has_subscriber(bp::SessionId{1}, track));
}

// A sender that takes every record.
class TakingSender final : public bp::RecordsSender {
 public:
  // An empty expected means success, so a flush counts the record as sent and takes it off the
  // queue.
  std::expected<void, bp::OutletError> send(const bp::TrackRecord&) override { return {}; }
};

TEST(FactsClose, DropsTheOutletAndTheFactsStateButKeepsTheParticipant) {
  auto model = std::make_shared<HostModelService>();
  bp::FactsFamily facts(model);
  const auto track = bp::TrackName::parse("facts").value();
  bp::SessionRights rights;
  rights.session = bp::SessionId{7};
  ASSERT_TRUE(facts.open(rights, track, bp::Outlet(std::make_unique<TakingSender>())).has_value());
  {
    std::lock_guard lock(model->mutex());
    // The first fact is queued and flushed, so it counts as sent; the second is queued with no
    // flush after it and stays waiting. Both sent and the queue size are therefore 1 before the
    // close, and the zeros checked afterwards can only come from the close.
    ASSERT_TRUE(model->queue_fact(bp::SessionId{7}, brindlet_model::ModelRecord::Fact{"a", {}}));
    model->flush();
    ASSERT_TRUE(model->queue_fact(bp::SessionId{7}, brindlet_model::ModelRecord::Fact{"b", {}}));
    const auto* p = model->participant(bp::SessionId{7});
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->facts.sent, 1u);
    EXPECT_EQ(p->facts.queue.size(), 1u);
  }
  // Called after the block has released the model's mutex, as the family works on that same model.
  facts.close(bp::SessionId{7}, track);
  std::lock_guard lock(model->mutex());
  // Looked up again under the new lock instead of keeping the pointer from before the close.
  const auto* p = model->participant(bp::SessionId{7});
  ASSERT_NE(p, nullptr) << "the participant stays";
  EXPECT_FALSE(p->facts.track.has_value());
  EXPECT_EQ(p->facts.sender, nullptr);
  EXPECT_TRUE(p->facts.queue.empty());
  EXPECT_EQ(p->facts.sent, 0u);
}

TEST(FactsClose, OfASessionWithoutParticipantChangesNothing) {
  auto model = std::make_shared<HostModelService>();
  bp::FactsFamily facts(model);
  const auto track = bp::TrackName::parse("facts").value();
  bp::SessionRights rights;
  rights.session = bp::SessionId{7};
  ASSERT_TRUE(facts.open(rights, track, bp::Outlet(std::make_unique<TakingSender>())).has_value());
  // Session 9 never opened the track; session 7 did, and serves as the one that must not be
  // touched.
  facts.close(bp::SessionId{9}, track);
  std::lock_guard lock(model->mutex());
  EXPECT_EQ(model->participant(bp::SessionId{9}), nullptr) << "no participant is made by a close";
  const auto* p = model->participant(bp::SessionId{7});
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(p->facts.track.has_value()) << "another session's facts stay open";
  EXPECT_NE(p->facts.sender, nullptr);
  // For a session without a participant queue_fact returns false instead of queuing.
  EXPECT_FALSE(model->queue_fact(bp::SessionId{9}, brindlet_model::ModelRecord::Fact{"a", {}}));
}

TEST(FactsQueue, FactsTheTasksQueueAreHeldTo256LikeTheModelsOwn) {
  HostModelService model;
  std::lock_guard lock(model.mutex());
  // A participant whose facts track has not opened: nothing is sent, so the queue fills.
  (void)model.facts_outlet(bp::SessionRights{.person = 1, .session = {7}});
  // Queuing 300 facts into room for 256 pushes out the first 44, numbered 0 to 43, so the front is
  // then "44". queue_fact still returns true when it drops an old fact to make room.
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(model.queue_fact(bp::SessionId{7}, brindlet_model::ModelRecord::Fact{std::to_string(i), {}}));
  }
  const auto* p = model.participant(bp::SessionId{7});
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(p->facts.queue.size(), 256u);
  const auto* first = p->facts.queue.front().get_if<brindlet_model::ModelRecord::Fact>();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->kind, "44") << "the oldest went first";
}

// An audio outlet, where the input family needs one for records.
class SilentAudio final : public bp::AudioSender {
 public:
  std::expected<void, bp::OutletError> send(const bp::RingItem&, std::uint32_t) override { return {}; }
};

// The log mode's input runtime, whose shared state the input family takes.
std::shared_ptr<brindlet_input::InputRuntime> families_log_runtime() {
  auto runtime = brindlet_input::InputRuntime::start(
      brindlet_input::InputConfig::defaults(), std::make_unique<brindlet_input::LogInjector>(),
      std::make_unique<brindlet_input::LogPadDriver>(), std::make_unique<brindlet_input::UnknowingDesktopProbe>());
  // EXPECT and not ASSERT, because ASSERT returns without a value and so does not compile in a
  // function that returns one.
  EXPECT_TRUE(runtime.has_value());
  return std::make_shared<brindlet_input::InputRuntime>(std::move(*runtime));
}

TEST(InputActions, OpensOnlyThePlainTrackWithARecordOutlet) {
  const auto runtime = families_log_runtime();
  auto families = build_families([&] {
    auto in = inputs(false, false);
    in.input = runtime->share();
    return in;
  }());
  bp::TrackFamily& input = *families.at(4);
  bp::SessionRights rights;
  rights.session = bp::SessionId{3};
  struct Case {
    const char* track;
    bool records;
    const char* code;  // none: opened
    const char* message;
  };
  // Each refused row has one thing wrong: the second has a variant with a fitting outlet, the
  // third the plain track with an audio outlet. So each error code points to its own check.
  const Case cases[] = {
      {"input", true, nullptr, nullptr},
      {"input.keys", true, "unknown_track", "input.keys has no variants"},
      {"input", false, "direction", "the input track needs a record outlet for controller feedback"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.track);
    bp::Outlet outlet = c.records ? bp::Outlet(std::make_unique<TakingSender>())
                                  : bp::Outlet(std::make_unique<SilentAudio>());
    const auto r = input.open(rights, bp::TrackName::parse(c.track).value(), std::move(outlet));
    if (c.code == nullptr) {
      ASSERT_TRUE(r.has_value()) << r.error().debug_text();
      EXPECT_EQ(*r, (bp::TrackMedia{bp::RecordsMedia{1}}));
      // All rows use session 3 on the same family, so the opened track is closed before the next
      // row tries.
      input.close(rights.session, bp::TrackName::parse(c.track).value());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().code, c.code);
      EXPECT_EQ(r.error().message, c.message);
    }
  }
}

TEST(InputActions, EveryRecordOfAnOpenTrackIsAnActionOfItsSession) {
  auto actions = std::make_shared<ViewerActions>();
  std::vector<std::uint64_t> acted;
  // Gets the session number once per action, repeats included, so acted shows both who acted and
  // how often.
  actions->set_target([&](std::uint64_t session) { acted.push_back(session); });
  const auto runtime = families_log_runtime();
  auto families = build_families([&] {
    auto in = inputs(false, false);
    in.actions = actions;
    in.input = runtime->share();
    return in;
  }());
  bp::TrackFamily& input = *families.at(4);
  ASSERT_EQ(input.info(), bp::infos::input);
  const auto track = bp::TrackName::parse("input").value();
  const std::uint8_t body[14] = {1};  // an input record of no items
  const bp::TrackRecord record{body, 1, 1, 0};

  // Before the track is open the record is refused and nobody acted.
  const auto early = input.accept_records(bp::SessionId{5}, track, record);
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().code, "not_subscribed");
  EXPECT_EQ(early.error().message, "input arrived before the input track was subscribed");

  bp::SessionRights rights;
  rights.session = bp::SessionId{5};
  ASSERT_TRUE(input.open(rights, track, bp::Outlet(std::make_unique<TakingSender>())).has_value());
  EXPECT_TRUE(input.accept_records(bp::SessionId{5}, track, record).has_value());
  EXPECT_TRUE(input.accept_records(bp::SessionId{5}, track, record).has_value());
  // Exactly two entries also show that the record refused before the open told nobody.
  EXPECT_EQ(acted, (std::vector<std::uint64_t>{5, 5}));

  // Once closed, and once the program has let go of the actions, nothing more is told.
  input.close(bp::SessionId{5}, track);
  EXPECT_FALSE(input.accept_records(bp::SessionId{5}, track, record).has_value());
  // Opened again so that the next record is accepted; otherwise the closed track, not the empty
  // target, would explain the silence.
  ASSERT_TRUE(input.open(rights, track, bp::Outlet(std::make_unique<TakingSender>())).has_value());
  // An empty target ends only the telling. The record after it is still accepted, and acted stays
  // at two.
  actions->set_target({});
  EXPECT_TRUE(input.accept_records(bp::SessionId{5}, track, record).has_value());
  EXPECT_EQ(acted.size(), 2u);
}

// Actions alone do not make the family real. The refusal here is "switched_off", where the plain
// StandInFamily above answers "not_built".
TEST(InputActions, WithoutAnInputRuntimeTheInputFamilyIsAStandIn) {
  auto families = build_families([] {
    auto in = inputs(false, false);
    in.actions = std::make_shared<ViewerActions>();
    return in;
  }());
  bp::SessionRights rights;
  rights.session = bp::SessionId{5};
  const auto r = families.at(4)->open(rights, bp::TrackName::parse("input").value(),
                                      bp::Outlet(std::make_unique<TakingSender>()));
  ASSERT_FALSE(r.has_value());
  // The input code is there; this host only takes no input.
  EXPECT_EQ(r.error().code, "switched_off");
  EXPECT_EQ(r.error().message, "input: switched off on this host");
}

// A session whose device the door verified is keyed by that device: when it
// leaves, the device's next session takes its client (and with it the
// controllers kept for it) over; another device's session, or one without a
// device, is a client of its own.
TEST(InputActions, TheDevicesNextSessionTakesItsClientOver) {
  const auto runtime = families_log_runtime();
  auto devices = std::make_shared<brindlet_media_host::input::SessionDevices>();
  auto families = build_families([&] {
    auto in = inputs(false, false);
    in.input = runtime->share();
    in.devices = devices;
    return in;
  }());
  auto& input = dynamic_cast<brindlet_media_host::input::InputFamily&>(*families.at(4));
  const auto track = bp::TrackName::parse("input").value();
  const auto open = [&](std::uint64_t session, std::optional<std::uint64_t> device) {
    // The device is set before the open, so that the family can key the client by it: device 77
    // gives "dev:77".
    devices->set(session, device);
    bp::SessionRights rights;
    rights.session = bp::SessionId{session};
    rights.permissions = 0x1C;
    EXPECT_TRUE(input.open(rights, track, bp::Outlet(std::make_unique<TakingSender>())).has_value());
    return input.client_of(rights.session).value();
  };
  const auto first = open(1, 77);
  EXPECT_EQ(first.first, "dev:77");
  // Session 1 has to leave first, since the case of session 4 is about a device coming back.
  input.close(bp::SessionId{1}, track);

  struct Case {
    const char* name;
    std::uint64_t session;
    std::optional<std::uint64_t> device;
    bool same_client;
  };
  const Case cases[] = {
      {"another device", 2, 78, false},
      {"no device", 3, std::nullopt, false},
      {"the same device", 4, 77, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto client = open(c.session, c.device);
    // The second part of the pair tells clients apart: session 4 on device 77 gets the one session
    // 1 had, while sessions 2 and 3 get others.
    EXPECT_EQ(client.second == first.second, c.same_client);
  }
  // A session number given out again without a device is keyed by its number.
  input.close(bp::SessionId{2}, track);
  // Session 2 had device 78 before. Setting it to no device replaces that entry, so the key is
  // "session:2" and not "dev:78".
  const auto again = open(2, std::nullopt);
  EXPECT_EQ(again.first, "session:2");
}

}  // namespace
}  // namespace brindlet_app_host
