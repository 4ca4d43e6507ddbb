// The Player's sealed datagram send beside its baseline, in one binary:
// `send_datagram` of a 1,200-byte datagram (checks, the seal slot's lock,
// sealing into the reused buffer, the link's queue) against bare
// `SealSender::seal_datagram` into a buffer plus `Link::send_datagram`. The
// link is a stand-in that only counts, so the figures are the send path's own.
// Items/s are datagrams per second.
#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <vector>

#include "brindlet_player/net/sends.hpp"
#include "support/quiet_link.hpp"

namespace {

namespace msp = brindlet_msp;
namespace mq = brindlet_msp_quic;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t datagram_bytes = 1200;

// A link that only counts what it is asked to send.
class CountingLink final : public mq::test_support::QuietLink {
 public:
  mq::binding::DatagramSent send_datagram(std::span<const std::uint8_t> datagram) override {
    bytes += datagram.size();
    return mq::binding::DatagramSent::Queued;
  }
  std::uint64_t bytes = 0;
};

std::shared_ptr<msp::SessionSeal> player_seal() {
  std::array<std::uint8_t, 32> secret{};
  for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(7 * i + 3);
  return msp::SessionSeal::create_client(msp::SessionSecret(secret));
}

Bytes datagram() {
  Bytes d(datagram_bytes, 0x33);
  d[0] = 2;
  d[1] = 0;
  d[2] = 3;
  d[3] = 0;
  return d;
}

void BM_SendDatagramSealed(benchmark::State& state) {
  auto seal = player_seal();
  brindlet_reach::wire::SealSlot<msp::SealSender> slot;
  slot.seal = std::shared_ptr<msp::SealSender>(seal, &seal->sending);
  CountingLink link;
  const Bytes plain = datagram();
  Bytes buffer;
  for (auto _ : state) {
    auto sent = brindlet_player::net::send_datagram(link, &slot, plain, buffer);
    benchmark::DoNotOptimize(sent);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  benchmark::DoNotOptimize(link.bytes);
}
BENCHMARK(BM_SendDatagramSealed);

void BM_BareSealAndSend(benchmark::State& state) {
  auto seal = player_seal();
  CountingLink link;
  const Bytes plain = datagram();
  Bytes buffer(datagram_bytes + msp::seal_overhead);
  for (auto _ : state) {
    auto sealed = seal->sending.seal_datagram(plain, buffer);
    if (sealed) benchmark::DoNotOptimize(link.send_datagram(std::span<const std::uint8_t>(buffer).first(*sealed)));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  benchmark::DoNotOptimize(link.bytes);
}
BENCHMARK(BM_BareSealAndSend);

}  // namespace
