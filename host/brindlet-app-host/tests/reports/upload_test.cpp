/*
 * Checks how queued problem reports are batched, sent, kept or deleted, and how long the upload
 * waits between tries. pass() runs a single upload pass, while loop() runs the endless loop with a
 * sleep that records each wait and ends it after a given number. The queue is a real folder on
 * disk, filled before a run and inspected after it, and a ReportService gives the scripted
 * replies. Within the loop each pass comes before its wait, so the number of sleeps is also the
 * number of passes.
 */
#include "brindlet_app_host/reports/upload.hpp"

#include "account/log_lines.hpp"
#include "reports/report_files.hpp"
#include "reports/report_service.hpp"

#include <brindlet_reports/folder.hpp>

#include <gtest/gtest.h>

namespace brindlet_app_host::reports {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using reports_test::queue;
using reports_test::queued;
using reports_test::Reply;
using reports_test::ReportService;
using reports_test::run;
using reports_test::small_report;

// Report ages are measured against this fixed time, which lets a test set them to the second.
constexpr std::uint64_t kUploadNow = 1'800'000'000;

class Upload : public ::testing::Test {
 protected:
  // The folder under test lies one level below the scratch folder, so the teardown removes its
  // parent.
  void SetUp() override { folder_ = entry_test::make_scratch("brindlet-upload") / "reports"; }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(folder_.parent_path(), ec);
  }

  // Runs the loop until it has slept `sleeps` times, keeping each wait.
  void loop(ReportService& service, std::size_t sleeps) {
    // No real time passes here. Returning false ends the loop: with `sleeps` at 3 the answers are
    // true, true and false.
    Sleep sleep = [this, sleeps](std::chrono::seconds d) -> boost::asio::awaitable<bool> {
      delays_.push_back(d);
      co_return delays_.size() < sleeps;
    };
    run(upload_loop(folder_, http::Client(service.base()), sleep, [] { return std::optional(kUploadNow); }));
  }

  // The clock can be replaced, which one test uses to hand over a clock without a time.
  PassOutcome pass(ReportService& service, WallSeconds now = [] { return std::optional(kUploadNow); }) {
    return run(upload_pass(folder_, http::Client(service.base()), now));
  }

  // The ids of the reports one request carried, in its order.
  static std::vector<std::string> ids(const reports_test::Request& request) {
    std::vector<std::string> out;
    const auto body = request.json();
    for (const auto& r : body.at("reports")) out.push_back(r.at("id").get<std::string>());
    return out;
  }

  fs::path folder_;
  // The waits add up over a test, and the stop condition counts them, so loop() is meant to run
  // once per test.
  std::vector<std::chrono::seconds> delays_;
};

TEST_F(Upload, TwentyFiveReportsGoAsTwentyThenFiveAMinuteLaterWithoutAToken) {
  ReportService service;
  std::vector<std::string> all;
  // Queued out of order: the queue is sent in path order.
  for (std::uint64_t n = 25; n >= 1; --n) queue(folder_, small_report(n, kUploadNow - 100));
  // The id depends on the number alone, so the date 0 does no harm here. The queued files share
  // one date and have zero-padded ids, which makes path order the same as number order.
  for (std::uint64_t n = 1; n <= 25; ++n) all.push_back(small_report(n, 0).id);
  account_test::LogLines lines("reports");

  // Three passes: the first sends 20, the second 5, and the third finds the queue empty and still
  // waits a minute.
  loop(service, 3);

  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(ids(requests[0]), std::vector(all.begin(), all.begin() + 20));
  EXPECT_EQ(ids(requests[1]), std::vector(all.begin() + 20, all.end()));
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/api/v2/reports");
    EXPECT_FALSE(r.has_header("Authorization")) << r.head;
    EXPECT_TRUE(r.has_header("Content-Type")) << r.head;
  }
  // Each report is sent as the file held it.
  EXPECT_EQ(requests[0].json().at("reports").at(0), nlohmann::json::parse(small_report(1, kUploadNow - 100).to_json()));
  EXPECT_EQ(delays_, (std::vector<std::chrono::seconds>{60s, 60s, 60s}));
  EXPECT_TRUE(queued(folder_).empty());
  const auto logged = lines.lines();
  EXPECT_NE(std::ranges::find(logged, "info 20 problem report(s) sent"), logged.end());
  EXPECT_NE(std::ranges::find(logged, "info 5 problem report(s) sent"), logged.end());
  EXPECT_NE(std::ranges::find(logged, "info sent 0000000000000001 join_failed/not_admitted (host)"), logged.end());
}

