// The real `brindlet` program under trouble, watched by viewers of ours.
//
// A lossy path (the host started with --impair): the viewer rebuilds every
// group parity can repair and decodes every picture whose references are whole
// without one damaged picture, asks for a key frame after a loss it cannot
// repair, and its receiver reports make the host's rate controller raise the
// parity share and lower the bitrate, each change logged with its reason.
//
// Viewers that misbehave: one that vanishes (its socket closed, no goodbye) is
// dropped, at the latest after the idle time, and one that sends garbage datagrams or a broken
// control frame is closed with code 4, while another viewer keeps watching.
#include "support/frame_codes.hpp"
#include "support/garbage.hpp"
#include "support/unit_watch.hpp"
#include "support/recovery_checks.hpp"
#include "e2e/program_host.hpp"

#include <boost/asio/ip/udp.hpp>

#include <csignal>
#include <regex>
#include <sstream>

namespace brindlet_app_host::test_support {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// Loss at random and in bursts behind a link too narrow for the controller's
// starting rate (20 Mbit/s): parity repairs the short gaps, the long ones need
// a key frame, and the queue in front of the narrow link shows the controller
// a rising delay. The link carries the fixture's picture with the parity the
// controller adds (at most half again): the viewer reads every picture's code,
// which a 1080p60 picture at the controller's floor no longer shows (its
// encoder repeats and smears the moving pattern there).
constexpr std::string_view kLossyPath = "rate=8mbit,queue=150ms,delay=10ms,loss=3%,burst=3";

// The changes a host's log shows for the viewer's picture track, from its
// rate controller's lines: "session N video.main: bitrate A → B kbps: why"
// and "session N video.main: FEC A% → B%: why".
struct Changes {
  std::vector<std::string> lowered;      ///< bitrate cuts, each with its reason
  std::vector<std::string> parity_up;    ///< parity raises, each with its reason
};

Changes changes_in(const std::string& log) {
  static const std::regex bitrate(R"(video\.main: bitrate (\d+) → (\d+) kbps: (.+))");
  static const std::regex parity(R"(video\.main: FEC (\d+)% → (\d+)%: (.+))");
  Changes out;
  std::istringstream lines(log);
  std::string line;
  std::smatch m;
  while (std::getline(lines, line)) {
    if (line.find("brindlet_msp_quic::rate") == std::string::npos) continue;
    if (std::regex_search(line, m, bitrate) && std::stoul(m[2]) < std::stoul(m[1])) out.lowered.push_back(m[0]);
    if (std::regex_search(line, m, parity) && std::stoul(m[2]) > std::stoul(m[1])) out.parity_up.push_back(m[0]);
  }
  return out;
}

class ProgramFaults : public ProgramHost {
 protected:
  bool turn(const std::vector<ViewClient*>& viewers, std::vector<Watch*> watches, const std::function<bool()>& done,
            std::chrono::milliseconds limit = kProgramLimit) {
    return turn_until(nullptr, io_, viewers, [&] {
      for (auto* w : watches) w->drain();
      return done();
    }, limit);
  }

  // SIGTERM: `viewer` is closed with code 2 and the host exits 0. On a lossy
  // path too: the host keeps its socket open for the closing period and
  // answers whatever the viewer still sends with the close again, so the code
  // arrives even when the first close is lost or queued behind the pictures.
  void stop_host(ViewClient& viewer) {
    ASSERT_EQ(::kill(host_->pid(), SIGTERM), 0);
    ASSERT_TRUE(turn_until(nullptr, io_, {&viewer}, [&] { return viewer.closed().has_value(); }, kProgramLimit));
    EXPECT_EQ(viewer.closed()->code, 2u) << viewer.closed()->reason << host_->err();
    ASSERT_EQ(host_->wait(kProgramLimit), 0) << host_->err();
    EXPECT_TRUE(host_->out().ends_with("{\"event\":\"stopped\"}\n")) << host_->out();
  }

