/*
 * Checks the datagram path of a session in both directions and the sorting of what arrives. Host
 * and Player seals are built from one fixed secret, so what one side seals the other can open
 * without a network or a key exchange. `DatagramIntake` opens incoming datagrams and counts the
 * refused ones, `DatagramOut` seals outgoing ones onto a link that records them, and
 * `dispatch_datagram` hands opened ones on by route. Without a seal slot both directions pass the
 * bytes unchanged.
 */
#include "brindlet_player/net/datagrams.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "brindlet_player/net/session_core.hpp"

namespace brindlet_player::net {
namespace {

namespace msp = brindlet_msp;
namespace mq = brindlet_msp_quic;
using ReceiverSlot = brindlet_reach::wire::SealSlot<msp::SealReceiver>;
using SenderSlot = brindlet_reach::wire::SealSlot<msp::SealSender>;

// A fixed pattern of 1, 4, 7 up to 94. Each call gives the same bytes, which is what makes the two
// sides' keys match.
msp::SessionSecret secret() {
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(3 * i + 1);
  return msp::SessionSecret(bytes);
}

// The Player's side of a sealed session: both halves in their slots.
struct PlayerSeal {
  // Must stay the first member, because the two slots below are initialised from it.
  // `create_client` is the counterpart of the host's `create`.
  std::shared_ptr<msp::SessionSeal> seal = msp::SessionSeal::create_client(secret());
  std::shared_ptr<ReceiverSlot> receiving = [this] {
    auto slot = std::make_shared<ReceiverSlot>();
    // Points at one half of the seal but shares ownership of the whole, so the seal lives as long
    // as either slot holds it.
    slot->seal = std::shared_ptr<msp::SealReceiver>(seal, &seal->receiving);
    return slot;
  }();
  std::shared_ptr<SenderSlot> sending = [this] {
    auto slot = std::make_shared<SenderSlot>();
    slot->seal = std::shared_ptr<msp::SealSender>(seal, &seal->sending);
    return slot;
  }();
};

// A link that keeps the datagrams it is asked to send.
class RecordingLink final : public mq::binding::Link {
 public:
  Kind kind() const override { return Kind::Quic; }
  mq::binding::Task<std::unique_ptr<mq::binding::SendStream>> open_uni() override { co_return nullptr; }
  mq::binding::Task<std::unique_ptr<mq::binding::RecvStream>> accept_uni() override { co_return nullptr; }
  mq::binding::Task<void> closed() override { co_return; }
  bool is_closed() const override { return false; }
  void close(std::uint64_t, std::string_view) override {}
  mq::binding::DatagramSent send_datagram(std::span<const std::uint8_t> datagram) override {
    // Copied, because the span is only borrowed for the call.
    sent.emplace_back(datagram.begin(), datagram.end());
    return mq::binding::DatagramSent::Queued;
  }
  mq::binding::Task<std::optional<std::vector<std::uint8_t>>> recv_datagram() override { co_return std::nullopt; }
  std::size_t max_datagram_size() const override { return 1400; }
  mq::binding::Task<void> finish_control(std::chrono::milliseconds) override { co_return; }
  boost::asio::ip::udp::endpoint peer() const override { return {}; }
  mq::binding::LinkEnd ended() const override { return mq::binding::LinkEnd::Open; }
  void prioritize_control() override {}

