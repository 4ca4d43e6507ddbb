// The status tasks started over the program's real parts: they run, write what
// they measure into the model service, and each one ends when its set is aborted.
#include "brindlet_app_host/tasks/spawn.hpp"
#include "brindlet_input/log_injector.hpp"
#include "brindlet_media_host/input.hpp"

#include "brindlet_app_host/program/families.hpp"

#include "brindlet_msp_quic/session.hpp"
#include "support/quiet_link.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace brindlet_app_host;
using namespace brindlet_app_host::tasks;
using brindlet_model::ModelRecord;
using brindlet_model::Value;
using brindlet_pipeline::OutletError;
using brindlet_pipeline::TrackRecord;
namespace netcheck = brindlet_net::netcheck;
using namespace std::chrono_literals;

/// A facts sender that keeps the facts it took, decoded.
struct SpawnKeepingSender : brindlet_pipeline::RecordsSender {
  // Not owned: it points at the rig's `facts`, so nothing may be sent once that vector is gone.
  std::vector<ModelRecord::Fact>* kept;
  explicit SpawnKeepingSender(std::vector<ModelRecord::Fact>* kept) : kept(kept) {}
  // A record that does not decode fails the test but is still reported as sent, so the service
  // carries on. Decoded records other than facts are dropped.
  std::expected<void, OutletError> send(const TrackRecord& record) override {
    auto decoded = ModelRecord::decode(record.kind, record.body);
    EXPECT_TRUE(decoded.has_value());
    if (decoded) {
      if (const auto* fact = decoded->get_if<ModelRecord::Fact>()) kept->push_back(*fact);
    }
    return {};
  }
};

/// Three servers that all saw the same address and port.
std::vector<netcheck::ProbeResult> same_endpoint_three_times(const std::vector<netcheck::StunServer>&) {
  // The server list is ignored: three answers come back even though the rig names a single entry.
  // Equal addresses and ports are what lead to the direct_likely verdict checked below.
  std::vector<netcheck::ProbeResult> answers(3);
  for (auto& answer : answers) {
    netcheck::MappedAddress mapped;
    mapped.ip[0] = 203;
    mapped.ip[3] = 7;
    mapped.port = 40000;
    answer.mapped = mapped;
  }
  return answers;
}

brindlet_model::PersonRow spawn_row(std::string id) {
  brindlet_model::PersonRow r;
  r.id = std::move(id);
  r.name = "Ada";
  return r;
}

/// A link whose round-trip time is given.
struct TimedLink : brindlet_msp_quic::test_support::QuietLink {
  // nullopt means that no sample exists yet, which is different from a delay of zero.
  std::optional<std::chrono::nanoseconds> rtt;
  TimedLink(Kind kind, std::optional<std::chrono::nanoseconds> rtt) : QuietLink(kind), rtt(rtt) {}
  std::optional<std::chrono::nanoseconds> round_trip() const override { return rtt; }
};

/// A live session of `person`, over `link` when one is given; `relayed` when it
/// came over a relay leg.
brindlet_msp_quic::session::SessionHandle session_of(asio::io_context& io, std::uint64_t id, std::string person,
                                                    std::shared_ptr<brindlet_msp_quic::binding::Link> link = nullptr,
                                                    bool relayed = false) {
  // Stays null when no link is given, and the control sender then holds no binding. That is the
  // session without a transport in the quality test.
  std::shared_ptr<brindlet_msp_quic::session::SessionShared> shared;
  if (link) {
    shared = std::make_shared<brindlet_msp_quic::session::SessionShared>(io.get_executor(),
                                                                         brindlet_msp_quic::DoorLimits::none());
    // `link` is moved into the binding here, and `shared` into the control sender below, so
    // neither may be used afterwards.
    shared->binding = std::make_shared<brindlet_msp_quic::Binding>(std::move(link), nullptr,
                                                                   brindlet_msp_quic::DatagramPrefix{}, 0);
  }
  return brindlet_msp_quic::session::SessionHandle{
      .control = brindlet_msp_quic::session::ControlSender(std::move(shared), io.get_executor()),
      .session_id = id,
      .session_number = 0,
      .identity = std::move(person),
      .hello = {},
      .welcome = {},
      .peer = {},
      .events = nullptr,
      .relayed = relayed};
}

