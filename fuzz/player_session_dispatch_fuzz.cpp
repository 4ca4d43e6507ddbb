// The session's dispatch of what the host sends, with arbitrary bytes: a
// datagram through the plain intake, one through the sealed intake (refused
// unless it opens), one sealed by a host seal first so that arbitrary
// plaintext reaches the core, and a control frame (kind, flags, body) through
// the core's control handling. The first byte picks the path.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "brindlet_player/net/session_core.hpp"

namespace {

namespace net = brindlet_player::net;
namespace msp = brindlet_msp;

msp::SessionSecret secret() {
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i + 1);
  return msp::SessionSecret(bytes);
}

std::shared_ptr<brindlet_reach::wire::SealSlot<msp::SealReceiver>> receiver() {
  std::shared_ptr<msp::SessionSeal> seal = msp::SessionSeal::create_client(secret());
  auto slot = std::make_shared<brindlet_reach::wire::SealSlot<msp::SealReceiver>>();
  slot->seal = std::shared_ptr<msp::SealReceiver>(seal, &seal->receiving);
  return slot;
}

void dispatch(net::DatagramIntake& intake, net::SessionCore& core, std::span<const std::uint8_t> datagram) {
  net::dispatch_datagram(intake, core, datagram, 1'000'000, [](net::DatagramRoute, std::span<const std::uint8_t> plain) {
    if (plain.size() < 4) __builtin_trap();  // a routed datagram always has its unit header
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  brindlet_player::StatsCounters shared;
  net::SessionCore core(shared, net::Clock::now());
  switch (data[0] % 4) {
    case 0: {
      net::DatagramIntake plain(nullptr);
      dispatch(plain, core, rest);
      break;
    }
    case 1: {
      net::DatagramIntake sealed(receiver());
      dispatch(sealed, core, rest);
      if (sealed.refused() > 1) __builtin_trap();
      break;
    }
    case 2: {
      if (rest.size() < 4) break;
      auto host = msp::SessionSeal::create(secret());
      std::vector<std::uint8_t> out(rest.size() + msp::seal_overhead);
      auto n = host->sending.seal_datagram(rest, out);
      if (!n) break;
      net::DatagramIntake sealed(receiver());
      dispatch(sealed, core, std::span(out).first(*n));
      if (sealed.refused() != 0) __builtin_trap();  // what the host sealed opens
      break;
    }
    default:
      if (rest.size() >= 2) {
        (void)core.on_control(rest[0], rest[1], rest.subspan(2));
        (void)core.take();
      }
      break;
  }
  return 0;
}
