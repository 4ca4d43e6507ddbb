// The running `brindlet` serves its page: asked with curl as a browser's page
// would ask, on the port a user finds in the launch file.
#include "entry/scratch.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdio>
#include <regex>

using namespace entry_test;

namespace {

// The output of a shell command (standard error included) and its exit status.
std::pair<int, std::string> command_output(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return {-1, out};
  std::array<char, 4096> buf;
  std::size_t n = 0;
  while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
  const int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

std::pair<int, std::string> curl(int port, const std::string& path) {
  return command_output("curl --silent --show-error --max-time 60 'http://127.0.0.1:" + std::to_string(port) + path +
                        "'");
}

class ProgramPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = make_scratch("brindlet-program-page");
    data = root / "data";
    page = root / "page";
    fs::create_directories(page / "next");
    put(page / "next" / "watch.html", "<!doctype html><title>watch</title>");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path root, data, page;
};

TEST_F(ProgramPageTest, PageServerAnswersFromTheRunningHostUntilItStops) {
  if (!fs::exists("/usr/bin/curl")) GTEST_SKIP() << "curl (Debian package curl) is not installed";
  // With a page the native door answers on the page's port number, so the
  // launch file's `native` names the page's port too.
  Running host({"--fixture", "--local", "--no-netcheck", "--page-port", "0", "--page-dir", page.string(), "--wt-port",
                "0", "--data", data.string()},
               {{"HOME", (root / "home").string()}}, root);
  std::optional<nlohmann::json> launch;
  ASSERT_TRUE(eventually(
      [&] {
        auto j = nlohmann::json::parse(slurp(data / "shell.launch"), nullptr, false);
        if (j.is_discarded()) return false;
        launch = std::move(j);
        return true;
      },
      std::chrono::seconds(120)))
      << host.err();
  std::smatch m;
  const std::string native = launch->at("native").get<std::string>();
  ASSERT_TRUE(std::regex_match(native, m, std::regex(R"(127\.0\.0\.1:(\d{1,5}))"))) << native;
  const int port = std::stoi(m[1]);

  // The offer carries the link status of the link it was asked for; a link
  // that names nothing valid is "ended" and reveals no names.
  const struct {
    const char* link;
  } malformed[] = {{"garbage"}, {"a.b.c"}, {"L1.another-computer"}};
  for (const auto& c : malformed) {
    const auto [status, body] = curl(port, std::string("/offer.json?link=") + c.link);
    ASSERT_EQ(status, 0) << c.link << ": " << body;
    const auto offer = nlohmann::json::parse(body, nullptr, false);
    ASSERT_FALSE(offer.is_discarded()) << body;
    EXPECT_EQ(offer.at("arrival"),
              (nlohmann::json{{"computer", nullptr}, {"owner", nullptr}, {"status", "ended"}, {"max", nullptr}}))
        << c.link << ": " << body;
    // The offer names the WebTransport door of the launch file.
    EXPECT_EQ(offer.at("cert_sha256"), launch->at("cert_sha256")) << body;
  }
  const auto [file_status, file] = curl(port, "/next/watch.html");
  EXPECT_EQ(file_status, 0) << file;
  EXPECT_EQ(file, "<!doctype html><title>watch</title>");

  ::kill(host.pid(), SIGTERM);
  ASSERT_EQ(host.wait(std::chrono::seconds(120)), 0) << host.err();
  EXPECT_NE(host.out().find("{\"event\":\"stopped\"}"), std::string::npos) << host.out();
}

}  // namespace
