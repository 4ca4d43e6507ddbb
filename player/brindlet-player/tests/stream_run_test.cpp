// The stream run from its first step to its end, in a process of its own under
// an Xvfb screen the test starts (skipped when Xvfb is not installed), with
// doubles for the decoder probe, the presenter and the net thread.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "brindlet_player/run_thread.hpp"
#include "brindlet_player/session_key.hpp"
#include "brindlet_player/stream_run.hpp"
#include "support/child.hpp"
#include "support/xvfb.hpp"
#include "support/forked.hpp"

// The leak checker's suppressions for the whole test binary (one definition
// serves every file compiled into it):
// - SDL's video start-up opens the session bus, and the bus library keeps a
//   buffer for the process's life (the window tests, window_setup_test.cpp,
//   rely on it too);
// - SDL 2.26's PulseAudio device watcher never releases the operation of its
//   last sink or source query, inside libpulse, whose frames the fast unwinder
//   cannot walk past (the sound tests, audio_pulse_test.cpp).
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\nleak:libpulse.so\n"; }

namespace brindlet_player {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::atomic<SDL_Window*> made_window{nullptr};

void stream_run_note(const std::string& text) {
  const std::string line = "test: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

class FakePresenter final : public StartPresenter {
 public:
  std::string adapter() const override { return "fake adapter"; }
  std::string backend() const override { return "fake"; }
  void set_refresh_rate(float) override {}
  HdrFacts hdr_facts() const override { return {}; }
  DisplayLight light() const override { return {}; }
  void attach_glass(const std::optional<fs::path>&) override {}
};

std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "comm");
    std::string name;
    std::getline(in, name);
    names.push_back(name);
  }
  return names;
}

// The stack this thread was started with: as the run asked for it when the
// system gave at least that (glibc may hand a new thread the larger stack an
// ended one left in its cache, as it does once the test program has run other
// threads), else what the system gave.
std::size_t stack_size() {
  pthread_attr_t attr;
  std::size_t stack = 0;
  if (::pthread_getattr_np(::pthread_self(), &attr) == 0) {
    ::pthread_attr_getstacksize(&attr, &stack);
    ::pthread_attr_destroy(&attr);
  }
  const std::size_t asked = RunThread::asked_stack();
  return asked != 0 && stack >= asked ? asked : stack;
}

// Devices whose probe decodes only H.264 and whose net thread notes what it
// finds, then asks the run to quit.
StartDevices doubles() {
  StartDevices devices = default_start_devices();
  devices.probe = [](const fs::path&) -> ProbeOutcome {
    char own[16] = {};
    ::pthread_getname_np(::pthread_self(), own, sizeof own);
    std::ifstream process("/proc/self/comm");
    std::string process_name;
    std::getline(process, process_name);
    stream_run_note(std::string("probe thread unnamed ") + (process_name == own ? "yes" : "no"));
    stream_run_note("probe stack " + std::to_string(stack_size()));
    brindlet_player_decode::DecoderCaps caps;
    caps.h264.yuv420 = true;
    return caps;
  };
  devices.presenter = [](SDL_Window* window, Size, PresentMode) -> std::expected<std::unique_ptr<StartPresenter>, std::string> {
    made_window = window;
    stream_run_note("presenter for a window");
    return std::make_unique<FakePresenter>();
  };
  devices.net = [](NetThreadInputs inputs) {
    std::this_thread::sleep_for(100ms);
    const std::set<std::string> names = [] {
      auto v = thread_names();
      return std::set<std::string>(v.begin(), v.end());
    }();
    stream_run_note(std::string("render thread ") + (names.contains("render") ? "yes" : "no"));
    stream_run_note(std::string("video thread ") + (names.contains("video") ? "yes" : "no"));
    stream_run_note("net stack " + std::to_string(stack_size()));
    const auto flags = SDL_GetWindowFlags(made_window.load());
    stream_run_note(std::string("window shown ") + ((flags & SDL_WINDOW_SHOWN) != 0 ? "yes" : "no"));
    stream_run_note("doors " + std::to_string(inputs.config.doors.size()) + " pin " + inputs.config.pin);
    inputs.to_loop.send(LoopMessage{loop::Control{ControlCommand{ControlCommand::Quit{}}}});
    while (!inputs.shared->finish.load()) std::this_thread::sleep_for(5ms);
  };
  return devices;
}

class StreamRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::on_path("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    server_ = testing::start_xvfb();
    ASSERT_TRUE(server_.has_value()) << "Xvfb did not start or named no display";
    dir = fs::temp_directory_path() / ("brindlet-stream-run-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  StreamArgs args() const {
    StreamArgs a;
    a.host = "127.0.0.1";
    a.msp_port = 9;
    a.identity_dir = dir / "identity";
    a.pin = "0123456789abcdef";
    a.test_window = true;
    return a;
  }
  testing::Forked run(StreamArgs a, StartDevices devices = doubles()) {
    return testing::run_forked([a = std::move(a), devices = std::move(devices)]() mutable {
      const int status = app::run(std::move(a), devices);
      stream_run_note(std::string("sdl video after the run ") + (SDL_WasInit(SDL_INIT_VIDEO) != 0 ? "on" : "off"));
      return status;
    });
  }
  fs::path dir;

 private:
  std::optional<testing::Child> server_;
};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(StreamRun, ACodecWithNoDecoderEndsAfterTheWindowWasMadeAndTakenDown) {
  auto a = args();
  a.codec = Codec::av1;
  const auto r = run(a);
  EXPECT_EQ(r.status, 7) << r.err;
  EXPECT_EQ(r.out,
            "{\"event\":\"error\",\"code\":\"unsupported_av1\",\"message\":\"this computer's GPU cannot decode av1 "
            "(--codec av1)\"}\n");
  EXPECT_TRUE(has(r.err, "test: presenter for a window")) << r.err;
  EXPECT_TRUE(has(r.err, "test: sdl video after the run off")) << r.err;
  EXPECT_FALSE(fs::exists(dir / "identity" / "decoders.json"));
}

TEST_F(StreamRun, AFailedProbeAndAPresenterFailureEndWithSevenAndNoWindow) {
  auto devices = doubles();
  devices.probe = [](const fs::path&) -> ProbeOutcome { return std::unexpected(std::string("no")); };
  auto r = run(args(), devices);
  EXPECT_EQ(r.status, 7);
  EXPECT_EQ(r.out, "{\"event\":\"error\",\"code\":\"decoder_probe\",\"message\":\"hardware probe failed\"}\n");
  EXPECT_TRUE(has(r.err, "test: sdl video after the run off")) << r.err;

  devices = doubles();
  devices.presenter = [](SDL_Window*, Size, PresentMode) -> std::expected<std::unique_ptr<StartPresenter>, std::string> {
    return std::unexpected(std::string("no GL context"));
  };
  r = run(args(), devices);
  EXPECT_EQ(r.status, 7);
  EXPECT_EQ(r.out, "{\"event\":\"error\",\"code\":\"render\",\"message\":\"no GL context\"}\n");
}

TEST_F(StreamRun, ARunReachesConnectingWithItsThreadsAndTheJoinStagesInOrder) {
  auto a = args();
  // A link's token: its pin is the run's pin, and its secret shows nowhere.
  const std::string secret = "SECRETsecretSECRETsecretSECRET12";
  a.ticket = "AAAAAAAAAAA.0123456789abcdef." + secret;
  a.pin.reset();
  const auto r = testing::run_forked([&] {
    ::setenv("BRINDLET_JOIN_TRACE", "", 1);
    return static_cast<int>(app::run(a, doubles()));
  });
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\"event\":\"connecting\",\"host\":\"127.0.0.1\",\"transport\":\"msp\"}\n"
            "{\"event\":\"ended\",\"reason\":\"quit_requested\"}\n");
  EXPECT_TRUE(has(r.err, "test: render thread yes")) << r.err;
  EXPECT_TRUE(has(r.err, "test: video thread yes"));
  EXPECT_TRUE(has(r.err, "test: net stack 2097152"));
  EXPECT_TRUE(has(r.err, "test: probe stack 2097152"));
  EXPECT_TRUE(has(r.err, "test: probe thread unnamed yes"));
  EXPECT_TRUE(has(r.err, "test: window shown yes"));
  EXPECT_TRUE(has(r.err, "test: doors 1 pin 0123456789abcdef"));
  std::size_t at = 0;
  for (const char* stage : {"join", "identity_ready", "gpu_start", "presenter_ready", "capabilities_ready"}) {
    const auto found = r.err.find(std::string("join_trace stage=") + stage + " ", at);
    ASSERT_NE(found, std::string::npos) << stage << "\n" << r.err;
    at = found;
  }
  EXPECT_TRUE(has(r.err, "brindlet-player: fake adapter (fake), present balanced, decoders "
                         R"({"h264":{"yuv420":true,"yuv444":false,"bit10":false,"hdr":false},)"
                         R"("hevc":{"yuv420":false,"yuv444":false,"bit10":false,"hdr":false},)"
                         R"("av1":{"yuv420":false,"yuv444":false,"bit10":false,"hdr":false}}, audio channels )"))
      << r.err;
  EXPECT_TRUE(fs::is_regular_file(dir / "identity" / "decoders.json"));
  EXPECT_FALSE(has(r.out, secret));
  EXPECT_FALSE(has(r.err, secret));
}

TEST_F(StreamRun, LowestPresentHasNoRenderThreadAndEvidenceNeverShowsTheWindow) {
  auto a = args();
  a.present = PresentMode::lowest;
  a.evidence = dir / "evidence";
  const auto r = run(a);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.err, "test: render thread no")) << r.err;
  EXPECT_TRUE(has(r.err, "test: video thread yes"));
  EXPECT_TRUE(has(r.err, "test: window shown no"));
  EXPECT_TRUE(fs::is_directory(dir / "evidence"));
}

