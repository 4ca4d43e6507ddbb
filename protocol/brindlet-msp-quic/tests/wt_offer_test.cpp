/*
 * Tests how the WebTransport door replaces its short-lived certificate. The first two tests call a
 * single rotation directly, with a TLS holder and an offer channel built by hand, and check what
 * is installed, published and logged. The fixture then opens a real door on loopback, where a
 * scripted wall clock drives the rotations and clients pin the offered fingerprints. Throughout,
 * the published offer has to match the certificate that new connections are shown, and a failed
 * rotation must leave both as they were.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "brindlet_msp_quic/log.hpp"
#include "brindlet_msp_quic/wt_door.hpp"
#include "brindlet_reach/tls.hpp"
#include "support/log_capture.hpp"
#include "support/quic_fixture.hpp"
#include "support/wt_client.hpp"

namespace brindlet_msp_quic {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using std::chrono::sys_seconds;
using test_support::run_until;
using test_support::WtClient;

// Whole UTC hours, so expected expiry times can be worked out by hand.
sys_seconds at(int y, unsigned m, unsigned d, int h) {
  return std::chrono::sys_days{std::chrono::year{y} / m / d} + std::chrono::hours(h);
}

TEST(WtRotation, OneRotationReplacesPublishesOrKeepsTheOldCertificate) {
  auto first = wt::make_identity(at(2026, 1, 2, 12));
  ASSERT_TRUE(first.has_value());
  auto config = wt::tls_config(*first);
  ASSERT_TRUE(config.has_value());
  wt::TlsHolder holder(*config);
  auto [writer, reader] = wt::offer_channel(WtOffer{first->fingerprint, first->not_after, 4433});

  {  // A clock before 1970: the warning, and nothing changes.
    test_support::LogCapture log(log::wt_target);
    // One second before the epoch makes certificate generation fail, which happens before the
    // holder or the writer is touched.
    EXPECT_EQ(wt::rotate_once(holder, writer, 4433, sys_seconds{} - std::chrono::seconds(1)), wt::Rotation::Failed);
    EXPECT_NE(log.text().find("warning webtransport: certificate rotation failed: certificate generation: "),
              std::string::npos)
        << log.text();
    EXPECT_EQ(holder.current(), *config);
    EXPECT_EQ(reader.current().fingerprint, first->fingerprint);
  }
  {  // A good rotation: new configuration, logged, published.
    test_support::LogCapture log(log::wt_target);
    EXPECT_EQ(wt::rotate_once(holder, writer, 4433, at(2026, 1, 3, 12)), wt::Rotation::Rotated);
    EXPECT_NE(holder.current(), *config);
    EXPECT_NE(reader.current().fingerprint, first->fingerprint);
    // The clock moved on by one day, from January 2 to January 3, so the expiry moves by the same
    // 86'400 s, from January 5 to January 6 at 12:00.
    EXPECT_EQ(reader.current().not_after, first->not_after + 86'400);
    EXPECT_EQ(reader.current().port, 4433);
    EXPECT_NE(log.text().find("info webtransport: certificate rotated (" + reader.current().fingerprint + ")"),
              std::string::npos)
        << log.text();
  }
}

TEST(WtRotation, WithNoReaderLeftTheRotationEndsTheTask) {
  auto first = wt::make_identity(at(2026, 1, 2, 12));
  ASSERT_TRUE(first.has_value());
  wt::TlsHolder holder(*wt::tls_config(*first));
  // Held by pointer so that the channel's own reader can be destroyed in mid-test while the copied
  // writer lives on.
  auto channel = std::make_unique<std::pair<wt::OfferWriter, wt::OfferReader>>(
      wt::offer_channel(WtOffer{first->fingerprint, first->not_after, 1}));
  wt::OfferWriter writer = channel->first;
  const auto before = holder.current();
  channel.reset();  // the only reader goes
  EXPECT_EQ(writer.readers(), 0u);
  // Installing comes before the look at the readers, so this result still means that the holder
  // has changed.
  EXPECT_EQ(wt::rotate_once(holder, writer, 1, at(2026, 1, 3, 12)), wt::Rotation::ReadersGone);
  EXPECT_NE(holder.current(), before) << "the new configuration stays installed";
  // A failing rotation does not look at the readers.
  EXPECT_EQ(wt::rotate_once(holder, writer, 1, sys_seconds{} - std::chrono::seconds(1)), wt::Rotation::Failed);
}

class WtRotationDoor : public ::testing::Test {
 protected:
  void SetUp() override {
    identity_ = test_support::make_identity("host");
    params_.bind_address = asio::ip::make_address("127.0.0.1");
    params_.config_inputs.bind_address = params_.bind_address;
    // The parameters keep a pointer, so identity_ must outlive their use; both are members of the
    // fixture.
    params_.config_inputs.identity = &identity_;
    params_.config_inputs.host_name = "test host";
    // Admits every join as a session, which lets the request below be answered with 200.
    params_.join = [](wt::JoinStart) -> asio::awaitable<wt::JoinResult> {
      co_return wt::JoinResult{wt::JoinResult::Kind::Session, {}, {}};
    };
  }
  asio::io_context io_;
  Identity identity_;
  WtDoorParams params_;
};

TEST_F(WtRotationDoor, TheOfferNamesThePresentedCertificateAndRotationLeavesOldConnectionsAlone) {
  // Wall clock: the opening, one good rotation, then failures (the old one stays).
  int calls = 0;
  // The script counts calls, so it relies on one clock read at the opening and one for each
  // rotation. The lambda refers to the local counter, which must stay alive while io_ runs the
  // door.
  params_.clock.wall = [&calls] {
    ++calls;
    if (calls == 1) return at(2026, 1, 2, 12);
    if (calls == 2) return at(2026, 1, 3, 12);
    return sys_seconds{} - std::chrono::seconds(1);
  };
  // Long enough for the first client to finish its handshake before the first rotation, since its
  // pinned fingerprint is refused afterwards; short enough for several rotations within the 30 s
  // waits.
  params_.clock.period = 1500ms;
  auto door = wt::open_webtransport_door(io_, params_);
  ASSERT_TRUE(door.has_value()) << door.error();
  const WtOffer first = door->offer.current();
  EXPECT_EQ(first.not_after, 1'767'614'400) << "2026-01-05 12:00:00 UTC";
  EXPECT_EQ(first.port, door->endpoint->local_port());

  auto endpoint = test_support::client_endpoint(io_);
  WtClient before(endpoint, first.port, first.fingerprint);
  ASSERT_TRUE(run_until(io_, [&] { return before.handshake; }));
  const auto presented = before.connection->peer_certificates();
  ASSERT_EQ(presented.size(), 1u);
  // The offered fingerprint is the SHA-256 of the certificate the server really presents, in hex.
  EXPECT_EQ(brindlet_reach::tls::sha256_hex(presented[0]), first.fingerprint);

  std::optional<WtOffer> changed;
  asio::co_spawn(
      io_,
      [&, reader = door->offer]() mutable -> asio::awaitable<void> { changed = co_await reader.changed(); },
      asio::detached);
  ASSERT_TRUE(run_until(io_, [&] { return changed.has_value(); }, 30s));
  EXPECT_NE(changed->fingerprint, first.fingerprint);
  EXPECT_EQ(changed->not_after, first.not_after + 86'400);
  EXPECT_EQ(door->offer.current(), *changed);

  // The connection from before the rotation goes on: its session opens.
  before.send_settings();
  const auto s = before.request("/msp");
  ASSERT_TRUE(run_until(io_, [&] { return before.status(s).has_value(); }));
  EXPECT_EQ(before.status(s), 200);
  EXPECT_FALSE(before.close.has_value());

  // New connections get the new certificate: pinning the old one fails.
  WtClient fresh(endpoint, first.port, changed->fingerprint);
  WtClient stale(endpoint, first.port, first.fingerprint);
  // Waits for both outcomes, so the check that stale never shook hands is made after its
  // connection has closed, not merely before it got that far.
  ASSERT_TRUE(run_until(io_, [&] { return fresh.handshake && stale.close.has_value(); }));
  EXPECT_EQ(brindlet_reach::tls::sha256_hex(fresh.connection->peer_certificates().at(0)), changed->fingerprint);
  EXPECT_FALSE(stale.handshake);

  // Later rotations fail (the clock reads before 1970): the offer stays.
  ASSERT_TRUE(run_until(io_, [&] { return calls >= 4; }, 30s));
  EXPECT_EQ(door->offer.current(), *changed);
}

}  // namespace
}  // namespace brindlet_msp_quic
