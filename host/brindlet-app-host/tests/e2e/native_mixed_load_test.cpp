// Sixteen native viewers and eight browsers watch the running host at once for
// a minute. The native viewers ask for the 720-line tier with a 30 Hz display;
// the browsers are the pages of one headless Chromium, each in a context of its
// own. Every one of them keeps receiving all along, the host's resident memory
// stays within a stated bound, and all of them see the close when the host
// stops. The host's CPU per viewer is printed.
#include "e2e/program_host.hpp"
#include "support/browser_pages.hpp"
#include "support/process_figures.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

namespace brindlet_app_host::test_support {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

constexpr std::size_t kNativeMixedLoadViewers = 16;
constexpr std::size_t kNativeMixedLoadPages = 8;
constexpr auto kNativeMixedLoadHold = seconds(60);
constexpr auto kNativeMixedLoadCheck = seconds(10);
// The sanitized host with sixteen native viewers alone peaked near 1.2 GiB and
// with eight browsers alone near 0.9 GiB; together they share one picture
// pipeline per tier. The bound leaves room for the sanitizers' quarantine.
constexpr std::uint64_t kNativeMixedLoadResidentBoundKb = 2560 * 1024;

class MixedLoad : public browser_test::BrowserHostTest {
 protected:
  ViewOptions native_options(std::uint8_t seed) const {
    const auto native = launch_.at("native").get<std::string>();
    ViewOptions o;
    o.port = static_cast<std::uint16_t>(std::stoi(native.substr(native.find(':') + 1)));
    o.pin = launch_.at("native_cert_sha256").get<std::string>();
    o.auth.value = shell_auth(launch_, seed);
    o.display_hz = 30.0f;
    o.wish_height = 720;
    o.name = "load viewer " + std::to_string(seed);
    return o;
  }
};

TEST_F(MixedLoad, SixteenNativeViewersAndEightBrowsersKeepReceivingForAMinute) {
  // The browsers' proofs use seeds 1..8, the native viewers' 101..116: every
  // proof is used once.
  open_pages(shell_hellos(kNativeMixedLoadPages));
  const auto joined = pages_when(kNativeMixedLoadPages, [](const nlohmann::json& r) { return r["phase"] != "connecting"; });
  for (std::size_t i = 0; i < kNativeMixedLoadPages; ++i) {
    ASSERT_EQ(joined[i].value("phase", ""), "joined") << "page " << i << ": " << joined[i].dump()
                                                      << browsers_->notes();
  }

  boost::asio::io_context io;
  std::vector<std::unique_ptr<ViewClient>> viewers;
  std::vector<ViewClient*> all;
  std::vector<std::uint64_t> units(kNativeMixedLoadViewers, 0);
  auto drain = [&] {
    for (std::size_t i = 0; i < viewers.size(); ++i) {
      while (viewers[i]->take_unit()) ++units[i];
    }
  };
  // Four handshakes at a time, as a loaded host answers them.
  for (std::size_t first = 0; first < kNativeMixedLoadViewers; first += 4) {
    for (std::size_t i = first; i < first + 4; ++i) {
      viewers.push_back(std::make_unique<ViewClient>(io, native_options(static_cast<std::uint8_t>(101 + i))));
      all.push_back(viewers.back().get());
    }
    ASSERT_TRUE(turn_until(nullptr, io, all, [&] {
      drain();
      for (std::size_t i = first; i < viewers.size(); ++i) {
        if (viewers[i]->closed() || units[i] < 5) return false;
      }
      return true;
    }, kProgramLimit)) << ::testing::PrintToString(units) << host_->err();
  }
  for (std::size_t i = 0; i < kNativeMixedLoadViewers; ++i) {
    ASSERT_TRUE(viewers[i]->config());
    EXPECT_EQ(viewers[i]->config()->track, "video.main_720") << "viewer " << i;
  }

  // The minute: both kinds keep receiving in every 10 s of it.
  const pid_t host = host_->pid();
  const double cpu_before = cpu_seconds(host);
  const auto start = Clock::now();
  std::uint64_t peak_kb = resident_kb(host);
  auto units_at_check = units;
  std::vector<std::uint64_t> video(kNativeMixedLoadPages, 0);
  auto next_check = start + kNativeMixedLoadCheck;
  while (Clock::now() - start < kNativeMixedLoadHold) {
    ASSERT_TRUE(turn_until(nullptr, io, all, [&] {
      drain();
      return Clock::now() >= next_check;
    }, kNativeMixedLoadCheck + seconds(30)));
    peak_kb = std::max(peak_kb, resident_kb(host));
    const auto at = std::chrono::duration_cast<seconds>(Clock::now() - start).count();
    for (std::size_t i = 0; i < kNativeMixedLoadViewers; ++i) {
      ASSERT_FALSE(viewers[i]->closed()) << "viewer " << i << " after " << at << " s: " << viewers[i]->closed()->reason;
      EXPECT_GT(units[i], units_at_check[i]) << "viewer " << i << " received nothing in the 10 s before " << at << " s";
    }
    units_at_check = units;
    const auto now = browsers_->reports(kNativeMixedLoadPages);
    for (std::size_t i = 0; i < kNativeMixedLoadPages; ++i) {
      ASSERT_EQ(now[i].value("phase", ""), "joined") << "page " << i << " after " << at << " s: " << now[i].dump();
      const auto count = browser_test::datagrams_of(now[i], "video.main");
      EXPECT_GT(count, video[i]) << "page " << i << " received no video in the 10 s before " << at << " s";
      video[i] = count;
    }
    next_check += kNativeMixedLoadCheck;
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = (cpu_seconds(host) - cpu_before) / elapsed;
  std::printf("mixed load: %zu native viewers and %zu browsers for %.1f s: host CPU %.3f cores (%.4f per viewer), "
              "peak resident %llu MiB\n",
              kNativeMixedLoadViewers, kNativeMixedLoadPages, elapsed, cpu, cpu / double(kNativeMixedLoadViewers + kNativeMixedLoadPages),
              static_cast<unsigned long long>(peak_kb / 1024));
  EXPECT_GT(peak_kb, 0u);
  EXPECT_LT(peak_kb, kNativeMixedLoadResidentBoundKb);

  // The host stops: every viewer and every page is closed with code 2.
  ASSERT_EQ(::kill(host, SIGTERM), 0);
  ASSERT_TRUE(turn_until(nullptr, io, all, [&] {
    return std::all_of(all.begin(), all.end(), [](auto* v) { return v->closed().has_value(); });
  }, kProgramLimit));
  for (auto* v : all) EXPECT_EQ(v->closed()->code, 2u) << v->closed()->reason;
  const auto ended = pages_when(kNativeMixedLoadPages, [](const nlohmann::json& r) { return r["phase"] == "ended"; });
  for (std::size_t i = 0; i < kNativeMixedLoadPages; ++i) {
    EXPECT_EQ(ended[i]["close_code"], 2) << "page " << i << ": " << ended[i].dump();
  }
  ASSERT_EQ(host_->wait(kLimit), 0) << host_->err();
}

}  // namespace
}  // namespace brindlet_app_host::test_support
