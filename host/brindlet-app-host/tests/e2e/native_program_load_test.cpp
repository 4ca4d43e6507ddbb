// Sixteen native viewers of ours watch the real `brindlet` program at once: the
// built program runs on loopback with its test picture, every viewer joins the
// native door with a shell proof of its own (the gate admits each fresh proof
// as the owner) and announces a 30 Hz display, so the host makes 30 pictures a
// second of its main tier (the owner's tier is the picture's own size, here
// the test picture's 1920×1080). For half a minute every viewer keeps
// receiving whole pictures at that rate, and the host's resident memory stays
// within a stated bound. The host's CPU time per viewer is printed: the
// average over sixteen, and the cost of the fifteen viewers added to the first.
#include "e2e/program_host.hpp"


#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace brindlet_app_host::test_support {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

constexpr int kNativeProgramLoadViewers = 16;
// The door takes four handshakes at a time from one address: viewers join in
// groups of that size.
constexpr int kJoinGroup = 4;
constexpr auto kNativeProgramLoadWatch = seconds(30);
constexpr auto kAlone = seconds(5);
// Growth of the host's resident memory allowed over the half minute of
// watching. The sanitized build's allocator keeps up to 256 MiB of freed
// memory in quarantine, which fills while the host runs; a picture leaked per
// frame and viewer would be gigabytes.
constexpr std::uint64_t kNativeProgramLoadGrowthBound = 512ull << 20;
// The host's resident memory allowed at any sample (sanitized Debug build).
constexpr std::uint64_t kNativeProgramLoadResidentBound = 2ull << 30;

// A figure of /proc/<pid>/status in bytes ("VmRSS:" and the like); 0 when the
// process is gone.
std::uint64_t status_bytes(int pid, std::string_view key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::stoull(line.substr(key.size())) * 1024;
  }
  return 0;
}

// The CPU time the process used so far (user and system), in seconds.
double native_program_load_cpu_seconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may hold spaces: count the
  // fields from its closing one (state is field 3, utime 14, stime 15).
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / double(::sysconf(_SC_CLK_TCK));
}

// Whole pictures per viewer, and the longest silence of each once watching.
struct Tally {
  std::vector<std::unique_ptr<ViewClient>>* viewers;
  std::vector<std::uint64_t> units = std::vector<std::uint64_t>(kNativeProgramLoadViewers, 0);
  std::vector<Clock::time_point> last = std::vector<Clock::time_point>(kNativeProgramLoadViewers, Clock::now());
  std::vector<Clock::duration> longest_gap = std::vector<Clock::duration>(kNativeProgramLoadViewers, Clock::duration::zero());
  bool watching = false;
  void drain() {
    const auto now = Clock::now();
    for (std::size_t i = 0; i < viewers->size(); ++i) {
      while (auto u = (*viewers)[i]->take_unit()) {
        ++units[i];
        if (watching) longest_gap[i] = std::max(longest_gap[i], now - last[i]);
        last[i] = now;
      }
    }
  }
};

// The control messages a viewer received, but the frequent ones (kinds 8 and
// 12), each cut short, for failure messages.
std::string control_seen(const ViewClient& v) {
  std::string out;
  for (const auto& m : v.seen()) {
    if (m.starts_with("8 ") || m.starts_with("12 ") || m.starts_with("115 ")) continue;
    out += "\n  " + m.substr(0, 400);
  }
  return out;
}

using NativeProgramLoad = ProgramHost;