TEST_F(StreamRun, ClosingStandardInputEndsTheRunAsAQuit) {
  auto a = args();
  a.control_stdin = true;
  auto devices = doubles();
  devices.net = [](NetThreadInputs inputs) {
    while (!inputs.shared->finish.load()) std::this_thread::sleep_for(5ms);
  };
  const auto r = testing::run_forked([a, devices]() mutable {
    int fds[2];
    if (::pipe(fds) != 0) return 99;
    ::dup2(fds[0], STDIN_FILENO);
    ::close(fds[0]);
    (void)::write(fds[1], "view fill\nbogus\n", 16);
    ::close(fds[1]);
    return static_cast<int>(app::run(std::move(a), devices));
  });
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\"event\":\"connecting\",\"host\":\"127.0.0.1\",\"transport\":\"msp\"}\n"
            "{\"event\":\"error\",\"code\":\"stdin\",\"message\":\"unknown stdin command: bogus\"}\n"
            "{\"event\":\"ended\",\"reason\":\"quit_requested\"}\n");
}

TEST_F(StreamRun, AnEvidenceFolderThatCannotBeMadeEndsWithTwo) {
  auto a = args();
  fs::create_directories(dir);
  std::ofstream(dir / "file") << "x";
  a.evidence = dir / "file" / "evidence";
  const auto r = run(a);
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_TRUE(has(r.out, "\"code\":\"evidence\",\"message\":\"" + (dir / "file" / "evidence").string() + ": "))
      << r.out;
}

TEST_F(StreamRun, ANewLaunchTakesAnEndedSessionOverAndTheOldPlayerCloses) {
  auto a = args();
  a.session = "desk-7";
  auto devices = doubles();
  devices.net = [](NetThreadInputs inputs) {
    std::this_thread::sleep_for(200ms);
    inputs.to_loop.send(LoopMessage{loop::Ended{NetEnd{"host_ended", std::nullopt, std::nullopt, 0}}});
    while (!inputs.shared->finish.load()) std::this_thread::sleep_for(5ms);
  };
  const fs::path port_file = dir / "identity" / "sessions" / "desk-7.port";
  std::optional<std::uint16_t> old_port;
  std::optional<SessionKeyGuard> taken;
  // The newcomer: asks until the holder's session is over and the key passes.
  // It is asleep when the holder is forked, so that the child never inherits a
  // lock the newcomer held at that moment (the allocator's, say).
  std::atomic<bool> asleep{false};
  std::thread newcomer([&] {
    asleep = true;
    std::this_thread::sleep_for(200ms);
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
      if (!old_port) old_port = read_port_file(port_file);
      if (old_port) {
        auto claim = session_key::claim(dir / "identity", "desk-7");
        if (auto* guard = std::get_if<SessionKeyGuard>(&claim)) {
          taken.emplace(std::move(*guard));
          return;
        }
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  while (!asleep.load()) std::this_thread::sleep_for(1ms);
  const auto r = testing::run_forked([&] { return static_cast<int>(app::run(a, devices)); });
  newcomer.join();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.err, "brindlet-player: a new launch took this ended session; closing\n")) << r.err;
  ASSERT_TRUE(old_port && taken);
  EXPECT_NE(*old_port, taken->port());
  // The old Player ended after the hand-over: the file names the newcomer.
  EXPECT_EQ(read_port_file(port_file), taken->port());
  taken->release();
  EXPECT_FALSE(fs::exists(port_file));
}

TEST_F(StreamRun, ATerminationSignalEndsTheRunAsAQuit) {
  auto devices = doubles();
  devices.net = default_start_devices().net;
  const auto r = testing::run_forked([a = args(), devices]() mutable {
    // The signal is sent once the run has taken SIGTERM over (the window
    // system's start does), and not at a fixed time: on a loaded machine the
    // start can take longer than any fixed wait, and the signal's default
    // action would end the process instead.
    std::thread([] {
      const auto until = std::chrono::steady_clock::now() + 30s;
      for (;;) {
        struct sigaction now {};
        ::sigaction(SIGTERM, nullptr, &now);
        if (now.sa_handler != SIG_DFL || std::chrono::steady_clock::now() > until) break;
        std::this_thread::sleep_for(10ms);
      }
      std::this_thread::sleep_for(100ms);
      ::kill(::getpid(), SIGTERM);
    }).detach();
    return static_cast<int>(app::run(std::move(a), devices));
  });
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\"event\":\"connecting\",\"host\":\"127.0.0.1\",\"transport\":\"msp\"}\n"
            "{\"event\":\"ended\",\"reason\":\"quit_requested\"}\n");
}

}  // namespace
}  // namespace brindlet_player
