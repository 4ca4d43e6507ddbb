/*
 * Checks the records SessionFeedbackSink sends for pad feedback and notices: their kind, body
 * bytes and time stamp, and what happens on a refused send or under several threads. The sink owns
 * its outlet, so each test shares a vector with the outlet and reads the records there afterwards.
 * Fixed clock functions make the stamps predictable.
 */
#include "brindlet_media_host/input.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support/log_lines.hpp"

namespace brindlet_media_host::input {
namespace {

namespace bp = brindlet_pipeline;
namespace bi = brindlet_input;
using Bytes = std::vector<std::uint8_t>;

struct InputSent {
  std::uint8_t kind;
  Bytes body;
  std::uint64_t time_us;
  std::uint8_t flags;
  bool operator==(const InputSent&) const = default;
};

// An outlet that keeps what it is given, or refuses everything once gone.
class Outlet final : public bp::RecordsSender {
 public:
  explicit Outlet(std::shared_ptr<std::vector<InputSent>> sent, std::optional<bp::OutletError> refuse = std::nullopt)
      : sent_(std::move(sent)), refuse_(std::move(refuse)) {}
  std::expected<void, bp::OutletError> send(const bp::TrackRecord& r) override {
    if (refuse_) return std::unexpected(*refuse_);
    // The body is copied, so the entry stands on its own after the call. Nothing locks the vector
    // here, so the sink has to make its sends one at a time, even when several threads call it.
    sent_->push_back({r.kind, Bytes(r.body.begin(), r.body.end()), r.time_us, r.flags});
    return {};
  }

 private:
  std::shared_ptr<std::vector<InputSent>> sent_;
  std::optional<bp::OutletError> refuse_;
};

std::uint64_t at_42() { return 42; }
std::uint64_t at_zero() { return 0; }

TEST(SessionFeedbackSink, SendsFeedbackAsKindTwoAndTheNoticeAsKindThreeStampedByTheMediaClock) {
  auto sent = std::make_shared<std::vector<InputSent>>();
  SessionFeedbackSink sink(std::make_unique<Outlet>(sent), &at_42);
  sink.controller_feedback(bi::PadFeedback{2, bi::PadFeedback::Rumble{0x1234, 0xFFFF}});
  sink.pad_notice();
  // The rumble body is 1, pad 2, then both values low byte first: 0x1234 becomes 0x34, 0x12.
  EXPECT_EQ(*sent, (std::vector<InputSent>{{2, {1, 2, 0x34, 0x12, 0xFF, 0xFF}, 42, 0}, {3, {1}, 42, 0}}));
}

TEST(SessionFeedbackSink, TheDefaultStampIsTheMediaClockNeverZero) {
  auto sent = std::make_shared<std::vector<InputSent>>();
  SessionFeedbackSink media(std::make_unique<Outlet>(sent));
  SessionFeedbackSink zero(std::make_unique<Outlet>(sent), &at_zero);
  media.pad_notice();
  zero.pad_notice();
  ASSERT_EQ(sent->size(), 2u);
  EXPECT_GE((*sent)[0].time_us, 1u);
  // A clock reading of 0 goes out as 1, so a stamp of zero does not occur.
  EXPECT_EQ((*sent)[1].time_us, 1u);
}

TEST(SessionFeedbackSink, ASendOnAGoneOutletIsLoggedAndTheCallerGoesOn) {
  bi::test_support::LogLines log{log_target};
  auto sent = std::make_shared<std::vector<InputSent>>();
  SessionFeedbackSink sink(std::make_unique<Outlet>(sent, bp::OutletError::peer_gone()), &at_42);
  sink.controller_feedback(bi::PadFeedback{0, bi::PadFeedback::PlayerNumber{1}});
  sink.pad_notice();
  // The second line shows that the first refusal did not stop the sink.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"debug input record 2 not sent: peer gone",
                                                   "debug input record 3 not sent: peer gone"}));
}

TEST(SessionFeedbackSink, SendsFromManyThreadsEachWhole) {
  auto sent = std::make_shared<std::vector<InputSent>>();
  SessionFeedbackSink sink(std::make_unique<Outlet>(sent), &at_42);
  std::vector<std::thread> threads;
  for (std::uint8_t t = 0; t < 4; ++t) {
    threads.emplace_back([&sink, t] {
      // Each thread repeats its own number as pad and as all three light values, so thread 3 must
      // give 4, 3, 3, 3, 3 and a body mixed from two threads would show.
      for (int i = 0; i < 100; ++i) sink.controller_feedback(bi::PadFeedback{t, bi::PadFeedback::Light{t, t, t}});
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(sent->size(), 400u);
  for (const InputSent& s : *sent) {
    const std::uint8_t n = s.body[1];
    EXPECT_EQ(s.body, (Bytes{4, n, n, n, n}));
  }
}

}  // namespace
}  // namespace brindlet_media_host::input
