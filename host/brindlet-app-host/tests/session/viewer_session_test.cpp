/*
 * Runs whole viewer sessions through the `sessions` coroutine, from the admission at the acceptor
 * until the person has left, with doubles for the gate, the model, the media run and the marks.
 * `start` admits a join, spawns its session task and waits until the session is live or over. A
 * test then ends the media run, as a dropped connection would, or calls `close_session`, as the
 * program would, and looks at what remains in the doubles and in the program's tables. Session
 * tasks advance only while `run_until` runs the fixture's io_context, so a wait for their effects
 * has to go through it. The grace for kept visits runs in real time.
 */
#include "brindlet_app_host/session/viewer_session.hpp"

#include "brindlet_media_host/driver.hpp"
#include "brindlet_pipeline/rights.hpp"
#include "session/acceptor_doubles.hpp"

#include <gtest/gtest.h>

#include "support/null_session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <set>

namespace brindlet_app_host::session {
namespace {

namespace bp = brindlet_pipeline;
namespace ba = brindlet_admission;
namespace mq = brindlet_msp_quic;
using namespace std::chrono_literals;
using brindlet_model::CameBy;
using brindlet_model::Scope;

// Holds people and grants in plain maps that tests also read and edit directly. `moments` records
// arrivals and leavings in call order, so a test can tell a person who stayed from one who left
// and arrived again.
class ModelDouble final : public SessionModel {
 public:
  Scope scope() const override { return scope_; }
  void set_grant(bp::SessionId s, const ParticipantGrant& g) override { grants[s.value] = g; }
  void remove_grant(bp::SessionId s) override { grants.erase(s.value); }
  std::optional<PersonRow> person(const std::string& id) const override {
    const auto it = people.find(id);
    if (it == people.end()) return std::nullopt;
    return it->second;
  }
  // Replaces the row of a person already present but still logs the arrival, so a repeated arrival
  // shows as a second moment instead of vanishing in the map.
  void arrive(const PersonRow& row) override {
    people[row.id] = row;
    moments.push_back("person.joined " + row.id);
  }
  // Logs the leaving even when no such person exists, so an extra call would show. The time passed
  // in is ignored.
  void leave(const std::string& id, std::int64_t) override {
    people.erase(id);
    moments.push_back("person.left " + id);
  }
  // Changes the row only if the person is already there, but records the call either way. A switch
  // restored before `arrive` would therefore appear in `restored` and be missing from the row.
  void restore_clipboard_switch(const std::string& id, bool on) override {
    if (const auto it = people.find(id); it != people.end()) it->second.clipboard = on;
    restored.emplace_back(id, on);
  }
  // Answers from the set of allowed ids, not from the row's own `clipboard` switch; a test that
  // wants the clipboard right must fill the set.
  bool clipboard_allowed(const std::string& id) override { return clipboard.contains(id); }

  // Everyone by default, so tests about other matters are not turned away by the scope.
  Scope scope_ = Scope::Everyone;
  std::map<std::uint64_t, ParticipantGrant> grants;
  std::map<std::string, PersonRow> people;
  std::vector<std::string> moments;
  std::vector<std::pair<std::string, bool>> restored;
  /// The people the model lets exchange the clipboard.
  std::set<std::string> clipboard;
};

// The media run lasts until the session is closed (by the program or the
// test, standing for the viewer going away).
class MediaDouble final : public MediaRun {
 public:
  explicit MediaDouble(boost::asio::io_context& io) : io_(io) {}
  // Records the plan and then waits on a timer that does not expire by itself, so the run lasts
  // until `end` cancels it.
  boost::asio::awaitable<void> run(const ViewerSession& s, const PendingAdmission&, const MediaPlan& plan) override {
    plans[s.id.value] = plan;
    // A copy of the shared pointer, which keeps the timer alive across the wait.
    auto timer = timer_of(s.id.value);
    boost::system::error_code error;
    // Cancelling completes the wait with an error. Redirected into `error`, it lets the coroutine
    // return normally; without that the await would throw and a plain end would look like a failed
    // media run.
    co_await timer->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, error));
  }
  // Cancelling wakes only a wait that is already pending: an `end` that comes before `run` has
  // reached its wait is lost, and the run then waits on. For a session that never got as far as
  // media it merely creates an unused timer.
  void end(std::uint64_t id) { timer_of(id)->cancel(); }
  std::shared_ptr<boost::asio::steady_timer> timer_of(std::uint64_t id) {
    // Whichever of `run` and `end` asks first creates the timer, and both then work on the same
    // one. The reference writes the new timer straight into the map.
    auto& t = timers[id];
    if (!t) {
      t = std::make_shared<boost::asio::steady_timer>(io_);
      t->expires_at(boost::asio::steady_timer::time_point::max());
    }
    return t;
  }
  std::map<std::uint64_t, MediaPlan> plans;

 private:
  boost::asio::io_context& io_;
  std::map<std::uint64_t, std::shared_ptr<boost::asio::steady_timer>> timers;
};