TEST_F(Upload, ReportsOfSixteenThousandBytesGoThreePerRequest) {
  ReportService service;
  // Size limits these batches, not the count of 20: three reports make 48000 bytes, and a fourth
  // would bring them to 64000. Seven reports therefore go as 3, 3 and 1, and a fourth pass finds
  // nothing.
  for (std::uint64_t n = 1; n <= 7; ++n) queue(folder_, reports_test::sized_report(n, kUploadNow, 16000));
  loop(service, 4);
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(ids(requests[0]).size(), 3u);
  EXPECT_EQ(ids(requests[1]).size(), 3u);
  EXPECT_EQ(ids(requests[2]).size(), 1u);
  EXPECT_TRUE(queued(folder_).empty());
}

TEST_F(Upload, AWeekOldReportIsDeletedUnsentAndOneASecondYoungerIsSent) {
  ReportService service;
  // A week is 7 x 86400 = 604800 seconds, and a report of exactly that age is already too old.
  queue(folder_, small_report(1, kUploadNow - 604800));
  queue(folder_, small_report(2, kUploadNow - 604799));
  // Subtracting this later date from the unsigned present would wrap round to a huge age, and the
  // report would be deleted; it has to count as new.
  queue(folder_, small_report(3, kUploadNow + 5000));  // dated later than now: age 0
  account_test::LogLines lines("reports");
  // The count covers the two reports sent, not the one deleted for its age.
  EXPECT_EQ(pass(service), (PassOutcome{PassOutcome::Kind::sent, 2}));
  ASSERT_EQ(service.requests().size(), 1u);
  EXPECT_EQ(ids(service.requests()[0]), (std::vector<std::string>{small_report(2, 0).id, small_report(3, 0).id}));
  EXPECT_TRUE(queued(folder_).empty());
  for (const auto& line : lines.lines()) EXPECT_EQ(line.find(small_report(1, 0).id), std::string::npos) << line;
}

TEST_F(Upload, AClockBefore1970MakesNoReportTooOld) {
  ReportService service;
  // Dated 0, this report would be far too old by any ordinary clock. Without a present time no age
  // can be worked out, so it must be sent.
  queue(folder_, small_report(1, 0));
  EXPECT_EQ(pass(service, [] { return std::optional<std::uint64_t>(); }), (PassOutcome{PassOutcome::Kind::sent, 1}));
}

TEST_F(Upload, TheAnswerDecidesWhetherTheBatchLeavesTheQueue) {
  struct Case {
    int status;
    bool taken;
  };
  // 400 and 413 take the batch out of the queue just as 200 does, so reports the server refuses
  // cannot block those behind them. The other statuses leave it for a later pass.
  for (const Case c : {Case{200, true}, Case{400, true}, Case{413, true}, Case{500, false}, Case{429, false},
                       Case{404, false}, Case{302, false}}) {
    SCOPED_TRACE(c.status);
    ReportService service({Reply{c.status, "{}"}});
    const auto path = queue(folder_, small_report(1, kUploadNow));
    account_test::LogLines lines("reports");
    const auto outcome = pass(service);
    EXPECT_EQ(fs::exists(path), !c.taken);
    if (c.taken) {
      // The outcome is `sent` for 400 and 413 too: it tells that the batch is done with, not that
      // the server stored it.
      EXPECT_EQ(outcome, (PassOutcome{PassOutcome::Kind::sent, 1}));
    } else {
      EXPECT_EQ(outcome.kind, PassOutcome::Kind::failed);
      EXPECT_EQ(lines.lines(), (std::vector<std::string>{fmt::format("info the server answered {}; later", c.status)}));
    }
    // The cases share one folder, so a file kept by this one must not be left for the next;
    // queue() makes the folders again.
    fs::remove_all(folder_);
  }
}

