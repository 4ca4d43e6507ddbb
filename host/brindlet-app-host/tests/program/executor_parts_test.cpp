// The executor's context over the program's own parts: a real admission gate,
// model service, track table and session tables, driven through
// `executor::execute`.
#include "brindlet_app_host/executor/executor.hpp"
#include "brindlet_app_host/program/executor_parts.hpp"
#include "brindlet_app_host/program/input_start.hpp"

#include "support/session_parts.hpp"

#include <gtest/gtest.h>

#include "support/null_session.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdlib.h>

namespace brindlet_app_host {
namespace {

namespace bp = brindlet_pipeline;
namespace oc = brindlet_model::outcome;
using brindlet_model::EndReason;
using brindlet_model::Level;
using brindlet_model::Scope;
using Lines = std::vector<std::string>;


// A family that opens whatever the gate lets through.
class OpenFamily final : public bp::TrackFamily {
 public:
  explicit OpenFamily(std::string_view name) : info_{name, 0, 1} {}
  bp::TrackInfo info() const override { return info_; }
  // Refuses nothing, so when a subscription fails in these tests the cause is the gate or the
  // session's rights, not the family.
  std::expected<bp::TrackMedia, bp::Refusal> open(const bp::SessionRights&, const bp::TrackName&,
                                                  bp::Outlet) override {
    return bp::TrackMedia{bp::RecordsMedia{1}};
  }
  void close(bp::SessionId, const bp::TrackName&) override {}