// The key is "f:" plus the person whatever `came_by` says, so tests for own devices or link
// visitors that care about the key set it themselves. The admission's own name is empty, which
// makes the client's name from the hello count. `returning` marks a visit that comes back, as
// opposed to a new arrival.
ba::AdmissionResult person_admission(std::string person, std::string visit, CameBy came_by = CameBy::Friend,
                                     bool returning = false) {
  ba::AdmissionResult r;
  r.admission.kind = ba::PassKind{};
  r.admission.grant.standing = ba::Grant::Standing::full;
  r.admission.person = ba::AdmissionPerson{person, "", std::nullopt};
  r.admission.came_by = came_by;
  r.visit_id = std::move(visit);
  r.visit_secret = "s";
  r.person_key = "f:" + person;
  r.returning = returning;
  return r;
}

// What a test sees of one session task. `outcome` stays empty while the task runs and then holds
// success or the error text, so `has_value()` on the outer optional means "ended", not "ended
// well". `closes` collects the codes passed to the session's close callback.
struct Started {
  std::uint64_t id = 0;
  std::optional<std::expected<void, std::string>> outcome;
  std::vector<std::uint8_t> closes;
};

struct ViewerSessionFixture : ::testing::Test {
  // Declared before the members that use it: the media double keeps a reference to it and the
  // program holds its executor, so it must be built first and destroyed after the fixture lets go
  // of them.
  boost::asio::io_context io;
  std::shared_ptr<testing::GateDouble> gate = std::make_shared<testing::GateDouble>();
  std::shared_ptr<ModelDouble> model = std::make_shared<ModelDouble>();
  std::shared_ptr<MediaDouble> media = std::make_shared<MediaDouble>(io);
  std::shared_ptr<brindlet_media_host::TrackTable> table =
      std::make_shared<brindlet_media_host::TrackTable>(std::make_shared<bp::TrackGate>());
  std::shared_ptr<SessionProgram> program = std::make_shared<SessionProgram>();
  // Held by pointer because the callbacks made in `start` and `run_session` keep a reference to
  // their `Started`. Growing the vector moves the pointers, not the objects.
  std::vector<std::unique_ptr<Started>> started;
  /// Changes each session `start` makes before it runs.
  std::function<void(ViewerSession&)> shape_session;

  // The acceptor and the tests share one track table, so a test can look up what the acceptor and
  // the session did there. Hooks such as `said_goodbye`, `fit_tier` or `marks` are not set here; a
  // test that needs one sets it before `start`.
  void SetUp() override {
    AcceptorParts parts;
    parts.table = table;
    parts.make_link = [] { return std::make_shared<bp::test_support::NullLink>(); };
    program->acceptor = Acceptor::make(std::move(parts));
    program->acceptor->set_gate(gate);
    program->executor = io.get_executor();
    program->model = model;
    program->media = media;
    // Real time: checks on a visit kept after a drop have to run within these 300 ms, and tests
    // that wait for the leaving take at least that long.
    program->visit_grace = 300ms;
  }

  // Admits a join with `admission` at the acceptor and starts its session task.
  Started& start(ba::AdmissionResult admission, std::string client_name = "laptop", float refresh_hz = 0) {
    // The gate gives this answer when the acceptor asks it, so it has to be in place before
    // `accept`.
    gate->answer = std::move(admission);
    testing::Join join;
    const auto outcome = program->acceptor->accept(join.request());
    auto& s = *started.emplace_back(std::make_unique<Started>());
    // `std::get` throws if the join was not admitted, so a refusal at the door fails the test
    // here. Refusals that tests expect come later, from the session task.
    s.id = std::get<mq::Admitted>(outcome).session_number;
    ViewerSession session;
    session.id = bp::SessionId{s.id};
    session.hello.client.name = std::move(client_name);
    session.hello.display.refresh_hz = refresh_hz;
    session.offered = {"video.main", "audio"};
    // Runs after the defaults are filled in, so a test can replace the offer or the hello, and
    // before the close callback is set, which it therefore cannot replace.
    if (shape_session) shape_session(session);
    // Stands for the connection: a close is recorded and also ends the media run. Without the
    // second step a session closed by the program would wait for its media for good.
    session.close = [&s, this](std::uint8_t code) {
      s.closes.push_back(code);
      media->end(s.id);
    };
    run_session(s, std::move(session));
    // Either result ends the wait, since a refused session never becomes live. Tests then assert
    // `live` or `outcome` to say which one they expect.
    run_until([&] { return s.outcome.has_value() || live(s.id); });
    return s;
  }
  void run_session(Started& s, ViewerSession session) {
    // The coroutine does its work when the context runs, not in this call. An exception that
    // escapes it is rethrown from the handler, passes out of `run_for` and reaches the test, where
    // it counts as a failure.
    boost::asio::co_spawn(io, sessions(program, std::move(session)),
                          [&s](std::exception_ptr e, std::expected<void, std::string> outcome) {
                            if (e) std::rethrow_exception(e);
                            s.outcome = std::move(outcome);
                          });
  }
  // Runs the context in slices of 10 ms and looks at `pred` between them, so a change is seen up
  // to a slice late. Reaching the limit is not reported; the caller has to check the condition
  // afterwards.
  template <class Pred>
  void run_until(Pred pred, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred() && std::chrono::steady_clock::now() < deadline) {
      io.restart();  // a run that found no work stops the context
      io.run_for(10ms);
    }
  }
  bool live(std::uint64_t id) {
    std::lock_guard lock(program->tables->mutex);
    return program->tables->live.contains(bp::SessionId{id});
  }
  // Returns a copy made under the lock, so the caller can compare it while sessions go on changing
  // the table.
  std::map<std::string, KeptVisit> kept() {
    std::lock_guard lock(program->tables->mutex);
    return program->tables->kept_visits;
  }
};

