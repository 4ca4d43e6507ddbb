// One host watched by many: sixteen Players (off-screen, in evidence mode) and
// eight headless Chromium pages (the shell's views, on the WebTransport door)
// watch the fixture host for a minute. Every viewer keeps receiving to the
// end, the host's resident memory stays within the bound stated here, and the
// host's CPU time per viewer is quoted. The gate admits at most four people by
// view links at once, so the Players come as friends with passes: the host is
// signed in against a stand-in of the account service, whose model hands it
// the `social` domain naming the pass key and sixteen friends, one a Player.
#define BRINDLET_TEST_DATA_DIR BRINDLET_SOURCE_DIR "/host/brindlet-app-host/tests/data"
#include "support/browser_pages.hpp"
#include "support/process_figures.hpp"
#include "support/program.hpp"
#include "support/viewer_evidence.hpp"

#include "e2e/signed_in_service.hpp"

#include <brindlet_admission/pass.hpp>
#include <brindlet_admission/shell.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

namespace brindlet_system_test {
namespace {

using Clock = std::chrono::steady_clock;
namespace ts = brindlet_app_host::test_support;

constexpr int kPlayers = 16;
constexpr int kPages = 8;
constexpr auto kWatch = 60s;
// The door takes a few handshakes at a time from one address: Players join in
// groups of four, each group admitted before the next starts.
constexpr int kJoinGroup = 4;
// The Players watch at most 540 lines: sixteen sanitized Players decoding the
// 720-line rung at 60 frames a second fill an eight-core machine, and the rate
// controller then steps them between rungs, each step leaving a Player without
// pictures for many seconds (the host has no smaller fixture picture or lower
// rate to offer instead).
constexpr const char* kPlayerTier = "540";
// And at 30 pictures a second: at the lower priority below, sixteen Players
// decoding and presenting 60 a second fell behind on a busier machine (28 or
// 29 pictures presented in the minute's evidence, of the 30 asked).
constexpr const char* kPlayerFps = "30";
// The viewers stand for other computers. On this one, sixteen Players and a
// browser want several cores between them; at the host's own priority they
// starved its I/O thread for seconds at a time, and Chromium gave up WebTransport
// handshakes the host answered only after 2-3 s. They run at a lower priority,
// as they would not be on the host's machine at all.
constexpr int kViewerNiceness = 10;
// A pass is checked when its Player is admitted. On a two-core machine the last
// groups' Players, started beside a dozen decoding ones, took over a minute from
// their start to their admission and were refused "expired" with a pass good for
// a minute; the passes here live as long as the host takes a pass to live from
// its issue, a second before the Player starts (a longer one is refused as
// malformed, not_admitted).
constexpr std::int64_t kPassLife = brindlet_admission::kMaxPassLifeMs - 1'000;
// The host's resident memory allowed at any sample, set for the sanitized Debug
// build (the optimised one holds far less): with its 24 viewers joined it holds about 0.9 GiB, and its allocator
// keeps up to 256 MiB of freed memory in quarantine on top; a picture leaked
// per frame would pass it within the minute. Its growth over the minute is
// bounded too: the quarantine's filling and the allocator's caches, no more
// (a leak of 10 MB a second passes it).
constexpr std::uint64_t kResidentBoundKb = 3ull << 20;        // 3 GiB
constexpr std::uint64_t kResidentGrowthBoundKb = 512ull << 10;  // 512 MiB

// The programs the load runs. The test measures what the product does with two
// dozen viewers, and the sanitizers' own cost would drown it: a sanitized
// Player decoding 540 lines at 30 pictures a second takes about 0.17 of a core,
// so sixteen want more than a two-core machine has before the host and the
// pages take any. Where BRINDLET_LOAD_TREE names an optimised build tree
// (scripts/test names build/run, the main job's, built before the tests that
// run alone), the host, the Players and the link tool are that tree's, as a
// user runs them; unset, they are this tree's own.
const ProductPrograms kOwnPrograms{BRINDLET_HOST_PROGRAM, BRINDLET_PLAYER_PROGRAM, BRINDLET_VIEW_LINK_PROGRAM};

// The last `count` stats lines a Player printed (one a second), oldest first.
std::vector<nlohmann::json> last_stats(const Program& player, std::size_t count) {
  std::vector<nlohmann::json> last;
  for (const auto& e : player.events()) {
    if (e.value("event", "") == "stats") last.push_back(e);
  }
  if (last.size() > count) last.erase(last.begin(), last.end() - static_cast<std::ptrdiff_t>(count));
  return last;
}

TEST(SystemLoad, SixteenPlayersAndEightPagesWatchOneHostForAMinute) {
  if (!browser_test::on_path("chromium")) GTEST_SKIP() << "chromium is not installed (Debian package chromium)";
  if (!browser_test::on_path("node")) GTEST_SKIP() << "node is not installed (Debian package nodejs)";
  const ProductPrograms programs = programs_of_tree(kOwnPrograms);
  for (const auto& program : {programs.host, programs.player, programs.view_link}) {
    ASSERT_TRUE(fs::exists(program)) << program << " is not built (BRINDLET_LOAD_TREE names the tree it is taken from)";
  }
  std::cout << "programs: " << programs.host << ", " << programs.player << ", " << programs.view_link << "\n";
  const auto folder = run_folder("load");
  const fs::path data = folder / "data";
  ts::SignedInService service(data, folder / "keys", kPlayers);
  ProgramStart host_start{"host", fixture_host_args(programs.host, data, service.host_args()), folder, {}};
  for (const auto& [key, value] : service.host_env()) host_start.env[key] = value;
  Program host(std::move(host_start));
  ASSERT_TRUE(host.wait_event("listening", 120s)) << host.printed();
  const auto launch = nlohmann::json::parse(slurp(data / "shell.launch"), nullptr, false);
  const auto web_door = browser_test::webtransport_door(launch);
  ASSERT_TRUE(web_door) << launch.dump();
  // Friends are let in while the host is open to everyone: the owner opens it
  // as the shell does, the way that also copies a view link (which stays unused).
  const auto opened = make_view_link(programs.view_link, data / "shell.launch", folder, "open");
  ASSERT_TRUE(opened);
  ViewLink door = *opened;
  std::vector<std::string> tickets{opened->ticket};
  // The gate holds the pass key once the host mirrors the domain: the host
  // hands it on at once, and a Player takes longer to start than that.
  const auto served_by = Clock::now() + 60s;
  while (!service.served() && Clock::now() < served_by && !host.poll()) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(service.served()) << host.printed();

  // The host alone for a few seconds: its own CPU share without viewers.
  const double alone_cpu0 = ts::cpu_seconds(host.pid());
  std::this_thread::sleep_for(5s);
  const double alone = (ts::cpu_seconds(host.pid()) - alone_cpu0) / 5.0;

  const auto joins_start = Clock::now();
  std::vector<std::unique_ptr<Program>> players;
  for (int group = 0; group < kPlayers / kJoinGroup; ++group) {
    for (int i = 0; i < kJoinGroup; ++i) {
      // Friend f<n> of the account's social domain, a person of its own.
      const int n = group * kJoinGroup + i;
      const auto pass = service.key().friend_pass("load-" + std::to_string(n), "k1", "c-1", "f" + std::to_string(n),
                                                  "Friend " + std::to_string(n), ts::wall_ms(), kPassLife);
      tickets.push_back(std::get<brindlet_msp::AuthPass>(pass.value).token);
      door.ticket = tickets.back();
      const std::string name = "player-" + std::to_string(n + 1);
      players.push_back(std::make_unique<Program>(
          niced(evidence_player(programs.player, name, folder, door, {"--tier", kPlayerTier, "--fps", kPlayerFps}),
                kViewerNiceness)));
    }
    for (auto it = players.end() - kJoinGroup; it != players.end(); ++it) {
      const auto seen = (*it)->wait_event([](const nlohmann::json& e) {
        // (No sound device here: that error leaves the Player watching.)
        return e.value("event", "") == "first_picture" ||
               (e.value("event", "") == "error" && e.value("code", "") != "audio");
      }, 180s);
      ASSERT_TRUE(seen && seen->value("event", "") == "first_picture") << (*it)->printed() << host.err();
    }
  }
  const auto players_joined = Clock::now();
  std::vector<std::string> hellos;
  for (int i = 0; i < kPages; ++i) {
    hellos.push_back(browser_test::page_hello(
        brindlet_msp::Auth{ts::shell_auth(launch, static_cast<std::uint8_t>(i + 1))}));
  }
  browser_test::Browsers pages(folder, *web_door, hellos, std::chrono::duration_cast<std::chrono::milliseconds>(kWatch * 4),
                               std::string(brindlet_admission::shell::kViewOriginHttps), kViewerNiceness);
  ASSERT_TRUE(pages.started());
  const auto all_pages = [&](const std::function<bool(const nlohmann::json&)>& done, std::chrono::seconds limit) {
    const auto until = Clock::now() + limit;
    for (;;) {
      const auto reports = pages.reports(kPages);
      bool all = true;
      for (const auto& r : reports) all = all && r.is_object() && done(r);
      if (all) return reports;
      if (Clock::now() >= until || pages.poll()) return reports;
      std::this_thread::sleep_for(250ms);
    }
  };
  const auto joined = all_pages([](const nlohmann::json& r) { return browser_test::datagrams_of(r, "video.main") > 0; },
                                180s);
  for (int i = 0; i < kPages; ++i) {
    ASSERT_GT(browser_test::datagrams_of(joined[i], "video.main"), 0u) << "page " << i << ": " << joined[i].dump()
                                                                        << pages.notes();
  }

  // Everyone watches for a minute; the host's memory is sampled throughout.
  const auto watch_start = Clock::now();
  const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  std::cout << kPlayers << " Players joined in " << seconds(players_joined - joins_start) << " s, " << kPages
            << " pages in " << seconds(watch_start - players_joined) << " s\n";
  const double cpu0 = ts::cpu_seconds(host.pid());
  const std::uint64_t rss_start = ts::resident_kb(host.pid());
  std::uint64_t rss_peak = rss_start;
  std::vector<std::size_t> pictures_at_start;
  for (const auto& p : players) pictures_at_start.push_back(evidence_pictures(folder / p->name() / "evidence").size());
  while (Clock::now() - watch_start < kWatch) {
    rss_peak = std::max(rss_peak, ts::resident_kb(host.pid()));
    ASSERT_FALSE(host.poll()) << host.printed();
    std::this_thread::sleep_for(500ms);
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - watch_start).count();
  const double cpu = (ts::cpu_seconds(host.pid()) - cpu0) / elapsed;
  const std::uint64_t rss_end = ts::resident_kb(host.pid());

  // Every Player still receives: pictures and sound came, and it decoded
  // pictures, in its last five seconds (on a loaded machine one second of a
  // Player's, or of its share of the host's sending, can go by without any),
  // and it presented pictures through the minute.
  for (std::size_t i = 0; i < players.size(); ++i) {
    auto& p = *players[i];
    ASSERT_FALSE(p.poll()) << p.printed();
    const auto recent = last_stats(p, 5);
    ASSERT_EQ(recent.size(), 5u) << p.printed();
    double decoded = 0;
    double kbps = 0;
    std::uint64_t sound = 0;
    std::string lines;
    for (const auto& r : recent) {
      decoded += r.value("decoded_fps", 0.0);
      kbps += r.value("bitrate_kbps", 0.0);
      sound += r.value("audio_packets", 0u);
      lines += "\n" + r.dump();
    }
    EXPECT_GT(kbps, 0) << p.name() << ":" << lines;
    EXPECT_GT(decoded, 0) << p.name() << ":" << lines;
    EXPECT_GT(sound, 0u) << p.name() << ":" << lines;
    EXPECT_GE(evidence_pictures(folder / p.name() / "evidence").size(), pictures_at_start[i] + 30) << p.name();
  }
  // Every page still receives: its count of pictures' datagrams rose over
  // the minute, and it is still joined.
  const auto later = pages.reports(kPages);
  for (int i = 0; i < kPages; ++i) {
    EXPECT_EQ(later[i].value("phase", ""), "joined") << later[i].dump();
    EXPECT_GT(browser_test::datagrams_of(later[i], "video.main"), browser_test::datagrams_of(joined[i], "video.main"))
        << "page " << i;
    EXPECT_GT(browser_test::frame_of(later[i], "video.main"), browser_test::frame_of(joined[i], "video.main"))
        << "page " << i;
  }
  // The host's memory within its bounds.
  EXPECT_LE(rss_peak, kResidentBoundKb);
  EXPECT_LE(rss_peak - rss_start, kResidentGrowthBoundKb);

  const int viewers = kPlayers + kPages;
  std::cout << "host CPU " << alone << " s/s alone, " << cpu << " s/s with " << viewers << " viewers ("
            << (cpu - alone) / viewers << " per viewer); resident " << rss_start / 1024 << " -> " << rss_end / 1024
            << " MiB, peak " << rss_peak / 1024 << " MiB (bounds " << kResidentBoundKb / 1024 << ", growth "
            << kResidentGrowthBoundKb / 1024 << ")\n";
  RecordProperty("host_cpu_alone", std::to_string(alone));
  RecordProperty("host_cpu_per_viewer", std::to_string((cpu - alone) / viewers));
  RecordProperty("host_resident_peak_mib", std::to_string(rss_peak / 1024));

  for (auto& p : players) {
    ASSERT_TRUE(p->send_line("quit"));
  }
  for (auto& p : players) EXPECT_EQ(p->wait(60s), 0) << p->printed();
  EXPECT_EQ(host.stop(), 0) << host.err();
  // No pass (nor its signature), no token the host was issued, reached what
  // any program printed or logged.
  auto secrets = service.secrets();
  for (const auto& t : tickets) {
    secrets.push_back(t);
    secrets.push_back(t.substr(t.rfind('.') + 1));
  }
  EXPECT_TRUE(secret_sightings(folder, secrets).empty());
}

}  // namespace
}  // namespace brindlet_system_test
