// The update task: its settings, its schedule under an injected clock, and
// whole checks against an update service on the loopback interface over TLS,
// with envelopes signed at test time.
#include "brindlet_update/task.hpp"

#include "support/package_server.hpp"
#include "support/scratch.hpp"
#include "support/signer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>
#include <thread>

#include <unistd.h>

namespace {

using namespace brindlet_update;
using namespace std::chrono_literals;
using update_test::LoopbackServer;
using update_test::Scratch;
using update_test::Served;
using update_test::Serving;
using update_test::slurp;
namespace fs = std::filesystem;
namespace asio = boost::asio;

// ---------------------------------------------------------------- settings

BuildFacts facts(std::string key_text, std::optional<fs::path> bundle = fs::path("/Apps/Brindlet.app")) {
  // The facts are good except where a test passes a bad key text or bundle, so a missing updater
  // can be traced to the one thing changed.
  return BuildFacts{.key_text = std::move(key_text),
                    .channel = "release",
                    .version_text = "0.3.8",
                    .platform = "linux-test",
                    .default_base = "https://updates.example/updates",
                    .bundle = std::move(bundle)};
}

// One key a line: an id, 64 hex digits for its 32 bytes, and the channel it signs for. These two
// need only parse; no signature is checked against them.
const std::string release_key = "k1 " + std::string(64, 'a') + " release\n";
const std::string preview_key = "k2 " + std::string(64, 'b') + " preview\n";

TEST(UpdaterConfig, NoUpdaterWithoutAKeyOrAnAddress) {
  struct Case {
    const char* what;
    std::optional<std::string> address;
    BuildFacts build;
  };
  const Case cases[] = {
      {"only a key of the other channel", std::nullopt, facts(preview_key)},
      {"no key at all", std::nullopt, facts("# none\n")},
      {"a key text that does not read", std::nullopt, facts("k1 zz\n")},
      {"an empty address", std::string(""), facts(release_key)},
      {"an address of white space", std::string(" \t"), facts(release_key)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(updater_config("/data/host", c.address, c.build), std::nullopt) << c.what;
  }
  // The key is good and the address falls back to the default, so the two-part version is the sole
  // reason for getting no updater.
  auto bad_version = facts(release_key);
  bad_version.version_text = "0.3";
  EXPECT_EQ(updater_config("/data/host", std::nullopt, bad_version), std::nullopt);
}

TEST(UpdaterConfig, TheAddressKeepsOneSlashBeforeTheChannel) {
  // Three trailing slashes must shrink to one. The key text holds keys of both channels, and the
  // preview key has to be left out of a release build's configuration.
  const auto config = updater_config("/data/host", "https://u.example/base///", facts(release_key + preview_key));
  ASSERT_TRUE(config);
  EXPECT_EQ(config->manifest_address, "https://u.example/base/release/manifest.json");
  ASSERT_EQ(config->keys.size(), 1u);
  EXPECT_EQ(config->keys[0].id, "k1");
  EXPECT_EQ(config->update_folder, fs::path("/data/host/updates"));
  EXPECT_EQ(config->bundle, fs::path("/Apps/Brindlet.app"));
  EXPECT_EQ(config->retry_delays, (std::vector<Duration>{10s, 60s, 300s}));
  EXPECT_EQ(config->check_interval, 18000s);
  // The first delay is held to a range, from 10 minutes up to but not including 20, while the
  // retry delays and the check interval are exact.
  EXPECT_GE(config->first_delay, 600s);
  EXPECT_LT(config->first_delay, 1200s);
  EXPECT_EQ(config->running_version.text(), "0.3.8");

  // No address at all means the build's default, unlike the empty address in the test above, which
  // turns the updater off.
  const auto by_default = updater_config("/d", std::nullopt, facts(release_key));
  ASSERT_TRUE(by_default);
  EXPECT_EQ(by_default->manifest_address, "https://updates.example/updates/release/manifest.json");
}

// A program that could not replace its install folder has an updater that
// only says so: the failure "no_write" from the start, and no check ever.
TEST(UpdaterConfig, AProgramThatCannotReplaceItsFolderShowsNoWrite) {
  update_test::Scratch scratch("not-updatable");
  const fs::path writable = scratch / "opt" / "brindlet";
  fs::create_directories(writable);
  struct Case {
    const char* what;
    std::optional<fs::path> bundle;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"an install folder it may write", writable, std::nullopt},
      {"run from no install folder", std::nullopt, "no_write"},
      {"an install folder that is gone", scratch / "gone" / "brindlet", "no_write"},
      // Read-only even for the superuser.
      {"an install folder it may not write", fs::path("/proc/sys/brindlet"), "no_write"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The key and the default address are good in each row, so a configuration must come back even
    // when the folder cannot be replaced; the reason travels in cannot_update.
    const auto config = updater_config(scratch / "data", std::nullopt, facts(release_key, c.bundle));
    ASSERT_TRUE(config);
    EXPECT_EQ(config->cannot_update, c.want);
    EXPECT_EQ(config->bundle, c.bundle.value_or(fs::path()));
    // The Idle passed in is also what a healthy program shows, so the rows with a reason prove
    // that "no_write" takes its place.
    const UpdateState first = state_at_start(config, state::Idle{});
    if (c.want) {
      EXPECT_EQ(first, UpdateState(state::Failed{"no_write", std::nullopt}));
    } else {
      EXPECT_EQ(first, UpdateState(state::Idle{}));
    }
  }
}

TEST(Jittered, StaysWithinTheSpreadAndVaries) {
  Duration low = Duration::max();
  Duration high = Duration::min();
  for (int i = 0; i < 2000; ++i) {
    // The second argument is the spread in seconds: 10s with 5 gives at least 10 s and less than
    // 15 s.
    const Duration d = jittered(10s, 5);
    ASSERT_GE(d, 10s);
    ASSERT_LT(d, 15s);
    low = std::min(low, d);
    high = std::max(high, d);
  }
  // 2000 uniform draws over 5 s cover most of it.
  EXPECT_LT(low, 10500ms);
  // Half a second is a tenth of the spread. The chance that 2000 uniform draws all miss one such
  // tenth is 0.9 to the power 2000, below 10 to the power -91, so these two bounds do not fail by
  // bad luck.
  EXPECT_GT(high, 14500ms);
  // Without a spread the base comes back unchanged.
  EXPECT_EQ(jittered(3s, 0), 3s);
}

// ---------------------------------------------------------------- the task

// A clock whose waits take no time: it notes each wait and, after `stop_after`
// of them, ends the task by throwing.
struct Stop {};
class FakeClock final : public Clock {
 public:
  struct Wait {
    Duration length;
    bool listened;
    bool by_request;
  };

  asio::awaitable<bool> wait(Duration length, CheckRequest* request) override {
    // Checked before the request is taken and before the wait is noted: with stop_after at 4, four
    // waits are recorded and the fifth call throws, leaving a pending request untouched. The
    // exception travels up through the awaiting task to run_task.
    if (waits.size() == stop_after) throw Stop{};
    const bool by_request = request && request->take();
    waits.push_back({length, request != nullptr, by_request});
    co_return by_request;
  }

  std::vector<Wait> waits;
  // The default means no stop, for tests that call a single check, which ends by itself.
  std::size_t stop_after = SIZE_MAX;
};

// Runs an Updater against a scripted server with a fake clock, and records what it publishes in
// states_ and what it logs in lines_. Tests set up the server's scripts and any files in the
// update folder first, run a check or the whole task, then compare both records in full.
class Task : public ::testing::Test {
 protected:
  // The certificates are made once for the suite, since each set takes several runs of the openssl
  // program. The process number keeps test processes that run at the same time out of each other's
  // folder.
  static void SetUpTestSuite() {
    trusted_ = new update_test::TrustedPki(fs::path(::testing::TempDir()) /
                                           ("update-task-pki-" + std::to_string(::getpid())));
  }
  static void TearDownTestSuite() {
    delete trusted_;
    trusted_ = nullptr;
  }

  void SetUp() override {
    // The pattern keeps the level and the text but no time, so tests can compare whole log outputs
    // as strings.
    log_ = std::make_shared<spdlog::logger>("update", std::make_shared<spdlog::sinks::ostream_sink_mt>(lines_));
    log_->set_pattern("%l %v");
    spdlog::register_logger(log_);
  }
  // The logger must leave the registry after each test: spdlog throws when a second one is
  // registered under the same name, and this one writes into the fixture's own stream.
  void TearDown() override { spdlog::drop("update"); }

  // A complete offer that is newer than the running 0.3.8. Tests change one field, or the version,
  // and sign the result afterwards.
  nlohmann::ordered_json manifest(std::string version = "0.3.9") const {
    nlohmann::ordered_json m;
    m["format"] = 1;
    m["product"] = "brindlet";
    m["channel"] = "release";
    m["version"] = version;
    m["published_ms"] = 1765843200000;
    m["notes"] = "Fixes.";
    m["speaks"] = {{"msp", 2}, {"model", 1}, {"model_oldest", 1}};
    // Size and digest come from the bytes the package script serves, so an undisturbed download
    // verifies.
    m["packages"]["linux-test"] = {
        {"file", "0.3.9/x.zip"}, {"size", package_->size()}, {"sha256", update_test::sha256_hex(*package_)}};
    return m;
  }

  std::string signed_envelope(const nlohmann::ordered_json& m, const update_test::Signer& by) const {
    // Dumped once and used for both the signature and the envelope, because the signature covers
    // these exact bytes. The id is "k1" whoever signs, so a stranger's envelope fails on its
    // signature and not on an unknown key.
    const std::string text = m.dump();
    return update_test::envelope("k1", text, by.sign_hex(text));
  }

  // Answers one request with `status` and `body`, after `before` (run when the
  // request has been read).
  static LoopbackServer::Script answering(std::string status, std::string body,
                                          std::function<void()> before = nullptr) {
    // Everything is captured by value because the script runs later, on the server's thread;
    // `before` runs on that thread too.
    return [=](update_test::Peer& peer) {
      if (peer.read_request().empty()) return;
      if (before) before();
      peer.send(update_test::answer(status, "Content-Length: " + std::to_string(body.size()) + "\r\n", body));
    };
  }
  LoopbackServer::Script envelope_script(const nlohmann::ordered_json& m) const {
    return answering("200 OK", signed_envelope(m, signer_));
  }
  LoopbackServer::Script package(Serving serving, std::size_t close_after = 0, std::size_t piece = 64 * 1024) {
    return update_test::package_script(package_, serving, served_, close_after, piece);
  }

  // The updater against `server` (a closed port when null).
  std::shared_ptr<Updater> updater(const LoopbackServer* server, std::optional<std::string> cannot_update = {}) {
    // A refused connection on a closed port fails quickly, which suits tests that need a check to
    // fail and do not care how.
    const std::uint16_t port = server ? server->port() : closed_port();
    UpdaterConfig config{
        .manifest_address = "https://127.0.0.1:" + std::to_string(port) + "/u/release/manifest.json",
        .keys = {signer_.trusted("k1")},
        .bundle = folder_ / "brindlet",
        .cannot_update = std::move(cannot_update),
        .update_folder = folder_ / "updates",
        .data_folder = folder_.path(),
        .retry_delays = {10s, 60s, 300s},
        .first_delay = 700s,
        .check_interval = 18000s,
        .running_version = Version::parse("0.3.8").value(),
        .platform = "linux-test",
        .channel = "release",
    };
    // Every published state, noted through the program's wake.
    auto made = std::make_shared<Updater>(config, http::Options{.extra_roots = {}, .time_limit = 5s, .stop = nullptr, .lookup = {}},
                                          [this] { states_.push_back(current_->state().value()); }, clock_);
    // The wake callback reaches the updater through this raw pointer, as it has to be written
    // before the updater exists. It must be set before the first state is published, and it holds
    // good while the test keeps the returned pointer.
    current_ = made.get();
    return made;
  }

  static const update_test::PemPair* tls() { return &trusted_->pki().server; }

  static std::uint16_t closed_port() {
    // A port that was free a moment ago: nothing listens there.
    LoopbackServer gone({});
    return gone.port();
  }

  // Runs `body` on a fresh runtime until it ends (or the clock stops it).
  static void run_task(const std::function<asio::awaitable<void>()>& body) {
    asio::io_context io;
    asio::co_spawn(io, body(), [](std::exception_ptr e) {
      if (!e) return;
      try {
        // Stop is the fake clock's normal way to end the task. Any other exception leaves the
        // handler, comes out of io.run() and fails the test.
        std::rethrow_exception(e);
      } catch (const Stop&) {
      }
    });
    io.run();
  }

  void check(Updater& u, bool asked) {
    // check_once runs one check without the schedule around it, so the waits the clock records
    // here are those between download attempts.
    run_task([&]() { return check_once(u, asked); });
  }

  void stage_record(const Staged& s) {
    fs::create_directories(folder_ / "updates");
    // The text is 14 bytes long, the size that most of the staged records below give. The record
    // is written after the file it names.
    update_test::put(folder_ / "updates" / s.file, "staged package");
    ASSERT_TRUE(write_atomically(folder_ / "updates" / "staged.json", staged_text(s)));
  }

  static update_test::TrustedPki* trusted_;
  update_test::Signer signer_;
  // At 300 bytes, 3 bytes are one percent, which keeps the progress arithmetic in the download
  // test simple.
  std::shared_ptr<const std::string> package_ = std::make_shared<const std::string>(std::string(300, 'p'));
  std::shared_ptr<Served> served_ = std::make_shared<Served>();
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::ostringstream lines_;
  std::shared_ptr<spdlog::logger> log_;
  Scratch folder_{"update-task"};
  Updater* current_ = nullptr;
  std::vector<UpdateState> states_;
};
update_test::TrustedPki* Task::trusted_ = nullptr;

// ---------------------------------------------------------------- schedule

TEST_F(Task, TheFirstCheckWaitsTheFirstDelayAndEachNextFiveToSevenHours) {
  auto u = updater(nullptr);
  // Four waits pass, each followed by a check, and the fifth call ends the task.
  clock_->stop_after = 4;
  run_task([u] { return run(u); });
  ASSERT_EQ(clock_->waits.size(), 4u);
  EXPECT_EQ(clock_->waits[0].length, 700s);
  // The interval of 18000 s is 5 hours, and the upper bound leaves 2 hours for the random part.
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_GE(clock_->waits[i].length, 5h) << i;
    EXPECT_LT(clock_->waits[i].length, 7h) << i;
  }
  // Each wait was given the request object, so a person asking could have ended it early, and none
  // did.
  for (const auto& w : clock_->waits) EXPECT_TRUE(w.listened && !w.by_request);
  // Unasked checks that cannot reach the service leave the state alone.
  EXPECT_TRUE(states_.empty());
  std::string four;
  for (int i = 0; i < 4; ++i) four += "info check: no_connection\n";
  EXPECT_EQ(lines_.str(), four) << "a check follows each wait";
}

// Asked to check, it shows its failure again, which ends the check the model
// shows, and never reaches the service.
TEST_F(Task, AProgramThatCannotUpdateNeverWaitsNorChecksEvenWhenAsked) {
  // The server holds a good offer, so the zero connections below show that the task did not ask,
  // not that there was nothing to get.
  LoopbackServer server({envelope_script(manifest())}, tls());
  auto u = updater(&server, "no_write");
  u->check_request().raise();
  clock_->stop_after = 2;
  run_task([u] { return run(u); });
  // One raise before the run and one after it make the two published failures. The run returned
  // without the clock's help, as no wait was recorded.
  u->check_request().raise();
  EXPECT_TRUE(clock_->waits.empty());
  EXPECT_EQ(server.accepted(), 0);
  EXPECT_EQ(lines_.str(), "");
  const UpdateState failed = state::Failed{"no_write", std::nullopt};
  EXPECT_EQ(states_, (std::vector<UpdateState>{failed, failed}));
  // Both requests were used up by showing the failure; one left behind would look like a check
  // still owed.
  EXPECT_FALSE(u->check_request().take());
}

TEST_F(Task, ARequestBeforeTheFirstCheckRunsOneAtOnceAndTheNextComesHoursLater) {
  auto u = updater(nullptr);
  // Raised before anything waits, the request is kept and ends the first wait of 700 s at once.
  u->check_request().raise();
  clock_->stop_after = 2;
  run_task([u] { return run(u); });
  ASSERT_EQ(clock_->waits.size(), 2u);
  EXPECT_TRUE(clock_->waits[0].by_request);
  EXPECT_FALSE(clock_->waits[1].by_request);
  EXPECT_GE(clock_->waits[1].length, 5h);
  EXPECT_LT(clock_->waits[1].length, 7h);
  // The check was an asked one.
  EXPECT_EQ(states_, (std::vector<UpdateState>{state::Failed{"no_connection", std::nullopt}}));
}

TEST_F(Task, RequestsDuringACheckMakeOneAskedCheckRightAfterIt) {
  // The script needs the updater and the updater needs the server's port, so the script captures
  // this pointer by reference and it is filled in before the task starts.
  Updater* u = nullptr;
  LoopbackServer server({answering("503 Busy", "", [&u] {
                           u->check_request().raise();
                           u->check_request().raise();
                         }),
                         answering("503 Busy", "")}, tls());
  auto shared = updater(&server);
  u = shared.get();
  // The first wait passes and its unasked check gets both raises while the server answers. The
  // second wait ends by request and its asked check fails, which is the one state published. The
  // third wait is plain, and the check after it finds no script left to accept it, so the count
  // stays at 2.
  clock_->stop_after = 3;
  run_task([shared] { return run(shared); });
  ASSERT_EQ(clock_->waits.size(), 3u);
  EXPECT_FALSE(clock_->waits[0].by_request);
  EXPECT_TRUE(clock_->waits[1].by_request) << "the kept request ends the next wait at once";
  EXPECT_FALSE(clock_->waits[2].by_request) << "several requests made one check";
  EXPECT_EQ(server.accepted(), 2);
  EXPECT_EQ(states_, (std::vector<UpdateState>{state::Failed{"no_connection", std::nullopt}}));
}

TEST(CheckRequest, KeepsOneRequestUntilTaken) {
  CheckRequest request;
  EXPECT_FALSE(request.take());
  int told = 0;
  request.listen([&] { ++told; });
  request.raise();
  request.raise();
  // The listener hears each raise, while the request itself is a single flag: two raises leave one
  // to take.
  EXPECT_EQ(told, 2);
  EXPECT_TRUE(request.take());
  EXPECT_FALSE(request.take());
}

TEST(SteadyClock, ARequestRaisedFromAnotherThreadEndsTheWait) {
  auto clock = steady_clock();
  CheckRequest request;
  asio::io_context io;
  std::optional<bool> by_request;
  const auto started = std::chrono::steady_clock::now();
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { by_request = co_await clock->wait(60s, &request); }, asio::detached);
  std::thread raiser([&] {
    // Gives the wait time to begin on the main thread, so that the raise has to cross threads to
    // end it.
    std::this_thread::sleep_for(50ms);
    request.raise();
  });
  io.run();
  raiser.join();
  // The optional is still empty if the coroutine did not finish, so this also proves that the wait
  // returned.
  EXPECT_EQ(by_request, true);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_FALSE(request.take()) << "the request was taken by the wait";

