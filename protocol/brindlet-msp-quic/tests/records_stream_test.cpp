// Records streams: priorities, the slow-open warning, the stream's bytes plain
// and sealed, and the failure path that closes the track on both sides.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "brindlet_msp/record.hpp"
#include "brindlet_msp_quic/records_stream.hpp"
#include "support/log_capture.hpp"
#include "support/session_parts.hpp"

namespace brindlet_msp_quic::session {
namespace {

using test_support::LogCapture;
using test_support::records_offer;
using test_support::SessionParts;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// The control message a client should get when a records stream breaks.
constexpr std::uint8_t track_closed_kind = 16;

// u32 length, 16-byte header, body.
Bytes framed(std::uint16_t track, std::size_t body_len, std::uint8_t fill = 0x5a) {
  brindlet_msp::RecordHeader header;
  header.track = track;
  header.kind = 1;
  Bytes body(body_len, fill);
  Bytes out(4 + 16 + body_len);
  // The length word counts the header and the body but not its own four bytes: a body of 3 gives
  // 19 in a buffer of 23.
  brindlet_msp::store_u32(out.data(), static_cast<std::uint32_t>(16 + body_len));
  EXPECT_TRUE(brindlet_msp::Record::encode(header, body, std::span(out).subspan(4)));
  return out;
}

// Empties the session's event queue, so a second call returns only what has come in since.
std::vector<SessionEvent> events(SessionShared& shared) {
  std::vector<SessionEvent> out;
  while (auto e = shared.events->try_recv()) out.push_back(std::move(*e));
  return out;
}

TEST(RecordsStream, PriorityFollowsTheTrackPriorityAndMapsOntoOurQuicLayerInOrder) {
  struct Case {
    std::uint8_t track_priority;
    std::int32_t stream_priority;
  };
  // These follow 999 − 16 × the track's priority: 3 gives 951, and 255 gives 999 − 4080 = −3081. A
  // higher number for the track therefore means a lower stream priority.
  for (auto c : {Case{0, 999}, Case{3, 951}, Case{15, 759}, Case{255, -3081}}) {
    EXPECT_EQ(records_stream_priority(c.track_priority), c.stream_priority) << int(c.track_priority);
  }
  struct Mapped {
    std::int32_t protocol;
    std::uint8_t ours;
  };
  // The QUIC layer counts the other way and has one byte: 1000 minus the protocol's priority, held
  // between 0 and 255. 951 becomes 49, while 745 and everything below it end at 255, so the order
  // among those is lost.
  for (auto m : {Mapped{2000, 0}, Mapped{1000, 0}, Mapped{999, 1}, Mapped{951, 49}, Mapped{759, 241},
                 Mapped{745, 255}, Mapped{254, 255}, Mapped{-3081, 255}}) {
    EXPECT_EQ(binding::quic_priority(m.protocol), m.ours) << m.protocol;
  }
}

TEST(RecordsStream, OnlyAnOpeningOfMoreThan500MsIsReported) {
  struct Case {
    std::chrono::nanoseconds took;
    std::optional<std::string> warning;
  };
  // Exactly 500 ms is still accepted. The text gives whole milliseconds cut down, so one
  // nanosecond more warns but still reads 500.
  for (const auto& c : {Case{0ns, std::nullopt}, Case{500ms, std::nullopt},
                        Case{500ms + 1ns, "records track 7: its stream opened after 500 ms"},
                        Case{501ms, "records track 7: its stream opened after 501 ms"},
                        Case{2s + 999ms, "records track 7: its stream opened after 2999 ms"}}) {
    EXPECT_EQ(slow_open_warning(7, c.took), c.warning) << c.took.count();
  }
}

TEST(RecordsStream, OpensWithItsPriorityWarnsOnceWhenSlowAndWritesHeaderThenRecordsInOrder) {
  struct Case {
    std::chrono::milliseconds open_takes;
    std::size_t warnings;
  };
  for (auto c : {Case{500ms, 0}, Case{501ms, 1}}) {
    LogCapture log("brindlet_msp_quic::session");
    SessionParts s;
    const auto n = s.live(records_offer("model.state", 3));
    auto now = std::chrono::steady_clock::time_point{} + 1h;
    // Opening the stream moves the fake clock forward by the case's duration, and the outlet reads
    // that same clock, so the opening seems slow without any waiting.
    s.link->on_open = [&] { now += c.open_takes; };
    auto sender = records_outlet(s.shared, *s.shared->live.find(n), s.io.get_executor(), [&] { return now; });
    // The channel exists at once, before the stream is open. Records sent now wait in it and must
    // come out after the stream header, in the order they were sent.
    ASSERT_TRUE(sender->stream);
    const Bytes a = framed(n, 3, 0x11), b = framed(n, 0), d = framed(n, 40, 0x22);
    for (const auto& r : {a, b, d}) ASSERT_EQ(sender->stream.try_send(r), TrySend::Sent);
    s.run(1s);
    ASSERT_EQ(s.link->streams.size(), 1u);
    const auto& stream = *s.link->streams[0];
    EXPECT_EQ(stream.priority, 951);
    // The stream header starts with the track number, low byte first, and is written once, ahead
    // of all records.
    Bytes expected = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8), 6, 0};
    for (const auto& r : {a, b, d}) expected.insert(expected.end(), r.begin(), r.end());
    EXPECT_EQ(stream.bytes, expected);
    EXPECT_FALSE(stream.finished);

