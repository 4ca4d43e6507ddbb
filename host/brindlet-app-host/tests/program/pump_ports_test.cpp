// The pump's ports over the real host model service and track table: commands
// go from the host tree through the queue to the program with their marks, the
// pump's facts reach the host state, picture facts reach a participant, the
// share retry timer retries only a failure still stored, a new share source is
// never built on the caller's thread, and a whole pass runs over the real ports.
#include "brindlet_app_host/program/pump_ports.hpp"

#include "brindlet_app_host/pump/table_tracks.hpp"
#include "pump/doubles.hpp"

#include <brindlet_pipeline/track_table.hpp>
#include <brindlet_reports/filing.hpp>

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace brindlet_app_host {
namespace {

namespace bm = brindlet_model;
namespace bp = brindlet_pipeline;
using std::chrono::milliseconds;

bm::ProgramCommand scope_changed(bm::Scope scope) { return bm::ProgramCommand{bm::outcome::ScopeChanged{scope}}; }

class PumpPortsTest : public ::testing::Test {
 protected:
  std::shared_ptr<HostModelService> service = std::make_shared<HostModelService>();
  int wakes = 0;
  ServiceModelPort model{service, [this] { ++wakes; }, [this] { return known; }};
  std::vector<std::uint64_t> known;
};

TEST_F(PumpPortsTest, CommandsMoveFromTheHostTreeToTheQueueWithTheirMarks) {
  std::vector<bm::ProgramCommand> taken;
  std::lock_guard lock(model.mutex());
  // A command handler's outcome and the pump's own command wait in the host tree.
  service->host().outcomes.push_back(scope_changed(bm::Scope::OnlyMe));
  model.queue_command(scope_changed(bm::Scope::Everyone));
  EXPECT_EQ(model.take_commands(taken), 0u);
  EXPECT_TRUE(taken.empty()) << "nothing is queued before a flush";
  EXPECT_EQ(wakes, 0);

  model.flush();
  EXPECT_TRUE(service->host().outcomes.empty());
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(model.take_commands(taken), 2u);
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0], scope_changed(bm::Scope::OnlyMe));
  EXPECT_EQ(taken[1], scope_changed(bm::Scope::Everyone));

  // A flush with nothing pending wakes nobody; the queue was left empty.
  model.flush();
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(model.take_commands(taken), 2u);
  EXPECT_TRUE(taken.empty());

  model.carried_out(2);
  model.carried_out(1);
  EXPECT_EQ(model.carried_out_mark(), 2u) << "the carried-out mark never goes down";
}

TEST_F(PumpPortsTest, TheFactsReachTheHostStateAndFollowChangesMadeThere) {
  std::lock_guard lock(model.mutex());
  auto& facts = model.facts();
  facts.scope = bm::Scope::Everyone;
  facts.marks = bm::MarksSettings{true, false, false, bm::Fade::Seconds8};
  platform::SourceInfo window;
  window.entry.kind = 1;
  window.entry.id = "window:77";
  window.entry.name = "Notes";
  facts.shared_source = window;
  facts.sign_attached = true;
  // Read again before the refresh: the pump's own changes stay.
  EXPECT_EQ(model.facts().scope, bm::Scope::Everyone);
  model.refresh_model();

  const auto& host = service->host();
  EXPECT_EQ(host.hosting.scope, bm::Scope::Everyone);
  EXPECT_EQ(host.marks, facts.marks);
  ASSERT_TRUE(host.share.source);
  EXPECT_EQ(*host.share.source, (bm::SourceEntry{bm::SourceKind::Window, "window:77", "Notes"}));
  EXPECT_TRUE(host.sign.attached);

  // A command handler turns hosting off in the host state: the pump sees it.
  service->host().hosting.scope = bm::Scope::Off;
  EXPECT_EQ(model.facts().scope, bm::Scope::Off);
  facts.shared_source.reset();
  model.refresh_model();
  EXPECT_FALSE(service->host().share.source);
}

TEST_F(PumpPortsTest, PictureFactsReachOnlyAParticipantWithItsFieldsByKind) {
  std::lock_guard lock(model.mutex());
  bp::SessionRights rights;
  rights.session = bp::SessionId{7};
  (void)service->facts_outlet(rights);

  model.send_fact(7, pump::PictureFact{"source.picture", "display:1", 3, 1, 2, {1, 2, 3}});
  model.send_fact(7, pump::PictureFact{"source.icon", "org.example.notes", 0, 0, 1, {9}});
  model.send_fact(8, pump::PictureFact{"source.picture", "display:1", 3, 0, 1, {4}});

  const auto* participant = service->participant(bp::SessionId{7});
  ASSERT_NE(participant, nullptr);
  ASSERT_EQ(participant->facts.queue.size(), 2u);
  bm::Map picture{{"id", bm::Value("display:1")}, {"n", bm::Value(3)}, {"part", bm::Value(1)},
                  {"parts", bm::Value(2)},        {"bytes", bm::Value(bm::Bytes{1, 2, 3})}};
  bm::Map icon{{"icon", bm::Value("org.example.notes")}, {"part", bm::Value(0)}, {"parts", bm::Value(1)},
               {"bytes", bm::Value(bm::Bytes{9})}};
  EXPECT_EQ(participant->facts.queue[0], bm::ModelRecord(bm::ModelRecord::Fact{"source.picture", bm::Value(picture)}));
  EXPECT_EQ(participant->facts.queue[1], bm::ModelRecord(bm::ModelRecord::Fact{"source.icon", bm::Value(icon)}));
  EXPECT_EQ(service->participant(bp::SessionId{8}), nullptr) << "no participant is made for a fact";
}