  // Unlistened, a raise is kept and the wait runs its length.
  request.raise();
  // An io_context that ran out of work stays stopped, and run() would return at once without this.
  io.restart();
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { by_request = co_await clock->wait(20ms, nullptr); }, asio::detached);
  io.run();
  EXPECT_EQ(by_request, false);
  EXPECT_TRUE(request.take());
}

TEST(SteadyClock, AWaitDestroyedWithItsRuntimeStopsListening) {
  auto clock = steady_clock();
  CheckRequest request;
  {
    asio::io_context io;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { (void)co_await clock->wait(60s, &request); }, asio::detached);
    // Leaves the coroutine suspended in its 60 s wait. Leaving the block then destroys the runtime
    // and the coroutine with it, while the clock and the request live on.
    io.run_for(20ms);
  }
  // The runtime is gone with the waiting task: the raise is only kept.
  request.raise();
  // A listener left behind would have been called by the raise after its runtime was gone. The
  // request is still there because no wait took it.
  EXPECT_TRUE(request.take());
}

// ---------------------------------------------------------------- stopping

// The host's run ends with the task: a stop, from another thread, ends the
// wait between checks and a request the service never answers, at once, and
// the task then sets no state.
TEST_F(Task, AStopEndsTheTaskWhileItWaitsAndWhileTheServiceHangs) {
  // The server speaks no TLS although the address is https, so the client gets no answer at any
  // stage. There is one script, and the first case does not connect, so it is still there for the
  // second.
  LoopbackServer hanging({[](update_test::Peer& peer) {
    peer.read_request();
    peer.wait_closed(20s);
  }});
  struct Case {
    const char* what;
    bool asked;  ///< a kept request starts a check at once, which then hangs
  };
  for (const Case c : {Case{"waiting for the first check", false}, Case{"fetching the envelope", true}}) {
    // Just the settings are copied from the fixture's updater. The first delay becomes an hour, so
    // that a wait which ignored the stop would outlast the test.
    UpdaterConfig config = updater(&hanging)->settings();
    config.first_delay = 3600s;
    std::vector<UpdateState> published;
    Updater* self = nullptr;
    // The runtime's own clock and a time limit far beyond the test's patience.
    auto u = std::make_shared<Updater>(config, http::Options{.extra_roots = {}, .time_limit = 60s, .stop = nullptr, .lookup = {}},
                                       [&] { published.push_back(self->state().value()); });
    self = u.get();
    if (c.asked) u->check_request().raise();
    asio::io_context io;
    bool ended = false;
    // The flag is set whether the task returns or throws; the test asks only that it ends.
    asio::co_spawn(io, run(u), [&](std::exception_ptr) { ended = true; });
    std::thread stopper([&] {
      // Time enough for the task to settle into the wait or the hanging fetch before it is
      // stopped.
      std::this_thread::sleep_for(300ms);
      u->stop();
    });
    const auto start = std::chrono::steady_clock::now();
    // Returns early once the task has ended. If the stop had no effect, the 15 s bound makes the
    // test fail instead of hang.
    io.run_for(15s);
    stopper.join();
    EXPECT_TRUE(ended) << c.what;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.what;
    // In the asked case a broken fetch would normally be published as "no_connection"; a stop must
    // not be mistaken for that.
    EXPECT_TRUE(published.empty()) << c.what;
    EXPECT_TRUE(u->stopped());
  }
  EXPECT_EQ(hanging.accepted(), 1) << "only the asked check reached the service";
}

