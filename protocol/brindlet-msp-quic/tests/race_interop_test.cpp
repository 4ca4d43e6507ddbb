// The Player's QUIC client settings against a QUIC server not written here:
// Debian's gtlsserver (ngtcp2's HTTP/3 example server on GnuTLS), reached with
// the ALPN it speaks. The pin decides: the right one connects, another fails.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "brindlet_msp_quic/pem.hpp"
#include "brindlet_msp_quic/race.hpp"
#include "dial.hpp"
#include "support/child_process.hpp"
#include "support/quic_fixture.hpp"
#include "support/run.hpp"

using namespace brindlet_msp_quic;
using namespace brindlet_msp_quic::test_support;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::udp;

namespace {

class RaceInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!on_path("gtlsserver")) GTEST_SKIP() << "gtlsserver (Debian ngtcp2-server) is not installed";
    fs::create_directories(dir_);
    std::ofstream(dir_ / "cert.pem") << pem::write_block("CERTIFICATE", id_.chain[0]);
    std::ofstream(dir_ / "key.pem") << pem::write_block("PRIVATE KEY", id_.key.der);
    auto probe = server::bind_udp(asio::ip::make_address("127.0.0.1"), 0);
    ASSERT_TRUE(probe);
    port_ = *server::bound_port(probe->get());
    probe->reset();
    server_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        "gtlsserver", "-q", "127.0.0.1", std::to_string(port_), (dir_ / "key.pem").string(),
        (dir_ / "cert.pem").string()});
  }
  void TearDown() override {
    server_.reset();
    fs::remove_all(dir_);
  }

  // One connect with the Player's endpoint and settings, ALPN "h3".
  std::expected<dial::Dialed, std::string> connect(const std::string& pin) {
    const udp::endpoint remote(asio::ip::make_address("127.0.0.1"), port_);
    auto endpoint = tls::client_endpoint(io_, false);
    if (!endpoint) return std::unexpected(endpoint.error());
    auto options = race::quic_client_config(pin, "h3", std::nullopt, remote.address());
    if (!options) return std::unexpected(options.error());
    options->server_name = race::server_name_for("127.0.0.1");
    return reach_test::run_task(io_, dial::connect(*endpoint, remote, std::move(*options)));
  }

  Identity id_ = make_identity("interop");
  fs::path dir_ = fs::temp_directory_path() / ("race-interop-" + std::to_string(::getpid()));
  std::uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> server_;
  asio::io_context io_;
};

TEST_F(RaceInteropTest, TheRightPinConnectsAnotherFails) {
  // A client that finds nobody waits out the idle timeout: first wait until
  // the server holds its port.
  bool bound = false;
  for (int i = 0; i < 100 && !bound; ++i) {
    if (server_->poll()) FAIL() << "gtlsserver ended: " << server_->err();
    bound = !server::bind_udp(asio::ip::make_address("127.0.0.1"), port_);
    if (!bound) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(bound);
  auto right = connect(id_.fingerprint());
  ASSERT_TRUE(right) << right.error();
  EXPECT_EQ(right->hub->connection()->alpn(), "h3");
  EXPECT_GE(right->stream, 0);
  auto wrong = connect(make_identity("other").fingerprint());
  ASSERT_FALSE(wrong);
  auto short_pin = connect(id_.fingerprint().substr(0, 32));
  ASSERT_FALSE(short_pin);
  auto prefix = connect(id_.fingerprint().substr(0, 16));
  EXPECT_TRUE(prefix) << prefix.error();
}

}  // namespace