TEST_F(Upload, AServerNotReachedKeepsTheBatch) {
  std::uint16_t port = 0;
  const int fd = page_test::loopback_listener(&port);
  ::close(fd);  // nothing listens there any more
  const auto path = queue(folder_, small_report(1, kUploadNow));
  account_test::LogLines lines("reports");
  // pass() needs a running service, so the pass is started directly here with an address where
  // nobody answers.
  const auto outcome = run(upload_pass(folder_, http::Client("http://127.0.0.1:" + std::to_string(port)),
                                       [] { return std::optional(kUploadNow); }));
  EXPECT_EQ(outcome.kind, PassOutcome::Kind::failed);
  EXPECT_TRUE(fs::exists(path));
  ASSERT_EQ(lines.lines().size(), 1u);
  EXPECT_TRUE(lines.lines()[0].starts_with("info the server was not reached (")) << lines.lines()[0];
  EXPECT_TRUE(lines.lines()[0].ends_with("); later")) << lines.lines()[0];
}

TEST_F(Upload, FailuresDoubleTheWaitUpToSixHoursAfterASuccess) {
  // 21 reports: the first pass sends 20, then the service fails for good.
  ReportService service({Reply{200, ""}, Reply{500, ""}});
  for (std::uint64_t n = 1; n <= 21; ++n) queue(folder_, small_report(n, kUploadNow));
  // One success is followed by ten failures, as the service repeats its last reply. The wait
  // starts at 60 s and doubles with each failure up to 15360 s; the next step would be 30720 s and
  // is held at 21600 s, six hours.
  loop(service, 11);
  EXPECT_EQ(delays_, (std::vector<std::chrono::seconds>{60s, 120s, 240s, 480s, 960s, 1920s, 3840s, 7680s, 15360s,
                                                         21600s, 21600s}));
  EXPECT_EQ(service.requests().size(), 11u);
  // The report from the failed passes is still queued, and each of the eleven passes made just one
  // request.
  EXPECT_EQ(queued(folder_), (std::vector<std::string>{reports_test::file_name(small_report(21, kUploadNow))}));
}

TEST_F(Upload, WithReportsOffNothingIsSentOrDeletedAndTheWaitStaysAMinute) {
  ReportService service;
  // With reports on, the first of these three files would be sent and the other two deleted, one
  // for its age and one for its content. All three must still be there after three passes.
  queue(folder_, small_report(1, kUploadNow));
  queue(folder_, small_report(2, kUploadNow - 604800));
  entry_test::put(folder_ / "queue" / "broken.json", "{");
  entry_test::put(folder_ / "off", "");
  loop(service, 3);
  EXPECT_TRUE(service.requests().empty());
  EXPECT_EQ(queued(folder_).size(), 3u);
  EXPECT_EQ(delays_, (std::vector<std::chrono::seconds>{60s, 60s, 60s}));
}

TEST_F(Upload, UnreadableUnparsableAndFailingFilesGoWithoutALogLine) {
  ReportService service;
  fs::create_directories(folder_ / "queue");
  // A link to a missing target is listed in the folder but cannot be opened. Unlike a file without
  // read permission, this also holds when the tests run as root.
  fs::create_symlink(folder_ / "nowhere", folder_ / "queue" / "1-unreadable.json");
  entry_test::put(folder_ / "queue" / "2-unparsable.json", "not a report");
  // This one is well-formed JSON and fails only at the check of its fields, a later step than the
  // file before it.
  auto failing = small_report(3, kUploadNow);
  failing.id = "ABCDEF0123456789";  // upper-case hex fails the check
  entry_test::put(folder_ / "queue" / "3-failing.json", failing.to_json());
  // A person's note is sent but never logged.
  auto asked = small_report(4, kUploadNow);
  asked.kind = "asked";
  asked.reason = "report_a_problem";
  asked.note = "my secret words";
  queue(folder_, asked);
  account_test::LogLines lines("reports");

  // Only the asked report counts as sent. The three bad files leave the queue in the same pass
  // without stopping it.
  EXPECT_EQ(pass(service), (PassOutcome{PassOutcome::Kind::sent, 1}));
  ASSERT_EQ(service.requests().size(), 1u);
  EXPECT_EQ(service.requests()[0].json().at("reports").at(0).at("note"), "my secret words");
  EXPECT_TRUE(queued(folder_).empty());
  // Comparing the whole log shows both that the dropped files left no line and that the note's
  // words do not appear.
  EXPECT_EQ(lines.lines(), (std::vector<std::string>{"info sent 0000000000000004 asked/report_a_problem (host)"}));
}

}  // namespace
}  // namespace brindlet_app_host::reports
