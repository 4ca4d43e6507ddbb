// The door arm end to end against the real host program: `brindlet --local
// --fixture` on loopback, its door and pin read from its first line, joined
// by the test join with the Player's identity proof and the shell's proof of
// the launch file. The host binary is this build's, or the one BRINDLET_HOST_BIN
// names; without either the test is skipped.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "brindlet_msp/control_frame.hpp"
#include "brindlet_msp_quic/race.hpp"
#include "support/child_process.hpp"
#include "support/quic_fixture.hpp"
#include "support/run.hpp"
#include "support/shell_proof.hpp"
#include "support/test_join.hpp"

using namespace brindlet_msp_quic;
using namespace brindlet_msp_quic::test_support;
namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace msp = brindlet_msp;
using std::chrono::seconds;

namespace {

fs::path host_binary() {
  if (const char* given = std::getenv("BRINDLET_HOST_BIN")) return given;
  return fs::path(BRINDLET_BINARY_DIR) / "host/brindlet-app-host/brindlet";
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

msp::Hello player_hello(const nlohmann::json& launch) {
  msp::Hello h;
  h.client = {"brindlet-player", "player", "0.4.3", "linux", std::nullopt};
  h.auth.value = brindlet_app_host::test_support::shell_auth(launch);
  h.caps.media = {msp::MediaMode::datagram};
  h.display = {1920, 1080, 60.0f, false};
  return h;
}

TEST(RaceJoin, ADoorArmJoinsTheRealHost) {
  const fs::path bin = host_binary();
  if (!fs::exists(bin)) GTEST_SKIP() << "no host program at " << bin;
  const fs::path root = fs::temp_directory_path() / ("race-join-" + std::to_string(::getpid()));
  fs::create_directories(root / "home");
  const fs::path data = root / "data";
  ChildProcess host({"env", "HOME=" + (root / "home").string(), bin.string(), "--local", "--fixture",
                     "--no-netcheck", "--native-port", "0", "--wt-port", "0", "--data",
                     data.string()});
  // Generous: a sanitized host beside other builds is slow to start.
  std::string first;
  const auto limit = std::chrono::steady_clock::now() + seconds(150);
  while (first.empty() && std::chrono::steady_clock::now() < limit) {
    if (host.poll()) FAIL() << "the host ended: " << host.err();
    const auto out = host.out();
    if (const auto end = out.find('\n'); end != std::string::npos) first = out.substr(0, end);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(first.empty()) << host.err();
  const auto listening = nlohmann::json::parse(first);
  ASSERT_EQ(listening.value("event", ""), "listening") << first;
  const auto native = listening.at("native").get<std::string>();
  const auto port = static_cast<std::uint16_t>(std::stoi(native.substr(native.rfind(':') + 1)));
  const auto pin = listening.at("native_cert_sha256").get<std::string>();
  const auto launch = nlohmann::json::parse(slurp(data / "shell.launch"));

  asio::io_context io;
  auto arrival = reach_test::run_task(io, race::door_arm({"127.0.0.1", pin, port}, "door 127.0.0.1", std::nullopt),
                                      std::chrono::milliseconds(30000));
  ASSERT_TRUE(arrival) << arrival.error();
  EXPECT_EQ(arrival->remote, "127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(arrival->max_datagram);
  EXPECT_GT(*arrival->max_datagram, 1100u);

  const auto player = make_identity("player");
  auto answer = reach_test::run_task(
      io, test_join(*arrival->control, pin, {player.chain, player.key.der}, player_hello(launch)),
      std::chrono::milliseconds(60000));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->kind, static_cast<std::uint8_t>(msp::ControlKind::welcome)) << answer->body;
  EXPECT_TRUE(arrival->control->sealed());
  arrival->connection()->close(0, "");
  reach_test::settle(io);
  fs::remove_all(root);
}

}  // namespace
