// The playout's render call and its decoding steps. Everything here after
// `create` runs on the device's real-time thread: no lock, no wait, no
// allocation; libopus decodes into the scratch made at creation.
#include <opus_multistream.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

#include "brindlet_media/clock.hpp"
#include "brindlet_player/audio.hpp"

namespace brindlet_player::audio {
namespace {

constexpr std::uint32_t kRingFrames = kDecodeRate;  // one second of decoded audio
constexpr int kLargestOpusFrame = 5760;             // 120 ms at 48 kHz
constexpr std::uint32_t kFadeFrames = 96;
constexpr std::uint32_t kCrossfadeFrames = 240;
constexpr std::uint32_t kTrimSlack = 5760;  // 120 ms beyond the target before trimming
constexpr std::int64_t kSpeedLimitPpm = 5000;
constexpr double kQuarterTurn = std::numbers::pi / 2.0;

std::int16_t signed_distance(std::uint16_t from, std::uint16_t to) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(to - from));
}

}  // namespace

std::expected<std::unique_ptr<AudioPlayout>, std::string> AudioPlayout::create(const OpusLayout& layout,
                                                                               std::uint16_t device_channels,
                                                                               std::uint32_t device_rate, Links links) {
  std::unique_ptr<AudioPlayout> p(new AudioPlayout());
  p->slots_ = std::make_unique<JitterSlot[]>(kJitterSlots);
  int error = OPUS_OK;
  p->decoder_ = opus_multistream_decoder_create(static_cast<opus_int32>(kDecodeRate), layout.channels, layout.streams,
                                                layout.coupled_streams, layout.mapping.data(), &error);
  if (p->decoder_ == nullptr || error != OPUS_OK) {
    if (p->decoder_ != nullptr) opus_multistream_decoder_destroy(p->decoder_);
    p->decoder_ = nullptr;
    return std::unexpected("opus multistream decoder " + describe(layout) + " (" + std::to_string(error) + ")");
  }
  p->channels_ = layout.channels;
  p->pcm_ = std::make_unique<float[]>(std::size_t{layout.channels} * kLargestOpusFrame);
  p->ring_ = std::make_unique<float[]>(std::size_t{layout.channels} * kRingFrames);
  p->device_channels_ = std::max<std::uint16_t>(device_channels, 1);
  p->set_device_rate(device_rate);
  p->shared_ = std::move(links.shared);
  p->packets_ = std::move(links.packets);
  p->log_ = std::move(links.log);
  p->tap_ = std::move(links.tap);
  p->shared_->target_ms.store(20, std::memory_order_relaxed);
  return p;
}

AudioPlayout::~AudioPlayout() {
  if (decoder_ != nullptr) opus_multistream_decoder_destroy(decoder_);
}

void AudioPlayout::set_device_rate(std::uint32_t rate) {
  device_rate_ = rate;
  step_ = static_cast<double>(kDecodeRate) / static_cast<double>(std::max<std::uint32_t>(rate, 1));
}

void AudioPlayout::attach_evidence(LogRing::Producer log, SampleRing::Producer tap) {
  log_ = std::move(log);
  tap_ = std::move(tap);
}

void AudioPlayout::log(char kind, std::uint16_t seq, std::int64_t ts_us, std::int64_t arrived_us,
                       std::uint32_t queued) {
  if (!log_) return;
  PacketLogEntry e;
  e.ts_us = ts_us;
  e.arrived_us = arrived_us;
  e.now_us = static_cast<std::int64_t>(brindlet_media::now_us());
  e.queued = queued;
  e.seq = seq;
  e.kind = static_cast<std::uint8_t>(kind);
  if (!log_.push(e)) shared_->log_skipped.fetch_add(1, std::memory_order_relaxed);
}