/// A running host's parts with one participant (session 1) whose facts track is
/// open, and one live session (id 9) of the person "p1", who has a row.
struct SpawnRig {
  // Declared first so that it is destroyed last: the task set and the session handles below hold
  // its executor.
  asio::io_context io;
  // A separate thread handed to the tasks for blocking work, so that such work need not hold up
  // `io`.
  asio::thread_pool blocking{1};
  std::shared_ptr<StartParts> parts = std::make_shared<StartParts>();
  std::shared_ptr<HostModelService> service = std::make_shared<HostModelService>();
  std::shared_ptr<run::LiveSessions> live = std::make_shared<run::LiveSessions>();
  std::shared_ptr<run::TaskSet> set = std::make_shared<run::TaskSet>(io.get_executor());
  std::vector<ModelRecord::Fact> facts;

  SpawnRig() {
    // The tasks must get the same service that the tests read, or their results would land in
    // another model.
    parts->model_service = service;
    // Held to the end of the constructor, since the outlet and the host's rows belong to the
    // service's guarded state.
    std::lock_guard lock(service->mutex());
    brindlet_pipeline::SessionRights rights;
    rights.session = brindlet_pipeline::SessionId{1};
    // Asking for the outlet is enough to make the participant known. Its facts track counts as
    // open only once both the track and the sender are set.
    auto& outlet = service->facts_outlet(rights);
    outlet.track = brindlet_pipeline::TrackName::parse("facts").value();
    outlet.sender = std::make_unique<SpawnKeepingSender>(&facts);
    service->host().people.push_back(spawn_row("p1"));
    // Participant 1 and live session 9 are separate entries under different numbers: facts go out
    // through the first, while activity and quality are measured on the second.
    live->add(session_of(io, 9, "p1"));
  }

  // Shortens the periods to 10 ms, so that several rounds fit into the 100 ms that tests let pass.
  // The network check is configured only on request, and its probe is replaced by fixed answers.
  ProgramTaskInputs inputs(bool net_check) {
    ProgramTaskInputs in;
    in.parts = parts;
    in.live = live;
    in.blocking = blocking.get_executor();
    if (net_check) in.net_check = NetworkCheckTask::Config{.entries = {"stun:127.0.0.1:3478"},
                                                           .probe = same_endpoint_three_times};
    in.revisions_interval = 10ms;
    in.quality_interval = 10ms;
    in.rewind_period = 10ms;
    return in;
  }

  /// Runs the runtime until `done` holds or `limit` has passed.
  template <class Pred>
  bool run_until(Pred done, std::chrono::steady_clock::duration limit = 20s) {
    // Measured in real time. `done` is called only between the 5 ms slices, so it may lock the
    // service mutex without holding it while the tasks run on this thread.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) io.run_for(5ms);
    // Asked once more, so a condition that came true in the last slice still counts.
    return done();
  }

  std::size_t facts_of(std::string_view kind) {
    return static_cast<std::size_t>(
        std::count_if(facts.begin(), facts.end(), [&](const auto& f) { return f.kind == kind; }));
  }

  /// Aborts the set and runs until it is empty; true when it emptied in time.
  bool abort_and_drain() {
    // The abort only asks the tasks to stop. Their coroutines still need `io` to run before the
    // set is empty, hence the loop at the end.
    set->abort();
    bool empty = false;
    // The copied pointer `s` keeps the set alive while this coroutine is suspended.
    asio::co_spawn(
        io, [s = set, &empty]() -> asio::awaitable<void> {
          co_await s->until_empty();
          empty = true;
        },
        asio::detached);
    return run_until([&] { return empty; });
  }
};