TEST_F(ViewerSessionFixture, ASessionWithNoPendingAdmissionIsClosedWithCode2AndLeavesNothing) {
  // Built by hand instead of through `start`, because `start` would leave an admission at the
  // acceptor. Number 77 has none, and the session has to find that out by itself.
  Started s;
  s.id = 77;
  ViewerSession session;
  session.id = bp::SessionId{77};
  session.close = [&s](std::uint8_t code) { s.closes.push_back(code); };
  run_session(s, std::move(session));
  run_until([&] { return s.outcome.has_value(); });
  ASSERT_TRUE(s.outcome.has_value());
  EXPECT_EQ(*s.outcome, std::unexpected(std::string("session 77 was not admitted by this door")));
  EXPECT_EQ(s.closes, std::vector<std::uint8_t>{2});
  EXPECT_TRUE(model->grants.empty());
  EXPECT_FALSE(live(77));
}

TEST_F(ViewerSessionFixture, AnArrivingPersonIsKeptForTheGraceAfterADropThenLeaves) {
  // Sixty letters between spaces. The name is trimmed and then cut to forty, which leaves the 30 n
  // and the first 10 x.
  const std::string long_name = "  " + std::string(30, 'n') + std::string(30, 'x') + " ";
  auto& s = start(person_admission("p1", "v1"), long_name, 143.6f);
  ASSERT_TRUE(live(s.id));
  EXPECT_EQ(model->moments, std::vector<std::string>{"person.joined p1"});
  EXPECT_EQ(model->people["p1"].name, std::string(30, 'n') + std::string(10, 'x'));
  // The grant names the person by key, "f:p1", while the model's rows and the `by_person` table
  // use the id, "p1".
  EXPECT_EQ(model->grants[s.id],
            (ParticipantGrant{"f:p1", false, true, person_admission("p1", "v1").admission}))
      << "the grant carries the admission the model's grant is derived from";
  {
    std::lock_guard lock(program->tables->mutex);
    EXPECT_EQ(program->tables->live[bp::SessionId{s.id}].display_rate, 144u);
    EXPECT_EQ(program->tables->by_person["p1"], bp::SessionId{s.id});
    EXPECT_EQ(program->tables->by_visit["v1"], bp::SessionId{s.id});
  }
  EXPECT_EQ(media->plans[s.id].tier, "main");
  EXPECT_EQ(media->plans[s.id].video_track, "video.main");

  // The viewer's connection drops: its visit is kept, the person stays.
  const auto dropped = std::chrono::steady_clock::now();
  // Ends the media run without the close callback or `close_session`, which is what makes this a
  // drop. The visit is kept for that reason; a session closed by the program keeps none.
  media->end(s.id);
  run_until([&] { return s.outcome.has_value(); });
  ASSERT_EQ(s.outcome, (std::expected<void, std::string>{}));
  EXPECT_FALSE(live(s.id));
  EXPECT_EQ(kept(), (std::map<std::string, KeptVisit>{{"v1", {"p1", 1}}}));
  // The grant goes with the session, though the person's row stays for the grace.
  EXPECT_FALSE(model->grants.contains(s.id));
  EXPECT_TRUE(model->people.contains("p1"));
  EXPECT_TRUE(gate->forgotten.empty());

  // After the grace the person leaves and the gate forgets the visit.
  run_until([&] { return model->moments.size() == 2; });
  // The clock was read before the media run ended, so the grace can only have begun later. A slow
  // machine lengthens the measured time and cannot make this fail.
  EXPECT_GE(std::chrono::steady_clock::now() - dropped, 300ms);
  EXPECT_EQ(model->moments, (std::vector<std::string>{"person.joined p1", "person.left p1"}));
  EXPECT_EQ(gate->forgotten, std::vector<std::string>{"v1"});
  EXPECT_TRUE(kept().empty());
}

