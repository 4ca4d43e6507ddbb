// Viewers that misbehave do not disturb the others. One that vanishes (its
// socket closed under it, no goodbye) is timed out and its session removed;
// one that sends garbage is closed with the protocol's close code. In both
// cases a second viewer watching all along keeps receiving whole pictures.
#include "e2e/native_host.hpp"
#include "support/garbage.hpp"
#include "support/unit_watch.hpp"

#include <gtest/gtest.h>


namespace brindlet_app_host::test_support {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr auto kLimit = seconds(120);

class NativeFault : public ::testing::Test {
 protected:
  // Turns everything until `done`, draining every watched viewer.
  bool turn(const std::vector<ViewClient*>& viewers, std::vector<Watch*> watches, const std::function<bool()>& done,
            std::chrono::milliseconds limit = kLimit) {
    return turn_until(&host_, io_, viewers, [&] {
      for (auto* w : watches) w->drain();
      return done();
    }, limit);
  }

  NativeHost host_;
  boost::asio::io_context io_;
};

TEST_F(NativeFault, AViewerThatVanishesIsTimedOutWhileTheOtherKeepsReceiving) {
  ViewClient stays(io_, host_.view_options(1));
  auto leaves = std::make_unique<ViewClient>(io_, host_.view_options(2));
  Watch watch{&stays};
  Watch gone{leaves.get()};
  ASSERT_TRUE(turn({&stays, leaves.get()}, {&watch, &gone}, [&] { return watch.decodable >= 10 && gone.units >= 10; }))
      << watch.units << " / " << gone.units << ": " << ::testing::PrintToString(leaves->seen());
  ASSERT_EQ(host_.live_sessions(), 2);

  // Its socket falls silent: no close reaches the host.
  leaves->vanish();
  const auto vanished = std::chrono::steady_clock::now();
  const auto before = watch.decodable;
  ASSERT_TRUE(turn({&stays}, {&watch}, [&] { return host_.live_sessions() == 1; }))
      << "sessions still live: " << host_.live_sessions();
  const auto removed_after = std::chrono::steady_clock::now() - vanished;
  // Removed by the silence, not at once: the door waits out its idle time.
  EXPECT_GT(removed_after, seconds(5));

  // The other viewer saw nothing of it: still joined, still receiving.
  ASSERT_TRUE(turn({&stays}, {&watch}, [&] { return watch.decodable >= before + 60; }))
      << watch.decodable << " after " << before;
  EXPECT_FALSE(stays.closed());
  EXPECT_EQ(stays.assembler().losses, 0u);
  EXPECT_EQ(host_.live_sessions(), 1);
}

TEST_F(NativeFault, AViewerSendingGarbageIsClosedWithTheProtocolCodeWhileTheOtherKeepsReceiving) {
  ViewClient stays(io_, host_.view_options(1));
  ViewClient noisy(io_, host_.view_options(2));
  Watch watch{&stays};
  Watch noise{&noisy};
  ASSERT_TRUE(turn({&stays, &noisy}, {&watch, &noise}, [&] { return watch.decodable >= 10 && noise.units >= 10; }))
      << watch.units << " / " << noise.units << ": " << ::testing::PrintToString(noisy.seen());

  // Garbage datagrams: random bytes, and unit headers of every kind with
  // random seals. The host drops them; the session goes on.
  send_garbage_datagrams(noisy);
  const auto heard = noise.units;
  ASSERT_TRUE(turn({&stays, &noisy}, {&watch, &noise}, [&] { return noise.units >= heard + 20 || noisy.closed(); }));
  ASSERT_FALSE(noisy.closed()) << noisy.closed()->reason;

  // A control message of a kind nobody knows, without the skip flag: the
  // session is closed with code 4.
  noisy.send_frame(0x42, "{\"nonsense\":true}");
  ASSERT_TRUE(turn({&stays, &noisy}, {&watch, &noise}, [&] { return noisy.close_code().has_value(); }))
      << ::testing::PrintToString(noisy.seen());
  EXPECT_EQ(*noisy.close_code(), 4u);
  // The host sends it nothing more (what its pacer held may still come); the
  // viewer, told to go, goes.
  const auto last = noise.units;
  const auto mark = watch.decodable;
  ASSERT_TRUE(turn({&stays, &noisy}, {&watch, &noise}, [&] { return watch.decodable >= mark + 30; }));
  EXPECT_LE(noise.units, last + 10);
  noisy.close(0);

  const auto before = watch.decodable;
  ASSERT_TRUE(turn({&stays}, {&watch}, [&] { return watch.decodable >= before + 30 && host_.live_sessions() == 1; }))
      << watch.decodable << " after " << before << ", live " << host_.live_sessions();
  EXPECT_FALSE(stays.closed());
  EXPECT_EQ(stays.assembler().losses, 0u);
}

TEST_F(NativeFault, MalformedControlFramesCloseTheSessionWithTheProtocolCode) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;  // raw bytes on the control stream
  };
  // A frame whose seal does not open, and a sealed frame too short to hold a seal.
  std::vector<std::uint8_t> bad_seal = {0x20, 0x00, 0x74, 0x00};
  for (int i = 0; i < 0x1e; ++i) bad_seal.push_back(static_cast<std::uint8_t>(i * 13));
  const std::vector<Case> cases = {
      {"a sealed frame that does not open", bad_seal},
      {"a sealed frame shorter than its seal", {0x06, 0x00, 0x74, 0x00, 1, 2, 3, 4}},
      {"a plain frame after the key agreement", {0x04, 0x00, 0x03, 0x00, '{', '}'}},
  };
  std::uint8_t salt = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A shell proof is good once: every viewer brings a fresh one.
    ViewClient noisy(io_, host_.view_options(salt++));
    Watch noise{&noisy};
    ASSERT_TRUE(turn({&noisy}, {&noise}, [&] { return noise.units >= 3; })) << ::testing::PrintToString(noisy.seen());
    noisy.send_raw(c.bytes);
    ASSERT_TRUE(turn({&noisy}, {&noise}, [&] { return noisy.close_code() || noisy.closed(); }))
        << ::testing::PrintToString(noisy.seen());
    EXPECT_EQ(noisy.close_code(), std::optional<std::uint8_t>(4))
        << (noisy.closed() ? noisy.closed()->reason : "") << ::testing::PrintToString(noisy.seen());
    noisy.close(0);
    ASSERT_TRUE(turn({&noisy}, {}, [&] { return host_.live_sessions() == 0; }));
  }
}

}  // namespace
}  // namespace brindlet_app_host::test_support