// ---------------------------------------------------------------- checks

TEST_F(Task, AnUnreachableServiceFailsOnlyAnAskedCheckWithNothingStaged) {
  auto u = updater(nullptr);
  // An unasked check that cannot connect leaves a log line and no state, so that a person is not
  // bothered by a failure they did not ask about.
  check(*u, false);
  EXPECT_TRUE(states_.empty());
  EXPECT_EQ(lines_.str(), "info check: no_connection\n");
  check(*u, true);
  // The list holds one entry after two checks: the asked one.
  EXPECT_EQ(states_, (std::vector<UpdateState>{state::Failed{"no_connection", std::nullopt}}));

  // With something staged, the staged package is shown whether asked or not.
  const Staged staged{"0.3.9", "Fixes.", "0.3.9.zip", std::string(64, 'a'), 14, true};
  stage_record(staged);
  // Cleared so that the next comparison sees the staged result alone.
  states_.clear();
  check(*u, false);
  EXPECT_EQ(states_, (std::vector<UpdateState>{state::Ready{"0.3.9", "Fixes.", std::nullopt, true}}));
}

TEST_F(Task, AnEnvelopeAboveTheLimitIsNoConnection) {
  // JSON allows white space after the envelope: padded to the limit it still reads.
  std::string body = signed_envelope(manifest("0.3.8"), signer_);
  // The first body has exactly max_envelope_bytes and the second one byte more, which pins the
  // limit as inclusive. The manifest offers the running version, so the accepted envelope ends in
  // Idle without a package request.
  body.resize(max_envelope_bytes, ' ');
  LoopbackServer server({answering("200 OK", body), answering("200 OK", body + " ")}, tls());
  auto u = updater(&server);
  check(*u, true);
  check(*u, true);
  EXPECT_EQ(states_, (std::vector<UpdateState>{state::Idle{}, state::Failed{"no_connection", std::nullopt}}));
}

