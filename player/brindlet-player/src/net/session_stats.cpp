#include "brindlet_player/net/session_stats.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <mutex>

#include <fmt/format.h>

namespace brindlet_player::net {

namespace {

// "·" between the overlay's items.
constexpr std::string_view dot = " \u00b7 ";

std::uint32_t cap_u32(std::uint64_t v) { return v > 0xFFFFFFFFU ? 0xFFFFFFFFU : static_cast<std::uint32_t>(v); }
std::uint32_t cap_u32(double v) {
  if (!(v > 0)) return 0;
  return v >= 4294967295.0 ? 0xFFFFFFFFU : static_cast<std::uint32_t>(v);
}

// A difference of two readings of a counter that only grows; 0 when it went
// backwards (a counter started afresh).
std::uint64_t since(std::uint64_t now, std::uint64_t before) { return now >= before ? now - before : 0; }

template <class T>
T take(std::atomic<T>& counter) {
  return counter.exchange(0, std::memory_order_relaxed);
}

template <class T>
T read(const std::atomic<T>& value) {
  return value.load(std::memory_order_relaxed);
}

}  // namespace

ReceptionCounters reception_counters(const brindlet_msp::reassembly::Counters& c) noexcept {
  ReceptionCounters counters;
  counters.bytes = c.bytes;
  counters.packets = c.packets;
  counters.lost = c.lost;
  counters.completed = c.completed;
  counters.abandoned = c.abandoned;
  counters.keyframes = c.keyframes;
  counters.newest_unit = c.last_completed_unit;
  return counters;
}

std::string host_sending_line(const brindlet_msp::SendingStatus& status) {
  std::string line = fmt::format("host sending {} of {} kbps{}fec {}% {}{}loss {:.2f}%", status.send_kbps,
                                 status.allowed_kbps, dot, static_cast<int>(status.fec_percent),
                                 status.smooth() ? "smooth" : "burst", dot, status.loss_hundredths / 100.0);
  if (!status.text.empty()) {
    line += dot;
    line += status.text;
  }
  return line;
}

std::string overlay_text(const Event::Stats& s, const OverlayFacts& f) {
  std::string out;
  out.reserve(400 + f.host_sending.size());
  auto it = std::back_inserter(out);
  fmt::format_to(it, "route {}{}{}{} fps{}receiving {:.1f} Mbps{}loss {:.2f}%{}dropped {}", f.route,
                 f.sealed ? " (sealed)" : "", dot, s.fps, dot, s.bitrate_kbps / 1000.0, dot, s.loss_pct, dot,
                 s.dropped_frames);
  if (s.shown_hdr) fmt::format_to(it, "{}HDR", dot);
  if (s.shown_444) fmt::format_to(it, "{}4:4:4", dot);
  out += '\n';
  fmt::format_to(it, "decode {:.2f} ms{}present {:.2f} ms{}capture->glass {:.1f} ms (p100 {:.1f})\n", s.decode_ms, dot,
                 s.present_ms, dot, s.capture_to_glass_ms, f.capture_to_glass_max_ms);
  fmt::format_to(it, "audio buffer {} of {} ms{}late up to {} ms{}speed {:+} ppm{}concealed {}{}gaps {}\n",
                 s.audio_queue_ms, s.audio_target_ms, dot, s.audio_jitter_ms, dot, s.audio_speed_ppm, dot,
                 s.audio_concealed, dot, s.audio_underruns);
  fmt::format_to(it, "host capture {:.1f} encode {:.1f} send {:.1f} ms{}rtt {:.1f} ms{}jitter {:.1f} ms\n",
                 f.host.capture_us / 1000.0, f.host.encode_us / 1000.0, f.host.send_us / 1000.0, dot, s.rtt_ms, dot,
                 f.jitter_us / 1000.0);
  out += f.host_sending;
  return out;
}

std::optional<std::uint64_t> report_round_trip_us(std::optional<std::chrono::nanoseconds> quic,
                                                  std::optional<std::uint64_t> clock_sample_us) {
  if (quic) return quic->count() < 0 ? 0 : static_cast<std::uint64_t>(quic->count() / 1000);
  return clock_sample_us;
}

SessionStats::SessionStats(StatsCounters& shared, std::uint64_t start_us, std::string route, bool sealed)
    : shared_(shared), route_(std::move(route)), sealed_(sealed), last_report_us_(start_us), last_stats_us_(start_us) {}

void SessionStats::on_unit(std::uint64_t first_arrival_us, std::uint64_t host_time_us) {
  if (host_time_us == 0) return;
  const auto transit = static_cast<std::int64_t>(first_arrival_us - host_time_us);
  if (previous_transit_) {
    const auto change =
        static_cast<std::int64_t>(static_cast<std::uint64_t>(transit) - static_cast<std::uint64_t>(*previous_transit_));
    jitter_us_ += (std::fabs(static_cast<double>(change)) - jitter_us_) / 16.0;
  }
  previous_transit_ = transit;
}

ReceiverReport SessionStats::report(std::uint16_t video_track, const ReceptionCounters& counters,
                                    std::optional<std::uint64_t> rtt_us, std::uint64_t now_us) {
  // 1. The picture counters of the video and render threads.
  const std::uint64_t decode_sum = take(shared_.decode_sum_us);
  const std::uint64_t decode_count = take(shared_.decode_count);
  const std::uint64_t present_sum = take(shared_.present_sum_us);
  const std::uint64_t present_count = take(shared_.present_count);
  const std::uint32_t dropped = take(shared_.dropped_pictures);
  const std::uint16_t dropped_capped = dropped > 65535 ? 65535 : static_cast<std::uint16_t>(dropped);

  // 2. The round trip this report tells.
  rtt_us_ = rtt_us;
  shared_.rtt_us.store(rtt_us.value_or(0), std::memory_order_relaxed);

  // 3. The reassembler's progress since the previous report.
  const ReceptionCounters d{since(counters.bytes, previous_.bytes),
                            since(counters.packets, previous_.packets),
                            since(counters.lost, previous_.lost),
                            since(counters.completed, previous_.completed),
                            since(counters.abandoned, previous_.abandoned),
                            since(counters.keyframes, previous_.keyframes),
                            counters.newest_unit};

  // 4. Into the statistics.
  acc_.bytes += d.bytes;
  acc_.received += d.packets;
  acc_.lost += d.lost;
  acc_.abandoned += d.abandoned;
  acc_.dropped_pictures += dropped_capped;
  acc_.decode_sum_us += static_cast<double>(decode_sum);
  acc_.decode_count += decode_count;
  acc_.present_sum_us += static_cast<double>(present_sum);
  acc_.present_count += present_count;

  // 5. The report.
  ReceiverReport r;
  r.track = video_track;
  r.interval_ms = report_interval_ms(last_report_us_, now_us);
  r.decode_100us = mean_100us(static_cast<double>(decode_sum), decode_count);
  r.bytes = cap_u32(d.bytes);
  r.packets_received = cap_u32(d.packets);
  r.packets_lost = cap_u32(d.lost);
  r.units_completed = cap_u32(d.completed);
  r.units_abandoned = cap_u32(d.abandoned);
  r.keyframes = cap_u32(d.keyframes);
  r.rtt_us = cap_u32(rtt_us.value_or(0));
  r.jitter_us = cap_u32(jitter_us_);
  r.present_100us = mean_100us(static_cast<double>(present_sum), present_count);
  r.dropped_pictures = dropped_capped;
  r.newest_unit = counters.newest_unit;
  previous_ = counters;
  last_report_us_ = now_us;
  return r;
}

std::optional<Event::Stats> SessionStats::stats(std::uint64_t now_us) {
  if (now_us < last_stats_us_ || now_us - last_stats_us_ < stats_period_us) return std::nullopt;
  const double e = std::max(static_cast<double>(now_us - last_stats_us_) / 1e6, 0.001);
  const auto ms = [](double us) { return static_cast<float>(us / 1000.0); };

  const std::uint64_t c2g_sum = take(shared_.capture_to_glass_sum_us);
  const std::uint64_t c2g_count = take(shared_.capture_to_glass_count);
  const std::uint64_t c2g_max = take(shared_.capture_to_glass_max_us);
  auto& audio = shared_.audio;

  Event::Stats s;
  s.rtt_ms = ms(static_cast<double>(rtt_us_.value_or(0)));
  const std::uint64_t accounted = acc_.received + acc_.lost;
  s.loss_pct = accounted == 0 ? 0.0F
                              : static_cast<float>(100.0 * static_cast<double>(acc_.lost) /
                                                   static_cast<double>(accounted));
  s.decode_ms = ms(acc_.decode_sum_us / static_cast<double>(std::max<std::uint64_t>(acc_.decode_count, 1)));
  s.bitrate_kbps = cap_u32(static_cast<double>(acc_.bytes) * 8.0 / 1000.0 / e);
  s.fps = static_cast<float>(static_cast<double>(acc_.present_count) / e);
  s.present_ms = ms(acc_.present_sum_us / static_cast<double>(std::max<std::uint64_t>(acc_.present_count, 1)));
  s.capture_to_glass_ms =
      c2g_count == 0 ? 0.0F : ms(static_cast<double>(c2g_sum) / static_cast<double>(c2g_count));
  s.dropped_frames = cap_u32(acc_.abandoned + acc_.dropped_pictures);
  s.decoded_fps = static_cast<float>(static_cast<double>(acc_.decode_count) / e);
  s.decode_gap_max_ms = ms(static_cast<double>(take(shared_.decode_gap_max_us)));
  s.recoveries = take(shared_.recoveries);
  s.audio_packets = take(shared_.audio_packets);
  s.audio_decoded = cap_u32(take(audio.decoded));
  s.audio_played_ms = static_cast<float>(static_cast<double>(take(audio.played_frames)) / 48.0);
  s.audio_underruns = cap_u32(take(audio.underruns));
  s.audio_concealed = cap_u32(take(audio.concealed));
  s.audio_trimmed_ms = static_cast<float>(static_cast<double>(take(audio.trimmed_frames)) / 48.0);
  s.audio_queue_ms = static_cast<float>(read(audio.queue_ms));
  s.audio_target_ms = static_cast<float>(read(audio.target_ms));
  s.audio_jitter_ms = static_cast<float>(read(audio.jitter_ms));
  s.audio_speed_ppm = static_cast<std::int32_t>(
      std::clamp<std::int64_t>(read(audio.speed_ppm), INT32_MIN, INT32_MAX));
  s.voice_sent = take(shared_.voice_sent);
  s.voice_unsent = take(shared_.voice_unsent);
  s.voice_gap_max_ms = ms(static_cast<double>(take(shared_.voice_gap_max_us)));
  s.occluded_frames = take(shared_.occluded_pictures);
  s.covered = read(shared_.covered);
  s.model_stalls = read(shared_.model_stalls);
  s.model_renewals = read(shared_.model_renewals);
  s.shown_hdr = read(shared_.shown_hdr);
  s.shown_444 = read(shared_.shown_444);

  last_stats_us_ = now_us;
  acc_ = Accumulated{};

  if (read(shared_.overlay)) {
    overlay_ = overlay_text(s, OverlayFacts{route_, sealed_, static_cast<double>(c2g_max) / 1000.0, host_times_,
                                            jitter_us_, host_sending_});
    ++overlay_builds_;
    {
      std::lock_guard lock(shared_.overlay_mutex);
      shared_.overlay_text.assign(overlay_);
    }
    shared_.overlay_generation.fetch_add(1, std::memory_order_release);
  }
  return s;
}

void SessionStats::on_sending_status(std::span<const std::uint8_t> body) {
  const auto status = brindlet_msp::SendingStatus::parse(body);
  if (status) host_sending_ = host_sending_line(*status);
}

void SessionStats::on_host_timing(std::span<const std::uint8_t> body) {
  const auto timing = brindlet_msp::HostTiming::parse(body);
  if (!timing) return;
  host_times_ = HostTimes{static_cast<double>(timing->capture_us()), static_cast<double>(timing->encode_us()),
                          static_cast<double>(timing->send_us())};
}

}  // namespace brindlet_player::net