  boost::asio::io_context io_;
};

TEST_F(ProgramFaults, OnALossyPathTheViewerRepairsWhatParityCanAndTheHostLowersTheBitrate) {
  ASSERT_TRUE(start_host({"--impair", std::string(kLossyPath)})) << printed();
  ViewClient viewer(io_, view_options());
  PictureDecoder decoder;

  std::vector<std::uint32_t> codes;
  std::vector<bool> from_key;
  std::uint64_t unreadable = 0;
  std::uint64_t decodable_after_loss = 0;
  Changes changes;
  auto read_log_at = Clock::now();
  const auto& a = viewer.assembler();
  const bool done = turn_until(nullptr, io_, {&viewer}, [&] {
    while (auto unit = viewer.take_unit()) {
      if (!unit->decodable) continue;
      if (a.losses > 0) ++decodable_after_loss;
      for (const auto& picture : decoder.decode(unit->bytes)) {
        if (auto code = pattern_code(picture)) {
          codes.push_back(*code);
          from_key.push_back(unit->keyframe);
        } else {
          ++unreadable;
        }
      }
    }
    if (Clock::now() >= read_log_at) {
      changes = changes_in(host_->err());
      read_log_at = Clock::now() + milliseconds(500);
    }
    return (codes.size() >= 150 && decodable_after_loss >= 30 && a.groups_repaired > 0 && !changes.lowered.empty() &&
            !changes.parity_up.empty()) ||
           viewer.closed().has_value();
  }, seconds(240));
  ASSERT_TRUE(done) << "pictures " << codes.size() << ", repaired groups " << a.groups_repaired << ", losses "
                    << a.losses << ", decodable after a loss " << decodable_after_loss << ", key frame requests "
                    << viewer.stats().keyframe_requests << ", bitrate cuts " << changes.lowered.size()
                    << ", parity raises " << changes.parity_up.size() << "\n"
                    << host_->err();
  ASSERT_FALSE(viewer.closed()) << viewer.closed()->reason << host_->err();

  // The viewer told the host what it lost; parity repaired some of it, and
  // what it could not was followed by a key frame request and a key frame.
  EXPECT_GT(viewer.stats().reports_sent, 0u);
  EXPECT_GT(viewer.stats().packets_lost, 0u);
  EXPECT_GT(a.groups_repaired, 0u);
  // Every picture handed to the decoder decoded cleanly, in order.
  expect_clean_recovery(viewer, decoder, unreadable, decodable_after_loss);
  EXPECT_EQ(viewer.stats().unseal_failures, 0u);
  // The code rises strictly, falling only where a rebuilt capture chain starts.
  const auto restarts = test_support::pattern_restarts(codes, from_key);
  ASSERT_TRUE(restarts) << restarts.error() << "\n" << host_->err();
  EXPECT_LE(*restarts, 2u);
  // The host's log says what its rate controller changed, and why.
  EXPECT_NE(changes.lowered.front().find(" kbps: "), std::string::npos);
  EXPECT_GT(changes.lowered.front().size(), changes.lowered.front().find(" kbps: ") + 7) << changes.lowered.front();
  EXPECT_NE(changes.parity_up.front().find("%: "), std::string::npos);

  stop_host(viewer);
  EXPECT_EQ(host_->err().find("ERROR"), std::string::npos) << host_->err();
}

TEST_F(ProgramFaults, AViewerThatVanishesIsLetGoAfterTheIdleTimeWhileTheOtherKeepsWatching) {
  ASSERT_TRUE(start_host()) << printed();
  ViewClient stays(io_, view_options(1));
  auto leaves = std::make_unique<ViewClient>(io_, view_options(2));
  Watch watch{&stays};
  Watch gone{leaves.get()};
  ASSERT_TRUE(turn({&stays, leaves.get()}, {&watch, &gone}, [&] { return watch.decodable >= 10 && gone.units >= 10; }))
      << watch.units << " / " << gone.units << ": " << ::testing::PrintToString(leaves->seen()) << printed();

  // Its socket falls silent and closes: no goodbye reaches the host. A plain
  // socket takes over its port, to see what the host still sends there.
  const std::uint16_t port = leaves->local_port();
  leaves->vanish();
  const auto vanished = Clock::now();
  boost::asio::ip::udp::socket listener(io_);
  ASSERT_TRUE(entry_test::eventually([&] {
    io_.restart();
    io_.poll();  // the endpoint lets its socket go on its runtime
    boost::system::error_code ec;
    if (!listener.is_open()) listener.open(boost::asio::ip::udp::v4(), ec);
    listener.bind(boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port), ec);
    return !ec;
  })) << "port " << port << " stays taken";
  listener.non_blocking(true);
  std::array<std::uint8_t, 2048> buffer{};
  std::uint64_t arrived = 0;
  auto last_arrival = vanished;
  // The host keeps the connection until its idle time (10 s) has passed with
  // nothing heard, probing ever more rarely; after that it sends nothing more.
  // Quiet for 12 s, longer than any gap between its probes: it let go.
  ASSERT_TRUE(turn({&stays}, {&watch}, [&] {
    for (;;) {
      boost::system::error_code ec;
      (void)listener.receive(boost::asio::buffer(buffer), 0, ec);
      if (ec) break;
      ++arrived;
      last_arrival = Clock::now();
    }
    return Clock::now() - last_arrival > seconds(12);
  }, seconds(120))) << "the host still sends to the vanished viewer, " << arrived << " datagrams since";
  // On loopback the kernel tells the host at once that nothing listens on the
  // viewer's port any more, so the host may let go well before its idle time;
  // either way it must have let go within a bound.
  EXPECT_LT(last_arrival - vanished, seconds(40));