TEST_F(Task, ABadSignatureFailsEvenUnaskedAndWithSomethingStaged) {
  const Staged staged{"0.3.9", "Fixes.", "0.3.9.zip", std::string(64, 'a'), 14, false};
  stage_record(staged);
  // Kept to compare the record byte for byte after the check: a refused envelope must not disturb
  // what is already staged.
  const std::string before = slurp(folder_ / "updates" / "staged.json");
  const update_test::Signer stranger;
  LoopbackServer server({answering("200 OK", signed_envelope(manifest("0.4.0"), stranger))}, tls());
  auto u = updater(&server);
  // The counter is compared before and after, because a forged manifest must be refused before its
  // text is parsed.
  const auto parsed = manifest_parse_count();
  // Unlike a lost connection, a bad signature is shown even when the check was unasked and a
  // package is staged.
  check(*u, false);
  EXPECT_EQ(states_, (std::vector<UpdateState>{state::Failed{"bad_signature", std::nullopt}}));
  EXPECT_EQ(lines_.str(), "warning the manifest is refused: the signature does not verify\ninfo check: bad_signature\n");
  EXPECT_EQ(manifest_parse_count(), parsed) << "nothing of the manifest was read";
  EXPECT_EQ(slurp(folder_ / "updates" / "staged.json"), before);
  EXPECT_TRUE(fs::exists(folder_ / "updates" / "0.3.9.zip"));
}