TEST_F(NativeProgramLoad, SixteenViewersKeepWatchingTheRealHostAt30PicturesASecond) {
  ASSERT_TRUE(start_host()) << printed();
  const int pid = host_->pid();
  boost::asio::io_context io;
  std::vector<std::unique_ptr<ViewClient>> viewers;
  std::vector<ViewClient*> all;
  Tally tally{&viewers};
  auto add_viewer = [&](int i) {
    auto o = view_options(static_cast<std::uint8_t>(i + 1));
    o.display_hz = 30.0f;
    o.name = "load viewer " + std::to_string(i);
    viewers.push_back(std::make_unique<ViewClient>(io, std::move(o)));
    all.push_back(viewers.back().get());
  };
  auto receiving_since = [&](std::size_t from) {
    return [&, from] {
      tally.drain();
      for (std::size_t i = from; i < viewers.size(); ++i) {
        if (viewers[i]->closed() || tally.units[i] < 5) return false;
      }
      return true;
    };
  };
  auto closed_viewers = [&] {
    std::string out;
    for (std::size_t i = 0; i < viewers.size(); ++i) {
      if (viewers[i]->closed()) out += " viewer " + std::to_string(i) + ": " + viewers[i]->closed()->reason;
    }
    return out;
  };

  // The first viewer alone: the host's CPU for one.
  add_viewer(0);
  ASSERT_TRUE(turn_until(nullptr, io, all, receiving_since(0), kProgramLimit))
      << control_seen(*viewers[0]) << closed_viewers() << printed();
  const double alone_cpu0 = native_program_load_cpu_seconds(pid);
  const auto alone_start = Clock::now();
  ASSERT_TRUE(turn_until(nullptr, io, all, [&] {
    tally.drain();
    return Clock::now() - alone_start >= kAlone;
  }, kAlone + seconds(30)));
  const double alone = (native_program_load_cpu_seconds(pid) - alone_cpu0) / std::chrono::duration<double>(Clock::now() - alone_start).count();

  // The others, a group at a time.
  for (int first = 1; first < kNativeProgramLoadViewers; first += kJoinGroup) {
    for (int i = first; i < std::min(kNativeProgramLoadViewers, first + kJoinGroup); ++i) add_viewer(i);
    ASSERT_TRUE(turn_until(nullptr, io, all, receiving_since(static_cast<std::size_t>(first)), kProgramLimit))
        << ::testing::PrintToString(tally.units) << closed_viewers() << printed();
  }

  tally.watching = true;
  const auto start_units = tally.units;
  const auto rss_start = status_bytes(pid, "VmRSS:");
  std::uint64_t rss_peak = rss_start;
  const double cpu_start = native_program_load_cpu_seconds(pid);
  const auto start = Clock::now();
  auto next_sample = start + seconds(2);
  ASSERT_TRUE(turn_until(nullptr, io, all, [&] {
    tally.drain();
    if (Clock::now() >= next_sample) {
      rss_peak = std::max(rss_peak, status_bytes(pid, "VmRSS:"));
      next_sample += seconds(2);
    }
    return Clock::now() - start >= kNativeProgramLoadWatch;
  }, kNativeProgramLoadWatch + seconds(30)));
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = (native_program_load_cpu_seconds(pid) - cpu_start) / elapsed;
  const auto rss_end = status_bytes(pid, "VmRSS:");
  rss_peak = std::max(rss_peak, rss_end);

  for (int i = 0; i < kNativeProgramLoadViewers; ++i) {
    SCOPED_TRACE("viewer " + std::to_string(i));
    EXPECT_FALSE(viewers[i]->closed()) << viewers[i]->closed()->reason;
    // 30 pictures a second: at least half of them, whatever the load, and not
    // the 60 the picture would have for a faster display.
    EXPECT_GE(tally.units[i] - start_units[i], 450u);
    EXPECT_LE(double(tally.units[i] - start_units[i]), 36.0 * elapsed);
    // Never a silence of more than 5 s.
    EXPECT_LT(tally.longest_gap[i], seconds(5));
    EXPECT_EQ(viewers[i]->stats().unseal_failures, 0u);
  }
  EXPECT_LT(rss_end, rss_start + kNativeProgramLoadGrowthBound) << rss_start << " -> " << rss_end;
  EXPECT_LT(rss_peak, kNativeProgramLoadResidentBound);

  std::uint64_t total = 0;
  for (int i = 0; i < kNativeProgramLoadViewers; ++i) total += tally.units[i] - start_units[i];
  std::printf("real-host load: %d viewers, %.1f s, %.1f pictures/s per viewer; host CPU %.3f cores with one viewer, "
              "%.3f with %d (%.4f per viewer on average, %.4f per added viewer); host resident %.0f -> %.0f MiB "
              "(peak %.0f)\n",
              kNativeProgramLoadViewers, elapsed, double(total) / kNativeProgramLoadViewers / elapsed, alone, cpu, kNativeProgramLoadViewers, cpu / kNativeProgramLoadViewers,
              (cpu - alone) / (kNativeProgramLoadViewers - 1), double(rss_start) / (1 << 20), double(rss_end) / (1 << 20),
              double(rss_peak) / (1 << 20));

  // The host stops: every viewer is closed with code 2 and the host exits 0.
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  ASSERT_TRUE(turn_until(nullptr, io, all, [&] {
    return std::all_of(all.begin(), all.end(), [](auto* v) { return v->closed().has_value(); });
  }, kProgramLimit));
  for (auto* v : all) EXPECT_EQ(v->closed()->code, 2u) << v->closed()->reason;
  ASSERT_EQ(host_->wait(kProgramLimit), 0) << host_->err();
}

}  // namespace
}  // namespace brindlet_app_host::test_support