// A viewer's goodbye gives its place back at once: the gate forgets the visit
// (a view link's room is free for the next viewer) while the person's row stays
// for the grace as after a drop. A session that ended without a goodbye (the
// connection closed, dropped or timed out) keeps the visit counted until the
// grace ends, so its viewer can come back with it.
TEST_F(ViewerSessionFixture, AGoodbyeFreesTheVisitAtOnceADropKeepsItForTheGrace) {
  struct Case {
    const char* name;
    bool goodbye;
    bool freed_at_once;
  };
  const Case cases[] = {{"goodbye", true, true}, {"ended without a goodbye", false, false}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string person = "p" + std::to_string(++n);
    const std::string visit = "v" + std::to_string(n);
    // Answers for the whole case: the drop itself is the same `media->end` in both rows, and this
    // hook alone makes one of them a goodbye.
    program->said_goodbye = [&c](const PendingAdmission&) { return c.goodbye; };
    gate->forgotten.clear();
    auto& s = start(person_admission(person, visit));
    ASSERT_TRUE(live(s.id));
    media->end(s.id);
    run_until([&] { return s.outcome.has_value(); });
    EXPECT_EQ(gate->forgotten, c.freed_at_once ? std::vector<std::string>{visit} : std::vector<std::string>{});
    EXPECT_TRUE(model->people.contains(person)) << "the row stays for the grace";
    EXPECT_TRUE(kept().contains(visit));
    run_until([&] { return !model->people.contains(person); });
    EXPECT_EQ(model->moments.back(), "person.left " + person);
    // Holds in both cases. After a goodbye the entry made at once is enough for it, so it does not
    // say whether the gate is told again when the grace ends.
    EXPECT_EQ(gate->forgotten.back(), visit);
  }
}

// Once the host makes HEVC first, its default tiers ("guests") are HEVC and the
// H.264 ones carry the codec in their names. A Player started with `--codec h264`
// asks for H.264 in its Hello and lists only H.264: it gets the H.264 picture.
TEST_F(ViewerSessionFixture, ThePictureIsInTheCodecTheHelloAsksFor) {
  // Gives the session the codec of a tier by its name: "guests" and "guests_720" are HEVC here,
  // the two with "_h264" are H.264.
  program->fit_tier = [](std::string_view tier) -> std::optional<bp::VideoTierConfig> {
    bp::VideoTierConfig config;
    config.codec = tier.find("_h264") != std::string_view::npos ? bp::TierCodec::h264 : bp::TierCodec::hevc;
    return config;
  };
  // The offer has no "main" tier, so the subscription to "video.main" cannot be met by name and
  // the codec decides. Two offered tracks are H.264; the one offered first, "video.guests_h264",
  // is expected, not its 720 variant.
  shape_session = [](ViewerSession& session) {
    session.offered = {"video.guests", "video.guests_720", "video.guests_h264", "video.guests_h264_720", "audio"};
    brindlet_msp::Subscribe picture;
    picture.track = "video.main";
    picture.video = brindlet_msp::VideoParams{};
    picture.video->codec = "h264";
    session.hello.subscribe = {picture};
    session.hello.caps.codecs = {brindlet_msp::CodecCap{"h264", {}, 4096, 2304, 240}};
  };
  auto& s = start(person_admission("p1", "v1"));
  ASSERT_TRUE(live(s.id));
  EXPECT_EQ(media->plans[s.id].video_track, "video.guests_h264");
  EXPECT_EQ(media->plans[s.id].tier, "guests_h264");
  media->end(s.id);
  run_until([&] { return s.outcome.has_value(); });
}

TEST_F(ViewerSessionFixture, ARejoinWithinTheGraceTellsNoNewArrivalAndEndsTheGrace) {
  auto& first = start(person_admission("p1", "v1"));
  media->end(first.id);
  run_until([&] { return first.outcome.has_value(); });
  ASSERT_EQ(kept().size(), 1u);

  // The same visit id with `returning` set. Both matter: the id finds the kept visit, and the flag
  // tells a comeback from a new arrival.
  auto& again = start(person_admission("p1", "v1", CameBy::Friend, true));
  ASSERT_TRUE(live(again.id));
  EXPECT_TRUE(kept().empty());
  // Well past the first grace: nobody left, nobody arrived again.
  const auto deadline = std::chrono::steady_clock::now() + 900ms;
  // The predicate is the clock alone, so the context keeps running for three times the grace and a
  // leaving that was still due would show. The limit of 2 s lies beyond the 900 ms and does not
  // cut the wait short.
  run_until([&] { return std::chrono::steady_clock::now() >= deadline; }, 2s);
  EXPECT_EQ(model->moments, std::vector<std::string>{"person.joined p1"});
  EXPECT_TRUE(model->people.contains("p1"));
  EXPECT_TRUE(gate->forgotten.empty());
}