 private:
  bp::TrackInfo info_;
};

// The person key is what connects a visit held by the gate to a person, so that removing "f:abc"
// also reaches visit "v1".
brindlet_admission::VisitRecord executor_parts_friend_visit(std::string key) {
  brindlet_admission::VisitRecord r;
  r.admission.kind = brindlet_admission::PassKind{"p", "k", 1};
  r.admission.level = Level::MouseAndKeys;
  r.person_key = std::move(key);
  return r;
}

constexpr bp::SessionId abc{1};  // "f:abc", came under visit "v1"
constexpr bp::SessionId bob{2};  // "f:bob"

// A serving program in miniature: hosting everyone, two live sessions; with
// `input`, an input runtime that logs what it would post.
struct Program {
  // Builds the parts in the order they depend on each other. Hosting is switched on before the
  // sessions subscribe, because the gate refuses a picture track while it is off, and the
  // executor's parts come last, once everything they share exists.
  explicit Program(bool input = false) {
    // `mkdtemp` writes the final name over the X's, so this has to be an array that can be
    // changed, not a pointer to a literal.
    char pattern[] = "/tmp/brindlet-xparts-XXXXXX";
    folder = ::mkdtemp(pattern);
    parts->settings.path = folder / "settings.json";
    parts->track_gate = std::make_shared<bp::TrackGate>();
    parts->track_gate->set_hosting(true);
    parts->model_service = std::make_shared<HostModelService>();
    parts->gate = std::make_shared<brindlet_admission::SharedGate>(brindlet_admission::GateConfig{});
    parts->gate->gate.set_scope(Scope::Everyone, now);
    parts->gate->gate.hold_visit("v1", executor_parts_friend_visit("f:abc"));
    parts->idle_limit = std::chrono::seconds(60);
    if (input) {
      auto runtime = start_input_runtime(InputStart{InputMode::log, false, std::nullopt});
      EXPECT_TRUE(runtime && *runtime);
      if (runtime) parts->input = *runtime;
    }

    // The table works with the same gate object as the other parts, so a hosting command given to
    // the executor also decides which subscriptions the table accepts.
    table = std::make_shared<brindlet_media_host::TrackTable>(parts->track_gate);
    (void)table->tracks.add_family(std::make_unique<OpenFamily>("video"));
    (void)table->tracks.add_family(std::make_unique<OpenFamily>("input"));
    // The two sessions differ on purpose: abc may send input and watches the picture, while bob
    // only watches, on a track that turning hosting off does not close.
    open(abc, bp::permission::watch | bp::permission::input_mask, {"video.picture", "input"});
    open(bob, bp::permission::watch, {"video.main"});

    live(abc, "f:abc");
    live(bob, "f:bob");
    // Only abc is tied to a visit, so abc can be closed through the gate as well as through the
    // person's session. Bob has the second way only.
    tables->by_visit["v1"] = abc;

    ExecutorInputs in;
    in.parts = parts;
    in.table = table;
    in.sessions = tables;
    // Goes into the same list as the session closes, so a test sees both kinds of effect, and
    // their order, in `closes`.
    in.wake_activity = [this] { closes.push_back("activity"); };
    in.data_folder = folder / "host";
    in.clips_default_folder = folder / "clips";
    in.now_ms = [this] { return now; };
    executor_parts = std::make_unique<ExecutorParts>(std::move(in));
  }
  // The executor's parts go first, since their callbacks point into this object and use its
  // folder. Errors while deleting the folder are ignored, because a destructor must not throw.
  ~Program() {
    executor_parts.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  // Not copyable: the callbacks keep `this`, and a copy would delete the folder a second time.
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // A session must be admitted with its rights before it can subscribe. The ASSERTs leave only the
  // lambda, so after a failure the caller goes on, with the test marked as failed.
  void open(bp::SessionId id, bp::Permissions permissions, const Lines& tracks) {
    table->with([&](bp::Tracks& t) {
      t.add_session(id, std::make_shared<bp::test_support::NullLink>());
      ASSERT_TRUE(t.apply(id, bp::session_event::Admit{bp::Role::owner, permissions, nullptr}));
      for (const auto& name : tracks) ASSERT_TRUE(t.subscribe(id, name)) << name;
    });
  }
  // Enters a session by id and by person. Its `close` only logs, as in "s1 4" for session 1 and
  // reason 4, and leaves the tables alone, so a second close of the same session is logged too.
  void live(bp::SessionId id, const std::string& person) {
    session::LiveSession s;
    s.person = person;
    s.close = [this, id](bp::EndReason reason) {
      closes.push_back(fmt::format("s{} {}", id.value, static_cast<int>(reason)));
    };
    tables->live[id] = std::move(s);
    tables->by_person[person] = id;
  }
  void run(brindlet_model::ProgramCommand command) { executor::execute(executor_parts->context(), std::move(command)); }

  // Names come in the container's order, not that of subscribing: abc takes the picture first, yet
  // "input" is expected in front. An unknown session gives an empty list.
  Lines subscriptions(bp::SessionId id) {
    Lines out;
    table->with([&](bp::Tracks& t) {
      if (const auto* entry = t.session(id)) {
        for (const auto& [track, state] : entry->subscriptions) out.emplace_back(track.text());
      }
    });
    return out;
  }
  // A file that was never written reads as an empty string, which the tests use to tell that
  // nothing was saved.
  std::string saved() const {
    std::ifstream in(folder / "settings.json");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::filesystem::path folder;
  // A fixed time in milliseconds. It does not move by itself, so no test here depends on how long
  // it takes.
  std::int64_t now = 1'700'000'000'000;
  std::shared_ptr<StartParts> parts = std::make_shared<StartParts>();
  std::shared_ptr<brindlet_media_host::TrackTable> table;
  std::shared_ptr<session::SessionTables> tables = std::make_shared<session::SessionTables>();
  Lines closes;
  std::unique_ptr<ExecutorParts> executor_parts;
};

constexpr int kicked = static_cast<int>(bp::EndReason::Kicked);
constexpr int not_hosting = static_cast<int>(bp::EndReason::NotHosting);
constexpr int client_quit = static_cast<int>(bp::EndReason::ClientQuit);

TEST(ExecutorParts, CommandsReachTheGateTheSessionsTheTrackTableAndTheSettingsFile) {
  // Every row gives the full outcome, including what must stay as it was. Hosting off closes abc
  // and takes its picture track but leaves "input", while hosting only for oneself closes abc and
  // leaves both tracks. Bob came under no visit and is untouched by either.
  const struct {
    const char* what;
    brindlet_model::ProgramCommand command;
    Lines closes;
    Lines abc_tracks;
    Lines bob_tracks;
    std::string saved;  // a piece of the settings file, or empty for no file
  } cases[] = {
      {"hosting off",
       oc::ScopeChanged{Scope::Off},
       {fmt::format("s1 {}", not_hosting)},
       {"input"},
       {"video.main"},
       "\"scope\": \"off\""},
      {"hosting only me", oc::ScopeChanged{Scope::OnlyMe}, {fmt::format("s1 {}", not_hosting)},
       {"input", "video.picture"}, {"video.main"}, "\"scope\": \"only_me\""},
      {"a person leaves", oc::EndSessions{{"f:bob"}, EndReason::Left}, {fmt::format("s2 {}", client_quit)},
       {"input", "video.picture"}, {"video.main"}, ""},
      // Once by the person's session, once by the visit the gate takes away.
      {"a person is removed", oc::EndSessions{{"f:abc"}, EndReason::Removed},
       {fmt::format("s1 {}", kicked), fmt::format("s1 {}", kicked)}, {"input", "video.picture"}, {"video.main"}, ""},
      {"controls off", oc::PersonRights{"f:abc", Level::MouseAndKeys, false, true}, {}, {"video.picture"},
       {"video.main"}, ""},
      {"idle removal", oc::SettingApplied{brindlet_model::setting::IdleRemoval{5}}, {"activity"},
       {"input", "video.picture"}, {"video.main"}, "\"idle_minutes\": 5"},
  };
  for (const auto& c : cases) {
    // A new program for each case, because a command changes the gate, the tables and the settings
    // file for good.
    Program p;
    p.run(c.command);
    EXPECT_EQ(p.closes, c.closes) << c.what;
    EXPECT_EQ(p.subscriptions(abc), c.abc_tracks) << c.what;
    EXPECT_EQ(p.subscriptions(bob), c.bob_tracks) << c.what;
    // Checked apart because an empty piece would be found in any text; here the file must not have
    // been written at all.
    if (c.saved.empty()) {
      EXPECT_EQ(p.saved(), "") << c.what;
    } else {
      EXPECT_NE(p.saved().find(c.saved), std::string::npos) << c.what << ": " << p.saved();
    }
  }
}

// A watcher raised by the owner gets the "input" track that its new rights
// allow, as a session admitted with them has it; only a host that can post
// input opens it.
TEST(ExecutorParts, AWatcherRaisedToInputRightsGetsTheInputTrackWhereTheHostPostsInput) {
  // The last flag of the rights is controls off, and it wins over the level: bob at mouse and keys
  // with the flag set gets no input track. The last case has the same rights as the first, so only
  // the missing input runtime makes the difference.
  const struct {
    const char* what;
    bool input_core;
    oc::PersonRights rights;
    Lines bob_tracks;
  } cases[] = {
      {"mouse and keys", true, {"f:bob", Level::MouseAndKeys, false, false}, {"input", "video.main"}},
      {"controller", true, {"f:bob", Level::Controller, false, false}, {"input", "video.main"}},
      {"watch only", true, {"f:bob", Level::WatchOnly, false, false}, {"video.main"}},
      {"controls off", true, {"f:bob", Level::MouseAndKeys, false, true}, {"video.main"}},
      {"no input core", false, {"f:bob", Level::MouseAndKeys, false, false}, {"video.main"}},
  };
  for (const auto& c : cases) {
    Program p(c.input_core);
    p.run(c.rights);
    EXPECT_EQ(p.subscriptions(bob), c.bob_tracks) << c.what;
    // New rights apply to the session as it stands; nobody is disconnected for them.
    EXPECT_EQ(p.closes, Lines{}) << c.what;
  }
}

TEST(ExecutorParts, HostingOffShutsThePictureForNewSubscriptionsAndTurningItOnOpensItAgain) {
  Program p;
  auto& parts = *p.executor_parts;
  EXPECT_TRUE(parts.hosting_on().load());
  p.run(oc::ScopeChanged{Scope::Off});
  EXPECT_FALSE(parts.hosting_on().load());
  EXPECT_EQ(parts.view_link().scope, Scope::Off);
  // Bob has the right to watch both times, so the refusal comes from hosting being off, and the
  // same call succeeds once it is on.
  p.table->with([](bp::Tracks& t) { EXPECT_FALSE(t.subscribe(bob, "video.picture")); });
  p.run(oc::ScopeChanged{Scope::Everyone});
  EXPECT_TRUE(parts.hosting_on().load());
  p.table->with([](bp::Tracks& t) { EXPECT_TRUE(t.subscribe(bob, "video.picture")); });
}

TEST(ExecutorParts, SettingsAndPictureLimitsChangeTheProgramsOwnCopies) {
  Program p;
  p.run(oc::SettingApplied{brindlet_model::setting::IdleRemoval{5}});
  EXPECT_EQ(p.parts->settings.stored.idle_minutes, 5);
  {
    // The block gives the lock back before the next command runs. The 5 minutes of the setting
    // arrive as 300 seconds, in place of the 60 the program started with.
    std::lock_guard lock(p.executor_parts->activity().mutex);
    EXPECT_EQ(p.executor_parts->activity().idle_limit, std::chrono::seconds(300));
  }
  // A limit of 1 × 1 is raised to 2 × 2, so the stored size is not simply the one asked for.
  p.run(oc::SettingApplied{brindlet_model::setting::BestPicture{brindlet_model::Size{1, 1}, std::nullopt}});
  std::shared_lock lock(p.parts->plan->mutex);
  EXPECT_EQ(p.parts->plan->plan.tiers.guest_max_size, (std::pair<std::uint32_t, std::uint32_t>{2, 2}));
}

TEST(ExecutorParts, TheModelPartReadsAndMarksTheHostState) {
  Program p;
  {
    // The state is filled in under the service's mutex, which is released before the model part is
    // called and taken again only to read the counts at the end.
    std::lock_guard lock(p.parts->model_service->mutex());
    auto& host = p.parts->model_service->host();
    brindlet_model::PersonRow row;
    row.id = "f:abc";
    row.level = Level::Controller;
    row.controls_off = true;
    host.people.push_back(row);
    // The clips are optional and absent at first, so they must be created before one can be added.
    host.clips.emplace();
    brindlet_model::ClipEntry clip;
    clip.id = "c1";
    host.clips->mine.push_back(clip);
  }
  auto& model = *p.executor_parts->context().model;
  EXPECT_EQ(model.people_rights(), (std::vector<executor::ModelPart::Rights>{{"f:abc", Level::Controller, true}}));
  EXPECT_TRUE(model.person_row("f:abc").has_value());
  EXPECT_FALSE(model.person_row("f:nobody").has_value());
  EXPECT_FALSE(model.rewind_size().has_value());
  model.set_clip_link_failed("c1", "no_server");
  ASSERT_TRUE(model.clip("c1").has_value());
  // The clip was added without a link, so reporting the failure has to create one to hold the
  // stage and the code.
  ASSERT_TRUE(model.clip("c1")->link.has_value());
  EXPECT_EQ(model.clip("c1")->link->stage, brindlet_model::ClipLinkStage::Failed);
  EXPECT_EQ(model.clip("c1")->link->code, "no_server") << "the tree tells why";
  // The second number counts mebibytes: 2 is stored as 2 * 1024 * 1024 = 2097152 bytes.
  model.clips_counted(3, 2);
  std::lock_guard lock(p.parts->model_service->mutex());
  EXPECT_EQ(p.parts->model_service->host().clips->folder_stats.files, 3);
  EXPECT_EQ(p.parts->model_service->host().clips->folder_stats.bytes, 2 * 1024 * 1024);
}

// Sets up a door session with two open tracks and asks for the picture to be closed. When the
// session tables do not list the session, nothing may happen, even though the door still has it.
TEST(ExecutorParts, APictureTrackIsClosedAtTheDoorOnlyForALiveSession) {
  constexpr std::uint8_t track_closed_kind = 16;
  const struct {
    const char* what;
    bool live;
    bool closed;
  } cases[] = {{"live", true, true}, {"not live", false, false}};
  for (const auto& c : cases) {
    brindlet_msp_quic::test_support::SessionParts door;
    door.live(brindlet_msp_quic::test_support::records_offer("video.picture"));
    door.live(brindlet_msp_quic::test_support::records_offer("video.main"));
    (void)door.control_kinds();
    // The session number is that of `abc`, which is how `close_picture` finds this door session;
    // bob's number matches none.
    const brindlet_msp_quic::session::SessionHandle handle{
        brindlet_msp_quic::session::ControlSender(door.shared, door.io.get_executor()),
        40,
        static_cast<std::uint16_t>(abc.value),
        std::nullopt,
        {},
        {},
        {},
        nullptr};
    auto live = std::make_shared<run::LiveSessions>();
    live->add(handle);
    auto tables = std::make_shared<session::SessionTables>();
    // An empty entry will do, since only its presence in the table matters here.
    if (c.live) tables->live[abc] = session::LiveSession{};
    ProgramSessions sessions(tables, live, nullptr, std::nullopt);

    sessions.close_picture(abc, "not_hosting");
    sessions.close_picture(bob, "not_hosting");  // no door session of that number

    // The mutex guards the door's track list, so it is held while the list is read. The picture is
    // gone only in the live case, and `video.main` stays in both.
    std::lock_guard tracks(door.shared->tracks_mutex);
    EXPECT_EQ(door.shared->live.find("video.picture") == nullptr, c.closed) << c.what;
    EXPECT_NE(door.shared->live.find("video.main"), nullptr) << c.what;
    // The control messages from opening the tracks were taken out earlier, so exactly one
    // track-closed message is left when the picture was closed, and none otherwise.
    EXPECT_EQ(door.control_kinds(), c.closed ? std::vector<std::uint8_t>{track_closed_kind} : std::vector<std::uint8_t>{})
        << c.what;
  }
}

// A watching viewer raised to mouse and keys: where the program posts input,
// its session is subscribed to `input` as one admitted with those rights is at
// the door (what it sends has nowhere to go otherwise); elsewhere it only gets
// the rights.
TEST(ExecutorParts, AViewerRaisedToInputRightsGetsItsInputTrackWhereTheProgramPostsInput) {
  for (const bool input_core : {false, true}) {
    // Made without an input runtime both times, so the flag given to `ProgramTracks` alone decides
    // the outcome.
    Program program;
    ProgramTracks tracks(
        program.table, [] { return std::vector<executor::SessionId>{abc, bob}; },
        [&](std::string_view person) {
          // A person without a session gives an empty list, so a change of rights for someone who
          // has gone touches no track.
          std::vector<executor::SessionId> out;
          if (const auto it = program.tables->by_person.find(std::string(person)); it != program.tables->by_person.end())
            out.push_back(it->second);
          return out;
        },
        {}, input_core);
    tracks.rights_changed("f:bob", Level::MouseAndKeys, false);
    const Lines subscribed = program.subscriptions(bob);
    // Counting rather than searching also shows that the track is not there twice.
    EXPECT_EQ(std::ranges::count(subscribed, std::string("input")), input_core ? 1 : 0)
        << ::testing::PrintToString(subscribed);
    // With the controls off the rights hold no input: no track either way.
    tracks.rights_changed("f:bob", Level::MouseAndKeys, true);
    EXPECT_EQ(std::ranges::count(program.subscriptions(bob), std::string("input")), 0);
  }
}

}  // namespace
}  // namespace brindlet_app_host
