// The README's main job, run as a person runs it. Without a display its script
// starts the host with the fixture picture and sound, gets a view link as the
// owner's shell does and starts a Player that joins with it: the Player's
// evidence pictures carry the pattern's frame code, rising from file to file,
// and its sound evidence holds the fixture tone. Under an X server the script
// starts the shell, which runs the host, and the Player shows its window:
// grabbed from the server, it shows the pattern with a rising code. Ctrl-C (a
// terminal's interrupt to the script's process group) stops every program.
#include "support/view_client.hpp"

#include <brindlet_capture_mac_testing/xvfb.hpp>

#include <fcntl.h>
#include <png.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <numbers>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
namespace ts = brindlet_app_host::test_support;
using namespace std::chrono_literals;

namespace {

/// The script started in a process group of its own, its standard output
/// read through a pipe and its standard error kept in a file.
class MainJob {
 public:
  MainJob(const fs::path& run, const std::map<std::string, std::string>& env) : err_path_(run / "script.err") {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::dup2(pipe_fds[1], STDOUT_FILENO);
      const int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (err >= 0) ::dup2(err, STDERR_FILENO);
      ::close(pipe_fds[0]);
      ::close(pipe_fds[1]);
      ::unsetenv("DISPLAY");
      ::unsetenv("WAYLAND_DISPLAY");
      for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
      ::execl("/bin/bash", "bash", BRINDLET_MAIN_JOB_SCRIPT, "--native-port", "0", "--wt-port", "0",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::setpgid(pid_, pid_);
    ::close(pipe_fds[1]);
    out_fd_ = pipe_fds[0];
    ::fcntl(out_fd_, F_SETFL, O_NONBLOCK);
  }
  ~MainJob() {
    if (pid_ > 0 && !status_) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) ::close(out_fd_);
  }

  bool started() const { return pid_ > 0; }

  /// Standard output so far.
  const std::string& out() {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(out_fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      out_.append(buffer, static_cast<std::size_t>(n));
    }
    return out_;
  }
  std::string err() const {
    std::ifstream in(err_path_);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  /// The first event line of `event` so far.
  std::optional<nlohmann::json> event(const std::string& name) {
    std::istringstream lines(out());
    for (std::string line; std::getline(lines, line);) {
      const auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j.value("event", "") == name) return j;
    }
    return std::nullopt;
  }
  std::size_t count(const std::string& name) {
    std::size_t n = 0;
    std::istringstream lines(out());
    for (std::string line; std::getline(lines, line);) {
      const auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j.value("event", "") == name) ++n;
    }
    return n;
  }

  /// A terminal's Ctrl-C: SIGINT to the whole group; the script's exit status
  /// once it ended within `limit`.
  std::optional<int> interrupt(std::chrono::seconds limit) {
    ::kill(-pid_, SIGINT);
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
        out();
        return status;
      }
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }

 private:
  fs::path err_path_;
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string out_;
  std::optional<int> status_;
};

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

struct Rgba {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
};

std::optional<Rgba> read_rgba(const fs::path& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&image, path.c_str()) == 0) return std::nullopt;
  image.format = PNG_FORMAT_RGBA;
  Rgba out;
  out.width = static_cast<int>(image.width);
  out.height = static_cast<int>(image.height);
  out.pixels.resize(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr) == 0) return std::nullopt;
  return out;
}

/// The frame code in the picture area of a drawn window: the rectangle of the
/// pixels that are not the window's clear colour (#050308), its luma read as
/// the pattern drawn `stream_width` pixels wide.
std::optional<std::uint32_t> window_code(const Rgba& shot, int stream_width) {
  const auto ground = [&](int x, int y) {
    const std::size_t i = (static_cast<std::size_t>(y) * shot.width + x) * 4;
    return std::abs(shot.pixels[i] - 5) <= 2 && std::abs(shot.pixels[i + 1] - 3) <= 2 &&
           std::abs(shot.pixels[i + 2] - 8) <= 2;
  };
  int top = 0;
  while (top < shot.height && ground(shot.width / 2, top)) ++top;
  int left = 0;
  while (left < shot.width && ground(left, shot.height / 2)) ++left;
  int right = shot.width;
  while (right > left && ground(right - 1, shot.height / 2)) --right;
  if (right - left < 64 || top >= shot.height) return std::nullopt;
  ts::DecodedPicture picture;
  picture.width = right - left;
  picture.height = shot.height - top;
  picture.luma.resize(static_cast<std::size_t>(picture.width) * picture.height);
  for (int y = 0; y < picture.height; ++y) {
    for (int x = 0; x < picture.width; ++x) {
      const std::size_t i = (static_cast<std::size_t>(y + top) * shot.width + x + left) * 4;
      const double luma = 0.2126 * shot.pixels[i] + 0.7152 * shot.pixels[i + 1] + 0.0722 * shot.pixels[i + 2];
      picture.luma[static_cast<std::size_t>(y) * picture.width + x] = static_cast<std::uint8_t>(std::lround(luma));
    }
  }
  return ts::pattern_code(picture, stream_width);
}

/// The interleaved float samples of a 32-bit float WAV file and its rate and
/// channel count (the data runs to the end of the file).
struct Wav {
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
  std::vector<float> samples;
};

std::optional<Wav> read_wav(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), {}};
  if (bytes.size() < 44 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) return std::nullopt;
  Wav wav;
  std::memcpy(&wav.channels, bytes.data() + 22, 2);
  std::memcpy(&wav.rate, bytes.data() + 24, 4);
  wav.samples.resize((bytes.size() - 44) / 4);
  std::memcpy(wav.samples.data(), bytes.data() + 44, wav.samples.size() * 4);
  if (wav.channels == 0 || wav.rate == 0) return std::nullopt;
  return wav;
}

/// The amplitude of `hz` in channel `channel` over `frames` frames from `first`
/// (Goertzel's filter).
double tone_level(const Wav& wav, int channel, std::size_t first, std::size_t frames, double hz) {
  const double coefficient = 2 * std::cos(2 * std::numbers::pi * hz / wav.rate);
  double s1 = 0, s2 = 0;
  for (std::size_t i = 0; i < frames; ++i) {
    const double s = wav.samples[(first + i) * wav.channels + channel] + coefficient * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  return 2 * std::sqrt(std::max(s1 * s1 + s2 * s2 - coefficient * s1 * s2, 0.0)) / static_cast<double>(frames);
}

/// The amplitude of the tone near `hz` in channel `channel`, however the
/// playout's speed adjustments and steps spread it: over whole seconds, the
/// amplitudes of the whole-hertz frequencies within `spread` of `hz` are
/// independent, and the square root of the sum of their squares is the
/// amplitude of the band.
double band_level(const Wav& wav, int channel, std::size_t first, double hz, double spread) {
  double sum = 0;
  for (double f = std::ceil(hz * (1 - spread)); f <= hz * (1 + spread); f += 1) {
    const double level = tone_level(wav, channel, first, wav.rate, f);
    sum += level * level;
  }
  return std::sqrt(sum);
}

class MainJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/main-job-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    run_ = pattern;
    // Sanitized programs: the system libraries' own start-up buffers are not
    // ours to free.
    std::ofstream(run_ / "lsan.supp") << "leak:libdbus-1.so\nleak:libX11.so\nleak:libSDL2-2.0.so\nleak:libGLX_mesa.so\n"
                                         "leak:libEGL_mesa.so\nleak:swrast_dri.so\nleak:libLLVM\n";
    env_ = {{"BRINDLET_RUN_DIR", run_.string()},
            {"BRINDLET_EVIDENCE", (run_ / "evidence").string()},
            {"LSAN_OPTIONS", "suppressions=" + (run_ / "lsan.supp").string()},
            {"SDL_AUDIODRIVER", "dummy"}};
    // With BRINDLET_MAIN_JOB_AS_USER set (the optimised tree of CI, which is the
    // script's own build/run) the script sets up and builds as on a user's first
    // run, which finds everything in place; otherwise it runs this build's
    // programs as they are.
    if (std::getenv("BRINDLET_MAIN_JOB_AS_USER") == nullptr) {
      env_["BRINDLET_BUILT"] = BRINDLET_BUILD_DIR;
    } else {
      ASSERT_EQ(fs::weakly_canonical(BRINDLET_BUILD_DIR),
                fs::weakly_canonical(fs::path(BRINDLET_MAIN_JOB_SCRIPT).parent_path().parent_path() / "build" / "run"))
          << "run as a user, the script builds and runs build/run: this test must be that tree's";
    }
  }
  void TearDown() override {
    // The shell's host runs in a session of its own: a test that stopped
    // early (an assertion) never asked the shell to end it, so it ends here.
    // Only after a failure, and only a process that is still this build's host.
    const auto door = nlohmann::json::parse(std::ifstream(run_ / "root" / "host" / "shell.launch"), nullptr, false);
    if (HasFailure() && door.is_object() && door.contains("pid") && door["pid"].is_number_integer()) {
      const auto pid = door["pid"].get<pid_t>();
      std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
      std::string program;
      std::getline(cmdline, program, '\0');
      if (pid > 1 && program == (fs::path(BRINDLET_BUILD_DIR) / "host" / "brindlet-app-host" / "brindlet").string()) {
        ::kill(pid, SIGKILL);
      }
    }
    std::error_code ignored;
    if (!HasFailure()) fs::remove_all(run_, ignored);
  }

  /// Stops the job with Ctrl-C and checks that both programs ended cleanly.
  void interrupt_and_check(MainJob& job) {
    const auto status = job.interrupt(30s);
    ASSERT_TRUE(status.has_value()) << "the script did not end after Ctrl-C\n" << job.err();
    EXPECT_EQ(job.count("stopped"), 1u) << "the host ends its run\n" << job.out() << job.err();
    const auto ended = job.event("ended");
    ASSERT_TRUE(ended.has_value()) << "the Player ends its run\n" << job.out() << job.err();
    const std::string err = job.err();
    EXPECT_EQ(err.find("AddressSanitizer"), std::string::npos) << err;
    EXPECT_EQ(err.find("runtime error:"), std::string::npos) << err;
  }

  fs::path run_;
  std::map<std::string, std::string> env_;
};