TEST_F(Task, ASkippedVersionIsNeverDownloaded) {
  for (const bool with_staged : {false, true}) {
    SCOPED_TRACE(with_staged);
    // Both rounds share the fixture's folder, so the second starts by clearing what the first
    // left.
    fs::remove_all(folder_ / "updates");
    states_.clear();
    const Staged staged{"0.3.8-1", "Older.", "0.3.8-1.zip", std::string(64, 'a'), 14, false};
    if (with_staged) stage_record(staged);
    ASSERT_TRUE(write_skip(folder_ / "updates", "0.3.9"));
    // The package script stands ready so that a download would show as a second connection. A
    // count of 1 means that the envelope alone was fetched.
    LoopbackServer server({envelope_script(manifest()), package(Serving::ranges)}, tls());
    auto u = updater(&server);
    check(*u, false);
    EXPECT_EQ(server.accepted(), 1);
    // Skipping the offer does not hide an older package that is already staged: that one is shown,
    // and Idle only when there is none.
    EXPECT_EQ(states_, (std::vector<UpdateState>{with_staged ? UpdateState(ready_of(staged)) : state::Idle{}}));
  }
}

TEST_F(Task, TheStagedOfferIsReadyWithoutAPackageRequest) {
  // The record carries the offer's digest and its size of 300, while the file on disk holds 14
  // other bytes. The check is expected to go by the record and not to read the package again.
  const Staged staged{"0.3.9", "Fixes.", "0.3.9.zip", update_test::sha256_hex(*package_), package_->size(), false};
  stage_record(staged);
  LoopbackServer server({envelope_script(manifest()), package(Serving::ranges)}, tls());
  auto u = updater(&server);
  check(*u, false);
  EXPECT_EQ(server.accepted(), 1);
  EXPECT_EQ(states_, (std::vector<UpdateState>{ready_of(staged)}));
}

