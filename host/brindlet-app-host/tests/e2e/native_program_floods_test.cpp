// The real `brindlet` program keeps its doors open to newcomers while a few
// addresses press on them: the built program started on loopback with its test
// picture, a pressure from other loopback addresses on one of its doors, and a
// newcomer from 127.0.0.1 (a viewer of ours at the native door, a WebTransport
// client of ours with the shell's proof at the browsers' door) that must be
// welcomed within a second while the pressure holds. Under each pressure the
// people's own clients come too, and each must be in within a second of its
// join's start: the built Player, by a view link the owner handed out before
// the pressure began, and a page in headless Chromium with the shell's proof.
//
// - One address that answers every Retry, 120 handshakes a second, and never
//   finishes them: it could take every waiting place of the browsers' door.
// - Sixteen addresses with four proven half-open handshakes each: together
//   they fill every handshake place of the native door.
// - 48 browser sessions from one address that offer a key and then stall in
//   the join: they could take every browser slot.
#include "e2e/program_host.hpp"
#include "support/browser_pages.hpp"
#include "support/initial_flood.hpp"
#include "support/quic_fixture.hpp"
#include "support/wt_client.hpp"

#include "brindlet_admission/shell.hpp"
#include "brindlet_msp/control_frame.hpp"
#include "brindlet_msp/key_exchange.hpp"
#include "brindlet_msp_quic/wt_door.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <expected>
#include <map>
#include <sstream>
#include <thread>
#include <variant>

extern char** environ;