TEST_F(MainJobTest, WithoutADisplayThePlayerWritesEvidenceOfThePictureAndTheSound) {
  MainJob job(run_, env_);
  ASSERT_TRUE(job.started());
  ASSERT_TRUE(wait_for([&] { return job.event("listening").has_value(); }, 60s)) << job.out() << job.err();
  const fs::path evidence = run_ / "evidence";
  const auto pngs = [&] {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(evidence, ec))
      if (e.path().extension() == ".png") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    return files;
  };
  // Within 15 s of the host listening, pictures; then a few seconds more of them.
  ASSERT_TRUE(wait_for([&] { return !pngs().empty(); }, 15s)) << job.out() << job.err();
  ASSERT_TRUE(wait_for([&] { return pngs().size() >= 6; }, 30s)) << job.out() << job.err();
  ASSERT_NO_FATAL_FAILURE(interrupt_and_check(job));

  const auto first = job.event("first_picture");
  ASSERT_TRUE(first.has_value()) << job.out();
  EXPECT_EQ(job.count("first_picture"), 1u);
  EXPECT_TRUE(first->value("offscreen", false));
  const auto connected = job.event("connected");
  ASSERT_TRUE(connected.has_value()) << job.out();
  const int stream_width = connected->value("width", 0);

  std::optional<std::uint32_t> previous;
  int read = 0;
  for (const auto& file : pngs()) {
    SCOPED_TRACE(file.filename().string());
    const auto shot = read_rgba(file);
    ASSERT_TRUE(shot.has_value());
    const auto code = window_code(*shot, stream_width);
    // The first captures may come before the first picture was decoded.
    if (!code && !previous) continue;
    ASSERT_TRUE(code.has_value());
    if (previous) {
      EXPECT_GT(*code, *previous);
    }
    previous = code;
    ++read;
  }
  EXPECT_GE(read, 3);

  const auto wav = read_wav(evidence / "audio.wav");
  ASSERT_TRUE(wav.has_value());
  ASSERT_EQ(wav->channels, 2);
  const std::size_t frames = wav->samples.size() / 2;
  ASSERT_GE(frames, std::size_t{wav->rate} * 2) << "at least two seconds of sound";
  // A second from the middle half: left 440 Hz and right 660 Hz, each the
  // strongest frequency of its channel (the playout's speed adjustment may
  // move it by a fraction of a percent), the other's tone far below it. The
  // second judged is the one of the middle half where the tones are strongest:
  // on a loaded machine any one second can hold a concealed packet or a step
  // of the playout, whose jump of phase weakens the tone measured over it
  // (a level of 0.089 was seen); holes are the lossy-path test's to bound.
  // The level is the band's within that fraction, not the strongest single
  // frequency's: a speed change within the second spreads the tone over
  // neighbouring frequencies (0.097 was seen at the peak alone).
  const double tones[2] = {440, 660};
  constexpr double kSpread = 0.015;
  std::size_t from = frames / 2 - wav->rate / 2;
  double strongest = 0;
  for (std::size_t start = frames / 4; start + wav->rate <= frames - frames / 4; start += wav->rate / 10) {
    const double level = tone_level(*wav, 0, start, wav->rate, tones[0]) + tone_level(*wav, 1, start, wav->rate, tones[1]);
    if (level > strongest) {
      strongest = level;
      from = start;
    }
  }
  for (int channel = 0; channel < 2; ++channel) {
    double peak_hz = 0, peak = 0;
    for (double hz = 300; hz <= 1000; hz += 1) {
      const double level = tone_level(*wav, channel, from, wav->rate, hz);
      if (level > peak) {
        peak = level;
        peak_hz = hz;
      }
    }
    EXPECT_NEAR(peak_hz, tones[channel], tones[channel] * kSpread) << "channel " << channel;
    const double level = band_level(*wav, channel, from, tones[channel], kSpread);
    EXPECT_GT(level, 0.1) << "channel " << channel;
    const double other = band_level(*wav, channel, from, tones[1 - channel], kSpread);
    EXPECT_LT(other, level / 10) << "channel " << channel;
  }
}

