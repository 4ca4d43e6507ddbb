// The real `brindlet` sends what the programs queued to the service it was
// started with, at once, without a token, and empties the queue. Started
// without one, it sends nothing anywhere: the queue stays as it was.
#include "entry/scratch.hpp"
#include "reports/report_files.hpp"
#include "reports/report_service.hpp"

#include <gtest/gtest.h>

#include <csignal>

namespace {

namespace fs = std::filesystem;
using reports_test::small_report;

TEST(ReportsProgram, TheHostSendsTheQueuedReportsInOneRequestAndEmptiesTheQueue) {
  const auto root = entry_test::make_scratch("brindlet-reports-program");
  // The host's data folder is "host" in the data root; the reports lie beside it.
  const auto reports = root / "reports";
  const auto now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  const auto first = small_report(1, now - 60);
  const auto second = small_report(2, now - 30);
  reports_test::queue(reports, first);
  reports_test::queue(reports, second);
  entry_test::put(reports / "queue" / "0-broken.json", "{\"v\":1");

  reports_test::ReportService service;
  {
    entry_test::Running host({"--local", "--no-netcheck", "--fixture", "--native-port", "0", "--wt-port", "0",
                              "--data", (root / "host").string(), "--server", service.base()},
                             {{"HOME", (root / "home").string()}}, root);
    ASSERT_GT(host.pid(), 0);
    ASSERT_TRUE(entry_test::eventually(
        [&] { return host.out().find("\"event\":\"listening\"") != std::string::npos; }, std::chrono::seconds(150)))
        << host.out() << host.err();
    ASSERT_TRUE(entry_test::eventually([&] { return !service.requests().empty(); }, std::chrono::seconds(10)))
        << host.err();
    ASSERT_TRUE(entry_test::eventually([&] { return reports_test::queued(reports).empty(); }, std::chrono::seconds(5)))
        << host.err();

    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/api/v2/reports");
    EXPECT_FALSE(requests[0].has_header("Authorization")) << requests[0].head;
    EXPECT_EQ(requests[0].json(), nlohmann::json::parse(R"({"reports":[)" + first.to_json() + "," +
                                                        second.to_json() + "]}"));
    EXPECT_NE(host.err().find("2 problem report(s) sent"), std::string::npos) << host.err();

    // The upload task does not hold the host's ending back.
    ::kill(host.pid(), SIGTERM);
    EXPECT_TRUE(host.wait(std::chrono::seconds(60))) << host.err();
  }
  std::error_code ec;
  fs::remove_all(root, ec);
}

// No `--server`, no BRINDLET_SERVER (the test's environment drops it) and no
// account: the build's default service is not contacted, not even looked up.
TEST(ReportsProgram, AHostGivenNoServerKeepsItsQueue) {
  const auto root = entry_test::make_scratch("brindlet-reports-no-server");
  const auto reports = root / "reports";
  const auto now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  reports_test::queue(reports, small_report(1, now - 60));
  const auto before = reports_test::queued(reports);
  {
    entry_test::Running host({"--local", "--no-netcheck", "--fixture", "--native-port", "0", "--wt-port", "0",
                              "--data", (root / "host").string()},
                             {{"HOME", (root / "home").string()}}, root);
    ASSERT_GT(host.pid(), 0);
    ASSERT_TRUE(entry_test::eventually(
        [&] { return host.out().find("\"event\":\"listening\"") != std::string::npos; }, std::chrono::seconds(150)))
        << host.out() << host.err();
    EXPECT_TRUE(entry_test::eventually([&] { return host.err().find("problem reports stay queued") != std::string::npos; },
                                       std::chrono::seconds(10)))
        << host.err();
    EXPECT_EQ(host.err().find("the server was not reached"), std::string::npos) << host.err();
    EXPECT_EQ(host.err().find("problem report(s) sent"), std::string::npos) << host.err();
    EXPECT_EQ(reports_test::queued(reports), before);
    ::kill(host.pid(), SIGTERM);
    EXPECT_TRUE(host.wait(std::chrono::seconds(60))) << host.err();
    EXPECT_EQ(host.err().find("the server was not reached"), std::string::npos) << host.err();
  }
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace
