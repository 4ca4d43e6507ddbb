// Eight browsers watch the running host at once for a minute: one headless
// Chromium with eight pages, each in a browser context of its own, all joined
// with shell proofs of their own (the shell's proof is the only one the
// running host admits so far, so all eight are the owner, which the host lets
// watch from several places at once). Every page stays joined and receives
// the main tier's video in every 10 s of the minute, the host's resident
// memory stays within a bound, and all eight see the close when the host
// stops. Each page probes the host's clock every second and the host keeps
// answering each one.
#include "support/browser_pages.hpp"
#include "support/process_figures.hpp"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <fstream>
#include <iostream>
#include <thread>

namespace {

using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kPages = 8;
constexpr auto kHold = seconds(60);
constexpr auto kCheck = seconds(10);
// The sanitized host sending pictures to eight pages peaked near 860 MB here; the bound
// leaves room for the sanitizers' quarantine to grow on a busy machine.
constexpr std::uint64_t kResidentBoundKb = 1536 * 1024;

using brindlet_app_host::test_support::cpu_seconds;
using brindlet_app_host::test_support::resident_kb;

class BrowserLoadTest : public browser_test::BrowserHostTest {};

TEST_F(BrowserLoadTest, EightBrowsersKeepReceivingForAMinuteWithinTheMemoryBoundAndAllSeeTheClose) {
  open_pages(shell_hellos(kPages));
  const auto joined = pages_when(kPages, [](const nlohmann::json& r) { return r["phase"] != "connecting"; });
  for (std::size_t i = 0; i < kPages; ++i) {
    ASSERT_EQ(joined[i].value("phase", ""), "joined") << "page " << i << ": " << joined[i].dump()
                                                      << browsers_->notes();
    EXPECT_EQ(joined[i]["welcome"].value("role", ""), "owner") << "page " << i;
  }

  // The minute: every page stays joined, and the host's memory is sampled.
  const pid_t host = host_->pid();
  const double cpu_before = cpu_seconds(host);
  const auto start = Clock::now();
  std::vector<std::uint64_t> replies_before;
  for (const auto& r : browsers_->reports(kPages)) replies_before.push_back(r.value("clock_replies", std::uint64_t{0}));
  std::uint64_t peak_kb = 0;
  std::vector<nlohmann::json> now;
  // Every page's main-tier video datagrams at the last check; every 10 s each
  // page must have received more.
  std::vector<std::uint64_t> video(kPages, 0);
  auto next_check = start + kCheck;
  while (Clock::now() - start < kHold) {
    peak_kb = std::max(peak_kb, resident_kb(host));
    now = browsers_->reports(kPages);
    const auto at = std::chrono::duration_cast<seconds>(Clock::now() - start).count();
    for (std::size_t i = 0; i < kPages; ++i) {
      ASSERT_EQ(now[i].value("phase", ""), "joined") << "page " << i << " after " << at << " s: " << now[i].dump()
                                                     << host_->err();
    }
    if (Clock::now() >= next_check) {
      for (std::size_t i = 0; i < kPages; ++i) {
        const auto count = browser_test::datagrams_of(now[i], "video.main");
        EXPECT_GT(count, video[i]) << "page " << i << " received no video in the 10 s before " << at
                                   << " s: " << now[i].dump();
        video[i] = count;
      }
      next_check += kCheck;
    }
    std::this_thread::sleep_for(seconds(1));
  }
  const double cpu = cpu_seconds(host) - cpu_before;
  std::uint64_t total = 0;
  for (auto v : video) total += v;
  std::cout << "host over " << kHold.count() << " s with " << kPages << " browsers (" << total
            << " video datagrams received): peak resident " << peak_kb / 1024
            << " MB, CPU " << cpu << " s (" << 100.0 * cpu / static_cast<double>(kHold.count()) / kPages
            << " % of a core per viewer)\n";
  RecordProperty("peak_resident_kb", std::to_string(peak_kb));
  RecordProperty("host_cpu_ms", std::to_string(static_cast<long>(cpu * 1000)));
  EXPECT_GT(peak_kb, 0u);
  EXPECT_LT(peak_kb, kResidentBoundKb);
  // Each page probes the clock once a second: the host kept answering every
  // one of them through the minute (half the probes, for a loaded machine).
  for (std::size_t i = 0; i < kPages; ++i) {
    EXPECT_GE(now[i].value("clock_replies", std::uint64_t{0}) - replies_before[i], static_cast<std::uint64_t>(kHold.count() / 2)) << "page " << i << ": "
                                                                                        << now[i].dump();
  }

  // The host stops: every page reads the close frame with code 2.
  ASSERT_EQ(::kill(host, SIGTERM), 0);
  const auto ended = pages_when(kPages, [](const nlohmann::json& r) { return r["phase"] == "ended"; });
  for (std::size_t i = 0; i < kPages; ++i) {
    EXPECT_EQ(ended[i].value("phase", ""), "ended") << "page " << i << ": " << ended[i].dump();
    EXPECT_EQ(ended[i]["close_code"], 2) << "page " << i << ": " << ended[i].dump();
  }
  ASSERT_EQ(host_->wait(kLimit), 0) << host_->err();
}

}  // namespace