TEST_F(ViewerSessionFixture, ASecondSessionOfThePersonClosesTheFirstWhichThenLeavesThePersonBe) {
  // One person with two visit ids. The second session takes over `by_person`, and the first is
  // closed with the code for a lost transport. When the first task ends it is no longer the
  // person's session, so it neither makes them leave nor keeps its visit.
  auto& first = start(person_admission("p1", "vA"));
  auto& second = start(person_admission("p1", "vB"));
  run_until([&] { return first.outcome.has_value(); });
  EXPECT_EQ(first.closes, std::vector<std::uint8_t>{brindlet_media_host::close_code(bp::EndReason::TransportLost)});
  ASSERT_EQ(first.outcome, (std::expected<void, std::string>{}));
  EXPECT_TRUE(live(second.id));
  EXPECT_TRUE(model->people.contains("p1"));
  EXPECT_EQ(std::count(model->moments.begin(), model->moments.end(), "person.left p1"), 0);
  EXPECT_TRUE(kept().empty()) << "the first was not the person's session any more";
  EXPECT_EQ(gate->forgotten, std::vector<std::string>{"vA"}) << "the first visit is forgotten at once";
  {
    std::lock_guard lock(program->tables->mutex);
    EXPECT_EQ(program->tables->by_person["p1"], bp::SessionId{second.id});
    EXPECT_TRUE(program->tables->closing.empty());
  }
  // The program closing a session keeps no visit: the person leaves at once.
  close_session(program, bp::SessionId{second.id}, bp::EndReason::Kicked);
  run_until([&] { return second.outcome.has_value(); });
  EXPECT_EQ(second.closes, std::vector<std::uint8_t>{brindlet_media_host::close_code(bp::EndReason::Kicked)});
  // Checked as soon as the session has ended, with no wait for the grace in between.
  EXPECT_EQ(model->moments.back(), "person.left p1");
  EXPECT_TRUE(kept().empty());
}

TEST_F(ViewerSessionFixture, PeopleTheScopeDoesNotAdmitAreTurnedAway) {
  struct Case {
    Scope scope;
    CameBy came_by;
    bool waiting;
  };
  for (const auto& c : std::vector<Case>{{Scope::OnlyMe, CameBy::Friend, false},
                                         {Scope::OnlyMe, CameBy::OwnDevice, true},
                                         {Scope::Off, CameBy::OwnDevice, false}}) {
    model->scope_ = c.scope;
    gate->forgotten.clear();
    auto admission = person_admission("p2", "v2", c.came_by);
    // An own device would pass OnlyMe, so this row is refused for its waiting period alone.
    if (c.waiting) admission.admission.device.kind = ba::DeviceStanding::Kind::waiting;
    auto& s = start(admission);
    run_until([&] { return s.outcome.has_value(); });
    ASSERT_TRUE(s.outcome.has_value());
    EXPECT_EQ(*s.outcome,
              std::unexpected(std::string("not admitted by the scope: not_allowed what=person_arrived")));
    EXPECT_EQ(s.closes, std::vector<std::uint8_t>{2});
    // The acceptor had admitted the join before the scope was asked, so the refusal has to take
    // the session out of the track table again. The pointer is only compared with null and not
    // followed outside `with`.
    EXPECT_EQ(table->with([&](bp::Tracks& t) { return t.session(bp::SessionId{s.id}); }), nullptr);
    EXPECT_FALSE(model->grants.contains(s.id));
    EXPECT_EQ(gate->forgotten, std::vector<std::string>{"v2"});
    EXPECT_FALSE(live(s.id));
  }
  EXPECT_TRUE(model->moments.empty());
}

TEST_F(ViewerSessionFixture, AVisitThatComesBackAfterItsPersonLeftIsRefused) {
  // The visit says it is returning, but the model has no row for p3. Treating it as a new arrival
  // would bring back someone who has already left, so it is refused and its visit forgotten.
  auto& s = start(person_admission("p3", "v9", CameBy::Friend, true));
  run_until([&] { return s.outcome.has_value(); });
  ASSERT_TRUE(s.outcome.has_value());
  EXPECT_EQ(*s.outcome, std::unexpected(std::string("visit v9: its person has left")));
  EXPECT_EQ(s.closes, std::vector<std::uint8_t>{2});
  EXPECT_EQ(gate->forgotten, std::vector<std::string>{"v9"});
}

class MarksDouble final : public SessionMarks {
 public:
  // Reports `before` as the mode the person had until now. The session compares it with the new
  // mode to decide whether open strokes must end, so a test sets `before` to choose the change it
  // wants to see.
  std::optional<MarksMode> set_person(const MarksEntry& entry) override {
    entries.push_back(entry);
    return before;
  }
  void end_person_strokes(std::string_view key, std::uint64_t time_us) override {
    ended.emplace_back(std::string(key), time_us);
  }
  void sync_peer(bp::SessionId session, std::string_view key) override {
    peers[session.value] = std::string(key);
  }
  void remove_peer(bp::SessionId session, std::uint64_t) override { peers.erase(session.value); }

  std::optional<MarksMode> before;
  std::vector<MarksEntry> entries;
  std::vector<std::pair<std::string, std::uint64_t>> ended;
  std::map<std::uint64_t, std::string> peers;
};

std::uint32_t table_permissions(brindlet_media_host::TrackTable& table, std::uint64_t id) {
  return table.with([&](bp::Tracks& t) {
    const auto* entry = t.session(bp::SessionId{id});
    // A missing session gives all bits set, a value that no test expects, so it cannot pass for a
    // session without rights. The permissions are read inside `with`, while the entry is valid.
    return entry == nullptr ? 0xffffffffu : entry->permissions;
  });
}

