// A session's sinks are counted until they are gone, on whatever thread they go:
// the session's end waits for them (never past its deadline), so that the last
// hold on the session is dropped on its own runtime.
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "brindlet_msp_quic/audio_sink.hpp"
#include "brindlet_msp_quic/sink.hpp"
#include "support/session_parts.hpp"

namespace brindlet_msp_quic {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::SessionParts;

// Runs `all_back(deadline)` on the parts' runtime: its answer and how long it took.
std::pair<std::optional<bool>, Clock::duration> wait_all_back(SessionParts& s, Clock::duration within) {
  std::optional<bool> answer;
  const auto start = Clock::now();
  auto leases = s.shared->sink_leases;
  boost::asio::co_spawn(
      s.io, [&, leases]() -> boost::asio::awaitable<void> { answer = co_await leases->all_back(start + within); },
      boost::asio::detached);
  s.run(std::chrono::duration_cast<std::chrono::milliseconds>(within) + 20s);
  return {answer, Clock::now() - start};
}

TEST(SinkLeases, TheSessionsEndWaitsForItsSinksToGoOnAnotherThread) {
  enum class Kind { Video, Audio };
  for (const Kind kind : {Kind::Video, Kind::Audio}) {
    const char* name = kind == Kind::Video ? "video" : "audio";
    SessionParts s;
    std::unique_ptr<sink::VideoSink> video;
    std::unique_ptr<audio::AudioSink> sound;
    if (kind == Kind::Video) {
      sink::SinkParts parts;
      parts.session = s.shared;
      parts.track = std::make_shared<session::VideoTrackState>("video.main", 3);
      parts.max_datagram = 1200;
      parts.queue = std::make_shared<pacer::PacerQueue>();
      video = std::make_unique<sink::VideoSink>(std::move(parts));
    } else {
      sound = std::make_unique<audio::AudioSink>(s.shared, std::make_shared<session::AudioTrackState>(5));
    }
    EXPECT_EQ(s.shared->sink_leases->out(), 1u) << name;
    // A pipeline thread lets go of the sink a while after the session's end began.
    std::thread pipeline([video = std::move(video), sound = std::move(sound)]() mutable {
      std::this_thread::sleep_for(150ms);
      video.reset();
      sound.reset();
    });
    const auto [answer, took] = wait_all_back(s, 30s);
    pipeline.join();
    ASSERT_TRUE(answer.has_value()) << name;
    EXPECT_TRUE(*answer) << name;
    EXPECT_GE(took, 140ms) << name << ": it did not wait for the sink";
    EXPECT_EQ(s.shared->sink_leases->out(), 0u) << name;
    EXPECT_EQ(s.shared.use_count(), 1) << name << ": the sink's hold on the session went first";
  }
}

TEST(SinkLeases, ASinkNeverLetGoEndsTheWaitAtItsDeadline) {
  SessionParts s;
  session::SinkLease held(s.shared->sink_leases);
  session::SinkLease moved = std::move(held);
  EXPECT_EQ(s.shared->sink_leases->out(), 1u) << "a moved lease counts once";
  const auto [answer, took] = wait_all_back(s, 200ms);
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(*answer);
  EXPECT_GE(took, 190ms);
  moved = session::SinkLease();
  EXPECT_EQ(s.shared->sink_leases->out(), 0u);
}

}  // namespace
}  // namespace brindlet_msp_quic
