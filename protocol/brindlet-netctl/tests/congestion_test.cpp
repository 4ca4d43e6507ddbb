/*
 * Checks a congestion controller whose window follows the media send rate and not the loss it
 * sees. Senders add their shares to one SharedSendRate record. Each PacedController, whether built
 * directly, by the factory or by clone, holds that record through a shared_ptr and combines its
 * rate with the round trip from its own acknowledgements. Loss is written back to the record as
 * counters.
 */
#include "brindlet_netctl/congestion.hpp"

#include <gtest/gtest.h>

namespace brindlet_netctl {
namespace {

using namespace std::chrono_literals;

TEST(PacedController, WindowIsTwiceTheMediaInOneRoundTrip) {
  struct Case {
    const char* name;
    std::uint64_t bytes_per_second;
    std::optional<std::chrono::nanoseconds> rtt;  // absent: never acknowledged (50 ms)
    std::uint64_t window;
  };
  // The window is 2 × bytes per second × rtt, but at least 2,097,152 bytes. 12,500,000 B/s over
  // 100 ms is 1,250,000 bytes, doubled 2,500,000; over 50 ms the doubled value is only 1,250,000,
  // so the lower bound applies.
  const Case cases[] = {
      {"no media sender", 0, std::nullopt, 2'097'152},
      {"no media sender, long rtt", 0, 2s, 2'097'152},
      {"100 Mbit/s at 100 ms", 12'500'000, 100ms, 2'500'000},
      {"100 Mbit/s at the initial 50 ms", 12'500'000, std::nullopt, 2'097'152},
      {"1 Gbit/s at 1.5 s", 125'000'000, 1500ms, 375'000'000},
  };
  for (const auto& c : cases) {
    auto shared = std::make_shared<SharedSendRate>();
    shared->bytes_per_second = c.bytes_per_second;
    PacedControllerFactory factory(shared);
    auto cc = factory.build();
    if (c.rtt) cc->on_ack(RttEstimate{*c.rtt, 1ms});
    EXPECT_EQ(cc->window(), c.window) << c.name;
    EXPECT_EQ(cc->metrics().window, c.window) << c.name;
    EXPECT_FALSE(cc->metrics().slow_start_threshold);
    EXPECT_FALSE(cc->metrics().pacing_rate);
  }
  EXPECT_EQ(PacedController::initial_window(), 2'097'152u);
}

TEST(PacedController, AckTakesSmoothedRttElseLatest) {
  auto shared = std::make_shared<SharedSendRate>();
  PacedController cc(shared);
  EXPECT_EQ(cc.rtt(), 50ms);
  cc.on_ack(RttEstimate{std::nullopt, 30ms});
  EXPECT_EQ(cc.rtt(), 30ms);
  cc.on_ack(RttEstimate{80ms, 30ms});
  EXPECT_EQ(cc.rtt(), 80ms);
  // A clone made after the acknowledgement keeps its rtt and shares the record.
  auto copy = cc.clone();
  EXPECT_EQ(copy->rtt(), 80ms);
  EXPECT_EQ(copy->shared(), shared);
  // The owners are the local pointer, cc and the clone; destroying the clone must give its
  // reference back.
  EXPECT_EQ(shared.use_count(), 3);
  copy.reset();
  EXPECT_EQ(shared.use_count(), 2);
}

TEST(PacedController, LossIsCountedAndLeavesTheWindow) {
  auto shared = std::make_shared<SharedSendRate>();
  shared->bytes_per_second = 12'500'000;
  PacedController cc(shared);
  cc.on_ack(RttEstimate{100ms, 100ms});
  cc.on_congestion_event(3000);
  EXPECT_EQ(shared->lost_bytes, 3000u);
  EXPECT_EQ(shared->loss_events, 1u);
  EXPECT_EQ(cc.window(), 2'500'000u);
  cc.on_congestion_event(500);
  EXPECT_EQ(shared->lost_bytes, 3500u);
  EXPECT_EQ(shared->loss_events, 2u);
}

TEST(SharedSendRate, SendersAddAndRemoveTheirShares) {
  SharedSendRate rate;
  const std::uint64_t share = SharedSendRate::share_of(8000, 25);  // 8000 kbps + 25 % parity
  EXPECT_EQ(share, 1'250'000u);
  rate.add(share);
  rate.add(SharedSendRate::share_of(1000, 0));
  EXPECT_EQ(rate.bytes_per_second, 1'375'000u);
  // Leaves the other sender's 125,000. The second removal is larger than that and would wrap the
  // unsigned sum, so the result is held at 0.
  rate.remove(share);
  rate.remove(share);  // never below 0
  EXPECT_EQ(rate.bytes_per_second, 0u);
}

}  // namespace
}  // namespace brindlet_netctl