TEST_F(ViewerSessionFixture, TheSessionTakesItsPersonsRightsAndFollowsTheirChanges) {
  // A returning visit whose person switched their controls off meanwhile: the
  // row decides, not the level the visit was admitted with.
  PersonRow row;
  // The row must be there before `start`, since a returning visit without one is refused. Row and
  // admission have the same level; only the row says that the controls are off.
  row.id = "p1";
  row.level = brindlet_model::Level::Controller;
  row.controls_off = true;
  model->people["p1"] = row;
  auto admission = person_admission("p1", "v1", CameBy::Friend, true);
  admission.admission.level = brindlet_model::Level::Controller;
  auto& s = start(admission);
  ASSERT_TRUE(live(s.id));
  EXPECT_EQ(table_permissions(*table, s.id), bp::level_bits(brindlet_model::Level::Controller, true));

  // The clipboard's bit is the model's to give, beside the level's bits; switching
  // one's own controls off leaves it (it is no input right).
  struct Change {
    brindlet_model::Level level;
    bool controls_off;
    bool clipboard;
    std::uint32_t bits;
  };
  // The clipboard adds 0x40: 0x1e becomes 0x5e. Controls off takes the input bits 0x1c away from
  // MouseAndKeys and leaves 0x02, the bits of WatchOnly, so with the clipboard the result is 0x42.
  // Each change replaces the earlier bits, so nothing carries over from one row to the next.
  for (const auto& c : std::vector<Change>{{brindlet_model::Level::MouseAndKeys, false, false, 0x1e},
                                           {brindlet_model::Level::MouseAndKeys, false, true, 0x5e},
                                           {brindlet_model::Level::MouseAndKeys, true, true, 0x42},
                                           {brindlet_model::Level::Controller, false, false, 0x06},
                                           {brindlet_model::Level::MouseAndKeys, true, false, 0x02},
                                           {brindlet_model::Level::WatchOnly, false, false, 0x02}}) {
    if (c.clipboard) {
      model->clipboard.insert("p1");
    } else {
      model->clipboard.erase("p1");
    }
    person_rights_changed(*program, "p1", c.level, c.controls_off);
    EXPECT_EQ(table_permissions(*table, s.id), c.bits)
        << static_cast<int>(c.level) << " off=" << c.controls_off << " clipboard=" << c.clipboard;
  }
  // Someone without a session changes nothing.
  person_rights_changed(*program, "nobody", brindlet_model::Level::MouseAndKeys, false);
  // 0x02 is what the last row of the loop left behind.
  EXPECT_EQ(table_permissions(*table, s.id), 0x02u);
}

TEST_F(ViewerSessionFixture, EachPersonGetsTheirMarksEntryAndTheSessionItsPeerUntilItEnds) {
  auto marks = std::make_shared<MarksDouble>();
  program->marks = marks;
  program->owner_name = [] { return std::string("Studio owner"); };
  struct Case {
    const char* what;
    ba::AdmissionResult admission;
    MarksEntry entry;
  };
  auto squad = person_admission("p2", "v2", CameBy::Squad);
  squad.admission.person->name = "Sam";
  auto own = person_admission("p3", "v3", CameBy::OwnDevice);
  own.admission.person->face = "🙂";
  own.person_key = "d:p3";
  // The second field is the face: the admission's own if it has one, otherwise the key. The colour
  // is computed from the face, so "d:p3" takes that of its emoji. The name is the admission's if
  // set ("Sam"), otherwise the client's "laptop"; the owner's comes from `owner_name`.
  const std::vector<Case> cases{
      {"the owner, without a row", testing::shell_admission("v0"),
       {"owner", "owner", "Studio owner", marks_colour("owner"), MarksMode::may_draw}},
      {"a friend without point and draw", person_admission("p1", "v1"),
       {"f:p1", "f:p1", "laptop", marks_colour("f:p1"), MarksMode::drawing_off}},
      {"a squad member", squad, {"f:p2", "f:p2", "Sam", marks_colour("f:p2"), MarksMode::squad}},
      {"an own device out of its waiting period", own,
       {"d:p3", "🙂", "laptop", marks_colour("🙂"), MarksMode::may_draw}},
  };
  for (const auto& c : cases) {
    marks->entries.clear();
    auto& s = start(c.admission);
    ASSERT_TRUE(live(s.id)) << c.what;
    ASSERT_EQ(marks->entries.size(), 1u) << c.what;
    EXPECT_EQ(marks->entries[0], c.entry) << c.what;
    EXPECT_EQ(marks->peers[s.id], c.entry.key) << c.what;
    // Each case ends its session before the next begins, and the peer must go with it.
    close_session(program, bp::SessionId{s.id}, bp::EndReason::Kicked);
    run_until([&] { return s.outcome.has_value(); });
    EXPECT_FALSE(marks->peers.contains(s.id)) << c.what << ": the peer outlived its session";
  }
  EXPECT_TRUE(marks->ended.empty()) << "no mode went from drawing to not drawing";

  // A person who was drawing and may no longer: their open strokes end at once.
  marks->before = MarksMode::may_draw;
  program->marks_now_us = [] { return std::uint64_t{5'000'000}; };
  start(person_admission("p4", "v4"));
  EXPECT_EQ(marks->ended, (std::vector<std::pair<std::string, std::uint64_t>>{{"f:p4", 5'000'000}}))
      << "strokes end on the marks hub's own clock";
}