/// One picture of the X server's screen region, through ffmpeg's X11 grab.
std::optional<Rgba> grab(const std::string& display, int x, int y, int w, int h, const fs::path& out) {
  const std::string command = "ffmpeg -loglevel error -y -f x11grab -video_size " + std::to_string(w) + "x" +
                              std::to_string(h) + " -i " + display + "+" + std::to_string(x) + "," +
                              std::to_string(y) + " -frames:v 1 '" + out.string() + "'";
  if (std::system(command.c_str()) != 0) return std::nullopt;
  return read_rgba(out);
}

std::string output_of(const std::string& command) {
  std::string out;
  if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[512];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

/// The number of a process whose command line holds `mark`, if one does.
std::optional<pid_t> process_holding(const std::string& mark) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string line{std::istreambuf_iterator<char>(in), {}};
    std::replace(line.begin(), line.end(), '\0', ' ');
    if (line.find(mark) != std::string::npos) return static_cast<pid_t>(std::stoi(name));
  }
  return std::nullopt;
}

TEST_F(MainJobTest, UnderAnXServerTheShellRunsTheHostAndThePlayersWindowShowsThePattern) {
  const auto xvfb_program = brindlet_capture_mac::testing::find_xvfb();
  if (!xvfb_program) GTEST_SKIP() << "Xvfb is not installed";
  if (output_of("command -v xdotool").empty()) GTEST_SKIP() << "xdotool is not installed";
  if (output_of("command -v dbus-run-session").empty()) GTEST_SKIP() << "dbus-run-session is not installed";
  brindlet_capture_mac::testing::Xvfb server;
  ASSERT_TRUE(server.start(*xvfb_program, "960x600x24"));
  env_["DISPLAY"] = server.display;
  env_["NO_AT_BRIDGE"] = "1";
  MainJob job(run_, env_);
  ASSERT_TRUE(job.started());
  // The shell starts first, then its host; a sanitized build takes its time.
  ASSERT_TRUE(wait_for([&] { return job.event("first_picture").has_value(); }, 180s)) << job.out() << job.err();
  ASSERT_TRUE(wait_for([&] { return job.event("connected").has_value(); }, 15s)) << job.out();
  EXPECT_TRUE(job.event("started").has_value()) << "the shell's log comes out\n" << job.out();
  EXPECT_TRUE(job.event("host_started").has_value()) << "the shell started the host\n" << job.out();
  const fs::path launch_file = run_ / "root" / "host" / "shell.launch";
  const auto door = nlohmann::json::parse(std::ifstream(launch_file), nullptr, false);
  ASSERT_TRUE(door.is_object() && door.contains("pid")) << launch_file;
  const auto host_pid = door["pid"].get<pid_t>();

  // The Player's window (the shell's is there too), as the X server places it.
  const auto player = process_holding((run_ / "player-identity").string());
  ASSERT_TRUE(player.has_value()) << job.out();
  const std::string x = "DISPLAY=" + server.display + " ";
  std::string id;
  ASSERT_TRUE(wait_for(
      [&] {
        id = output_of(x + "xdotool search --onlyvisible --pid " + std::to_string(*player) + " | head -n1");
        return !id.empty();
      },
      15s))
      << job.out();
  std::map<std::string, int> geometry;
  std::istringstream shell(output_of(x + "xdotool getwindowgeometry --shell " + id));
  for (std::string line; std::getline(shell, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) geometry[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
  }
  ASSERT_GT(geometry["WIDTH"], 64);
  // The shell's pill shows at the top centre of the screen while someone
  // watches, over the rows that carry the frame code: the person may drag it
  // aside, and so does the test, to the screen's bottom edge.
  const auto move_aside = [&] {
    std::istringstream windows(output_of(x + "xdotool search --onlyvisible --name ''"));
    for (std::string other; std::getline(windows, other);) {
      if (other.empty() || other == id) continue;
      std::map<std::string, int> g;
      std::istringstream lines(output_of(x + "xdotool getwindowgeometry --shell " + other));
      for (std::string line; std::getline(lines, line);) {
        const auto eq = line.find('=');
        if (eq != std::string::npos) g[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
      }
      const bool over_code_rows = g["Y"] < geometry["Y"] + 40 && g["Y"] + g["HEIGHT"] > geometry["Y"] &&
                                  g["HEIGHT"] < geometry["HEIGHT"] / 2;
      if (over_code_rows) {
        (void)output_of(x + "xdotool windowmove " + other + " " + std::to_string(g["X"]) + " " +
                        std::to_string(geometry["Y"] + geometry["HEIGHT"] - g["HEIGHT"]));
      }
    }
  };
  const auto code_now = [&](const char* name) -> std::optional<std::uint32_t> {
    // Up to ten seconds: a loaded machine may take that long to present the
    // first pictures in a window it has just mapped.
    for (int attempt = 0; attempt < 100; ++attempt) {
      // The pattern is drawn at the size the latest `connected` line names.
      int stream_width = 0;
      std::istringstream lines(job.out());
      for (std::string line; std::getline(lines, line);) {
        const auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_object() && j.value("event", "") == "connected") stream_width = j.value("width", stream_width);
      }
      move_aside();
      const auto shot = grab(server.display, geometry["X"], geometry["Y"], geometry["WIDTH"], geometry["HEIGHT"],
                             run_ / name);
      if (shot) {
        if (auto code = window_code(*shot, stream_width)) return code;
      }
      std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
  };
  const auto before = code_now("before.png");
  ASSERT_TRUE(before.has_value()) << job.out();
  std::this_thread::sleep_for(1s);
  const auto after = code_now("after.png");
  ASSERT_TRUE(after.has_value()) << job.out();
  EXPECT_GT(*after, *before);

  // Ctrl-C: the Player ends its run, the shell quits and its host ends.
  const auto status = job.interrupt(60s);
  ASSERT_TRUE(status.has_value()) << "the script did not end after Ctrl-C\n" << job.err();
  EXPECT_TRUE(job.event("ended").has_value()) << "the Player ends its run\n" << job.out();
  EXPECT_TRUE(wait_for([&] { return ::kill(host_pid, 0) != 0; }, 10s)) << "the shell's host ended";
  if (::kill(host_pid, 0) == 0) ::kill(host_pid, SIGKILL);
  for (const std::string& text : {job.out(), job.err()}) {
    EXPECT_EQ(text.find("AddressSanitizer"), std::string::npos) << text;
    EXPECT_EQ(text.find("runtime error:"), std::string::npos) << text;
  }
  EXPECT_EQ(job.count("first_picture"), 1u);
  EXPECT_FALSE(job.event("first_picture")->value("offscreen", true));
}

}  // namespace
