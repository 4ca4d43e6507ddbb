// A browser watches the running host: the built `brindlet` with its test
// picture, and headless Chromium opening the viewer page from the shell's web
// view origin. The page joins the WebTransport door with the shell's proof
// made from the launch file, reads its Welcome and track configuration, counts
// the main tier's video datagrams, and sees the host close its session when
// the host is told to stop.
#include "entry/scratch.hpp"
#include "support/browser_pages.hpp"

#include <nlohmann/json.hpp>

using namespace entry_test;

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Generous: a sanitized host beside other builds can take long to start, and
// Chromium long to open a page.
constexpr auto kLimit = seconds(120);

class BrowserWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!browser_test::on_path("chromium")) GTEST_SKIP() << "chromium is not installed (Debian package chromium)";
    if (!browser_test::on_path("node")) GTEST_SKIP() << "node is not installed (Debian package nodejs)";
    root_ = make_scratch("brindlet-browser");
    const fs::path data = root_ / "data";
    host_ = std::make_unique<Running>(
        std::vector<std::string>{"--local", "--fixture", "--native-port", "0", "--wt-port", "0", "--data",
                                 data.string()},
        std::map<std::string, std::string>{{"HOME", (root_ / "home").string()}}, root_);
    ASSERT_GT(host_->pid(), 0);
    ASSERT_TRUE(eventually([&] { return host_->out().find("\"event\":\"listening\"") != std::string::npos; }, kLimit))
        << host_->out() << host_->err();
    launch_ = nlohmann::json::parse(slurp(data / "shell.launch"), nullptr, false);
    ASSERT_FALSE(launch_.is_discarded());
    auto door = browser_test::webtransport_door(launch_);
    ASSERT_TRUE(door) << launch_.dump();
    door_ = *door;
  }
  void TearDown() override {
    browsers_.reset();
    host_.reset();
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }

  // Opens one page per Hello from `origin`.
  void open_pages(const std::vector<std::string>& hellos,
                  const std::string& origin = "https://brindlet-ui.localhost") {
    browsers_ = std::make_unique<browser_test::Browsers>(root_, door_, hellos, milliseconds(kLimit) * 2, origin);
    ASSERT_TRUE(browsers_->started());
  }

  // Waits until `done` holds for page 0's latest report; gives that report.
  nlohmann::json page_when(const std::function<bool(const nlohmann::json&)>& done) {
    nlohmann::json last;
    eventually(
        [&] {
          last = browsers_->reports(1)[0];
          return (!last.is_null() && done(last)) || browsers_->poll().has_value();
        },
        kLimit);
    return last;
  }

  fs::path root_;
  std::unique_ptr<Running> host_;
  nlohmann::json launch_;
  browser_test::Door door_;
  std::unique_ptr<browser_test::Browsers> browsers_;
};

TEST_F(BrowserWatchTest, APageFromTheShellOriginJoinsAsTheOwnerAndSeesTheCloseWhenTheHostStops) {
  open_pages({browser_test::page_hello(browser_test::shell_auth(launch_, 1))});

  const auto joined = page_when([](const nlohmann::json& r) {
    return r["phase"] != "connecting" && r["tracks"].contains("video.main");
  });
  ASSERT_EQ(joined.value("phase", ""), "joined") << joined.dump() << browsers_->notes() << host_->err();
  EXPECT_EQ(joined["welcome"].value("role", ""), "owner") << joined.dump();
  EXPECT_EQ(joined["welcome"].value("media", ""), "datagram") << joined.dump();
  EXPECT_TRUE(joined["welcome"].contains("visit")) << joined.dump();

  // The host stops: the page reads the close frame with code 2 and its
  // session ends; the host says so and exits 0.
  ASSERT_EQ(::kill(host_->pid(), SIGTERM), 0);
  const auto ended = page_when([](const nlohmann::json& r) { return r["phase"] == "ended"; });
  EXPECT_EQ(ended.value("phase", ""), "ended") << ended.dump() << browsers_->notes();
  EXPECT_EQ(ended["close_code"], 2) << ended.dump();
  EXPECT_EQ(ended["control_end"], "end of stream") << "the close frame ends an orderly stream: " << ended.dump();
  ASSERT_EQ(host_->wait(kLimit), 0) << host_->err();
  EXPECT_TRUE(host_->out().ends_with("{\"event\":\"stopped\"}\n")) << host_->out();
}

TEST_F(BrowserWatchTest, APageFromAnotherOriginIsRefusedEvenWithTheShellProof) {
  // The proof is good, but only the shell's own views may present it.
  open_pages({browser_test::page_hello(browser_test::shell_auth(launch_, 2))}, "https://elsewhere.localhost");
  const auto refused = page_when([](const nlohmann::json& r) { return !r["refused"].is_null(); });
  ASSERT_TRUE(refused["refused"].is_string()) << refused.dump() << browsers_->notes();
  const auto refusal = nlohmann::json::parse(refused["refused"].get<std::string>(), nullptr, false);
  EXPECT_EQ(refusal.value("error", ""), "not_our_shell") << refused.dump();
  EXPECT_TRUE(refused["welcome"].is_null()) << refused.dump();
}

}  // namespace
