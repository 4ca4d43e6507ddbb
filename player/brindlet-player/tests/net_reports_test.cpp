// The Player's own messages to the host, byte for byte (record headers, voice
// datagrams, receiver reports, frame acknowledgements, recovery requests),
// and `PlayerSends` deciding what goes out, on which path, with which counts.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "brindlet_player/net/player_sends.hpp"
#include "brindlet_player/net/session_stats.hpp"

namespace brindlet_player::net {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies into a vector so that fixed arrays and spans can be compared with the expected bytes.
Bytes reports_bytes(std::span<const std::uint8_t> s) { return Bytes(s.begin(), s.end()); }

// One input packet of `n` bytes `value` (made outside the coroutines: a
// braced list inside one trips the compiler).
InputPacketOut reports_input(std::size_t n, std::uint8_t value, bool reliable) {
  return InputPacketOut{Bytes(n, value), reliable};
}

// Runs one task of the sends to its end on a runtime of its own.
template <class Make>
void reports_run(Make make) {
  // The callable stays in this frame until run() returns, which matters because a coroutine lambda
  // reaches its captures through the lambda object. The final get() rethrows an exception thrown
  // in the task, so the test fails instead of passing quietly.
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, make(), boost::asio::use_future);
  io.run();
  done.get();
}

TEST(PlayerReportGoldens, ReceiverReportIs48BytesInItsOrder) {
  ReceiverReport r;
  r.track = 0x0102;
  r.interval_ms = 250;
  r.decode_100us = 42;
  r.bytes = 0x11223344;
  r.packets_received = 900;
  r.packets_lost = 7;
  r.units_completed = 15;
  r.units_abandoned = 1;
  r.keyframes = 2;
  r.rtt_us = 30'000;
  r.jitter_us = 1'500;
  r.present_100us = 9;
  r.dropped_pictures = 3;
  r.newest_unit = 0xA0B0C0D0;
  // Numbers are little-endian: the track 0x0102 starts as 02 01, and the round trip of 30,000
  // (0x7530) appears as 30 75. The fourth byte holds the flags, set here because three pictures
  // were dropped.
  const Bytes want = {0x02, 0x01, 0x20, 0x01, 0xFA, 0x00, 0x2A, 0x00, 0x44, 0x33, 0x22, 0x11, 0x84, 0x03, 0x00, 0x00,
                      0x07, 0x00, 0x00, 0x00, 0x0F, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00,
                      0x30, 0x75, 0x00, 0x00, 0xDC, 0x05, 0x00, 0x00, 0x09, 0x00, 0x03, 0x00, 0xD0, 0xC0, 0xB0, 0xA0};
  EXPECT_EQ(reports_bytes(r.bytes_le()), want);
  r.dropped_pictures = 0;
  EXPECT_EQ(r.bytes_le()[3], 0x00) << "flag bit 0 only when pictures were dropped";
}