  // The other viewer saw nothing of it: still joined, still receiving.
  const auto before = watch.decodable;
  ASSERT_TRUE(turn({&stays}, {&watch}, [&] { return watch.decodable >= before + 60 || stays.closed(); }))
      << watch.decodable << " after " << before;
  EXPECT_FALSE(stays.closed());
  stop_host(stays);
}

TEST_F(ProgramFaults, GarbageAndBrokenControlFramesCloseOnlyTheirViewerWithCode4) {
  ASSERT_TRUE(start_host()) << printed();
  ViewClient stays(io_, view_options(1));
  ViewClient noisy(io_, view_options(2));
  Watch watch{&stays};
  Watch noise{&noisy};
  ASSERT_TRUE(turn({&stays, &noisy}, {&watch, &noise}, [&] { return watch.decodable >= 10 && noise.units >= 10; }))
      << watch.units << " / " << noise.units << ": " << ::testing::PrintToString(noisy.seen()) << printed();

  // Garbage datagrams: random bytes, and unit headers of every kind with
  // random seals. The host drops them; the session goes on.
  send_garbage_datagrams(noisy);
  const auto heard = noise.units;
  ASSERT_TRUE(turn({&stays, &noisy}, {&watch, &noise}, [&] { return noise.units >= heard + 20 || noisy.closed(); }));
  ASSERT_FALSE(noisy.closed()) << noisy.closed()->reason;

  // Broken control frames, each from a viewer of its own: a message of a kind
  // nobody knows, a sealed frame that does not open, one too short for its
  // seal, and a plain frame after the key agreement. Each is closed with code 4.
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;  // raw bytes on the control stream; empty: the unknown kind
  };
  std::vector<std::uint8_t> bad_seal = {0x20, 0x00, 0x74, 0x00};
  for (int i = 0; i < 0x1e; ++i) bad_seal.push_back(static_cast<std::uint8_t>(i * 13));
  const std::vector<Case> cases = {
      {"a control message of an unknown kind", {}},
      {"a sealed frame that does not open", bad_seal},
      {"a sealed frame shorter than its seal", {0x06, 0x00, 0x74, 0x00, 1, 2, 3, 4}},
      {"a plain frame after the key agreement", {0x04, 0x00, 0x03, 0x00, '{', '}'}},
  };
  std::uint8_t seed = 10;
  bool first = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The garbage sender takes the first; a shell proof is good once, so each
    // further viewer brings a fresh one.
    std::unique_ptr<ViewClient> fresh;
    if (!first) fresh = std::make_unique<ViewClient>(io_, view_options(seed++));
    ViewClient& bad = first ? noisy : *fresh;
    first = false;
    Watch w{&bad};
    ASSERT_TRUE(turn({&stays, &bad}, {&watch, &w}, [&] { return w.units >= 3 || bad.closed(); }))
        << ::testing::PrintToString(bad.seen());
    if (c.bytes.empty()) {
      bad.send_frame(0x42, "{\"nonsense\":true}");
    } else {
      bad.send_raw(c.bytes);
    }
    ASSERT_TRUE(turn({&stays, &bad}, {&watch, &w}, [&] { return bad.close_code() || bad.closed(); }))
        << ::testing::PrintToString(bad.seen());
    EXPECT_EQ(bad.close_code(), std::optional<std::uint8_t>(4))
        << (bad.closed() ? bad.closed()->reason : "") << ::testing::PrintToString(bad.seen());
    bad.close(0);
  }

  // The viewer watching all along was never disturbed.
  const auto before = watch.decodable;
  ASSERT_TRUE(turn({&stays}, {&watch}, [&] { return watch.decodable >= before + 60 || stays.closed(); }))
      << watch.decodable << " after " << before;
  EXPECT_FALSE(stays.closed());
  stop_host(stays);
}

}  // namespace
}  // namespace brindlet_app_host::test_support