TEST_F(Task, AnOfferIsDownloadedStagedAndShownAtEachWholePercent) {
  // Sends of 3 bytes are one percent each. The client may receive several joined together, so the
  // test asks for rising percentages and not for a report at each of them.
  LoopbackServer server({envelope_script(manifest()), package(Serving::ranges, 0, 3)}, tls());
  auto u = updater(&server);
  check(*u, false);
  ASSERT_GE(states_.size(), 4u);
  EXPECT_EQ(states_.front(), UpdateState(state::Available{"0.3.9", "Fixes."}));
  EXPECT_EQ(states_.back(), UpdateState(state::Ready{"0.3.9", "Fixes.", std::nullopt, false}));
  std::vector<std::uint64_t> percents;
  // The first state is the offer and the last is the finished package; everything between them
  // must be progress.
  for (std::size_t i = 1; i + 1 < states_.size(); ++i) {
    const auto* d = std::get_if<state::Downloading>(&states_[i]);
    ASSERT_NE(d, nullptr) << i;
    EXPECT_EQ(d->size, 300u);
    if (!percents.empty()) {
      // 150 of 300 bytes is 50. Two reports with the same whole percent would fail here.
      EXPECT_GT(d->done * 100 / 300, percents.back()) << "one report per whole percent";
    }
    percents.push_back(d->done * 100 / 300);
  }
  // Progress starts with a report at 0 and has to reach 100 before the package is shown as ready.
  EXPECT_EQ(percents.front(), 0u);
  EXPECT_EQ(percents.back(), 100u);
  EXPECT_EQ(read_staged(folder_ / "updates")->version, "0.3.9");
  EXPECT_EQ(slurp(folder_ / "updates" / "0.3.9.zip"), *package_);
  EXPECT_EQ(lines_.str(), "info 0.3.9 is available: downloading 300 bytes\ninfo 0.3.9 is ready\n");
  EXPECT_TRUE(clock_->waits.empty());
}

