// Sixteen native viewers watch a 720p30 main tier for a minute: every one of
// them keeps receiving whole pictures all along, and the process's resident
// memory stays within a stated bound. The host runs in the test process
// (door, real admission gate, video family with the pattern); each viewer is
// admitted by a pass of one of the owner's devices, as the service signs it.
// The figures for CPU per viewer are printed.
#include "e2e/native_host.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdio>
#include <fstream>

namespace brindlet_app_host::test_support {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

constexpr int kViewers = 16;
constexpr auto kWatch = seconds(60);
// Growth of resident memory allowed from the end of the joins to the end of
// the minute. The sanitized build's allocator keeps up to 256 MiB of freed
// memory in quarantine, which fills during the minute (about 300 MiB of growth
// was seen); a leak of a picture per frame and viewer would be gigabytes.
constexpr std::uint64_t kGrowthBound = 512ull << 20;
// Resident memory allowed at any sample, everything (host, viewers, sanitizer).
constexpr std::uint64_t kResidentBound = 3ull << 30;

std::uint64_t resident_bytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

double native_load_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

TEST(NativeLoad, SixteenViewersKeepReceivingForAMinute) {
  NativeHostOptions options;
  options.width = 1280;
  options.height = 720;
  options.fps = 30;
  options.passes = true;
  NativeHost host(options);
  boost::asio::io_context io;
  std::vector<std::unique_ptr<ViewClient>> viewers;
  std::vector<ViewClient*> all;
  // One after the other: the door takes 4 handshakes at a time from one address.
  for (int i = 0; i < kViewers; ++i) {
    viewers.push_back(std::make_unique<ViewClient>(io, host.view_options(static_cast<std::uint8_t>(i + 1))));
    all.push_back(viewers.back().get());
    ASSERT_TRUE(turn_until(&host, io, all, [&] {
      for (auto* v : all) {
        while (v->take_unit()) {
        }
      }
      return viewers.back()->phase() == ViewClient::Phase::viewing || viewers.back()->closed().has_value();
    }, seconds(60)));
    ASSERT_FALSE(viewers.back()->closed()) << "viewer " << i << ": kind " << int(viewers.back()->closed()->kind) << " code " << viewers.back()->closed()->code << " " << viewers.back()->closed()->reason;
  }
  std::vector<std::uint64_t> units(kViewers, 0);
  std::vector<Clock::time_point> last_unit(kViewers, Clock::now());
  std::vector<Clock::duration> longest_gap(kViewers, Clock::duration::zero());
  bool watching = false;
  auto drain = [&] {
    const auto now = Clock::now();
    for (int i = 0; i < kViewers; ++i) {
      while (auto u = viewers[i]->take_unit()) {
        ++units[i];
        if (watching) longest_gap[i] = std::max(longest_gap[i], now - last_unit[i]);
        last_unit[i] = now;
      }
    }
  };

  // Everyone joins and has pictures.
  ASSERT_TRUE(turn_until(&host, io, all, [&] {
    drain();
    return std::all_of(units.begin(), units.end(), [](auto n) { return n >= 5; });
  }, seconds(120))) << ::testing::PrintToString(units) << " last viewer: phase " << int(viewers.back()->phase())
                     << (viewers.back()->closed() ? " closed " + viewers.back()->closed()->reason : std::string())
                     << " " << ::testing::PrintToString(viewers.back()->seen());

  watching = true;
  const auto start_units = units;
  const auto rss_start = resident_bytes();
  std::uint64_t rss_peak = rss_start;
  const double cpu_start = native_load_cpu_seconds();
  const auto start = Clock::now();
  auto next_sample = start + seconds(5);
  ASSERT_TRUE(turn_until(&host, io, all, [&] {
    drain();
    if (Clock::now() >= next_sample) {
      rss_peak = std::max(rss_peak, resident_bytes());
      next_sample += seconds(5);
    }
    return Clock::now() - start >= kWatch;
  }, kWatch + seconds(30)));
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = native_load_cpu_seconds() - cpu_start;
  const auto rss_end = resident_bytes();
  rss_peak = std::max(rss_peak, rss_end);

  for (int i = 0; i < kViewers; ++i) {
    SCOPED_TRACE("viewer " + std::to_string(i));
    EXPECT_FALSE(viewers[i]->closed()) << viewers[i]->closed()->reason;
    // 30 pictures a second for a minute; at least half of them, whatever the load.
    EXPECT_GE(units[i] - start_units[i], 900u);
    // Never a silence of more than 5 s.
    EXPECT_LT(longest_gap[i], seconds(5));
  }
  EXPECT_LT(rss_end, rss_start + kGrowthBound) << rss_start << " -> " << rss_end;
  EXPECT_LT(rss_peak, kResidentBound);

  std::uint64_t total = 0;
  for (int i = 0; i < kViewers; ++i) total += units[i] - start_units[i];
  std::printf("load: %d viewers, %.1f s, %.1f pictures/s per viewer, process CPU %.2f cores (%.3f per viewer), "
              "resident %.0f -> %.0f MiB (peak %.0f)\n",
              kViewers, elapsed, double(total) / kViewers / elapsed, cpu / elapsed, cpu / elapsed / kViewers,
              double(rss_start) / (1 << 20), double(rss_end) / (1 << 20), double(rss_peak) / (1 << 20));
}

}  // namespace
}  // namespace brindlet_app_host::test_support
