// The join against the real host program: `brindlet --local --fixture` on
// loopback, its door and pin read from its first line, reached through the
// QUIC layer's door arm. The host admits only the shell's proof, so a Player
// with its own certificate is refused "not_admitted". The host binary is this
// build's, or the one BRINDLET_HOST_BIN names; without either the test is
// skipped.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <nlohmann/json.hpp>

#include "brindlet_player/identity.hpp"
#include "brindlet_player/net/connect.hpp"
#include "support/child.hpp"
#include "support/door_plan.hpp"

namespace net = brindlet_player::net;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

fs::path host_binary() {
  if (const char* given = std::getenv("BRINDLET_HOST_BIN")) return given;
  return fs::path(BRINDLET_BINARY_DIR) / "host/brindlet-app-host/brindlet";
}

TEST(JoinRealHost, FixtureHostRefusesAPlayerWithoutTheShellsProof) {
  if (!fs::exists(host_binary())) GTEST_SKIP() << "no host program at " << host_binary();
  const fs::path root = fs::temp_directory_path() / ("player-join-host-" + std::to_string(::getpid()));
  fs::create_directories(root / "home");
  fs::create_directories(root / "data");
  auto host = brindlet_player::testing::Child::start(
      {"env", "HOME=" + (root / "home").string(), host_binary().string(), "--local", "--fixture", "--no-netcheck",
       "--native-port", "0", "--wt-port", "0", "--data", (root / "data").string()});
  ASSERT_TRUE(host);
  // Generous: a sanitized host beside other builds is slow to start.
  const auto first = host->read_line(150s);
  ASSERT_TRUE(first) << "the host wrote no first line";
  const auto listening = nlohmann::json::parse(*first);
  ASSERT_EQ(listening.value("event", ""), "listening") << *first;
  const auto native = listening.at("native").get<std::string>();
  const auto port = static_cast<std::uint16_t>(std::stoi(native.substr(native.rfind(':') + 1)));
  const auto pin = listening.at("native_cert_sha256").get<std::string>();

  ASSERT_TRUE(brindlet_player::ClientIdentity::ensure(root / "player"));
  auto identity = brindlet_player::ClientIdentity::load(root / "player");
  ASSERT_TRUE(identity);

  const auto plan = player_test::door_plan(
      pin, port, brindlet_reach::tls::ClientIdentity{{identity->cert}, identity->key.der});

  boost::asio::io_context io;
  auto joined = player_test::start_join(io, plan);
  auto& result = *joined;
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while (!result && std::chrono::steady_clock::now() < limit) io.run_one_for(20ms);
  ASSERT_TRUE(result) << "the join did not end";
  ASSERT_FALSE(*result) << "joined via " << (*result)->via;
  EXPECT_EQ(result->error().reason, "host_ended");
  EXPECT_EQ(result->error().detail, "not_admitted");
  EXPECT_EQ(result->error().status, 5);
  host.reset();
  io.restart();
  io.run_for(100ms);  // lets the closed connection go
  fs::remove_all(root);
}

}  // namespace
