// The host's writers against the Player's readers: what the host's audio sink,
// rate tick and clock answer write, the Player reads back field for field.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "brindlet_msp/clock.hpp"
#include "brindlet_msp/host_messages.hpp"
#include "brindlet_msp_quic/audio_sink.hpp"
#include "brindlet_msp_quic/datagram_reader.hpp"
#include "brindlet_msp_quic/rate_tick.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using brindlet_msp::ClockPong;
using brindlet_msp::HostTiming;
using brindlet_msp::SendingStatus;
using brindlet_msp::SoundDatagram;

// Copies a span into a vector, because std::span has no equality operator and the checks compare
// contents.
Bytes of(std::span<const std::uint8_t> s) { return Bytes(s.begin(), s.end()); }

TEST(PlayerReadsHost, AudioDatagramsWithNoneOneAndTwoRedundantPayloads) {
  namespace audio = brindlet_msp_quic::audio;
  // The spans below only view these vectors, so the vectors must outlive every encode call.
  const Bytes now = {1, 2, 3, 4, 5}, previous = {6, 7, 8}, before = {9};
  const audio::SoundPacket packet{0x0102030405060708, now, 0xBEEF};
  // The row index is the number of redundant payloads. The first slot is the previous payload and
  // the second the one before it; an empty span means there is none.
  const std::array<std::array<std::span<const std::uint8_t>, 2>, 3> copies = {{
      {std::span<const std::uint8_t>(), std::span<const std::uint8_t>()},
      {std::span<const std::uint8_t>(previous), std::span<const std::uint8_t>()},
      {std::span<const std::uint8_t>(previous), std::span<const std::uint8_t>(before)},
  }};
  for (std::size_t r = 0; r < copies.size(); ++r) {
    std::array<std::uint8_t, audio::max_body> body{};
    auto written = audio::encode_packet(12, packet, copies[r], body);
    ASSERT_TRUE(written) << written.error().message();
    // Only the length the writer returned is parsed. The array has room for the largest body, and
    // its unused tail would otherwise be read as payload.
    auto d = SoundDatagram::parse(std::span(body.data(), *written));
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(d->track, 12);
    EXPECT_EQ(d->sequence, 0xBEEF);
    EXPECT_EQ(d->time_us, 0x0102030405060708u);
    EXPECT_FALSE(d->flag_bit2);
    EXPECT_EQ(of(d->primary), now);
    EXPECT_EQ(d->previous.has_value(), r >= 1) << r;
    EXPECT_EQ(d->before_previous.has_value(), r == 2) << r;
    // EXPECT does not stop the test, so an absent payload must not be dereferenced after the check
    // above has failed.
    if (d->previous) {
      EXPECT_EQ(of(*d->previous), previous);
    }
    if (d->before_previous) {
      EXPECT_EQ(of(*d->before_previous), before);
    }
  }
}

TEST(PlayerReadsHost, ClockReplyIsAPongTheEstimateTakes) {
  const auto reply = brindlet_msp_quic::session::clock_reply(77, 1'000, 501'000, 501'010);
  auto pong = ClockPong::parse(reply);
  ASSERT_TRUE(pong) << pong.error().message();
  EXPECT_EQ(pong->sequence, 77);
  EXPECT_EQ(pong->t0, 1'000u);
  EXPECT_EQ(pong->t1, 501'000u);
  EXPECT_EQ(pong->t2, 501'010u);
  brindlet_msp::ClockSync sync;
  sync.add_sample(*pong, 1'030);
  // The reply arrives at 1,030, so the round trip is 30 less the 10 the host held it: 20. The
  // offset is the mean of 501,000 - 1,000 and 501,010 - 1,030, that is of 500,000 and 499,980:
  // 499,990.
  EXPECT_EQ(sync.best(), (brindlet_msp::ClockSync::Estimate{499'990, 20}));
}

TEST(PlayerReadsHost, TrackReportIsTheSendingStatus) {
  // Ceiling and output rate differ on purpose, so that swapping the allowed and the sent rate
  // would show.
  brindlet_netctl::RateSnapshot e;
  e.settings.ceiling_kbps = 12'000;
  e.settings.pacing = 2;
  e.settings.adapt_bitrate = true;
  e.output.kbps = 7'500;
  e.output.fec = 15;
  e.output.smooth = true;
  // Fractions travel as scaled integers: a loss of 0.0125 is 1.25 %, read back as 125 hundredths,
  // and a round trip of 33.1 as 331 tenths.
  e.loss_fast = 0.0125;
  e.latest_rtt = 33.1;
  const std::string text = "smooth: the link keeps up";
  const auto body = brindlet_msp_quic::session::track_report(4, e, text);
  ASSERT_TRUE(body);
  auto s = SendingStatus::parse(*body);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->track, 4);
  EXPECT_TRUE(s->smooth());
  EXPECT_EQ(s->pacing, 2);
  EXPECT_EQ(s->fec_percent, 15);
  EXPECT_EQ(s->send_kbps, 7'500u);
  EXPECT_EQ(s->allowed_kbps, 12'000u);
  EXPECT_EQ(s->loss_hundredths, 125);
  EXPECT_EQ(s->round_trip, 331);
  EXPECT_EQ(s->adaptation_kind, 255) << "no adaptation yet";
  EXPECT_EQ(s->text, text);
  // An empty text is valid and must come back empty, not as a parse failure.
  auto silent = SendingStatus::parse(*brindlet_msp_quic::session::track_report(4, e, ""));
  ASSERT_TRUE(silent);
  EXPECT_EQ(silent->text, "");
}

TEST(PlayerReadsHost, TimingReportIsTheHostTiming) {
  // Every duration has its own value, so a figure written to the wrong place cannot pass
  // unnoticed.
  brindlet_msp_quic::session::TimingFigures f;
  f.partial = true;
  f.frames = 60;
  f.elapsed_ms = 1'001;
  f.encode_wait = {2'100, 4'000};
  f.encode = {5'300, 9'000};
  f.first_send = {700, 1'500};
  f.send_span = {1'200, 3'000};
  const auto body = brindlet_msp_quic::session::timing_report(9, f);
  auto t = HostTiming::parse(body);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->track, 9);
  EXPECT_EQ(t->flags, 1);
  EXPECT_EQ(t->frames, 60);
  EXPECT_EQ(t->durations[0], 1'001u);
  EXPECT_EQ(t->capture_us(), 2'100u);
  EXPECT_EQ(t->encode_us(), 5'300u);
  // The reader adds up the first figures of first_send and send_span: 700 + 1,200 = 1,900.
  EXPECT_EQ(t->send_us(), 700u + 1'200u);
  // The elapsed time and four pairs make nine values, so index 8 is the last one, the second
  // figure of send_span.
  EXPECT_EQ(t->durations[8], 3'000u);
}

}  // namespace