  std::vector<std::vector<std::uint8_t>> sent;
};

// Builds a datagram with a video header in its first four bytes and `fill` in the rest. `size`
// must be at least 4; byte 2 holds the kind.
std::vector<std::uint8_t> video_datagram(std::size_t size, std::uint8_t fill) {
  std::vector<std::uint8_t> d(size, fill);
  d[0] = 5;
  d[1] = 0;
  d[2] = datagram_kind::video_data;
  d[3] = 0;
  return d;
}

// Seals with the host's sending half, whose match is the Player's receiving half. The buffer has
// room for the seal's overhead and is then cut to the length actually written.
std::vector<std::uint8_t> host_sealed(msp::SessionSeal& host, const std::vector<std::uint8_t>& plain) {
  std::vector<std::uint8_t> out(plain.size() + msp::seal_overhead);
  auto n = host.sending.seal_datagram(plain, out);
  EXPECT_TRUE(n);
  out.resize(*n);
  return out;
}

// A null slot means a session without a seal.
TEST(NetDatagrams, APlainSessionPassesDatagramsAsTheyCame) {
  DatagramIntake intake(nullptr);
  const auto d = video_datagram(40, 7);
  const auto opened = intake.open(d);
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::vector<std::uint8_t>(opened->begin(), opened->end()), d);
  EXPECT_EQ(intake.refused(), 0u);
}

// Sealed: what the host sealed opens to its plain bytes; a replay, a changed
// byte and a datagram shorter than the seal are refused and counted, and the
// next good one still opens.
TEST(NetDatagrams, ASealedSessionOpensAndRefusesWhatDoesNotOpen) {
  auto host = msp::SessionSeal::create(secret());
  PlayerSeal player;
  DatagramIntake intake(player.receiving);
  const auto first = video_datagram(1176, 1);
  const auto sealed = host_sealed(*host, first);
  // 1176 plain bytes and the seal's 24 make 1200.
  ASSERT_EQ(sealed.size(), 1200u);
  auto opened = intake.open(sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::vector<std::uint8_t>(opened->begin(), opened->end()), first);

  EXPECT_FALSE(intake.open(sealed)) << "a replay";
  auto changed = host_sealed(*host, video_datagram(100, 2));
  // One flipped bit is enough for the seal to refuse the whole datagram.
  changed[20] ^= 1;
  EXPECT_FALSE(intake.open(changed));
  EXPECT_FALSE(intake.open(std::vector<std::uint8_t>(27, 0)));
  EXPECT_EQ(intake.refused(), 3u);

  // The three refusals must not disturb the receiving state: the next datagram from the host still
  // opens.
  const auto next = video_datagram(64, 3);
  opened = intake.open(host_sealed(*host, next));
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::vector<std::uint8_t>(opened->begin(), opened->end()), next);
}

// The ceiling applies to the plain bytes, before sealing: 1176 goes out as 1200, while 1177 is
// dropped without reaching the link.
TEST(NetDatagrams, OwnDatagramsAreSealedAndKeptWithinTheirCeiling) {
  auto host = msp::SessionSeal::create(secret());
  PlayerSeal player;
  auto link = std::make_shared<RecordingLink>();
  DatagramOut out(link, player.sending);
  const auto ping = brindlet_msp::ClockPing{0, 42}.bytes();
  out.send(ping);
  out.send(video_datagram(own_datagram_max, 9));
  out.send(video_datagram(own_datagram_max + 1, 9));
  ASSERT_EQ(link->sent.size(), 2u) << "the datagram over 1176 bytes is not sent";
  EXPECT_EQ(link->sent[1].size(), own_datagram_max + msp::seal_overhead);
  // The host opens the ping to the Player's bytes.
  std::vector<std::uint8_t> plain(link->sent[0].size());
  auto n = host->receiving.open_datagram(link->sent[0], plain);
  ASSERT_TRUE(n);
  plain.resize(*n);
  EXPECT_EQ(plain, std::vector<std::uint8_t>(ping.begin(), ping.end()));

  auto plain_link = std::make_shared<RecordingLink>();
  // With no seal slot the ping reaches the link byte for byte.
  DatagramOut plain_out(plain_link, nullptr);
  plain_out.send(ping);
  ASSERT_EQ(plain_link->sent.size(), 1u);
  EXPECT_EQ(plain_link->sent[0], std::vector<std::uint8_t>(ping.begin(), ping.end()));
}

// The dispatch hands video, sound and record datagrams on by their route and
// keeps short and unknown ones back.
TEST(NetDatagrams, DispatchRoutesByKind) {
  StatsCounters shared;
  SessionCore core(shared, Clock::now());
  DatagramIntake intake(nullptr);
  std::vector<DatagramRoute> routes;
  const auto deliver = [&](DatagramRoute r, std::span<const std::uint8_t>) { routes.push_back(r); };
  const std::vector<std::vector<std::uint8_t>> cases = {
      {5, 0, datagram_kind::video_data, 0, 1},
      {5, 0, datagram_kind::video_parity, 0, 1},
      {6, 0, datagram_kind::sound, 0, 1},
      {7, 0, datagram_kind::record, 0, 1},
      {5, 0, 0x7e, 0, 1},  // an unknown kind
      {5, 0, datagram_kind::video_data},  // no unit header
  };
  for (const auto& d : cases) dispatch_datagram(intake, core, d, 1, deliver);
  EXPECT_EQ(routes, (std::vector<DatagramRoute>{DatagramRoute::Video, DatagramRoute::Video, DatagramRoute::Sound,
                                                DatagramRoute::Record}));
}

}  // namespace
}  // namespace brindlet_player::net