// A video family that opens every track and keeps nothing.
class OpenVideo final : public bp::TrackFamily {
 public:
  bp::TrackInfo info() const override { return bp::infos::video; }
  // Accepts any track whatever the session's rights are and leaves the outlet unused, so an opened
  // video track depends on the session's choice alone.
  std::expected<bp::TrackMedia, bp::Refusal> open(const bp::SessionRights&, const bp::TrackName&,
                                                  bp::Outlet) override {
    return bp::TrackMedia{bp::VideoMedia{}};
  }
  void close(bp::SessionId, const bp::TrackName&) override {}
};

TEST_F(ViewerSessionFixture, VoiceClipboardInputTimerAndActivityFollowThePerson) {
  // Added before the first session so that its video track can really be opened; the input timer
  // is armed for a person who watches the screen.
  ASSERT_TRUE(table->with([](bp::Tracks& t) { return t.add_family(std::make_unique<OpenVideo>()); }));
  std::vector<std::pair<std::string, bool>> voices;
  std::vector<std::uint64_t> voice_forgotten;
  int timers = 0;
  program->set_voice_into = [&](const std::string& person, bool on) { voices.emplace_back(person, on); };
  program->forget_voice = [&](bp::SessionId id) { voice_forgotten.push_back(id.value); };
  program->arm_input_timer = [&] { ++timers; };
  program->clipboard_switches = std::make_shared<ClipboardSwitches>();
  // Remembered before the person arrives, as if from an earlier stay.
  program->clipboard_switches->by_person["p1"] = true;
  program->activity = std::make_shared<tasks::ActivityBook>();

  // A new arrival: its remembered clipboard switch comes back; no microphone yet.
  auto& first = start(person_admission("p1", "v1"));
  EXPECT_EQ(model->restored, (std::vector<std::pair<std::string, bool>>{{"p1", true}}));
  EXPECT_TRUE(model->people["p1"].clipboard);
  EXPECT_TRUE(voices.empty());
  EXPECT_EQ(timers, 1) << "a person watching the screen arms the input timer";

  // The owner (no person) arms no timer.
  auto& owner = start(testing::shell_admission("v0"));
  ASSERT_TRUE(live(owner.id));
  EXPECT_EQ(timers, 1);

  // The person's row has the microphone on when they come back: their voice plays here.
  media->end(first.id);
  run_until([&] { return first.outcome.has_value(); });
  // Has to happen within the grace. Once the person had left, `people["p1"]` would create an empty
  // row here instead of changing theirs.
  model->people["p1"].microphone = true;
  auto& again = start(person_admission("p1", "v1", CameBy::Friend, true));
  ASSERT_TRUE(live(again.id));
  EXPECT_EQ(voices, (std::vector<std::pair<std::string, bool>>{{"p1", true}}));
  EXPECT_EQ(model->restored.size(), 1u) << "a visit that comes back is no arrival";

  // Closed by the program, the person leaves at once: activity and voice go.
  ASSERT_TRUE(program->activity->acted("p1", std::chrono::steady_clock::now()));
  close_session(program, bp::SessionId{again.id}, bp::EndReason::Kicked);
  run_until([&] { return again.outcome.has_value(); });
  EXPECT_EQ(model->moments.back(), "person.left p1");
  EXPECT_FALSE(program->activity->entry("p1").has_value());
  // Searches instead of comparing the whole list, because the person's earlier session may be in
  // it too.
  EXPECT_NE(std::find(voice_forgotten.begin(), voice_forgotten.end(), again.id), voice_forgotten.end());
}

TEST_F(ViewerSessionFixture, OnlyOwnDevicesMaySendAVoiceAWaitingOneFromTheEndOfItsWait) {
  model->scope_ = Scope::Everyone;
  // The end of a waiting period is wall-clock time in milliseconds since the epoch, so it is built
  // from the system clock and not from the steady clock used for waits.
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  struct Case {
    std::string person;
    CameBy came_by;
    std::optional<std::int64_t> waiting_until;
    bool allowed;
  };
  // "new" has an hour left to wait, 3'600'000 ms, and "waited" ended 1 ms ago. Both carry the
  // standing `waiting`, so the time decides and not the kind. A friend may not send a voice
  // although they never had to wait.
  const std::vector<Case> cases{
      {"own", CameBy::OwnDevice, std::nullopt, true},
      {"new", CameBy::OwnDevice, now + 3'600'000, false},  // still waiting
      {"waited", CameBy::OwnDevice, now - 1, true},       // the wait is over
      {"friend", CameBy::Friend, std::nullopt, false},
  };
  for (const Case& c : cases) {
    auto admission = person_admission(c.person, "v-" + c.person, c.came_by);
    if (c.waiting_until) {
      admission.admission.device = ba::DeviceStanding{ba::DeviceStanding::Kind::waiting, "d", "Laptop", *c.waiting_until};
    }
    auto& s = start(admission);
    ASSERT_TRUE(live(s.id)) << c.person;
    EXPECT_EQ(table->with([&](bp::Tracks& t) { return t.gate().voice_allowed(bp::SessionId{s.id}); }), c.allowed)
        << c.person;
    // Once the session is forgotten, its voice is no longer let in.
    close_session(program, bp::SessionId{s.id}, bp::EndReason::Kicked);
    run_until([&] { return s.outcome.has_value(); });
    EXPECT_FALSE(table->with([&](bp::Tracks& t) { return t.gate().voice_allowed(bp::SessionId{s.id}); }))
        << c.person;
  }
}

// Link visitors come with an empty person and a key of their own each.
TEST_F(ViewerSessionFixture, EachLinkVisitorIsAPersonOfTheirOwnUnderTheirKey) {
  // The person id is empty for all visitors, so the key is all that tells them apart. Filed under
  // the id, the second visitor would count as the first one coming again and close their session.
  auto visitor = [](std::string key, std::string visit) {
    auto r = person_admission("", std::move(visit), CameBy::Link);
    r.admission.kind = ba::LinkKind{"link-1"};
    r.admission.grant.standing = ba::Grant::Standing::guest;
    r.person_key = std::move(key);
    return r;
  };
  auto& first = start(visitor("l:AAAAAAAAAAA", "v1"), "Ann's phone");
  auto& second = start(visitor("l:BBBBBBBBBBB", "v2"), "Bo's laptop");
  // The condition is not expected to come true: the wait gives a wrongly started close half a
  // second to show itself.
  run_until([&] { return first.outcome.has_value(); }, 500ms);
  EXPECT_FALSE(first.outcome.has_value()) << "the second visitor does not close the first";
  EXPECT_TRUE(first.closes.empty());
  ASSERT_TRUE(live(first.id));
  ASSERT_TRUE(live(second.id));
  EXPECT_EQ(model->people["l:AAAAAAAAAAA"].name, "Ann's phone");
  EXPECT_EQ(model->people["l:BBBBBBBBBBB"].name, "Bo's laptop");
  EXPECT_FALSE(model->people.contains(""));
  EXPECT_EQ(model->moments, (std::vector<std::string>{"person.joined l:AAAAAAAAAAA", "person.joined l:BBBBBBBBBBB"}));
  ASSERT_TRUE(model->grants.contains(second.id));
  const auto& grant = model->grants[second.id];
  // Both optionals are checked before the next line follows them.
  ASSERT_TRUE(grant.admission && grant.admission->person);
  EXPECT_EQ(grant.admission->person->id, "l:BBBBBBBBBBB") << "the model's grant names the visitor";
  {
    std::lock_guard lock(program->tables->mutex);
    EXPECT_EQ(program->tables->by_person["l:AAAAAAAAAAA"], bp::SessionId{first.id});
    EXPECT_EQ(program->tables->by_person["l:BBBBBBBBBBB"], bp::SessionId{second.id});
    EXPECT_FALSE(program->tables->by_person.contains(""));
  }
  // One visitor leaving leaves the other be.
  close_session(program, bp::SessionId{first.id}, bp::EndReason::Kicked);
  run_until([&] { return first.outcome.has_value(); });
  EXPECT_EQ(model->moments.back(), "person.left l:AAAAAAAAAAA");
  EXPECT_TRUE(live(second.id));
  EXPECT_TRUE(model->people.contains("l:BBBBBBBBBBB"));
}

// A switch kept under an empty id would reach whoever arrives with that id next.
TEST_F(ViewerSessionFixture, NoClipboardSwitchComesBackForAnEmptyId) {
  program->clipboard_switches = std::make_shared<ClipboardSwitches>();
  program->clipboard_switches->by_person[""] = true;
  // The helper builds the key "f:" from the empty id, so it is the id and not the key that is
  // empty here, and the stored switch must still not be applied.
  auto& s = start(person_admission("", "v1", CameBy::Link));
  ASSERT_TRUE(live(s.id));
  EXPECT_TRUE(model->restored.empty());
}

TEST_F(ViewerSessionFixture, AfterTheGraceThePersonsActivityIsForgotten) {
  program->activity = std::make_shared<tasks::ActivityBook>();
  auto& s = start(person_admission("p1", "v1"));
  ASSERT_TRUE(program->activity->acted("p1", std::chrono::steady_clock::now()));
  media->end(s.id);
  run_until([&] { return s.outcome.has_value(); });
  EXPECT_TRUE(program->activity->entry("p1").has_value()) << "kept while the visit is kept";
  // The arrival and the leaving make two moments, so a size of 2 means that the grace has ended
  // and the person has left.
  run_until([&] { return model->moments.size() == 2; });
  EXPECT_FALSE(program->activity->entry("p1").has_value());
}

}  // namespace
}  // namespace brindlet_app_host::session