TEST_F(Task, ABrokenDownloadIsTriedFourTimesThenFailsKeepingThePartialFile) {
  // One envelope and four attempts make the 5 connections. Each attempt gets a 200 with the first
  // 10 bytes and then the close.
  LoopbackServer server({envelope_script(manifest()), package(Serving::early_close, 10),
                         package(Serving::early_close, 10), package(Serving::early_close, 10),
                         package(Serving::early_close, 10)}, tls());
  auto u = updater(&server);
  u->check_request().raise();  // kept: retry waits do not listen
  check(*u, false);
  EXPECT_EQ(server.accepted(), 5);
  ASSERT_EQ(clock_->waits.size(), 3u);
  Duration total{};
  for (const auto& w : clock_->waits) {
    EXPECT_FALSE(w.listened);
    total += w.length;
  }
  // The three retry delays, 10 s, 60 s and 300 s, each used once.
  EXPECT_EQ(total, 370s);
  EXPECT_EQ(states_.back(), UpdateState(state::Failed{"no_connection", "0.3.9"}));
  // A 200 answer starts the package from its beginning, so after four attempts the file holds 10
  // bytes and not 40.
  EXPECT_EQ(slurp(folder_ / "updates" / "0.3.9.part"), package_->substr(0, 10));
  EXPECT_EQ(lines_.str(),
            "info 0.3.9 is available: downloading 300 bytes\n"
            "info download of 0.3.9 broke (network: 10 of 300 bytes): resuming in 10s\n"
            "info download of 0.3.9 broke (network: 10 of 300 bytes): resuming in 60s\n"
            "info download of 0.3.9 broke (network: 10 of 300 bytes): resuming in 300s\n"
            "info download of 0.3.9: network: 10 of 300 bytes\n");
  EXPECT_TRUE(u->check_request().take()) << "the request survived the check";
}

TEST_F(Task, AWrongDigestFailsAtOnceAsABadPackage) {
  // Changed before signing, so the signature still verifies and the mismatch comes to light only
  // once the package has been downloaded.
  auto m = manifest();
  m["packages"]["linux-test"]["sha256"] = std::string(64, '0');
  // The second package script would serve a retry. The count of 2 shows that there was none:
  // fetching the same bytes again could not mend the digest.
  LoopbackServer server({envelope_script(m), package(Serving::ranges), package(Serving::ranges)}, tls());
  auto u = updater(&server);
  check(*u, false);
  EXPECT_EQ(server.accepted(), 2);
  EXPECT_TRUE(clock_->waits.empty());
  EXPECT_EQ(states_.back(), UpdateState(state::Failed{"bad_package", "0.3.9"}));
  EXPECT_FALSE(fs::exists(folder_ / "updates" / "staged.json"));
}

TEST_F(Task, NothingNewerShowsTheStagedPackageOrIdle) {
  // Both envelopes offer 0.3.8, the version that is running, so what gets shown depends on the
  // update folder alone.
  LoopbackServer server({envelope_script(manifest("0.3.8")), envelope_script(manifest("0.3.8"))}, tls());
  auto u = updater(&server);
  check(*u, false);
  const Staged staged{"0.3.9", "Fixes.", "0.3.9.zip", std::string(64, 'a'), 14, false};
  stage_record(staged);
  check(*u, false);
  EXPECT_EQ(states_, (std::vector<UpdateState>{state::Idle{}, ready_of(staged)}));
}

