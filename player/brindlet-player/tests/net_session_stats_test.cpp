// Session statistics: the `stats` event about once a second from what the
// reports accumulated, the jitter estimate, and the overlay text (built only
// while the overlay is on) with the host's sending and timing figures.
#include "brindlet_player/net/session_stats.hpp"

#include <gtest/gtest.h>

#include "brindlet_msp/wire.hpp"

namespace brindlet_player::net {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A sending status body: 6000 of 8000 kbps, fec 12 %, loss 1.25 %.
Bytes stats_sending_status(bool smooth, std::string text) {
  // The fixed part is 22 zeroed bytes, so fields not set below read as 0; the text follows it.
  Bytes b(22);
  brindlet_msp::store_u16(b.data(), 1);
  b[2] = 1;
  // Chooses the word after the fec figure in the overlay: 1 gives "smooth", 0 gives "burst".
  b[3] = smooth ? 1 : 0;
  b[5] = 12;
  brindlet_msp::store_u32(b.data() + 6, 6000);
  brindlet_msp::store_u32(b.data() + 10, 8000);
  // Loss is in hundredths of a percent: 125 shows as 1.25%.
  brindlet_msp::store_u16(b.data() + 14, 125);
  // The text's length has one byte, so a text may hold at most 255 bytes.
  b[21] = static_cast<std::uint8_t>(text.size());
  b.insert(b.end(), text.begin(), text.end());
  return b;
}

Bytes stats_host_timing(std::uint32_t capture, std::uint32_t encode, std::uint32_t send1, std::uint32_t send2) {
  Bytes b(42);
  brindlet_msp::store_u16(b.data(), 1);
  b[2] = 1;
  // Nine values in microseconds fill bytes 6 to 41. The overlay adds the two send values: 300 and
  // 200 show as 0.5 ms.
  const std::uint32_t d[9] = {1000, capture, 0, encode, 0, send1, 0, send2, 0};
  for (int i = 0; i < 9; ++i) brindlet_msp::store_u32(b.data() + 6 + 4 * i, d[i]);
  return b;
}

TEST(SessionStatsEvents, NoVideoStillGivesAnEventAboutOnceASecond) {
  StatsCounters shared;
  // The clock starts at 1 s and reports come every 250 ms, so the first full second is over at 2
  // s.
  SessionStats stats(shared, 1'000'000, "lan", false);
  int events = 0;
  for (std::uint64_t now = 1'250'000; now <= 4'000'000; now += 250'000) {
    (void)stats.report(0, ReceptionCounters{}, std::nullopt, now);
    if (const auto s = stats.stats(now)) {
      ++events;
      // Nothing was counted, so the averages would divide by zero; they must come out as 0, as
      // must the round trip nobody measured.
      EXPECT_EQ(s->bitrate_kbps, 0u);
      EXPECT_EQ(s->fps, 0.0F);
      EXPECT_EQ(s->loss_pct, 0.0F);
      EXPECT_EQ(s->decode_ms, 0.0F);
      EXPECT_EQ(s->present_ms, 0.0F);
      EXPECT_EQ(s->rtt_ms, 0.0F);
    }
  }
  EXPECT_EQ(events, 3) << "at 2, 3 and 4 s";
}

TEST(SessionStatsEvents, TwoEventsOneAndAHalfSecondsApartDivideByOneAndAHalf) {
  StatsCounters shared;
  SessionStats stats(shared, 0, "lan", false);
  (void)stats.report(1, ReceptionCounters{}, std::nullopt, 1'000'000);
  // This event opens the window measured next: from 1.0 to 2.5 s.
  ASSERT_TRUE(stats.stats(1'000'000));

  // Sums and counts are kept apart and divided only for the event: 180,000 us over 90 pictures is
  // 2 ms.
  shared.decode_sum_us = 90 * 2'000;
  shared.decode_count = 90;
  shared.present_sum_us = 90 * 500;
  shared.present_count = 90;
  shared.dropped_pictures = 2;
  shared.capture_to_glass_sum_us = 30'000;
  shared.capture_to_glass_count = 2;
  shared.recoveries = 1;
  // 72,000 frames come out as 1500 ms, that is 48 frames to the millisecond.
  shared.audio.played_frames = 72'000;
  shared.audio.speed_ppm = -35;
  shared.voice_gap_max_us = 25'000;
  shared.model_stalls = 4;
  (void)stats.report(1, ReceptionCounters{1'500'000, 990, 10, 90, 3, 1, 90}, 40'000, 1'750'000);
  // Only 0.75 s have passed. The refusal must leave the accumulators alone, or the 1,500,000 bytes
  // reported so far would be missing from the next event.
  EXPECT_FALSE(stats.stats(1'750'000)) << "a second has not passed";
  // Reception counters are running totals, and a report carries the difference: 1,875,000 -
  // 1,500,000 = 375,000.
  const auto r = stats.report(1, ReceptionCounters{1'875'000, 990, 10, 91, 3, 1, 91}, 40'000, 2'500'000);
  EXPECT_EQ(r.bytes, 375'000u) << "the report counts since the previous report";
  const auto s = stats.stats(2'500'000);
  ASSERT_TRUE(s);
  // 1,875,000 bytes are 15,000,000 bits; over 1.5 s that is 10,000 kbps.
  EXPECT_EQ(s->bitrate_kbps, 10'000u) << "1,875,000 bytes over 1.5 s";
  // Both rates are the 90 of the shared counters over 1.5 s; the 91 in the reception counters
  // would give 60.67.
  EXPECT_FLOAT_EQ(s->fps, 60.0F);
  EXPECT_FLOAT_EQ(s->decoded_fps, 60.0F);
  EXPECT_FLOAT_EQ(s->loss_pct, 1.0F) << "10 lost of 1,000 accounted for";
  EXPECT_FLOAT_EQ(s->decode_ms, 2.0F);
  EXPECT_FLOAT_EQ(s->present_ms, 0.5F);
  EXPECT_FLOAT_EQ(s->capture_to_glass_ms, 15.0F);
  EXPECT_FLOAT_EQ(s->rtt_ms, 40.0F);
  EXPECT_EQ(s->dropped_frames, 5u) << "3 abandoned and 2 dropped";
  EXPECT_EQ(s->recoveries, 1u);
  EXPECT_FLOAT_EQ(s->audio_played_ms, 1500.0F);
  EXPECT_EQ(s->audio_speed_ppm, -35);
  EXPECT_FLOAT_EQ(s->voice_gap_max_ms, 25.0F);
  EXPECT_EQ(s->model_stalls, 4u);
  // Taken counters start again; running totals stay.
  EXPECT_EQ(shared.recoveries.load(), 0u);
  EXPECT_EQ(shared.audio.played_frames.load(), 0u);
  EXPECT_EQ(shared.model_stalls.load(), 4u);
  (void)stats.report(1, ReceptionCounters{1'875'000, 990, 10, 91, 3, 1, 91}, std::nullopt, 3'500'000);
  // The same totals came again, so every difference is 0.
  const auto quiet = stats.stats(3'500'000);
  ASSERT_TRUE(quiet);
  EXPECT_EQ(quiet->bitrate_kbps, 0u) << "the accumulators were zeroed";
  EXPECT_EQ(quiet->dropped_frames, 0u);
}

TEST(SessionStatsEvents, TheReportsRoundTripPrefersTheConnectionsOwn) {
  using std::chrono::microseconds;
  EXPECT_EQ(report_round_trip_us(microseconds(25'000), 40'000), 25'000u);
  EXPECT_EQ(report_round_trip_us(std::nullopt, 40'000), 40'000u);
  // With neither source the result stays empty, so an unknown round trip is not mistaken for one
  // of 0.
  EXPECT_EQ(report_round_trip_us(std::nullopt, std::nullopt), std::nullopt);
}

TEST(SessionStatsJitter, GainOfOneSixteenthAndHostTimeZeroSkipped) {
  StatsCounters shared;
  SessionStats stats(shared, 0, "lan", false);
  // D is arrival minus host time. The first unit only sets the value to compare with, so there is
  // no jitter yet.
  stats.on_unit(10'000, 5'000);  // D = 5,000
  EXPECT_EQ(stats.jitter_us(), 0.0);
  // Taken at its word this would be D = 30,000; skipping it leaves 5,000 as the previous D.
  stats.on_unit(30'000, 0);  // skipped
  // The estimate moves a sixteenth of the way to each new difference: (1,600 - 0) / 16 = 100.
  stats.on_unit(21'600, 15'000);  // D = 6,600: |Δ| = 1,600
  EXPECT_DOUBLE_EQ(stats.jitter_us(), 100.0);
  stats.on_unit(25'000, 20'000);  // D = 5,000: |Δ| = 1,600
  EXPECT_DOUBLE_EQ(stats.jitter_us(), 100.0 + 1'500.0 / 16.0);
  // A host clock ahead of the Player's: transit negative, still measured.
  stats.on_unit(1'000, 1'000'000);
  // D is now -999,000, which is 1,004,000 away from 5,000; a sixteenth of that lifts the estimate
  // to about 62,900. Unsigned arithmetic would wrap here.
  EXPECT_GT(stats.jitter_us(), 60'000.0);
  EXPECT_EQ(stats.report(0, {}, std::nullopt, 1).jitter_us, static_cast<std::uint32_t>(stats.jitter_us()));
}

TEST(SessionStatsOverlay, OffBuildsNothingOnBuildsTheNextEventsText) {
  StatsCounters shared;
  SessionStats stats(shared, 0, "relay", true);
  (void)stats.report(1, {}, std::nullopt, 1'000'000);
  ASSERT_TRUE(stats.stats(1'000'000));
  // The event itself still comes; only the formatting is saved.
  EXPECT_EQ(stats.overlay_builds(), 0u);
  EXPECT_TRUE(shared.overlay_text.empty());
  EXPECT_EQ(shared.overlay_generation.load(), 0u) << "no text, nothing for the band to take";

  shared.overlay = true;
  shared.shown_hdr = true;
  shared.shown_444 = true;
  // Counted over the one second since the last event, this gives the 60 fps of the first line.
  shared.present_count = 60;
  shared.audio.speed_ppm = 120;
  stats.on_sending_status(stats_sending_status(false, "probing"));
  stats.on_host_timing(stats_host_timing(1'500, 4'300, 300, 200));
  (void)stats.report(1, ReceptionCounters{1'537'500, 1000, 0, 60, 0, 1, 60}, 20'000, 2'000'000);
  ASSERT_TRUE(stats.stats(2'000'000));
  EXPECT_EQ(stats.overlay_builds(), 1u);
  EXPECT_EQ(shared.overlay_generation.load(), 1u) << "the band is told of the new text";
  std::string text;
  {
    // The text is shared under this mutex, so it is copied out and compared after the lock is
    // released.
    std::lock_guard lock(shared.overlay_mutex);
    text = shared.overlay_text;
  }
  // 1,537,500 bytes in one second are 12.3 Mbps. The fifth line appears because a sending status
  // was read before.
  const std::string want =
      "route relay (sealed) · 60 fps · receiving 12.3 Mbps · loss 0.00% · dropped 0 · HDR · 4:4:4\n"
      "decode 0.00 ms · present 0.00 ms · capture->glass 0.0 ms (p100 0.0)\n"
      "audio buffer 0 of 20 ms · late up to 0 ms · speed +120 ppm · concealed 0 · gaps 0\n"
      "host capture 1.5 encode 4.3 send 0.5 ms · rtt 20.0 ms · jitter 0.0 ms\n"
      "host sending 6000 of 8000 kbps · fec 12% burst · loss 1.25% · probing";
  EXPECT_EQ(text, want);
}

TEST(SessionStatsOverlay, LinesFromTheirFigures) {
  Event::Stats s;
  s.fps = 59.5F;
  s.bitrate_kbps = 800;
  s.loss_pct = 0.126F;
  s.dropped_frames = 2;
  s.decode_ms = 1.234F;
  s.present_ms = 0.5F;
  s.capture_to_glass_ms = 33.26F;
  s.audio_queue_ms = 35;
  s.audio_target_ms = 40;
  s.audio_jitter_ms = 7;
  s.audio_speed_ppm = -35;
  s.audio_concealed = 3;
  s.audio_underruns = 1;
  s.rtt_ms = 12.34F;
  s.shown_444 = true;
  // The facts are rounded to one decimal: 48.06 shows as 48.1, and a jitter of 2,345 us as 2.3 ms.
  OverlayFacts f{"lan", false, 48.06, HostTimes{}, 2'345.0, ""};
  // HDR was not set, so only 4:4:4 is named. The fourth line keeps its newline though no host
  // sending line follows.
  const std::string want =
      "route lan · 59.5 fps · receiving 0.8 Mbps · loss 0.13% · dropped 2 · 4:4:4\n"
      "decode 1.23 ms · present 0.50 ms · capture->glass 33.3 ms (p100 48.1)\n"
      "audio buffer 35 of 40 ms · late up to 7 ms · speed -35 ppm · concealed 3 · gaps 1\n"
      "host capture 0.0 encode 0.0 send 0.0 ms · rtt 12.3 ms · jitter 2.3 ms\n";
  EXPECT_EQ(overlay_text(s, f), want);
}

TEST(SessionStatsOverlay, HostSendingLineAndUnreadableMessages) {
  StatsCounters shared;
  SessionStats stats(shared, 0, "lan", false);
  stats.on_sending_status(stats_sending_status(true, ""));
  EXPECT_EQ(stats.host_sending(), "host sending 6000 of 8000 kbps · fec 12% smooth · loss 1.25%");
  auto broken = stats_sending_status(false, "x");
  broken[2] = 9;  // another version
  stats.on_sending_status(broken);
  // One byte is shorter than the fixed part, so it must be refused before any field is read.
  stats.on_sending_status(Bytes{1});
  EXPECT_EQ(stats.host_sending(), "host sending 6000 of 8000 kbps · fec 12% smooth · loss 1.25%")
      << "a status that does not read leaves the line";
}

}  // namespace
}  // namespace brindlet_player::net