TEST(FiledReportsTest, AReportIsFiledWithItsSourceAsTheStepOnlyWhileReportsAreOn) {
  const auto folder = std::filesystem::temp_directory_path() /
                      ("brindlet-reports-" + std::to_string(::getpid()) + "-" +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::create_directories(folder);
  ASSERT_TRUE(brindlet_reports::install_setup(brindlet_reports::ReportsSetup{folder, "host"}));
  FiledReports reports;
  reports.new_report("share_failed", "encoder_failed", "video");
  std::ofstream(folder / "off") << "";
  reports.new_report("share_failed", "other_failure", "window");
  const auto queued = brindlet_reports::queue_files(folder / "queue");
  ASSERT_EQ(queued.size(), 1u);
  std::ifstream in(queued[0].path);
  const std::string json((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove_all(folder);
  const auto report = brindlet_reports::Report::from_json(json);
  ASSERT_TRUE(report) << json;
  EXPECT_EQ(report->check(), std::nullopt);
  EXPECT_EQ(report->kind, "share_failed");
  EXPECT_EQ(report->reason, "encoder_failed");
  EXPECT_EQ(report->step, "video");
  EXPECT_EQ(report->program, "host");
}

// The retry timer on a real runtime: it clears the pending flag, and retries
// only while a failure is still stored and the port is still there.
TEST(CallProgramPortTest, TheShareRetryRetriesOnlyAFailureStillStored) {
  struct Case {
    bool failure;
    bool port_kept;
    int retries;
  };
  for (const Case c : {Case{true, true, 1}, Case{false, true, 0}, Case{true, false, 0}}) {
    boost::asio::io_context io;
    pump::ProgramState state;
    state.record.retry.pending = true;
    if (c.failure) state.record.failure = pump::ShareFailure{};
    int retries = 0;
    int wakes = 0;
    ProgramCalls calls;
    calls.retry_share = [&] { ++retries; };
    auto port = std::make_unique<CallProgramPort>(calls, io.get_executor(), state, [&] { ++wakes; });
    port->start_share_retry(milliseconds(1));
    if (!c.port_kept) port.reset();
    io.run_for(std::chrono::seconds(30));
    EXPECT_EQ(retries, c.retries) << c.failure << c.port_kept;
    EXPECT_EQ(state.record.retry.pending, !c.port_kept) << c.failure << c.port_kept;
    EXPECT_EQ(wakes, c.port_kept ? 1 : 0) << c.failure << c.port_kept;
  }
}

TEST(CallProgramPortTest, ANewShareSourceIsBuiltOnTheBlockingPoolNotTheCaller) {
  boost::asio::io_context io;
  pump::ProgramState state;
  std::vector<std::function<void()>> pool;
  std::vector<std::string> restarted;
  ProgramCalls calls;
  calls.restart_share_source = [&](const platform::SourceInfo& s) { restarted.push_back(s.entry.id); };
  calls.spawn_blocking = [&](std::function<void()> job) { pool.push_back(std::move(job)); };
  CallProgramPort port(calls, io.get_executor(), state, {});
  platform::SourceInfo source;
  source.entry.id = "display:2";
  port.restart_share_source(source);
  EXPECT_TRUE(restarted.empty());
  ASSERT_EQ(pool.size(), 1u);
  pool.front()();
  EXPECT_EQ(restarted, std::vector<std::string>{"display:2"});
}

// A whole pass over the real ports: a command waiting in the host tree is
// carried out through the program's call, the carried-out mark reaches the
// queued mark, and the pump task's phase indicator is back at rest.
TEST_F(PumpPortsTest, APassCarriesOutTheQueuedCommandsThroughTheProgram) {
  boost::asio::io_context io;
  std::mutex table_mutex;
  bp::Tracks table(std::make_shared<bp::TrackGate>());
  pump::TableTracks tracks(table_mutex, table);
  pump::ProgramState state;
  std::vector<bm::ProgramCommand> executed;
  ProgramCalls calls;
  calls.execute = [&](const bm::ProgramCommand& command) { executed.push_back(command); };
  CallProgramPort program(calls, io.get_executor(), state, {});
  pump::test_doubles::FakeReports reports;
  auto progress = std::make_shared<run::PumpProgress>();
  run::ProgramPumpPass pass(pump::PumpContext(model, tracks, state, program, reports), progress);
  {
    std::lock_guard lock(model.mutex());
    service->host().outcomes.push_back(scope_changed(bm::Scope::OnlyMe));
    model.flush();
  }
  pass.run_pass();
  EXPECT_EQ(executed, std::vector<bm::ProgramCommand>{scope_changed(bm::Scope::OnlyMe)});
  std::lock_guard lock(model.mutex());
  EXPECT_EQ(model.carried_out_mark(), 1u);
  EXPECT_EQ(model.carried_out_mark(), model.queued_mark());
  EXPECT_EQ(progress->phase.load(), 0u);
  EXPECT_EQ(pass.pass().pass_count().load(), 1u);
}

}  // namespace
}  // namespace brindlet_app_host