TEST(ProgramTasks, EveryTaskRunsAndEndsWithItsSet) {
  SpawnRig rig;
  const auto tasks = spawn_program_tasks(*rig.set, rig.io.get_executor(), rig.inputs(true));
  EXPECT_EQ(tasks.started,
            (std::vector<std::string>{"activity", "rewind_status", "viewer_quality", "model_revisions",
                                      "network_check"}));
  // The network check ends by itself once its verdict is in the model.
  ASSERT_TRUE(rig.run_until([&] {
    std::lock_guard lock(rig.service->mutex());
    return rig.service->status().reach_verdict.has_value();
  }));
  {
    std::lock_guard lock(rig.service->mutex());
    EXPECT_EQ(rig.service->status().reach_verdict, ReachVerdict::direct_likely);
  }
  // The verdict is stored shortly before the check leaves the set, so the count is waited for as
  // well. A "buffer" fact arrives even though these inputs name no rewind source.
  ASSERT_TRUE(rig.run_until([&] { return rig.facts_of("buffer") >= 1 && rig.set->running() == 5; }));
  // The periodic tasks keep ticking: a few rounds pass, nothing ends.
  rig.io.run_for(100ms);
  EXPECT_EQ(rig.set->running(), 5u) << "the four long tasks and the abort bell ringer";

  ASSERT_TRUE(rig.abort_and_drain()) << rig.set->running() << " tasks still running after the abort";
  EXPECT_EQ(rig.set->running(), 0u);
  // Nothing of the tasks is left on the runtime.
  rig.io.restart();
  // Zero means that no handler was ready to run. Without the restart before it, a context that had
  // run out of work would stay stopped, and poll() would return 0 whatever was queued.
  EXPECT_EQ(rig.io.poll(), 0u);
}

TEST(ProgramTasks, WithoutTheNetworkCheckNoVerdictIsStored) {
  SpawnRig rig;
  const auto tasks = spawn_program_tasks(*rig.set, rig.io.get_executor(), rig.inputs(false));
  EXPECT_EQ(std::count(tasks.started.begin(), tasks.started.end(), "network_check"), 0);
  // An absence cannot be waited for, so a fixed time passes, room for about ten rounds of the 10
  // ms tasks.
  rig.io.run_for(100ms);
  {
    std::lock_guard lock(rig.service->mutex());
    EXPECT_FALSE(rig.service->status().reach_verdict.has_value());
  }
  ASSERT_TRUE(rig.abort_and_drain());
}

TEST(ProgramTasks, RecordedRevisionsAreRepeatedFifteenTimes) {
  SpawnRig rig;
  {
    std::lock_guard lock(rig.service->mutex());
    // True means that the participant was found and the revision kept; session 2 below has no
    // participant and gets false.
    ASSERT_TRUE(rig.service->record_revision(brindlet_pipeline::SessionId{1}, "host", 7));
    ASSERT_TRUE(rig.service->record_revision(brindlet_pipeline::SessionId{1}, "device", 3));
    EXPECT_FALSE(rig.service->record_revision(brindlet_pipeline::SessionId{2}, "host", 1)) << "no such participant";
    // Two revisions were recorded, yet the counter is 15 and not 30: a recording sets it afresh
    // instead of adding to it.
    EXPECT_EQ(rig.service->participant(brindlet_pipeline::SessionId{1})->state.revs_left, 15);
  }
  const auto tasks = spawn_program_tasks(*rig.set, rig.io.get_executor(), rig.inputs(false));
  // Each round sends one fact and lowers the counter, so 15 rounds at 10 ms take roughly 150 ms.
  ASSERT_TRUE(rig.run_until([&] {
    std::lock_guard lock(rig.service->mutex());
    return rig.service->participant(brindlet_pipeline::SessionId{1})->state.revs_left == 0;
  }));
  // A few more ticks send nothing more.
  rig.io.run_for(100ms);
  ASSERT_EQ(rig.facts_of("model.revs"), 15u);
  const auto it = std::find_if(rig.facts.begin(), rig.facts.end(), [](const auto& f) { return f.kind == "model.revs"; });
  // One fact carries both revisions, which is why two recordings give 15 facts in total and not 15
  // for each name.
  const auto* data = it->data.if_map();
  ASSERT_NE(data, nullptr);
  std::vector<std::string> keys;
  for (const auto& [key, value] : *data) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"device", "host"})) << "keys in byte order";
  EXPECT_EQ(it->data.get("host"), Value(std::uint64_t{7}));
  ASSERT_TRUE(rig.abort_and_drain());
}

TEST(ProgramTasks, ExpiredRecentlyRemovedEntriesGo) {
  SpawnRig rig;
  {
    std::lock_guard lock(rig.service->mutex());
    brindlet_model::RecentlyRemoved gone;
    gone.id = "old";
    gone.expires_at = 1;  // long past
    brindlet_model::RecentlyRemoved kept;
    kept.id = "new";
    // The largest possible time, so this entry cannot run out during the test.
    kept.expires_at = std::numeric_limits<std::int64_t>::max();
    rig.service->host().recently_removed = {gone, kept};
  }
  const auto tasks = spawn_program_tasks(*rig.set, rig.io.get_executor(), rig.inputs(false));
  ASSERT_TRUE(rig.run_until([&] {
    std::lock_guard lock(rig.service->mutex());
    return rig.service->host().recently_removed.size() == 1;
  }));
  {
    std::lock_guard lock(rig.service->mutex());
    EXPECT_EQ(rig.service->host().recently_removed.front().id, "new");
    // Dropping an entry counts as a change of the host. At least one is asked for, because other
    // tasks may add changes of their own.
    EXPECT_GE(rig.service->status().host_changes, 1u);
  }
  ASSERT_TRUE(rig.abort_and_drain());
}

TEST(ProgramTasks, ViewerQualityAndRouteReachThePeopleRows) {
  using Kind = brindlet_msp_quic::binding::Link::Kind;
  // One viewer's connection and what should be stored for it. `relayed` is separate from `kind`
  // because a relay leg can also run over QUIC, where the kind alone would give a direct route.
  struct Case {
    const char* person;
    Kind kind;
    std::optional<std::chrono::nanoseconds> rtt;
    ViewerQuality expected;
    bool relayed = false;
  };
  // The first two rows sit on either side of the limit: 119.9 ms is cut to 119 and leaves the flag
  // false, while 120 ms sets it. Without a sample the delay is stored as 0 with the flag false.
  const std::vector<Case> cases{
      {"fast", Kind::Quic, 119'900us, {Quality{119, false}, Route::direct}},
      {"slow", Kind::Quic, 120ms, {Quality{120, true}, Route::direct}},
      {"relayed", Kind::Carrier, std::nullopt, {Quality{0, false}, Route::relay}},
      // A relay leg over QUIC looks like a direct connection but for its door.
      {"relayed_quic", Kind::Quic, 30ms, {Quality{30, false}, Route::relay}, true},
      // "p1": a session without a transport yet has no delay sample.
      {"p1", Kind::Quic, std::nullopt, {Quality{0, false}, Route::direct}},
  };
  SpawnRig rig;
  std::uint64_t id = 100;
  for (const auto& c : cases) {
    // The rig has already given "p1" a row and a session without a link, so adding either again
    // would make a duplicate.
    if (std::string_view(c.person) == "p1") continue;
    rig.live->add(session_of(rig.io, ++id, c.person, std::make_shared<TimedLink>(c.kind, c.rtt), c.relayed));
    std::lock_guard lock(rig.service->mutex());
    rig.service->host().people.push_back(spawn_row(c.person));
  }
  // A live session whose person has no row, to show that the row and not the session decides who
  // gets an entry.
  rig.live->add(session_of(rig.io, ++id, "no_row"));
  const auto tasks = spawn_program_tasks(*rig.set, rig.io.get_executor(), rig.inputs(false));
  ASSERT_TRUE(rig.run_until([&] {
    std::lock_guard lock(rig.service->mutex());
    // Four people are added and "p1" was there already, which gives the five cases. An entry for
    // "no_row" would make it six, and the wait would run out.
    return rig.service->status().people.size() == cases.size();
  }));
  {
    std::lock_guard lock(rig.service->mutex());
    const auto& people = rig.service->status().people;
    for (const auto& c : cases) {
      ASSERT_TRUE(people.contains(c.person)) << c.person;
      EXPECT_EQ(people.at(c.person).quality, c.expected.quality) << c.person;
      EXPECT_EQ(people.at(c.person).route, c.expected.route) << c.person;
    }
    EXPECT_FALSE(people.contains("no_row")) << "nobody gets a quality without a row";
    EXPECT_GE(rig.service->status().host_changes, 1u);
    // The row goes: so does its entry.
    (void)rig.service->host().take_person("slow");
  }
  // The entry is not removed along with the row. It goes when a later quality round finds the row
  // missing.
  ASSERT_TRUE(rig.run_until([&] {
    std::lock_guard lock(rig.service->mutex());
    return !rig.service->status().people.contains("slow");
  }));
  ASSERT_TRUE(rig.abort_and_drain());
}

// A sender that takes every record, for the viewers' input tracks.
class TakingRecords final : public brindlet_pipeline::RecordsSender {
 public:
  std::expected<void, brindlet_pipeline::OutletError> send(const brindlet_pipeline::TrackRecord&) override {
    return {};
  }
};

// The person's `activity` facts: true once, then, after the active span, false.
void expect_active_then_idle(SpawnRig& rig, const std::string& person) {
  // Waits for exactly two facts, with more time than the default because the second one comes only
  // after the active span has passed. The order in `facts` is the order of arrival.
  ASSERT_TRUE(rig.run_until([&] { return rig.facts_of("activity") == 2; }, 30s));
  std::vector<ModelRecord::Fact> activity;
  std::copy_if(rig.facts.begin(), rig.facts.end(), std::back_inserter(activity),
               [](const auto& f) { return f.kind == "activity"; });
  EXPECT_EQ(activity[0].data, activity_fact(person, true));
  EXPECT_EQ(activity[1].data, activity_fact(person, false));
}

TEST(ProgramTasks, AViewersInputRecordGivesActivityInTheModel) {
  namespace bp = brindlet_pipeline;
  SpawnRig rig;
  // "p1"'s session 9 is number 4 in the track table; number 6 has no live session.
  {
    auto handle = session_of(rig.io, 9, "p1");
    handle.session_number = 4;
    // The handle that the rig added has session number 0, so the whole list is replaced. This has
    // to happen before inputs() copies the pointer for the tasks.
    rig.live = std::make_shared<run::LiveSessions>();
    rig.live->add(handle);
  }
  const auto tasks = spawn_program_tasks(*rig.set, rig.io.get_executor(), rig.inputs(false));
  auto actions = std::make_shared<ViewerActions>();
  // Input arrives under track-table numbers, while the activity task expects live session ids.
  // This target translates, here from 4 to 9, and can be built only once the tasks have returned
  // their sender.
  actions->set_target(actions_to_activity(rig.io.get_executor(), rig.live, tasks.activity));
  auto runtime = brindlet_input::InputRuntime::start(
      brindlet_input::InputConfig::defaults(), std::make_unique<brindlet_input::LogInjector>(),
      std::make_unique<brindlet_input::LogPadDriver>(), std::make_unique<brindlet_input::UnknowingDesktopProbe>());
  ASSERT_TRUE(runtime.has_value());
  brindlet_media_host::input::InputFamily::Parts parts;
  parts.input = runtime->share();
  // The captured copy keeps `actions` alive for as long as the input family may call it.
  parts.acted = [actions](std::uint64_t session) { actions->acted(session); };
  brindlet_media_host::input::InputFamily input(std::move(parts));
  const auto track = bp::TrackName::parse("input").value();
  // Both numbers get an open track, so what holds number 6 back is its missing live session and
  // not a closed track.
  for (std::uint64_t number : {6, 4}) {
    bp::SessionRights rights;
    rights.session = bp::SessionId{number};
    ASSERT_TRUE(input.open(rights, track, bp::Outlet(std::make_unique<TakingRecords>())).has_value());
  }
  const std::uint8_t body[14] = {1};
  // The record is accepted as input but must give no activity. It goes first, so a wrong fact from
  // it would show up in the facts checked below.
  ASSERT_TRUE(input.accept_records(bp::SessionId{6}, track, bp::TrackRecord{body, 1, 1, 0}).has_value());
  ASSERT_TRUE(input.accept_records(bp::SessionId{4}, track, bp::TrackRecord{body, 1, 1, 0}).has_value());
  // One viewer acted once: active, then, after the active span, not.
  expect_active_then_idle(rig, "p1");
  // Unhooks the viewers' actions from the activity task before the set is aborted, so a later
  // action is not sent to a task that has ended.
  actions->set_target({});
  ASSERT_TRUE(rig.abort_and_drain());
}

TEST(ProgramTasks, AnActionIsPublishedAsActivityThenEnds) {
  SpawnRig rig;
  {
    // A participant whose facts track is not open: facts must not pile up for it.
    std::lock_guard lock(rig.service->mutex());
    // The outlet is asked for but gets neither track nor sender, which leaves participant 2 known
    // and its track closed.
    brindlet_pipeline::SessionRights rights;
    rights.session = brindlet_pipeline::SessionId{2};
    (void)rig.service->facts_outlet(rights);
  }
  const auto tasks = spawn_program_tasks(*rig.set, rig.io.get_executor(), rig.inputs(false));
  tasks.activity.send(9);   // the live session of "p1"
  tasks.activity.send(77);  // no such session: nothing
  expect_active_then_idle(rig, "p1");
  {
    std::lock_guard lock(rig.service->mutex());
    // Two activity facts were published in the meantime, and neither was queued for participant 2.
    EXPECT_TRUE(rig.service->participant(brindlet_pipeline::SessionId{2})->facts.queue.empty());
  }
  ASSERT_TRUE(rig.abort_and_drain());
}

/// A rewind buffer holding a fixed amount.
struct HeldBuffer : RewindSource {
  bool keeping() override { return true; }
  // The byte count lies just above 2.5 million, so the 3 expected in "held_mb" below shows that
  // the value is not simply cut down to 2.
  RewindHeld held() override { return {.held_s = 42, .clip_s = 30, .bytes = 2'500'001, .private_app = false}; }
};

TEST(ProgramTasks, RewindStatusKeepsHeldSecondsAndDropsClipsWhoseTimeIsUp) {
  SpawnRig rig;
  {
    std::lock_guard lock(rig.service->mutex());
    auto& host = rig.service->host();
    host.rewind = brindlet_model::RewindRecord{};
    host.rewind->on = true;
    // The pump has written that the picture is live: the buffer keeps moments.
    host.share.state = brindlet_model::ShareState::live();
    host.clips = brindlet_model::ClipsRecord{};
    brindlet_model::ClipEntry done;
    done.id = "done";
    done.goes_at = 1;
    brindlet_model::ClipEntry waiting;
    waiting.id = "waiting";
    waiting.goes_at = std::numeric_limits<std::int64_t>::max();
    host.clips->mine = {done, waiting};
  }
  auto in = rig.inputs(false);
  // Set before the tasks start, since the inputs are moved into the spawn call.
  in.rewind = std::make_shared<HeldBuffer>();
  const auto tasks = spawn_program_tasks(*rig.set, rig.io.get_executor(), std::move(in));
  // Only the held seconds are waited for. The state, the clip seconds and the dropped clip are
  // checked right afterwards, so they must be written no later than this value.
  ASSERT_TRUE(rig.run_until([&] {
    std::lock_guard lock(rig.service->mutex());
    return rig.service->status().rewind_held_s == 42;
  }));
  {
    std::lock_guard lock(rig.service->mutex());
    const auto& host = rig.service->host();
    EXPECT_EQ(rig.service->status().clips_held_s, 30u);
    EXPECT_EQ(host.rewind->state, brindlet_model::RewindState::Keeping);
    ASSERT_EQ(host.clips->mine.size(), 1u);
    EXPECT_EQ(host.clips->mine.front().id, "waiting");
  }
  ASSERT_TRUE(rig.run_until([&] { return rig.facts_of("buffer") >= 1; }));
  const auto buffer = std::find_if(rig.facts.begin(), rig.facts.end(), [](const auto& f) { return f.kind == "buffer"; });
  EXPECT_EQ(buffer->data.get("held_mb"), Value(std::uint64_t{3}));
  ASSERT_TRUE(rig.abort_and_drain());
}

TEST(ProgramTasks, AnIdleGuestIsTakenOutAndItsSessionEnded) {
  SpawnRig rig;
  // Read from the shared parts, so it is set before the tasks start. One second keeps the real
  // waiting time short.
  rig.parts->idle_limit = std::chrono::seconds(1);
  {
    std::lock_guard lock(rig.service->mutex());
    auto& host = rig.service->host();
    auto guest = spawn_row("g1");
    guest.came_by = brindlet_model::CameBy::Link;
    host.people.push_back(guest);
    host.view_link.reach = brindlet_model::ReachMode::Anywhere;
    // Counts the guest as the link's one viewer, so that taking it out should bring the number
    // back to 0.
    host.view_link.viewers = 1;
  }
  rig.live->add(session_of(rig.io, 10, "g1"));
  const auto tasks = spawn_program_tasks(*rig.set, rig.io.get_executor(), rig.inputs(false));
  // The guest holds the input and acts once, then nothing more.
  tasks.activity_book->input_opened("g1", steady_now());
  // Live session 10 belongs to "g1". With no action after this one, the idle limit of 1 s runs
  // from here in real time.
  tasks.activity.send(10);
  ASSERT_TRUE(rig.run_until([&] {
    std::lock_guard lock(rig.service->mutex());
    return rig.service->host().find_person("g1") == nullptr;
  }));
  {
    std::lock_guard lock(rig.service->mutex());
    const auto& host = rig.service->host();
    ASSERT_NE(host.find_person("p1"), nullptr) << "only the idle guest goes";
    EXPECT_EQ(host.view_link.viewers, 0u);
    // The task's flush handed the outcome over to the program.
    EXPECT_TRUE(host.outcomes.empty());
    // The outcome has left the host's own list and appears here exactly once, naming the guest
    // alone and the idle reason.
    const auto& handed = rig.service->core()->handed_outcomes();
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed.front(), brindlet_model::Outcome(brindlet_model::outcome::EndSessions{
                                  {"g1"}, brindlet_model::EndReason::Idle}));
    // The guest reads why in its own row until its session closes.
    ASSERT_TRUE(host.kept_sessions.contains("g1"));
    EXPECT_EQ(host.kept_sessions.at("g1").phase, brindlet_model::SessionPhase::ended("idle"));
  }
  // Gone once is enough: the deadline already acted on is not acted on again.
  rig.io.run_for(300ms);
  {
    std::lock_guard lock(rig.service->mutex());
    // Both lists are added up, so a second outcome would be noticed whether or not it had been
    // handed over yet.
    EXPECT_EQ(rig.service->host().outcomes.size() + rig.service->core()->handed_outcomes().size(), 1u);
  }
  ASSERT_TRUE(rig.abort_and_drain());
}

TEST(ProgramTasks, IdleRemovalOfSomeoneWithoutARowChangesNothing) {
  SpawnRig rig;
  // Built directly on the rig's sessions and service. No tasks are started, so there is no set to
  // drain at the end.
  LiveActivity activity(rig.live, rig.service);
  activity.end_idle("nobody", 5000);
  std::lock_guard lock(rig.service->mutex());
  // The one row is "p1" from the rig. An unknown person must leave rows, outcomes, change count
  // and kept sessions untouched.
  EXPECT_EQ(rig.service->host().people.size(), 1u);
  EXPECT_TRUE(rig.service->host().outcomes.empty());
  EXPECT_TRUE(rig.service->core()->handed_outcomes().empty());
  EXPECT_EQ(rig.service->status().host_changes, 0u);
  EXPECT_TRUE(rig.service->host().kept_sessions.empty());
}

}  // namespace
