// The product on a lossy path, against the same path without loss: the fixture
// host sends to one Player at 1080p60 through its own impairment (--impair):
// 40 ms on the way from the host, none back, a 40 ms round trip; the Player
// watches for a minute. The baseline is the path with the delay alone; the
// other loses 3 % of the host's packets in bursts (a mean run of 4: most
// bursts within 10 packets).
//
// Each run reports:
// - longest_stall_ms: the longest the host's queued datagrams waited with none
//   leaving (the transport holding media back once the rate controller had
//   let it go), from the host's line at the connection's end;
// - sound_hole_ms: the longest silence in what the Player played;
// - decoded_fps: pictures decoded a second, from the Player's stats lines;
// - glass_p50_ms, glass_p95_ms: from the fixture's frame to its presentation;
// - lost_bytes, loss_events: what the host's transport declared lost.
//
// The programs are the test tree's, or those of the build tree that
// BRINDLET_LOAD_TREE names (an optimised one, say build/run: the sanitizers'
// cost would be measured too). One iteration a run; it takes about 70 s.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <iostream>
#include <regex>
#include <thread>

#include "support/private_pulse.hpp"
#include "support/program.hpp"
#include "support/timed_run.hpp"
#include "support/viewer_evidence.hpp"

namespace {

using namespace brindlet_system_test;
using Clock = std::chrono::steady_clock;

constexpr auto kSettle = 5s;
constexpr auto kWatch = 60s;

struct Figures {
  double stall_ms = -1;
  double sound_hole_ms = 0;
  double decoded_fps = 0;
  double glass_p50_ms = 0, glass_p95_ms = 0;
  double lost_bytes = 0, loss_events = 0;
  std::size_t pictures = 0;
};

// One run; an empty text on success, else why it failed.
std::string run(const std::string& impairment, Figures& f) {
  const ProductPrograms p =
      programs_of_tree({BRINDLET_HOST_PROGRAM, BRINDLET_PLAYER_PROGRAM, BRINDLET_VIEW_LINK_PROGRAM});
  const auto folder = run_folder("lossy-bench");
  std::string why;
  auto pulse = brindlet_audio_mac::testing::PrivatePulse::start({{"speakers", 48000, 2}}, &why);
  if (!pulse) return "no sound daemon: " + why;
  const EndsWithTheTest pulse_ends(pulse->pid());

  Program host({"host", fixture_host_args(p.host, folder / "data", {"--impair", impairment}), folder, {}});
  if (!host.wait_event("listening", 120s)) return "the host did not listen:\n" + host.printed();
  const auto link = make_view_link(p.view_link, folder / "data" / "shell.launch", folder, "link");
  if (!link) return "no view link";
  const fs::path log = folder / "latency.csv";
  Program player(evidence_player(p.player, "player", folder, *link,
                                 {"--resolution", "1920x1080", "--fps", "60", "--latency-log", log.string()}));
  const fs::path evidence = folder / "player" / "evidence";
  if (!player.wait_event("first_picture", 120s)) return "no first picture:\n" + player.printed() + host.err();
  std::this_thread::sleep_for(kSettle);

  const std::size_t sound_from = sound_frames(evidence / "audio.wav");
  const std::size_t stats_from = player.events().size();
  const std::size_t rows_from = latency_rows(log).size();
  const auto until = Clock::now() + kWatch;
  while (Clock::now() < until) {
    if (player.poll()) return "the Player ended:\n" + player.printed();
    std::this_thread::sleep_for(250ms);
  }
  const auto events = player.events();
  player.send_line("quit");
  player.wait(60s);
  host.stop();

  f.decoded_fps = mean_decoded_fps(events, stats_from);

  const auto hole = longest_gap_ms_since(evidence / "audio.wav", sound_from);
  if (!hole) return "no sound written";
  f.sound_hole_ms = *hole;

  std::vector<std::string> header;
  auto rows = latency_rows(log, &header);
  const std::size_t total = latency_column(header, "total_us");
  std::vector<double> glass;
  for (std::size_t i = rows_from; i < rows.size(); ++i) {
    if (total < rows[i].size()) glass.push_back(static_cast<double>(rows[i][total]) / 1000.0);
  }
  f.pictures = glass.size();
  f.glass_p50_ms = percentile(glass, 50);
  f.glass_p95_ms = percentile(glass, 95);

  static const std::regex ended(
      R"(quic: a connection ended: (\d+) datagrams sent, (\d+) bytes of them lost in (\d+) loss events; .*: ([0-9.]+) ms)");
  std::smatch m;
  const std::string err = host.err();
  if (!std::regex_search(err, m, ended)) return "the host did not report the connection's end:\n" + err;
  f.lost_bytes = std::stod(m[2]);
  f.loss_events = std::stod(m[3]);
  f.stall_ms = std::stod(m[4]);
  std::cerr << "run folder " << folder << "\n";
  return {};
}

void LossyPath(benchmark::State& state, const std::string& impairment) {
  for (auto _ : state) {
    Figures f;
    if (!brindlet_bench::timed_run(state, [&] { return run(impairment, f); })) break;
    state.counters["longest_stall_ms"] = f.stall_ms;
    state.counters["sound_hole_ms"] = f.sound_hole_ms;
    state.counters["decoded_fps"] = f.decoded_fps;
    state.counters["glass_p50_ms"] = f.glass_p50_ms;
    state.counters["glass_p95_ms"] = f.glass_p95_ms;
    state.counters["lost_bytes"] = f.lost_bytes;
    state.counters["loss_events"] = f.loss_events;
    state.counters["pictures"] = static_cast<double>(f.pictures);
  }
}

}  // namespace

// The baseline: the same path, nothing lost.
BENCHMARK_CAPTURE(LossyPath, delay_only, std::string("delay=40"))
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(LossyPath, bursty_loss_3pct, std::string("delay=40,loss=3%,burst=4"))
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
// The system tests' lossy path: loss behind a link narrower than the picture,
// with a 150 ms queue in front of it.
BENCHMARK_CAPTURE(LossyPath, narrow_lossy_8mbit, std::string("rate=8mbit,queue=150ms,delay=10ms,loss=3%,burst=3"))
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
