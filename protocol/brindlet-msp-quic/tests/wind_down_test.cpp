// Winding a session down: flushing records streams within the deadline and
// closing with the code of the end reason.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "brindlet_msp_quic/control_sender.hpp"
#include "brindlet_msp_quic/records_stream.hpp"
#include "brindlet_msp_quic/wind_down.hpp"
#include "support/session_parts.hpp"

namespace brindlet_msp_quic::session {
namespace {

using test_support::records_offer;
using test_support::SessionParts;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Makes the records track `name` live with its sender in the registry.
std::shared_ptr<RecordsSender> records_track(SessionParts& s, const std::string& name) {
  // The track has to be live before the sender is built, because the result of find(n) is
  // dereferenced without a check.
  const auto n = s.live(records_offer(name));
  auto sender = records_outlet(s.shared, *s.shared->live.find(n), s.io.get_executor());
  // The flush is handed only the shared state, so the sender must be registered there, under the
  // mutex that guards the track tables.
  std::lock_guard lock(s.shared->tracks_mutex);
  s.shared->records[n] = sender;
  return sender;
}

TEST(WindDown, AFlushWritesWhatWasQueuedFinishesAndEndsTheStreamForGood) {
  SessionParts s;
  auto state = records_track(s, "model.state");
  auto commands = records_track(s, "model.commands");
  auto cursor = records_track(s, "cursor");
  // The test does not run the io context between these sends and the flush, so the flush itself
  // has to get the records out.
  for (std::uint8_t i = 0; i < 3; ++i) ASSERT_EQ(state->stream.try_send(Bytes(20, i)), TrySend::Sent);
  ASSERT_EQ(commands->stream.try_send(Bytes(20, 9)), TrySend::Sent);
  bool done = false;
  boost::asio::co_spawn(
      s.io, [&]() -> boost::asio::awaitable<void> {
        co_await flush_model_tracks(s.shared);
        done = true;
      },
      boost::asio::detached);
  // 500 ms is well under the 2 s a stuck flush takes, so done being true means the streams
  // finished by themselves and not by timeout.
  s.run_for(500ms);
  EXPECT_TRUE(done);
  ASSERT_EQ(s.link->streams.size(), 3u);
  const auto& st = *s.link->streams[0];
  // The 4 extra bytes come once per stream, not once per record: 4 + 3 * 20 = 64.
  EXPECT_EQ(st.bytes.size(), 4u + 3 * 20);
  EXPECT_TRUE(st.acknowledged);
  EXPECT_TRUE(s.link->streams[1]->acknowledged);
  EXPECT_FALSE(s.link->streams[2]->finished);  // cursor was not asked
  // Closed, where the same call gave Sent before the flush: a flushed track takes no further
  // records.
  EXPECT_EQ(state->stream.try_send(Bytes(20, 1)), TrySend::Closed);
  EXPECT_EQ(commands->stream.try_send(Bytes(20, 1)), TrySend::Closed);
  EXPECT_EQ(cursor->stream.try_send(Bytes(20, 1)), TrySend::Sent);
}

TEST(WindDown, ASessionWithoutModelCommandsFlushesModelStateAlone) {
  SessionParts s;
  auto state = records_track(s, "model.state");
  bool done = false;
  boost::asio::co_spawn(
      s.io, [&]() -> boost::asio::awaitable<void> {
        co_await flush_model_tracks(s.shared);
        done = true;
      },
      boost::asio::detached);
  s.run_for(500ms);
  EXPECT_TRUE(done);
  // One stream in all: the absent model.commands neither holds up the flush nor gets a stream
  // opened for it.
  ASSERT_EQ(s.link->streams.size(), 1u);
  EXPECT_TRUE(s.link->streams[0]->acknowledged);
}

TEST(WindDown, AStuckStreamCostsTheDeadlineAndNoMore) {
  SessionParts s;
  auto state = records_track(s, "model.state");
  s.link->hold_acknowledgements = true;
  // Stays empty if the flush never returns, which the ASSERT_TRUE below catches before the value
  // is read.
  std::optional<SteadyClock::duration> took;
  const auto start = SteadyClock::now();
  boost::asio::co_spawn(
      s.io, [&]() -> boost::asio::awaitable<void> {
        co_await flush_model_tracks(s.shared);
        took = SteadyClock::now() - start;
      },
      boost::asio::detached);
  // Runs well past the 3.5 s upper bound, so a flush that is somewhat late still gets measured.
  s.run_for(6s);
  ASSERT_TRUE(took);
  EXPECT_GE(*took, 2s);
  EXPECT_LT(*took, 3500ms);  // generous for a loaded machine
}

TEST(WindDown, EndingGentlyPausesFirstFlushesEndsInTheTableThenClosesWithTheReasonsCode) {
  struct Case {
    EndReason reason;
    std::uint8_t code;
  };
  for (auto c : {Case{EndReason::Kicked, 3}, Case{EndReason::Idle, 5}, Case{EndReason::ClientQuit, 1},
                 Case{EndReason::ProtocolError, 4}, Case{EndReason::HostStopped, 2}}) {
    SCOPED_TRACE(text(c.reason));
    // Fresh parts for each reason, since paused and closing stay set once a session has ended.
    SessionParts s;
    auto state = records_track(s, "model.state");
    s.link->hold_acknowledgements = true;  // the flush takes its whole 2 s
    ControlSender control(s.shared, s.io.get_executor());
    std::vector<EndReason> ended;
    boost::asio::co_spawn(s.io,
                          end_session_gently(control, [&](EndReason r) { ended.push_back(r); }, c.reason),
                          boost::asio::detached);
    // Halfway through the 2 s flush: the pause must already show, while the callback and the
    // closing flag must still wait.
    s.run_for(1s);
    EXPECT_TRUE(s.shared->paused.load());  // before the flush is over
    EXPECT_TRUE(ended.empty());
    EXPECT_FALSE(s.shared->closing.load());
    // Now 3 s in total, one more than the flush needs.
    s.run_for(2s);
    EXPECT_EQ(ended, std::vector<EndReason>{c.reason});
    EXPECT_TRUE(s.shared->closing.load());
    auto frame = s.shared->control->take();
    ASSERT_TRUE(frame);
    // Two length bytes, kind, flags and a single body byte, so index 2 is the kind and index 4 the
    // code, for example 3 for Kicked.
    ASSERT_EQ(frame->size(), 5u);
    EXPECT_EQ((*frame)[2], 0x7F);
    EXPECT_EQ((*frame)[4], c.code);
  }
}

}  // namespace
}  // namespace brindlet_msp_quic::session
