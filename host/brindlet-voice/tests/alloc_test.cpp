// Storing packets and rendering run on the network thread and the device's real-time
// callback: once the sessions are open, neither may allocate. Every operator new of
// this binary is counted.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "brindlet_voice/hub.hpp"
#include "support/tone.hpp"

namespace {
std::atomic<std::uint64_t> allocations{0};
}

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace brindlet_voice {
namespace {

TEST(Allocations, NoneInPushPullOrRenderOnceSessionsAreOpen) {
  constexpr int talkers = 8, steps = 300;
  VoiceHub hub;
  std::vector<std::vector<std::vector<std::uint8_t>>> packets(talkers);
  for (int s = 0; s < talkers; ++s) {
    ASSERT_TRUE(hub.open(s));
    hub.set_talker(s, {"person" + std::to_string(s % 3), "device"});
    testing::ToneEncoder tone(200.0 + 50.0 * s, 0.1f);
    for (int i = 0; i < steps; ++i) packets[s].push_back(tone.next());
  }
  std::vector<float> mono(480);
  std::uint64_t now = 5'000'000;
  auto step = [&](int i) {
    for (int s = 0; s < talkers; ++s) {
      // Every 13th packet lost, every 17th late, to reach redundancy and concealment.
      if (i % 13 == 5) continue;
      const auto seq = static_cast<std::uint16_t>(i % 17 == 3 && i > 0 ? i - 1 : i);
      hub.accept(s, brindlet_pipeline::VoicePacket{packets[s][seq], seq * 10'000ull, now, seq});
    }
    hub.render(mono, 480, 48000, now, 48000.0 - (i % 50));
    now += 10'000;
  };
  for (int i = 0; i < 50; ++i) step(i);  // everyone heard, every buffer playing
  const std::uint64_t before = allocations.load();
  ASSERT_GT(before, 0u);  // the counter sees this binary's allocations
  for (int i = 50; i < steps; ++i) step(i);
  EXPECT_EQ(allocations.load() - before, 0u);
  std::uint64_t played = 0, rebuilt = 0;
  for (const auto& s : hub.stats()) {
    played += s.decoded;
    rebuilt += s.fec + s.concealed;
  }
  EXPECT_GT(played, talkers * 200u);
  EXPECT_GT(rebuilt, 0u);
  EXPECT_EQ(hub.heard().size(), 3u);
}

}  // namespace
}  // namespace brindlet_voice