// ---------------------------------------------------------------- state at start

TEST_F(Task, StateAtStart) {
  // Takes a copy of the fixture's settings; the updater itself is gone when the lambda returns.
  const auto settings = [this] {
    auto u = updater(nullptr);
    return std::optional<UpdaterConfig>(u->settings());
  }();
  const fs::path updates = folder_ / "updates";
  // No row below expects Checking, so a wrongly returned fallback cannot pass for a right answer.
  const UpdateState fallback = state::Checking{};
  EXPECT_EQ(state_at_start(std::nullopt, fallback), fallback);

  struct Case {
    const char* what;
    std::optional<std::string> staged_version;
    std::optional<Outcome> last;
    std::optional<std::string> skip;
    UpdateState want;
    bool staged_stays;
    bool skip_after;  // skip.json holds the last record's `to`
  };
  // The running version is 0.3.8, so a staged 0.3.9 stays, while an equal, older, unreadable or
  // skipped version is cleared away. The last record is always an update to 0.4.0: a failed start
  // clears the staged build and skips 0.4.0, whereas a bad package shows its failure and leaves
  // the staged build in place.
  const Case cases[] = {
      {"nothing", std::nullopt, std::nullopt, std::nullopt, state::Idle{}, false, false},
      {"a newer staged build", "0.3.9", std::nullopt, std::nullopt,
       state::Ready{"0.3.9", "n", std::nullopt, true}, true, false},
      {"the running version staged", "0.3.8", std::nullopt, std::nullopt, state::Idle{}, false, false},
      {"an older build staged", "0.3.7", std::nullopt, std::nullopt, state::Idle{}, false, false},
      {"an unparsable version", "0.3.9.1", std::nullopt, std::nullopt, state::Idle{}, false, false},
      {"the skipped version", "0.3.9", std::nullopt, "0.3.9", state::Idle{}, false, false},
      {"did_not_start", "0.3.9", Outcome::did_not_start, std::nullopt,
       state::Failed{"did_not_start", "0.4.0"}, false, true},
      {"bad_package", "0.3.9", Outcome::bad_package, std::nullopt, state::Failed{"bad_package", "0.4.0"}, true,
       false},
      {"busy", std::nullopt, Outcome::busy, std::nullopt, state::Failed{"busy", "0.4.0"}, false, false},
      {"updated, then the staged check", "0.3.8", Outcome::updated, std::nullopt, state::Idle{}, false, false},
      {"updated, a newer staged build", "0.3.9", Outcome::updated, std::nullopt,
       state::Ready{"0.3.9", "n", std::nullopt, true}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row starts from an empty folder, since the call under test deletes and writes files
    // there.
    fs::remove_all(updates);
    fs::create_directories(updates);
    if (c.staged_version) {
      stage_record(Staged{*c.staged_version, "n", "1.zip", std::string(64, 'a'), 14, true});
      // A package that the record does not name. It must go when nothing stays staged; the rows
      // that keep their build make no claim about it.
      update_test::put(updates / "2.zip", "older package");
    }
    if (c.last) {
      ASSERT_TRUE(write_last(updates, Last{"0.3.8", "0.4.0", *c.last, "n"}));
    }
    if (c.skip) {
      ASSERT_TRUE(write_skip(updates, *c.skip));
    }

    EXPECT_EQ(state_at_start(settings, fallback), c.want);
    EXPECT_EQ(fs::exists(updates / "staged.json"), c.staged_stays);
    EXPECT_EQ(fs::exists(updates / "1.zip"), c.staged_stays);
    if (!c.staged_stays) {
      EXPECT_FALSE(fs::exists(updates / "2.zip"));
    }
    // The outcome is reported at one start only; a file left behind would show the same failure at
    // the next.
    EXPECT_FALSE(fs::exists(updates / "last.json")) << "consumed";
    if (c.skip_after) {
      // The version to skip is the one that failed, 0.4.0, and not the staged 0.3.9.
      EXPECT_EQ(read_skip(updates), "0.4.0");
    }
  }

  // "trying" is left for the run's start, and the staged check goes on.
  fs::remove_all(updates);
  stage_record(Staged{"0.3.9", "n", "1.zip", std::string(64, 'a'), 14, false});
  // An outcome still at "trying" has no result to show yet, so the record must survive and the
  // staged build decides the state.
  ASSERT_TRUE(write_last(updates, Last{"0.3.8", "0.3.9", Outcome::trying, "n"}));
  EXPECT_EQ(state_at_start(settings, fallback), UpdateState(state::Ready{"0.3.9", "n", std::nullopt, false}));
  EXPECT_TRUE(fs::exists(updates / "last.json"));
}

}  // namespace