void AudioPlayout::hand_to_tap(std::span<const float> buffer) {
  if (!tap_) return;
  if (tap_.room() < buffer.size()) {  // the whole buffer or nothing
    shared_->tap_skipped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  for (float s : buffer) (void)tap_.push(s);
}

std::uint32_t AudioPlayout::packets_ahead() const {
  if (!has_next_) return 0;
  std::uint32_t n = 0;
  for (std::size_t i = 0; i < kJitterSlots; ++i) {
    if (slots_[i].occupied != 0 && signed_distance(next_, slots_[i].packet.seq) >= 0) ++n;
  }
  return n;
}

double AudioPlayout::decayed_jitter() const {
  const double elapsed = static_cast<double>(clock_ - jitter_at_);
  return jitter_ms_ * std::exp(-elapsed / static_cast<double>(std::max<std::uint32_t>(device_rate_, 1)) / 6.0);
}

std::int64_t AudioPlayout::target_ms() const {
  return std::clamp<std::int64_t>(static_cast<std::int64_t>(std::ceil(decayed_jitter())) + 15, 20, 500);
}

void AudioPlayout::note_arrival(std::int64_t ts_us, std::int64_t arrived_us) {
  if (ts_us == 0) return;
  const std::int64_t delay = arrived_us - ts_us;
  history_[history_next_] = delay;
  history_next_ = (history_next_ + 1) % history_.size();
  history_count_ = std::min<std::uint32_t>(history_count_ + 1, history_.size());
  std::int64_t base = std::numeric_limits<std::int64_t>::max();
  for (std::uint32_t i = 0; i < history_count_; ++i) base = std::min(base, history_[i]);
  double extra = std::max(static_cast<double>(delay - base) / 1000.0, 0.0);
  const double decayed = decayed_jitter();
  // A single late spike counts half beyond 100 ms over the estimate, so one
  // stall does not hold the delay high for the next seconds.
  if (!priming_ && extra > decayed + 100.0) extra = decayed + 100.0 + (extra - decayed - 100.0) * 0.5;
  jitter_ms_ = std::max(decayed, extra);
  jitter_at_ = clock_;
}

void AudioPlayout::reset_to(std::uint16_t seq) {
  for (std::size_t i = 0; i < kJitterSlots; ++i) slots_[i].occupied = 0;
  next_ = seq;
  begin_seam();
  history_count_ = 0;
  history_next_ = 0;
  jitter_ms_ = 0;
}

void AudioPlayout::store(const AudioPacket& packet) {
  JitterSlot& slot = slots_[packet.seq % kJitterSlots];
  if (slot.occupied != 0 && slot.packet.seq == packet.seq) return;  // a duplicate
  note_arrival(packet.ts_us, packet.arrived_us);
  slot.packet = packet;
  slot.occupied = 1;
}

void AudioPlayout::intake() {
  while (true) {
    const std::optional<AudioPacket> got = packets_.pop();
    if (!got) return;
    const AudioPacket& packet = *got;
    log('p', packet.seq, packet.ts_us, packet.arrived_us, queued());
    if (!has_next_) {
      has_next_ = true;
      next_ = packet.seq;
    }
    const std::int16_t behind = signed_distance(packet.seq, next_);
    if (behind > 0) {
      // Older than what plays next. The 16-bit difference never reaches 256
      // only for a late packet; a larger one means the host restarted.
      if (behind < 256) {
        note_arrival(packet.ts_us, packet.arrived_us);
        continue;
      }
      reset_to(packet.seq);
    } else if (static_cast<std::uint16_t>(packet.seq - next_) >= kJitterSlots) {
      reset_to(packet.seq);
    }
    store(packet);
  }
}

// A seam (a trim, a skip over losses, a restart) blends the audio still
// pending into what is decoded next. The pending tail is often only a few
// frames long (a short device period leaves little decoded ahead), and a blend
// over so few frames is a click; the old audio is then first continued by the
// decoder's own loss concealment, so that a whole cross-fade's worth fades out.
void AudioPlayout::begin_seam() {
  if (pending_ == 0 || crossfade_) return;
  if (pending_ < kCrossfadeFrames) {
    // Concealment runs in whole 2.5 ms steps.
    constexpr std::uint32_t kConcealStep = kDecodeRate / 400;
    const std::uint32_t short_by = kCrossfadeFrames - pending_;
    const int frames = static_cast<int>((short_by + kConcealStep - 1) / kConcealStep * kConcealStep);
    const int n = opus_multistream_decode_float(decoder_, nullptr, 0, pcm_.get(), frames, 0);
    append(static_cast<std::size_t>(std::max(n, 0)));
  }
  crossfade_ = true;
}

void AudioPlayout::append(std::size_t frames) {
  const std::size_t c = channels_;
  std::size_t from = 0;
  if (crossfade_) {
    crossfade_ = false;
    const std::size_t m = std::min<std::size_t>({pending_, frames, kCrossfadeFrames});
    for (std::size_t j = 0; j < m; ++j) {
      // Equal power (keep² + take² = 1) along a raised-cosine path, so that
      // both weights leave and reach their ends with no slope: a square-root
      // ramp starts the new audio at a few per cent at once, a step of its own.
      const double w = (static_cast<double>(j) + 0.5) / static_cast<double>(m);
      const double angle = kQuarterTurn * (0.5 - 0.5 * std::cos(std::numbers::pi * w));
      const float keep = static_cast<float>(std::cos(angle));
      const float take = static_cast<float>(std::sin(angle));
      const std::size_t at = (read_pos_ + pending_ - m + j) % kRingFrames;
      for (std::size_t ch = 0; ch < c; ++ch) {
        float& old = ring_[at * c + ch];
        old = keep * old + take * pcm_[j * c + ch];
      }
    }
    from = m;
  }
  // A full ring loses its oldest frames to make room.
  std::size_t rest = frames - from;
  if (rest > kRingFrames) {  // more than the ring holds: only the newest second stays
    from += rest - kRingFrames;
    rest = kRingFrames;
  }
  if (pending_ + rest > kRingFrames) {
    const std::size_t drop = pending_ + rest - kRingFrames;
    read_pos_ = static_cast<std::uint32_t>((read_pos_ + drop) % kRingFrames);
    pending_ -= static_cast<std::uint32_t>(drop);
  }
  // Copied in at most two runs, split where the ring wraps.
  while (rest > 0) {
    const std::size_t at = (read_pos_ + pending_) % kRingFrames;
    const std::size_t run = std::min(rest, kRingFrames - at);
    std::memcpy(&ring_[at * c], &pcm_[from * c], run * c * sizeof(float));
    pending_ += static_cast<std::uint32_t>(run);
    from += run;
    rest -= run;
  }
}

bool AudioPlayout::decode_next(bool allow_concealment) {
  if (!has_next_) return false;
  while (true) {
    JitterSlot& slot = slots_[next_ % kJitterSlots];
    if (slot.occupied != 0 && slot.packet.seq == next_) {
      slot.occupied = 0;
      concealed_in_row_ = 0;
      shared_->decoded.fetch_add(1, std::memory_order_relaxed);
      const AudioPacket& packet = slot.packet;
      log('d', packet.seq, packet.ts_us, packet.arrived_us, pending_);
      // A length the wire format cannot carry is a broken packet: no audio.
      int n = 0;
      if (packet.len <= kMaxPacketBytes) {
        n = opus_multistream_decode_float(decoder_, packet.data.data(), packet.len, pcm_.get(), kLargestOpusFrame, 0);
      }
      ++next_;
      append(static_cast<std::size_t>(std::max(n, 0)));
      return true;
    }
    if (!allow_concealment) return false;
    const std::uint32_t ahead = packets_ahead();
    const std::uint8_t limit = ahead > 0 ? 2 : 6;
    if (concealed_in_row_ < limit) {
      ++concealed_in_row_;
      shared_->concealed.fetch_add(1, std::memory_order_relaxed);
      log('c', next_, 0, 0, pending_);
      const JitterSlot& successor = slots_[static_cast<std::uint16_t>(next_ + 1) % kJitterSlots];
      int n = 0;
      if (successor.occupied != 0 && successor.packet.seq == static_cast<std::uint16_t>(next_ + 1) &&
          successor.packet.len <= kMaxPacketBytes) {
        n = opus_multistream_decode_float(decoder_, successor.packet.data.data(), successor.packet.len, pcm_.get(),
                                          kPacketFrames, 1);
      } else {
        n = opus_multistream_decode_float(decoder_, nullptr, 0, pcm_.get(), kPacketFrames, 0);
      }
      // With nothing later queued the packet may be late rather than lost: it
      // keeps its place and, if it comes, plays after the concealment, the
      // sound from then on 10 ms later. Passed over, it would be dropped as
      // late; a path whose delay rose to just where the sound plays then lost
      // every other packet to concealment for seconds, as the queue, never
      // running dry, was not primed again. A packet that is lost is passed
      // over once a later one waits.
      if (ahead > 0) ++next_;
      append(static_cast<std::size_t>(std::max(n, 0)));
      return true;
    }
    if (ahead == 0) return false;
    // Too many losses in a row while later packets wait: jump to the next one
    // held and blend into it.
    concealed_in_row_ = 0;
    begin_seam();
    for (std::uint16_t d = 1; d <= kJitterSlots; ++d) {
      const std::uint16_t s = static_cast<std::uint16_t>(next_ + d);
      const JitterSlot& candidate = slots_[s % kJitterSlots];
      if (candidate.occupied != 0 && candidate.packet.seq == s) {
        next_ = s;
        break;
      }
    }
  }
}

void AudioPlayout::publish_stats() {
  shared_->queue_ms.store(static_cast<std::int64_t>(queued()) * 1000 / kDecodeRate, std::memory_order_relaxed);
  shared_->target_ms.store(target_ms(), std::memory_order_relaxed);
  shared_->jitter_ms.store(std::llround(decayed_jitter()), std::memory_order_relaxed);
  shared_->speed_ppm.store(speed_ppm_, std::memory_order_relaxed);
}

void map_channels(std::span<const float> decoded, std::span<float> device) {
  const std::size_t d = decoded.size();
  const std::size_t e = device.size();
  if (e == 0 || d == 0) return;
  if (e != 1 && d > e) {
    constexpr float k = 0.70710677F;
    const bool six = d >= 6;
    const bool eight = d == 8;
    const float l = decoded[0] + k * decoded[2] + (six ? k * decoded[4] : 0.0F) + (eight ? k * decoded[6] : 0.0F);
    const float r = decoded[1] + k * decoded[2] + (six ? k * decoded[5] : 0.0F) + (eight ? k * decoded[7] : 0.0F);
    const float norm = 1.7071068F + (six ? k : 0.0F) + (eight ? k : 0.0F);
    std::fill(device.begin(), device.end(), 0.0F);
    device[0] = l / norm;
    device[1] = r / norm;
    return;
  }
  if (d == 1) {
    std::fill(device.begin(), device.end(), decoded[0]);
    return;
  }
  for (std::size_t j = 0; j < e; ++j) device[j] = j < d ? decoded[j] : 0.0F;
}

void AudioPlayout::render(std::span<float> buffer) { render_at(buffer, brindlet_media::now_us()); }

void AudioPlayout::render_at(std::span<float> buffer, std::uint64_t now_us) {
  const std::size_t e = device_channels_;
  const std::size_t frames = buffer.size() / e;
  std::fill(buffer.begin(), buffer.end(), 0.0F);

  // 0. A call later than the device's buffer lasts: the device ran dry since
  // the last one and played a gap. It counts as an underrun like one of ours,
  // and the sound comes back with a fade-in instead of a second click.
  // How deep the buffer is comes from the device's first fill: it calls for
  // buffers back to back until it holds what it was granted (PulseAudio grants
  // less than asked on some machines), then once a period.
  const std::uint64_t device_hz = std::max<std::uint32_t>(device_rate_, 1);
  const std::uint64_t period_us = std::uint64_t{static_cast<std::uint32_t>(frames)} * 1'000'000 / device_hz;
  if (device_buffer_frames_ > 0 && device_depth_ == 0) {
    if (last_call_us_ != 0 && now_us >= last_call_us_ + period_us / 2) {
      device_depth_ = first_fill_;
    } else {
      first_fill_ += static_cast<std::uint32_t>(frames);
    }
  }
  // A call is late only past two periods as well: on a busy machine the first
  // fill's calls can come a period apart, so that the buffer is taken for a
  // single period, and every call a little late would then count as a gap of
  // the device and fade the sound in again, a buzz of fade-ins every few
  // milliseconds. The cost: a device that truly holds one period is not seen
  // to run dry for less than a period.
  if (device_depth_ > 0 && !priming_ && now_us > last_call_us_) {
    const std::uint64_t lasts_us = std::max(std::uint64_t{device_depth_} * 1'000'000 / device_hz, 2 * period_us);
    if (now_us - last_call_us_ > lasts_us) {
      shared_->underruns.fetch_add(1, std::memory_order_relaxed);
      shared_->late_calls.fetch_add(1, std::memory_order_relaxed);
      log('u', 0, 0, 0, pending_);
      fade_in_ = kFadeFrames;
    }
  }
  last_call_us_ = now_us;

  // 1. Intake.
  intake();

  // 2. Target delay.
  const std::int64_t target = target_ms();
  const std::uint32_t target_frames = static_cast<std::uint32_t>(target) * 48;

  // 3. Trimming: far more queued than the target drops whole packets from the front.
  if (queued() > target_frames + kTrimSlack) {
    // Sound that plays on fades out over a whole cross-fade: when little is
    // pending, the packets next in line continue it first.
    while (pending_ > 0 && pending_ < kCrossfadeFrames && packets_ahead() > 2 && decode_next(false)) {
    }
    std::uint32_t excess = queued() - target_frames;
    std::uint32_t dropped = 0;
    bool last_dropped = false;  // the last packet dropped still sits in its slot
    while (has_next_ && excess >= kPacketFrames && packets_ahead() >= 2) {
      if (last_dropped) slots_[static_cast<std::uint16_t>(next_ - 1) % kJitterSlots].occupied = 0;
      last_dropped = true;
      ++next_;
      excess -= kPacketFrames;
      dropped += kPacketFrames;
    }
    if (dropped > 0) {
      begin_seam();
      // The decoder predicts each packet from the one before: the last packet
      // dropped is decoded unheard, so that the first one heard after the cut
      // comes out clean instead of with a burst of wrong band levels.
      JitterSlot& before = slots_[static_cast<std::uint16_t>(next_ - 1) % kJitterSlots];
      if (before.occupied != 0 && before.packet.seq == static_cast<std::uint16_t>(next_ - 1) &&
          before.packet.len <= kMaxPacketBytes) {
        // Only the decoder's state matters here; a packet it cannot read
        // leaves that as concealment would.
        [[maybe_unused]] const int unheard = opus_multistream_decode_float(
            decoder_, before.packet.data.data(), before.packet.len, pcm_.get(), kLargestOpusFrame, 0);
      }
      before.occupied = 0;
      shared_->trimmed_frames.fetch_add(dropped, std::memory_order_relaxed);
      log('t', 0, 0, 0, dropped);
    }
  }

  // A seam (a trim, or a restart met in the intake) blends into the next audio
  // now, while the tail made ready to fade out is still all pending: decoded
  // in a later call, the blend would span only what is left of it by then.
  if (crossfade_ && !priming_) (void)decode_next(false);

  // 4. Speed: 80 ppm per millisecond of excess, within ±5000.
  const double excess_frames = static_cast<double>(queued()) - static_cast<double>(target_frames);
  speed_ppm_ = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::round(excess_frames * 1000.0 / 48000.0 * 80.0)),
                                        -kSpeedLimitPpm, kSpeedLimitPpm);
  const double rate = step_ * (1.0 + static_cast<double>(speed_ppm_) / 1e6);
  const std::uint32_t need = static_cast<std::uint32_t>(std::ceil(rate * static_cast<double>(frames))) + 2;

  auto finish = [&] {
    clock_ += frames;
    publish_stats();
    hand_to_tap(buffer);
    if (shared_->muted.load(std::memory_order_relaxed)) std::fill(buffer.begin(), buffer.end(), 0.0F);
  };

  // 5. Priming: nothing plays until the target (or this call's need) is decoded.
  // A packet missing at the head while later ones wait is repaired as in
  // playing (from its successor's redundancy, else concealed): waiting for it
  // would keep the sound off until the queue grew past the trimming slack,
  // 120 ms of silence for one packet lost just after an underrun.
  if (priming_) {
    const std::uint32_t need2 = std::max(target_frames, need);
    while (pending_ < need2 && (decode_next(false) || (packets_ahead() > 0 && decode_next(true)))) {
    }
    if (pending_ < need2) {
      finish();
      return;
    }
    priming_ = false;
    fade_in_ = kFadeFrames;
    log('r', 0, 0, 0, pending_);
  }

  // 6. Decoding, with concealment.
  while (pending_ < need && decode_next(true)) {
  }
  std::size_t out = frames;
  const bool underrun = pending_ < need;
  if (underrun) {
    shared_->underruns.fetch_add(1, std::memory_order_relaxed);
    priming_ = true;
    log('u', 0, 0, 0, pending_);
    const double playable = std::max(static_cast<double>(pending_) - 2.0, 0.0);
    out = std::min(frames, static_cast<std::size_t>(std::floor(playable / rate)));
  }
  shared_->played_frames.fetch_add(
      std::min<std::uint64_t>(pending_, static_cast<std::uint64_t>(rate * static_cast<double>(out))),
      std::memory_order_relaxed);

  // 7. Output: interpolated, faded, mapped onto the device's channels.
  const std::size_t c = channels_;
  std::array<float, 8> frame{};
  for (std::size_t i = 0; i < frames; ++i) {
    if (i >= out || pending_ <= 1) continue;
    float gain = 1.0F;
    if (fade_in_ > 0) {
      gain = 1.0F - static_cast<float>(fade_in_) / static_cast<float>(kFadeFrames);
      --fade_in_;
    }
    if (underrun && out - i <= kFadeFrames) gain *= static_cast<float>(out - i) / static_cast<float>(kFadeFrames);
    const float f = static_cast<float>(frac_);
    const float* a = &ring_[std::size_t{read_pos_} * c];
    const float* b = &ring_[((read_pos_ + 1) % kRingFrames) * c];
    if (c == e) {  // the common case: the device has the stream's channels
      float* to = &buffer[i * e];
      for (std::size_t ch = 0; ch < c; ++ch) to[ch] = gain * ((1.0F - f) * a[ch] + f * b[ch]);
    } else {
      for (std::size_t ch = 0; ch < c; ++ch) frame[ch] = gain * ((1.0F - f) * a[ch] + f * b[ch]);
      map_channels(std::span<const float>(frame.data(), c), buffer.subspan(i * e, e));
    }
    frac_ += rate;
    while (frac_ >= 1.0 && pending_ > 1) {
      frac_ -= 1.0;
      read_pos_ = (read_pos_ + 1) % kRingFrames;
      --pending_;
    }
  }

  // 8. After an underrun the remainder is dropped; playing resumes primed.
  if (underrun) {
    read_pos_ = (read_pos_ + pending_) % kRingFrames;
    pending_ = 0;
    frac_ = 0;
  }

  // 9.
  finish();
}

}  // namespace brindlet_player::audio