namespace brindlet_app_host::test_support {
namespace {

namespace mq = brindlet_msp_quic;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr auto kJoinLimit = std::chrono::milliseconds(1000);

enum class Door { native, webtransport };

/// Half-open handshakes from `addresses` loopback addresses (127.0.1.1 on),
/// each answering the Retry, `per_second` in all; in place once `proven` of
/// them proved their address.
struct Flood {
  int addresses = 1;
  double per_second = 0;
  std::size_t proven = 0;
};

/// `sessions` browser sessions from 127.0.0.3 that open their session, offer a
/// key and send nothing more.
struct Stallers {
  std::size_t sessions = 0;
};

struct FloodCase {
  const char* name;
  Door door;
  std::variant<Flood, Stallers> pressure;
  int joins;  ///< newcomers, one after another, while the pressure holds
};

// The browsers' door lets 16 connections wait unproven and 128 proven ones (8
// an address); the native door holds 64 handshakes (4 an address); a door lets
// 32 browsers in (8 an address). The pressures fill what one or a few
// addresses could take.
const FloodCase kCases[] = {
    {"OneAddressAnsweringRetriesAtTheBrowsersDoor", Door::webtransport,
     Flood{1, 120, 2 * mq::wt::max_before_hello}, 3},
    {"ProvenHalfOpensFromSixteenAddressesAtTheNativeDoor", Door::native, Flood{16, 25, 80}, 3},
    {"StallingSessionsFromOneAddressAtTheBrowsersDoor", Door::webtransport, Stallers{48}, 1},
};

// Cases print as their names.
void PrintTo(const FloodCase& c, std::ostream* os) { *os << c.name; }

// One control frame: u16 LE length (kind and flags included), kind, flags 0.
Bytes control_frame(std::uint8_t kind, const std::string& body) {
  const std::size_t len = body.size() + 2;
  Bytes out{static_cast<std::uint8_t>(len), static_cast<std::uint8_t>(len >> 8), kind, 0};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes from_hex(const std::string& hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// A WebTransport client of ours joining as a page of the shell's view does:
// the session at /msp from the view's origin, then `first` on its control
// stream; it reads the kind of the host's first answer there.
class WtJoin {
 public:
  WtJoin(std::shared_ptr<mq::quic::Endpoint> from, const browser_test::Door& door, Bytes first)
      : client_(std::make_unique<mq::test_support::WtClient>(std::move(from), door.port, door.cert_sha256)),
        first_(std::move(first)) {}

  void step() {
    if (!client_->handshake || client_->close) return;
    if (!request_) {
      client_->send_settings();
      request_ = client_->request("/msp", "CONNECT", std::string(brindlet_admission::shell::kViewOriginHttps));
    } else if (!control_ && client_->status(*request_) == 200) {
      control_ = client_->open_session_stream(*request_, first_);
    }
  }
  /// Whether its first frame went out.
  bool sent() const { return control_.has_value(); }
  bool closed() const { return client_->close.has_value(); }
  std::string close_text() const {
    if (!client_->close) return "open";
    return fmt::format("closed ({} {}) {}", static_cast<int>(client_->close->kind), client_->close->code,
                       client_->close->reason);
  }
  /// The kind of the host's first frame on the control stream, once it is in.
  std::optional<std::uint8_t> answer() const {
    if (!control_) return std::nullopt;
    const auto it = client_->received.find(*control_);
    if (it == client_->received.end() || it->second.size() < 3) return std::nullopt;
    return it->second[2];
  }

 private:
  std::unique_ptr<mq::test_support::WtClient> client_;
  Bytes first_;
  std::optional<std::int64_t> request_;
  std::optional<std::int64_t> control_;
};

// A view link as the owner's shell hands one out, from the link tool: the
// native door's port, its certificate's hash and the ticket.
struct ViewLink {
  std::string port, pin, ticket;
};

std::optional<ViewLink> view_link(const entry_test::fs::path& launch) {
  const std::string command = std::string("'") + BRINDLET_VIEW_LINK_PROGRAM + "' '" + launch.string() + "'";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string line;
  char buffer[512];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) line.append(buffer, n);
  if (::pclose(pipe) != 0) return std::nullopt;
  ViewLink link;
  std::istringstream(line) >> link.port >> link.pin >> link.ticket;
  if (link.ticket.empty()) return std::nullopt;
  return link;
}

#if defined(BRINDLET_PLAYER_PROGRAM)
// The built Player joining by `link` as a viewer's does, off-screen (evidence
// pictures, no sound device). Its event lines come through a pipe the test
// reads as it turns, so each is stamped with the moment it was printed.
class PlayerRun {
 public:
  PlayerRun(const entry_test::fs::path& dir, const ViewLink& link) : err_(dir / "player.err") {
    std::vector<std::string> args{BRINDLET_PLAYER_PROGRAM, "stream", "--host", "127.0.0.1", "--msp-port", link.port,
                                  "--cert-sha256", link.pin, "--identity-dir", (dir / "player-identity").string(),
                                  "--name", "floods", "--evidence", (dir / "player-evidence").string(), "--mute"};
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      const std::string name = entry.substr(0, entry.find('='));
      if (name.starts_with("BRINDLET_") || name == "DISPLAY" || name == "WAYLAND_DISPLAY" ||
          name.starts_with("SDL_") || name == "ASAN_OPTIONS") {
        continue;
      }
      env.push_back(entry);
    }
    // Its leaks are not what this test is about, and a report at its end would
    // only slow the test down.
    env.insert(env.end(), {"BRINDLET_TICKET=" + link.ticket, "SDL_AUDIODRIVER=dummy", "ASAN_OPTIONS=detect_leaks=0"});
    int out[2];
    // Only the test's end reads without waiting: the Player's writes stay as
    // they would be to any pipe.
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    ::fcntl(out[0], F_SETFL, O_NONBLOCK);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    started_ = Clock::now();
    if (::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    out_ = out[0];
  }
  ~PlayerRun() {
    if (pid_ > 0 && !ended()) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  PlayerRun(const PlayerRun&) = delete;
  PlayerRun& operator=(const PlayerRun&) = delete;

  bool started() const { return pid_ > 0; }
  Clock::time_point start() const { return started_; }
  /// Asks it to end, as closing its window would.
  void stop() const {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }
  /// Whether it ended; never blocks.
  bool ended() {
    if (!ended_ && pid_ > 0) ended_ = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
    return ended_;
  }

  /// Takes what it printed since the last call; never blocks.
  void read() {
    char buffer[4096];
    for (ssize_t n; out_ >= 0 && (n = ::read(out_, buffer, sizeof buffer)) > 0;) pending_.append(buffer, n);
    for (std::size_t nl; (nl = pending_.find('\n')) != std::string::npos; pending_.erase(0, nl + 1)) {
      const std::string line = pending_.substr(0, nl);
      printed_ += line + "\n";
      const auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j.contains("event")) seen_.emplace(j.value("event", ""), Clock::now());
    }
  }
  /// When the event line `event` was first read.
  std::optional<Clock::time_point> when(const std::string& event) const {
    const auto it = seen_.find(event);
    return it == seen_.end() ? std::nullopt : std::optional(it->second);
  }
  std::string printed() const { return printed_ + "--- its standard error:\n" + entry_test::slurp(err_); }

 private:
  entry_test::fs::path err_;
  pid_t pid_ = -1;
  int out_ = -1;
  Clock::time_point started_;
  bool ended_ = false;
  std::string pending_, printed_;
  std::map<std::string, Clock::time_point> seen_;  ///< the first of each event
};
#endif

/// How long a real client took: to start (its program up and the join under
/// way) and to join.
struct RealJoin {
  double start_ms = 0;
  double join_ms = 0;
};

class NativeProgramFloods : public ProgramHost, public ::testing::WithParamInterface<FloodCase> {
 protected:
  // Turns the test's runtime, stepping the viewer and the WebTransport
  // clients, until `done` holds or `limit` passes.
  bool turn(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    for (;;) {
      io_.restart();
      io_.poll();
      if (viewer_) viewer_->step();
      for (auto& s : stallers_) s->step();
      renew_stallers();
      if (browser_) browser_->step();
      if (done()) return true;
      if (Clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  }

  // A stalling session from the stalling address, its key offer sent; false
  // when no key offer could be made.
  bool add_staller(const browser_test::Door& door) {
    const auto offer = brindlet_msp::ClientKeyExchange::start();
    if (!offer) return false;
    stallers_.push_back(std::make_unique<WtJoin>(
        endpoint("127.0.0.3"), door,
        control_frame(static_cast<std::uint8_t>(brindlet_msp::ControlKind::key_offer), offer->offer().to_json())));
    return true;
  }

  // Starts the stalling sessions, at most 16 handshakes at a time (what one
  // address may have waiting unproven), and waits until each has its answer:
  // a key answer (it holds a browser slot) or a refusal.
  ::testing::AssertionResult stall(const Stallers& s, const browser_test::Door& door) {
    bool no_keys = false;
    const bool answered = turn([&] {
      const auto under_way = std::ranges::count_if(stallers_, [](auto& j) { return !j->sent() && !j->closed(); });
      if (stallers_.size() < s.sessions && under_way < 16 && !add_staller(door)) return no_keys = true;
      return stallers_.size() == s.sessions &&
             std::ranges::all_of(stallers_, [](auto& j) { return j->answer() || j->closed(); });
    }, std::chrono::seconds(30));
    stall_door_ = door;
    if (no_keys) return ::testing::AssertionFailure() << "no key offer";
    if (!answered) return ::testing::AssertionFailure() << stallers_.size() << " sessions started, not all answered";
    return ::testing::AssertionSuccess();
  }

  // A stalling session that held a slot and was let go (the host ends a join
  // that never goes past its key exchange within the join's limit) is started
  // again, as the one stalling would: on a slow machine the Player's and the
  // page's starts outlast that limit, and the pressure must still hold while
  // they join.
  void renew_stallers() {
    if (!stall_door_) return;
    const auto key_answer = static_cast<std::uint8_t>(brindlet_msp::ControlKind::key_answer);
    const auto let_go = std::ranges::count_if(stallers_, [&](auto& j) {
      return j->answer() == key_answer && j->closed();
    });
    while (renewed_ < static_cast<std::size_t>(let_go) && add_staller(*stall_door_)) ++renewed_;
  }

  // Stalling sessions that hold a browser slot: answered with a key answer and open.
  std::size_t holding() const {
    return static_cast<std::size_t>(std::ranges::count_if(stallers_, [](auto& j) {
      return j->answer() == static_cast<std::uint8_t>(brindlet_msp::ControlKind::key_answer) && !j->closed();
    }));
  }

  // One newcomer joins the door: how long until its Welcome, or why none came.
  std::expected<Clock::duration, std::string> newcomer(Door door, std::uint8_t seed) {
    const auto t0 = Clock::now();
    if (door == Door::native) {
      viewer_ = std::make_unique<ViewClient>(io_, view_options(seed));
      const bool done = turn([&] { return viewer_->welcome() || viewer_->closed(); }, std::chrono::seconds(10));
      const auto took = Clock::now() - t0;
      std::string why;
      if (!viewer_->welcome()) {
        why = viewer_->closed() ? fmt::format("closed {} {}", viewer_->closed()->code, viewer_->closed()->reason)
                                : std::string(done ? "" : "no Welcome within 10 s");
      }
      viewer_.reset();
      if (!why.empty()) return std::unexpected(why);
      return took;
    }
    brindlet_msp::Auth auth;
    auth.value = shell_auth(launch_, seed);
    browser_ = std::make_unique<WtJoin>(endpoint("127.0.0.1"), *browser_test::webtransport_door(launch_),
                                        from_hex(browser_test::page_hello(auth)));
    const bool done = turn([&] { return browser_->answer() || browser_->closed(); }, std::chrono::seconds(10));
    const auto took = Clock::now() - t0;
    const auto answer = browser_->answer();
    const auto closed = done ? browser_->close_text() : std::string("no answer within 10 s");
    browser_.reset();
    if (answer != static_cast<std::uint8_t>(brindlet_msp::ControlKind::welcome)) {
      return std::unexpected(answer ? fmt::format("answered with kind {:#x}", *answer) : closed);
    }
    return took;
  }

  // The built Player joins by `link`: from its start to its "connecting" line
  // (printed as it starts dialling the doors) and from there to its
  // "connected" line (welcomed, the picture's configuration in); or why it
  // did not. Its start under the sanitizers (its identity, its window, its
  // decoders) can take seconds on a busy machine and is none of the door's:
  // the join is timed from the line.
  std::expected<RealJoin, std::string> player_joins(const ViewLink& link) {
#if defined(BRINDLET_PLAYER_PROGRAM)
    PlayerRun player(root_, link);
    if (!player.started()) return std::unexpected("the Player did not start");
    turn([&] {
      player.read();
      return player.when("connected") || player.when("error") || player.when("ended");
    }, std::chrono::seconds(120));
    const auto connecting = player.when("connecting");
    const auto connected = player.when("connected");
    // It ends while the test turns: the stalling sessions must not starve meanwhile.
    player.stop();
    turn([&] { return player.ended(); }, std::chrono::seconds(20));
    if (!connecting || !connected) return std::unexpected("no connected line\n" + player.printed());
    return RealJoin{std::chrono::duration<double, std::milli>(*connecting - player.start()).count(),
                    std::chrono::duration<double, std::milli>(*connected - *connecting).count()};
#else
    (void)link;
    return std::unexpected("this build has no Player program");
#endif
  }

  // A page in headless Chromium joins the browsers' door with the shell's
  // proof, from the shell's view origin: about how long from the driver's
  // start to the page's join starting (read from its reports, a few a second),
  // and the page's own measure from its join's start (the WebTransport made)
  // to the Welcome read; or why it did not.
  std::expected<RealJoin, std::string> page_joins(const browser_test::Door& door, std::uint8_t seed) {
    const auto t0 = Clock::now();
    browser_test::Browsers pages(root_, door,
                                 {browser_test::page_hello(brindlet_msp::Auth{shell_auth(launch_, seed)})},
                                 std::chrono::seconds(120));
    if (!pages.started()) return std::unexpected("the browser driver did not start");
    nlohmann::json report;
    auto next_look = Clock::now();
    turn([&] {
      // The driver writes the page's report a few times a second.
      if (Clock::now() < next_look) return false;
      next_look = Clock::now() + std::chrono::milliseconds(20);
      report = pages.reports(1)[0];
      return (report.is_object() && report.value("phase", "") != "connecting") || pages.poll().has_value() ||
             (report.is_object() && !report["error"].is_null());
    }, std::chrono::seconds(120));
    const auto looked = Clock::now();
    if (!report.is_object() || report.value("phase", "") != "joined" || !report["welcome_ms"].is_number()) {
      return std::unexpected("the page did not join: " + report.dump() + "\n" + pages.notes());
    }
    const double welcome_ms = report["welcome_ms"].get<double>();
    return RealJoin{std::chrono::duration<double, std::milli>(looked - t0).count() - welcome_ms, welcome_ms};
  }

  // The client endpoint of `address`: it lives as long as the test, as its
  // connections end with it.
  const std::shared_ptr<mq::quic::Endpoint>& endpoint(const std::string& address) {
    auto& e = endpoints_[address];
    if (!e) e = mq::test_support::client_endpoint(io_, address.c_str());
    return e;
  }

  boost::asio::io_context io_;
  std::map<std::string, std::shared_ptr<mq::quic::Endpoint>> endpoints_;
  std::unique_ptr<ViewClient> viewer_;
  std::vector<std::unique_ptr<WtJoin>> stallers_;
  std::optional<browser_test::Door> stall_door_;  ///< set once the stalling sessions have their answers
  std::size_t renewed_ = 0;                        ///< stalling sessions started again
  std::unique_ptr<WtJoin> browser_;
};

TEST_P(NativeProgramFloods, ANewcomerThePlayerAndAChromiumPageJoinWithinASecond) {
  const FloodCase& c = GetParam();
  ASSERT_TRUE(start_host()) << printed();
  const auto wt_door = browser_test::webtransport_door(launch_);
  ASSERT_TRUE(wt_door) << launch_.dump();
  const std::uint16_t target_port = c.door == Door::native ? view_options().port : wt_door->port;
  // The owner handed the link out before anyone pressed on the doors.
  const auto link = view_link(root_ / "data" / "shell.launch");
  ASSERT_TRUE(link) << "no view link\n" << printed();

  std::unique_ptr<mq::test_support::InitialFlood> flood;
  if (const auto* f = std::get_if<Flood>(&c.pressure)) {
    mq::test_support::FloodOptions o;
    o.target = boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), target_port);
    o.alpn = c.door == Door::native ? "msp/2" : "h3";
    o.from = f->addresses == 1 ? "127.0.0.3" : "127.0.1.1";
    for (int i = 2; i <= f->addresses; ++i) o.also_from.push_back(fmt::format("127.0.1.{}", i));
    o.answer_retry = true;
    o.per_second = f->per_second;
    o.lasting = std::chrono::seconds(300);  // stopped once the newcomers are in
    flood = std::make_unique<mq::test_support::InitialFlood>(o);
    ASSERT_TRUE(entry_test::eventually([&] { return flood->proven() >= f->proven || flood->done(); }))
        << flood->proven() << " of " << flood->started() << " proven";
    ASSERT_FALSE(flood->done());
  } else {
    ASSERT_TRUE(stall(std::get<Stallers>(c.pressure), *wt_door));
    EXPECT_EQ(holding(), mq::wt::max_browsers_per_address) << "slots held by one address";
  }

  std::vector<double> join_ms;
  for (int i = 0; i < c.joins; ++i) {
    auto took = newcomer(c.door, static_cast<std::uint8_t>(i + 1));
    ASSERT_TRUE(took) << "newcomer " << i << ": " << took.error() << "\n" << printed();
    join_ms.push_back(std::chrono::duration<double, std::milli>(*took).count());
    EXPECT_LT(*took, kJoinLimit) << "newcomer " << i;
    turn([] { return false; }, std::chrono::milliseconds(300));
  }

  // The people's own clients, one after the other, while the pressure holds.
  const auto player = player_joins(*link);
  ASSERT_TRUE(player) << "the Player: " << player.error() << "\n" << printed();
  EXPECT_LT(player->join_ms, 1000.0) << "the Player's join";
  std::optional<RealJoin> page;
  if (browser_test::on_path("chromium") && browser_test::on_path("node")) {
    auto joined = page_joins(*wt_door, 100);
    ASSERT_TRUE(joined) << "Chromium: " << joined.error() << "\n" << printed();
    EXPECT_LT(joined->join_ms, 1000.0) << "Chromium's join";
    page = *joined;
  }

  // The pressure held through every join.
  if (flood) {
    EXPECT_FALSE(flood->done());
    std::printf("%s: %zu of %zu handshakes proven; ", c.name, flood->proven(), flood->started());
    flood->stop();
  } else {
    EXPECT_GT(holding(), 0u) << "the stalling sessions still held their slots";
    std::printf("%s: %zu of %zu stalling sessions held a slot (%zu started again); ", c.name, holding(),
                stallers_.size(), renewed_);
  }
  std::printf("joins took %s ms; the Player's %.0f ms (begun %.0f ms after its start); ",
              fmt::format("{:.0f}", fmt::join(join_ms, ", ")).c_str(), player->join_ms, player->start_ms);
  if (!page) {
    std::printf("no Chromium\n");
    GTEST_SKIP() << "chromium or node is not installed (Debian packages chromium, nodejs): no page joined";
  }
  std::printf("Chromium's %.0f ms (about %.0f ms after the driver's start)\n", page->join_ms, page->start_ms);
}

INSTANTIATE_TEST_SUITE_P(Floods, NativeProgramFloods, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FloodCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brindlet_app_host::test_support