    // Counts every occurrence, so a warning repeated for each record would be noticed.
    const std::string text = log.text();
    std::size_t count = 0;
    for (auto at = text.find("its stream opened after"); at != std::string::npos;
         at = text.find("its stream opened after", at + 1)) {
      ++count;
    }
    EXPECT_EQ(count, c.warnings) << text;
    if (c.warnings == 1) {
      EXPECT_NE(text.find("records track 1: its stream opened after 501 ms"), std::string::npos);
    }

    // This sender was never put into shared->records. An entry there would be another owner, and
    // the reset would not close the channel.
    sender.reset();  // the last sender: the channel closes, the stream finishes
    s.run(1s);
    EXPECT_TRUE(stream.finished);
  }
}

TEST(RecordsStream, SealedRecordsGrowBy24AndOpenOnTheClientShortOnesAreDropped) {
  SessionParts s(/*sealed=*/true);
  const auto n = s.live(records_offer("model.state"));
  auto sender = records_outlet(s.shared, *s.shared->live.find(n), s.io.get_executor());
  const Bytes twenty = framed(n, 0);
  ASSERT_EQ(twenty.size(), 20u);
  // Three bytes cannot even hold the length word. The channel accepts them, and the stream task
  // leaves them out without ending the stream: the next two records still arrive.
  ASSERT_EQ(sender->stream.try_send(Bytes{1, 2, 3}), TrySend::Sent);  // shorter than its length word
  ASSERT_EQ(sender->stream.try_send(twenty), TrySend::Sent);
  const Bytes longer = framed(n, 100, 0x33);
  ASSERT_EQ(sender->stream.try_send(longer), TrySend::Sent);
  s.run(1s);
  ASSERT_EQ(s.link->streams.size(), 1u);
  const Bytes& wire = s.link->streams[0]->bytes;
  // The stream header takes 4 bytes, the first record 20 + 24 = 44 and the second 120 + 24 = 144,
  // which makes 192 with nothing left over for the short one.
  ASSERT_EQ(wire.size(), 4u + 44u + (longer.size() + 24));
  // The length word stays readable and counts the sealed size, 16 + 24 = 40, so the client knows
  // how much to read before it opens anything.
  EXPECT_EQ(Bytes(wire.begin() + 4, wire.begin() + 8), (Bytes{40, 0, 0, 0}));

  auto client = test_support::client_seal();
  // Opening a unit also takes the stream's four header bytes, so they are kept for the whole loop.
  const std::array<std::uint8_t, 4> header = {wire[0], wire[1], wire[2], wire[3]};
  std::size_t pos = 4;
  // Units are opened in the order they were written. pos goes from 4 to 48 and then to 192, the
  // end of the stream.
  for (const Bytes& plain : {twenty, longer}) {
    const std::uint32_t len = brindlet_msp::load_u32(wire.data() + pos);
    Bytes out(len);
    auto opened = client->receiving.open_stream_unit(header, std::span(wire).subspan(pos + 4, len), out);
    ASSERT_TRUE(opened) << opened.error().message();
    out.resize(*opened);
    EXPECT_EQ(out, Bytes(plain.begin() + 4, plain.end()));
    pos += 4 + len;
  }
}