TEST(PlayerReportGoldens, ReportFiguresAreCappedAndFloored) {
  // The microsecond difference of 250,999 is cut to whole milliseconds, not rounded.
  EXPECT_EQ(report_interval_ms(1'000'000, 1'250'999), 250);
  EXPECT_EQ(report_interval_ms(0, 70'000'000), 65535) << "at most 65,535 ms";
  EXPECT_EQ(report_interval_ms(2'000, 1'000), 0) << "a clock that went backwards";
  // The mean takes a sum in microseconds and a count, and gives units of 100 us: 3,000 / 2 = 1,500
  // us, which is 15. A count of 0 gives 0 instead of a division by zero.
  EXPECT_EQ(mean_100us(0, 0), 0);
  EXPECT_EQ(mean_100us(3'000, 2), 15);
  EXPECT_EQ(mean_100us(1e12, 1), 65535);

  StatsCounters shared;
  // Reports hold differences between successive readings of running totals, so the first call only
  // sets the baseline. The second then gives 1500 - 1000 = 500 bytes and 150 - 100 = 50 packets.
  SessionStats stats(shared, 0, "lan", false);
  (void)stats.report(1, ReceptionCounters{1000, 100, 10, 5, 0, 1, 5}, std::nullopt, 100'000);
  // The reassembler started afresh: lost counts from 10 down to 4.
  const auto r = stats.report(1, ReceptionCounters{1500, 150, 4, 6, 1, 1, 6}, 12'000, 80'000'000);
  EXPECT_EQ(r.packets_lost, 0u) << "lost stops at 0";
  EXPECT_EQ(r.packets_received, 50u);
  EXPECT_EQ(r.bytes, 500u);
  EXPECT_EQ(r.interval_ms, 65535);
  EXPECT_EQ(r.rtt_us, 12'000u);
  EXPECT_EQ(shared.rtt_us.load(), 12'000u);
  EXPECT_EQ(r.flags(), 0);

  // Taking the dropped pictures resets the shared counter even though 70,000 does not fit the
  // 16-bit field, so the part above 65,535 is not carried into a later report. The decode mean is
  // 6,000 / 3 = 2,000 us, written as 20.
  shared.dropped_pictures = 70'000;
  shared.decode_sum_us = 6'000;
  shared.decode_count = 3;
  const auto dropped = stats.report(0, ReceptionCounters{1500, 150, 4, 6, 1, 1, 6}, std::nullopt, 80'100'000);
  EXPECT_EQ(dropped.dropped_pictures, 65535);
  EXPECT_EQ(dropped.flags(), 1);
  EXPECT_EQ(dropped.decode_100us, 20);
  EXPECT_EQ(dropped.track, 0) << "no video track";
  EXPECT_EQ(shared.dropped_pictures.load(), 0u) << "taken";
  EXPECT_EQ(shared.rtt_us.load(), 0u) << "none known";
}

// The wire order differs from the struct order. The struct's last member goes into byte 3 and its
// third member comes before the two 64-bit values, for 32 bytes in all.
TEST(PlayerReportGoldens, FrameAckCopiesThePresentedRecord) {
  video::PresentedFrame f{0x0102030405060708, 0x1112131415161718, 0xAABBCCDD, 0x21222324, 0x31323334, 1};
  const Bytes want = {0x09, 0x00, 0x21, 0x01, 0xDD, 0xCC, 0xBB, 0xAA, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,
                      0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11, 0x24, 0x23, 0x22, 0x21, 0x34, 0x33, 0x32, 0x31};
  EXPECT_EQ(reports_bytes(frame_ack(9, f)), want);
}

// The body is the track, a code (2 for a range, 1 for a key frame) and two 32-bit units, zero for
// a key frame. A range may cover 65,536 units, so 1 to 65536 stays a range while 100 to 70000
// becomes a key frame. From 4294967290 to 5 is a short step across the 32-bit wrap and gives no
// body; 10 to 3 gives a key frame.
TEST(PlayerReportGoldens, RecoveryBodiesByTheRangeRule) {
  using K = video::RecoveryRequest::Kind;
  struct Case {
    video::RecoveryRequest request;
    std::optional<Bytes> body;
    std::string text;
  };
  const Case cases[] = {
      {{K::Range, 100, 100}, Bytes{5, 0, 2, 100, 0, 0, 0, 100, 0, 0, 0}, "Invalidate { first: 100, last: 100 }"},
      {{K::Range, 100, 70000}, Bytes{5, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}, "Invalidate { first: 100, last: 70000 }"},
      {{K::Range, 4294967290U, 5}, std::nullopt, "Invalidate { first: 4294967290, last: 5 }"},
      {{K::Range, 10, 3}, Bytes{5, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}, "Invalidate { first: 10, last: 3 }"},
      {{K::Range, 1, 65536}, Bytes{5, 0, 2, 1, 0, 0, 0, 0, 0, 1, 0}, "Invalidate { first: 1, last: 65536 }"},
      {{K::KeyFrame, 7, 9}, Bytes{5, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}, "Keyframe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto body = recovery_body(5, c.request);
    EXPECT_EQ(body ? std::optional<Bytes>(reports_bytes(*body)) : std::nullopt, c.body);
    // The text describes the request as it was made, so a range that was turned into a key frame
    // still reads as Invalidate.
    EXPECT_EQ(recovery_text(c.request), c.text);
  }
}

TEST(PlayerReportGoldens, VoiceDatagram) {
  VoicePacket p;
  p.capture_us = 0x0102030405060708;
  p.seq = 0x0A0B;
  p.len = 3;
  p.data[0] = 0xE1;
  p.data[1] = 0xE2;
  p.data[2] = 0xE3;
  std::array<std::uint8_t, voice_datagram_max> out{};
  // Sixteen header bytes precede the sound: track, two fixed bytes, sequence, capture time and
  // length. Three bytes of sound therefore make 19.
  const auto n = write_voice_datagram(0x0304, p, out);
  const Bytes want = {0x04, 0x03, 0x03, 0x00, 0x0B, 0x0A, 0x08, 0x07, 0x06, 0x05,
                      0x04, 0x03, 0x02, 0x01, 0x03, 0x00, 0xE1, 0xE2, 0xE3};
  EXPECT_EQ(reports_bytes(std::span(out).first(n)), want);
  p.len = VoicePacket::max_len;
  EXPECT_EQ(write_voice_datagram(1, p, out), 1291u) << "the largest voice datagram";
  // One byte over the limit gives a size of 0, meaning that there is nothing to send.
  p.len = VoicePacket::max_len + 1;
  EXPECT_EQ(write_voice_datagram(1, p, out), 0u);
}

TEST(PlayerReportGoldens, RecordHeadersByClass) {
  const Bytes body = {0xAB};
  // Exactly the 16-byte header and the one-byte body.
  Bytes out(17);
  auto write = [&](const brindlet_msp::RecordHeader& h) {
    EXPECT_TRUE(brindlet_msp::Record::encode(h, body, out));
    return out;
  };
  // The offset of 500 is 0x01F4, which shows up in the low bytes of the sum.
  const auto host = host_time_us(500, true, 0x0102030405060000);
  ASSERT_EQ(host, 0x01020304050601F4u);
  EXPECT_EQ(write(player_record_header(6, RecordClass::Input, 1, 0x0201, host)),
            (Bytes{0x06, 0x00, 0x04, 0x01, 0x01, 0x01, 0x01, 0x02, 0xF4, 0x01, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,
                   0xAB}));
  EXPECT_EQ(write(player_record_header(8, RecordClass::Clipboard, 3, 7, host)),
            (Bytes{0x08, 0x00, 0x04, 0x00, 0x03, 0x01, 0x07, 0x00, 0xF4, 0x01, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,
                   0xAB}))
      << "clipboard records say flags 0 even with a host time";
  EXPECT_EQ(player_record_header(6, RecordClass::Marks, 2, 0, std::nullopt).flags, 0);
  EXPECT_EQ(player_record_header(6, RecordClass::Marks, 2, 0, std::nullopt).time_us, 0u);
  EXPECT_EQ(host_time_us(-1000, true, 400), 0u) << "negative host time is 0";
  EXPECT_EQ(host_time_us(5, false, 400), std::nullopt);

  // The counters are 16 bits wide and wrap from 0xFFFF to 0. Input has a counter of its own, so
  // its wrap does not disturb the one that clipboard and marks share.
  RecordSequences seq;
  seq.input = 0xFFFF;
  EXPECT_EQ(seq.next(RecordClass::Input), 0xFFFF);
  EXPECT_EQ(seq.next(RecordClass::Input), 0) << "wraps";
  EXPECT_EQ(seq.next(RecordClass::Clipboard), 0);
  EXPECT_EQ(seq.next(RecordClass::Marks), 1) << "clipboard and marks share one counter";
}

// A records stream that keeps what it is given, failing on request.
struct ReportsStreamLog {
  int opened = 0;
  std::vector<std::uint16_t> tracks;
  std::vector<Bytes> written;
  bool fail_next = false;
};

class ReportsStream final : public RecordStreamOut {
 public:
  explicit ReportsStream(std::shared_ptr<ReportsStreamLog> log) : log_(std::move(log)) {}
  Task<bool> write(std::span<const std::uint8_t> record) override {
    // The exchange clears the flag as it is read, so exactly one write fails, and the record it
    // was given is not logged.
    if (std::exchange(log_->fail_next, false)) co_return false;
    log_->written.emplace_back(record.begin(), record.end());
    co_return true;
  }

 private:
  std::shared_ptr<ReportsStreamLog> log_;
};

class PlayerSendsTest : public ::testing::Test {
 protected:
  // The ports capture the fixture, so the sends they are moved into must not outlive the test. A
  // second call gives sends with their own tracks and sequence numbers over the same shared
  // counters and logs.
  PlayerSends make(std::size_t max_datagram = 1176) {
    SendPorts ports;
    ports.datagram = [this](std::span<const std::uint8_t> d) { datagrams.emplace_back(d.begin(), d.end()); };
    ports.control = [this](std::uint8_t kind, std::span<const std::uint8_t> body) -> Task<void> {
      // The kind is put in front of the body, so the first byte of a logged control frame is its
      // kind.
      Bytes frame(1, kind);
      frame.insert(frame.end(), body.begin(), body.end());
      control.push_back(std::move(frame));
      co_return;
    };
    ports.open_stream = [log = log](std::uint16_t track) -> Task<std::unique_ptr<RecordStreamOut>> {
      ++log->opened;
      log->tracks.push_back(track);
      co_return std::make_unique<ReportsStream>(log);
    };
    // Reads the clock at each call, which lets a test move time forward by changing now.
    ports.player_us = [this] { return now; };
    return PlayerSends(shared, std::move(ports), max_datagram);
  }

  StatsCounters shared;
  std::vector<Bytes> datagrams;
  std::vector<Bytes> control;
  std::shared_ptr<ReportsStreamLog> log = std::make_shared<ReportsStreamLog>();
  std::uint64_t now = 1'000'000;
};

TEST_F(PlayerSendsTest, VoiceBeforeItsTrackIsCountedUnsent) {
  auto sends = make();
  VoicePacket p;
  p.len = 10;
  sends.voice(p);
  sends.voice(p);
  EXPECT_TRUE(datagrams.empty());
  EXPECT_EQ(shared.voice_unsent.load(), 2u);
  EXPECT_EQ(shared.voice_sent.load(), 0u);

  sends.set_voice_track(12);
  sends.voice(p);
  // The sends are 30,000 us and then 10,000 us apart, and only the larger gap may remain in the
  // counter.
  now += 30'000;
  sends.voice(p);
  now += 10'000;
  sends.voice(p);
  ASSERT_EQ(datagrams.size(), 3u);
  // Sixteen header bytes and ten of sound.
  EXPECT_EQ(datagrams[0].size(), 26u);
  EXPECT_EQ(datagrams[0][0], 12);
  EXPECT_EQ(shared.voice_sent.load(), 3u);
  EXPECT_EQ(shared.voice_gap_max_us.load(), 30'000u) << "the longest gap, not the last";
}

TEST_F(PlayerSendsTest, UnreliableInputGoesAsOneDatagramWhenItFits) {
  auto sends = make();
  reports_run([&]() -> Task<void> { co_await sends.input(reports_input(1024, 7, false)); });
  EXPECT_TRUE(datagrams.empty()) << "input not configured";

  shared.track_input = 4;
  shared.clock_known = true;
  shared.clock_offset_us = 250;
  reports_run([&]() -> Task<void> {
    co_await sends.input(reports_input(1024, 7, false));
    co_await sends.input(reports_input(3, 1, false));
  });
  ASSERT_EQ(datagrams.size(), 2u) << "1,024 bytes always fit";
  // The 1,024 bytes and a 16-byte record header.
  EXPECT_EQ(datagrams[0].size(), 1040u);
  const auto first = brindlet_msp::Record::decode(datagrams[0]);
  const auto second = brindlet_msp::Record::decode(datagrams[1]);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->track, 4);
  EXPECT_EQ(first->kind, 1);
  EXPECT_EQ(first->flags, 1);
  EXPECT_EQ(first->time_us, now + 250);
  // The packet sent before the track was configured used no number, so counting starts at 0 here.
  EXPECT_EQ(first->sequence, 0);
  EXPECT_EQ(second->sequence, 1);

  // One byte less than the 1,040 this record needs. Unreliable input is not moved to a stream when
  // it does not fit.
  auto small = make(1039);
  reports_run([&]() -> Task<void> { co_await small.input(reports_input(1024, 7, false)); });
  EXPECT_EQ(datagrams.size(), 2u) << "a record past max_datagram is dropped";
  EXPECT_EQ(log->opened, 0);
}

TEST_F(PlayerSendsTest, AFailedReliableWriteOpensANewStreamForTheNextPacket) {
  auto sends = make();
  shared.track_input = 4;
  reports_run([&]() -> Task<void> {
    co_await sends.input(reports_input(1, 1, true));
    co_await sends.input(reports_input(1, 2, true));
    log->fail_next = true;
    co_await sends.input(reports_input(1, 3, true));
    co_await sends.input(reports_input(1, 4, true));
  });
  EXPECT_EQ(log->opened, 2);
  // Packets 1, 2 and 4 arrive with the numbers 0, 1 and 3. Packet 3 took number 2 and is not
  // written again on the new stream.
  ASSERT_EQ(log->written.size(), 3u);
  EXPECT_EQ(log->written[2].back(), 4);
  EXPECT_EQ(brindlet_msp::Record::decode(log->written[2])->sequence, 3) << "the lost record used its number";
  EXPECT_TRUE(datagrams.empty());
}

TEST_F(PlayerSendsTest, ClipboardRecordsGoOnTheirOwnStreamWithFlagsZero) {
  auto sends = make();
  const Bytes body = {9, 9};
  reports_run([&]() -> Task<void> { co_await sends.clipboard(2, body); });
  EXPECT_EQ(log->opened, 0) << "clipboard not configured";
  shared.track_clipboard = 11;
  shared.track_input = 4;
  shared.clock_known = true;
  reports_run([&]() -> Task<void> {
    co_await sends.clipboard(2, body);
    co_await sends.input(reports_input(1, 1, true));
    co_await sends.clipboard(3, body);
  });
  // Two opens for three records: the second clipboard record reuses the first one's stream
  // although input was sent in between.
  EXPECT_EQ(log->tracks, (std::vector<std::uint16_t>{11, 4}));
  ASSERT_EQ(log->written.size(), 3u);
  const auto clip = brindlet_msp::Record::decode(log->written[2]);
  EXPECT_EQ(clip->kind, 3);
  EXPECT_EQ(clip->flags, 0);
  EXPECT_EQ(clip->time_us, now) << "host time, though the flags say 0";
  // The clipboard record made before its track was configured took no number, and input counts
  // separately, so the two that were sent are 0 and 1.
  EXPECT_EQ(clip->sequence, 1);
}

TEST_F(PlayerSendsTest, RecoveryRequestsAreCountedTracedAndWritten) {
  auto sends = make();
  using K = video::RecoveryRequest::Kind;
  reports_run([&]() -> Task<void> { co_await sends.recovery({K::KeyFrame, 0, 0}); });
  EXPECT_TRUE(control.empty()) << "no video track";
  EXPECT_EQ(shared.recoveries.load(), 0u);
  sends.set_video_track(3);
  reports_run([&]() -> Task<void> {
    co_await sends.recovery({K::Range, 100, 100});
    co_await sends.recovery({K::Range, 4294967290U, 5});
    co_await sends.recovery({K::KeyFrame, 0, 0});
  });
  // Counting happens once a video track is set, whether or not a message results: the wrapped
  // range is counted but writes nothing, hence three requests and two control frames.
  EXPECT_EQ(shared.recoveries.load(), 3u);
  ASSERT_EQ(control.size(), 2u);
  EXPECT_EQ(control[0], (Bytes{7, 3, 0, 2, 100, 0, 0, 0, 100, 0, 0, 0}));
  EXPECT_EQ(control[1], (Bytes{7, 3, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}));

  // Frame acknowledgements go as datagrams, not on the control path, and begin with the same video
  // track.
  sends.frame_timing(video::PresentedFrame{1, 2, 3, 4, 5, 0});
  ASSERT_EQ(datagrams.size(), 1u);
  EXPECT_EQ(datagrams[0].size(), 32u);
  EXPECT_EQ(datagrams[0][0], 3);
}

}  // namespace
}  // namespace brindlet_player::net
