// Viewing the running host from headless Chromium: the Hello a page sends
// (made, as the shell makes its proof, from the launch file), the Node driver
// that opens the pages and reports what each one saw, and a test fixture that
// starts the built `brindlet` with its test picture for the pages to watch.
//
// Header only: the folder's sources are built into every test of this
// component, and only the browser tests need these.
#pragma once

#include "entry/scratch.hpp"

#include "brindlet_admission/base64url.hpp"
#include "brindlet_admission/shell.hpp"
#include "brindlet_msp/hello.hpp"
#include "support/shell_proof.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace browser_test {

namespace fs = std::filesystem;

/// Whether `program` is found on PATH.
inline bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (!dir.empty() && ::access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

/// The WebTransport door as the launch file names it.
struct Door {
  std::uint16_t port = 0;
  std::string cert_sha256;  ///< lower-case hex, what the page pins
};

/// The door named by the launch file's "url" (https://127.0.0.1:PORT/msp);
/// nothing when the file does not name one.
inline std::optional<Door> webtransport_door(const nlohmann::json& launch) {
  const std::string url = launch.value("url", "");
  const std::string head = "https://127.0.0.1:";
  if (!url.starts_with(head) || !url.ends_with("/msp")) return std::nullopt;
  const std::string port = url.substr(head.size(), url.size() - head.size() - 4);
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return Door{static_cast<std::uint16_t>(std::stoi(port)), launch.value("cert_sha256", "")};
}

/// The Hello frame a page sends, in hex: a browser client taking media as
/// datagrams, with `auth` (the shell's proof, a view link's token, ...),
/// subscribing to the main video tier from the start.
inline std::string page_hello(const brindlet_msp::Auth& auth) {
  brindlet_msp::Hello hello;
  hello.client = {"brindlet test page", "browser", "1.0", "linux", std::nullopt};
  hello.auth = auth;
  hello.caps.media = {brindlet_msp::MediaMode::datagram};
  hello.caps.tracks = {{"video", 1, std::nullopt}};
  hello.display = {1280, 720, 30.0f, false};
  brindlet_msp::Subscribe main;
  main.track = "video.main";
  hello.subscribe = {main};
  const std::string body = hello.serialize();
  // A plain control frame: u16 LE length (kind and flags included), kind 1, flags 0.
  const std::size_t len = body.size() + 2;
  std::string out = fmt::format("{:02x}{:02x}0100", len & 0xff, len >> 8);
  for (unsigned char c : body) out += fmt::format("{:02x}", c);
  return out;
}

/// The Node driver with its Chromium, running the page once per Hello, each in
/// a browser context of its own. Started in a process group of its own, which
/// the destructor ends whole, so no browser outlives the test.
class Browsers {
 public:
  /// Starts the pages against `door` from `origin`, for at most `limit`;
  /// `dir` keeps the plan and the driver's output. A `niceness` above 0 runs
  /// the driver and its browser at that lower priority.
  Browsers(const fs::path& dir, const Door& door, const std::vector<std::string>& hellos,
           std::chrono::milliseconds limit, const std::string& origin = std::string(brindlet_admission::shell::kViewOriginHttps),
           int niceness = 0)
      : out_(dir / "driver.out"), err_(dir / "driver.err") {
    const std::string data = BRINDLET_TEST_DATA_DIR "/e2e/";
    const fs::path plan = dir / "plan.json";
    std::ofstream(plan) << nlohmann::json{{"page", data + "watch.html"}, {"port", door.port},
                                          {"hash", door.cert_sha256}, {"hellos", hellos},
                                          {"limit_ms", limit.count()}, {"origin", origin}}
                               .dump();
    std::vector<std::string> args{"node", "--experimental-websocket", "--no-warnings", data + "driver.mjs",
                                  plan.string()};
    if (niceness > 0) args.insert(args.begin(), {"nice", "-n", std::to_string(niceness)});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    if (::posix_spawnp(&pid_, argv[0], &fa, &attr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Browsers() {
    if (pid_ <= 0) return;
    if (!status_) {
      ::kill(pid_, SIGTERM);  // the driver kills its browser and clears its profile
      for (int i = 0; i < 50 && !poll(); ++i) ::usleep(100'000);
    }
    ::kill(-pid_, SIGKILL);  // whatever of the group is left
    if (!status_) {
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }
  Browsers(const Browsers&) = delete;
  Browsers& operator=(const Browsers&) = delete;

  bool started() const { return pid_ > 0; }

  /// The driver's exit status once it ended; never blocks.
  std::optional<int> poll() {
    if (status_ || pid_ <= 0) return status_;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status_;
  }

  /// The latest report of every page (null for a page not reported yet).
  std::vector<nlohmann::json> reports(std::size_t pages) const {
    std::vector<nlohmann::json> latest(pages);
    std::ifstream in(out_);
    std::string line;
    while (std::getline(in, line)) {
      const auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_discarded() || !j.contains("page")) continue;  // a line still being written
      const auto page = j["page"].get<std::size_t>();
      if (page < pages) latest[page] = j["report"];
    }
    return latest;
  }

  /// What the driver said besides the reports, and its error output.
  std::string notes() const {
    std::ifstream in(out_);
    std::string line, out;
    while (std::getline(in, line)) {
      if (line.find("\"note\"") != std::string::npos) out += line + "\n";
    }
    std::ifstream err(err_);
    return out + std::string(std::istreambuf_iterator<char>(err), {});
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  fs::path out_, err_;
};

/// The media datagrams a page counted on the track named `track`; 0 when the
/// page has no such track or counted none.
inline std::uint64_t datagrams_of(const nlohmann::json& report, const std::string& track) {
  if (!report.is_object() || !report["tracks"].contains(track)) return 0;
  const auto id = std::to_string(report["tracks"][track].get<int>());
  return report["datagrams"].contains(id) ? report["datagrams"][id].get<std::uint64_t>() : 0;
}

/// The highest frame field a page saw on the track named `track`; 0 when none.
inline std::uint64_t frame_of(const nlohmann::json& report, const std::string& track) {
  if (!report.is_object() || !report["tracks"].contains(track)) return 0;
  const auto id = std::to_string(report["tracks"][track].get<int>());
  return report["frames"].contains(id) ? report["frames"][id].get<std::uint64_t>() : 0;
}


/// Starts the built `brindlet` on loopback with its test picture (`--local
/// --fixture`, both doors on free ports) and reads its launch file; opens
/// pages against its WebTransport door. Skips when Chromium or Node is missing.
class BrowserHostTest : public ::testing::Test {
 protected:
  // Generous: a sanitized host beside other builds can take long to start, and
  // Chromium long to open its pages.
  static constexpr std::chrono::seconds kLimit{120};

  void SetUp() override {
    if (!on_path("chromium")) GTEST_SKIP() << "chromium is not installed (Debian package chromium)";
    if (!on_path("node")) GTEST_SKIP() << "node is not installed (Debian package nodejs)";
    root_ = entry_test::make_scratch("brindlet-browser");
    const fs::path data = root_ / "data";
    before_start(data);
    host_ = std::make_unique<entry_test::Running>(
        std::vector<std::string>{"--local", "--fixture", "--no-netcheck", "--native-port", "0", "--wt-port", "0", "--data",
                                 data.string()},
        std::map<std::string, std::string>{{"HOME", (root_ / "home").string()}}, root_);
    ASSERT_GT(host_->pid(), 0);
    ASSERT_TRUE(entry_test::eventually(
        [&] { return host_->out().find("\"event\":\"listening\"") != std::string::npos; }, kLimit))
        << host_->out() << host_->err();
    launch_ = nlohmann::json::parse(entry_test::slurp(data / "shell.launch"), nullptr, false);
    ASSERT_FALSE(launch_.is_discarded());
    auto door = webtransport_door(launch_);
    ASSERT_TRUE(door) << launch_.dump();
    door_ = *door;
  }
  /// Called with the host's data folder before the host starts.
  virtual void before_start(const fs::path& /*data*/) {}

  void TearDown() override {
    browsers_.reset();
    host_.reset();
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  /// Opens one page per Hello from `origin`.
  void open_pages(const std::vector<std::string>& hellos,
                  const std::string& origin = std::string(brindlet_admission::shell::kViewOriginHttps)) {
    browsers_ = std::make_unique<Browsers>(root_, door_, hellos, std::chrono::milliseconds(kLimit) * 3, origin);
    ASSERT_TRUE(browsers_->started());
  }

  /// The Hellos of `count` pages, each with a proof of its own.
  std::vector<std::string> shell_hellos(std::size_t count) const {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < count; ++i) out.push_back(page_hello(brindlet_msp::Auth{brindlet_app_host::test_support::shell_auth(launch_, static_cast<std::uint8_t>(i + 1))}));
    return out;
  }

  /// Waits until `done` holds for the latest reports of all `pages` pages (or
  /// the driver ended, or the limit passed); gives those reports.
  std::vector<nlohmann::json> pages_when(std::size_t pages,
                                         const std::function<bool(const nlohmann::json&)>& done) {
    std::vector<nlohmann::json> last;
    entry_test::eventually(
        [&] {
          last = browsers_->reports(pages);
          bool all = true;
          for (const auto& r : last) all = all && !r.is_null() && done(r);
          return all || browsers_->poll().has_value();
        },
        kLimit);
    return last;
  }

  fs::path root_;
  std::unique_ptr<entry_test::Running> host_;
  nlohmann::json launch_;
  Door door_;
  std::unique_ptr<Browsers> browsers_;
};

}  // namespace browser_test