TEST(RecordsStream, TracksNotSentReliablyByTheHostGetNoChannelAndNoStream) {
  using brindlet_msp::Direction;
  using brindlet_msp::Reliability;
  struct Case {
    Reliability reliability;
    Direction direction;
    bool stream;
  };
  // A stream needs both a reliable track and a direction in which the host sends; both counts as
  // such. In the other cases the sender still exists and knows its track and direction, but its
  // channel is empty.
  for (auto c : {Case{Reliability::reliable_ordered, Direction::host_to_client, true},
                 Case{Reliability::reliable_ordered, Direction::both, true},
                 Case{Reliability::reliable_ordered, Direction::client_to_host, false},
                 Case{Reliability::lossy_latest, Direction::host_to_client, false},
                 Case{Reliability::lossy_fec, Direction::host_to_client, false}}) {
    SessionParts s;
    const auto n = s.live(records_offer("cursor", 0, c.reliability, c.direction));
    auto sender = records_outlet(s.shared, *s.shared->live.find(n), s.io.get_executor());
    // Gives a stream that was started by mistake the chance to appear, so that the count of zero
    // means something.
    s.run(1s);
    EXPECT_EQ(static_cast<bool>(sender->stream), c.stream);
    EXPECT_EQ(s.link->streams.size(), c.stream ? 1u : 0u);
    EXPECT_EQ(sender->track, n);
    EXPECT_EQ(sender->direction, c.direction);
  }
}

TEST(RecordsStream, ABrokenStreamClosesItsTrackOnBothSidesUnlessTheSessionIsClosing) {
  struct Case {
    const char* name;
    bool refuse_open;
    // Counts the writes from zero: 0 makes the stream header fail, and 1 lets the header through
    // and fails the first record. The two give different messages, since only the first happens at
    // the opening.
    std::size_t fail_from_write;  // with a write error
    bool fail_writes;
    bool closing;
    bool link_closed;
    const char* message;  // nothing expected when empty
  };
  for (const Case& c : {
           Case{"open refused", true, 0, false, false, false, "it could not be opened"},
           Case{"header write", false, 0, true, false, false, "at the opening: boom"},
           Case{"record write", false, 1, true, false, false, "boom"},
           Case{"closing session", false, 1, true, true, false, ""},
           Case{"closed binding", true, 0, false, false, true, ""},
       }) {
    SCOPED_TRACE(c.name);
    LogCapture log("brindlet_msp_quic::session");
    SessionParts s;
    const auto n = s.live(records_offer("model.state"));
    // The faults and the closing states are set before the outlet is made, so the stream task
    // meets them from its first step.
    s.link->refuse_open = c.refuse_open;
    if (c.fail_writes) {
      s.link->write_error = "boom";
      s.link->fail_from_write = c.fail_from_write;
    }
    if (c.closing) s.shared->closing = true;
    if (c.link_closed) s.link->close(0, "");
    auto sender = records_outlet(s.shared, *s.shared->live.find(n), s.io.get_executor());
    {
      std::lock_guard lock(s.shared->tracks_mutex);
      // Registers the sender as a session would, so that the test can see the failure path take it
      // out again.
      s.shared->records[n] = sender;
    }
    (void)sender->stream.try_send(framed(n, 2));
    s.run(1s);

    const bool broke = std::string(c.message).size() > 0;
    const std::string text = log.text();
    if (broke) {
      EXPECT_NE(text.find("records track 1 (model.state): its stream broke: " + std::string(c.message) +
                          "; the track is closed on both sides"),
                std::string::npos)
          << text;
      // The client is told exactly once, and the program gets a single Unsubscribe with the
      // track's name.
      EXPECT_EQ(s.control_kinds(), std::vector<std::uint8_t>{track_closed_kind});
      EXPECT_EQ(events(*s.shared), std::vector<SessionEvent>{event::Unsubscribe{"model.state"}});
      // Both tables let go of the track. The test still holds the sender, yet its channel is
      // closed, so nothing can queue up for a stream that no longer exists.
      EXPECT_EQ(s.shared->live.find(n), nullptr);
      EXPECT_EQ(s.shared->records.count(n), 0u);
      EXPECT_FALSE(sender->stream.open());  // later records find the channel closed
    } else {
      // When the session or its link is already closing, a failing stream is expected. Nothing is
      // logged or sent, and the track stays in the table.
      EXPECT_EQ(text.find("its stream broke"), std::string::npos) << text;
      EXPECT_TRUE(s.control_kinds().empty());
      EXPECT_TRUE(events(*s.shared).empty());
      EXPECT_NE(s.shared->live.find(n), nullptr);
    }
  }
}

// Track 9 was never opened. The same check keeps a second failure of one track from sending its
// closing message or event again.
TEST(RecordsStream, AFailureForATrackNoLongerOpenDoesNothing) {
  SessionParts s;
  records_stream_failed(*s.shared, 9, "gone");
  EXPECT_TRUE(s.control_kinds().empty());
  EXPECT_TRUE(events(*s.shared).empty());
}

}  // namespace
}  // namespace brindlet_msp_quic::session
