/*
 * Turns numbered Opus packets that arrive unevenly into a steady run of decoded frames for one
 * session. store widens the sequence number, updates the arrival statistics and files the packet
 * in a ring of slots; pull takes the next frame, or makes a substitute, and appends it to the
 * sample ring. Playout goes from idle to buffering with the first packet, to playing once the
 * target depth is reached, and back to idle when the buffer runs dry. The target depth follows the
 * measured jitter.
 */
#include "brindlet_voice/jitter.hpp"

#include <opus.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

namespace brindlet_voice {
namespace {

// Starting high leaves room below the first packet: if sequence 0 comes first and 65535 after it,
// the distance -1 gives 2^32 - 1 instead of wrapping below zero.
constexpr std::uint64_t first_base = std::uint64_t{1} << 32;
constexpr std::int64_t restart_distance = 100;
constexpr std::int64_t jitter_gap_us = 1'000'000;
constexpr double peak_decay = 0.9996666666666667;  // 1 - 1/3000
constexpr double peak_ceiling_us = 80'000.0;

/// The signed 16-bit distance from the low 16 bits of `last` to `seq`.
std::int64_t seq_distance(std::uint64_t last, std::uint16_t seq) noexcept {
  // The 16-bit wrap cancels out: from 65535 to 2 is 3, and from 2 to 65535 is -3.
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(seq - static_cast<std::uint16_t>(last)));
}

}  // namespace

std::string opus_failure(std::string_view call, int code) {
  return fmt::format("{}: {} ({})", call, opus_strerror(code), code);
}

void OpusDecoderFree::operator()(OpusDecoder* decoder) const noexcept { opus_decoder_destroy(decoder); }

// Target depth in ms, kept within 20 to 120 and at least 10 above the period. Jitter 4000 µs, peak
// 15000 µs and period 10 give max(12, 25) + 10 = 35.
std::uint32_t target_rule(double jitter_us, double peak_us, std::uint32_t period_ms) noexcept {
  const double from_peak = peak_us > 0 ? peak_us + 10'000.0 : 0.0;
  const double want_ms = std::round(std::max(3.0 * jitter_us, from_peak) / 1000.0 + 10.0);
  // Sender times are untrusted: a wild transit must not overflow the conversion.
  const std::uint64_t want = want_ms >= 1e6 ? 1'000'000 : static_cast<std::uint64_t>(std::max(want_ms, 0.0));
  const std::uint64_t floor = std::uint64_t{period_ms} + 10;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(120, std::max<std::uint64_t>(20, std::max(want, floor))));
}

std::expected<std::unique_ptr<SessionVoice>, std::string> SessionVoice::create() {
  int error = OPUS_OK;
  OpusDecoder* decoder = opus_decoder_create(static_cast<opus_int32>(voice_rate), 1, &error);
  if (decoder == nullptr || error != OPUS_OK) {
    if (decoder != nullptr) opus_decoder_destroy(decoder);
    return std::unexpected(opus_failure("opus_decoder_create", error));
  }
  std::unique_ptr<SessionVoice> voice(new SessionVoice());
  voice->decoder.reset(decoder);
  return voice;
}

// Counts the span from next to last including holes: next 5 and last 7 give 30 ms, even if 6 is
// missing.
std::uint64_t SessionVoice::buffered_ms() const noexcept {
  if (!has_last || next > last + 1) return 0;
  return (last + 1 - next) * 10;
}

// Frames share slots modulo slot_count, so the stored number must match as well.
VoiceSlot* SessionVoice::holding(std::uint64_t e) noexcept {
  VoiceSlot& slot = slots[e % slot_count];
  return slot.present && slot.seq == e ? &slot : nullptr;
}

void SessionVoice::restart() noexcept {
  for (auto& slot : slots) slot.present = false;
  state = Playout::idle;
  has_last = false;
  conceal_streak = 0;
}

void SessionVoice::retarget() noexcept { target_ms = target_rule(jitter, peak, period_ms); }

void SessionVoice::store(std::span<const std::uint8_t> payload, std::uint16_t seq, std::uint64_t sent_us,
                         std::uint64_t arrived_us) noexcept {
  if (payload.empty() || payload.size() > max_payload) return;

  std::uint64_t e = first_base + seq;
  const bool fresh = !has_last;
  bool restarted = false;
  if (has_last) {
    const std::int64_t d = seq_distance(last, seq);
    // Up to 100 frames either way counts as reordering or loss. Anything further is taken as a new
    // numbering, and e keeps its fresh base value.
    if (d >= -restart_distance && d <= restart_distance) {
      e = last + static_cast<std::uint64_t>(d);
    } else {
      ++restarts;
      restart();
      restarted = true;
    }
  }

  VoiceSlot& slot = slots[e % slot_count];
  // Leaves before the statistics, so a second copy does not distort the jitter. A copy of a frame
  // already played no longer finds its slot marked and is counted as late instead.
  if (slot.present && slot.seq == e) {
    ++duplicates;
    return;
  }

  // Arrival statistics. The sender's clock is its own: only differences of transits
  // mean anything, so the transit is a wrapping difference read as signed.
  const auto t = static_cast<std::int64_t>(arrived_us - sent_us);
  if (has_prev_transit) {
    const std::uint64_t gap = t >= prev_transit ? static_cast<std::uint64_t>(t) - static_cast<std::uint64_t>(prev_transit)
                                                : static_cast<std::uint64_t>(prev_transit) - static_cast<std::uint64_t>(t);
    if (gap < static_cast<std::uint64_t>(jitter_gap_us)) {
      // Moves a sixteenth of the way to each new gap: from 0, a gap of 1600 µs gives 100.
      jitter += (static_cast<double>(gap) - jitter) * 0.0625;
    } else {
      has_min = false;  // the path changed: the minimum is rebuilt
    }
  }
  has_prev_transit = true;
  prev_transit = t;
  const double td = static_cast<double>(t);
  // The minimum drops at once to a faster transit but rises by only a thousandth of the
  // difference, so it follows slow clock drift without chasing single delays.
  if (has_min && min_transit <= td) {
    min_transit += (td - min_transit) * 0.001;
  } else {
    min_transit = td;
  }
  has_min = true;
  const double excess = td - min_transit;
  peak *= peak_decay;
  if (excess < peak_ceiling_us) peak = std::max(peak, excess);
  retarget();

  // Comes after the statistics, so a packet too late to play still raises the target for those
  // that follow.
  if (state == Playout::playing && e < next) {
    ++late;
    return;
  }

  if (slot.present && slot.seq >= next && slot.seq != e) ++overwritten;
  slot.seq = e;
  slot.len = payload.size();
  std::memcpy(slot.payload.data(), payload.data(), payload.size());
  slot.present = true;
  ++received;
  // After a first packet or a restart the old last belongs to another numbering, so it is replaced
  // rather than compared.
  last = (fresh || restarted) ? e : std::max(last, e);
  has_last = true;

  switch (state) {
    case Playout::idle:
      state = Playout::buffering;
      next = e;
      conceal_streak = 0;
      break;
    case Playout::buffering:
      // While still buffering, an earlier packet that arrives out of order moves the start back.
      if (e < next) next = e;
      break;
    case Playout::playing:
      // Skips ahead when the depth is more than 60 ms over target. With target 20, next 10 and
      // last 18 the depth is 90, so 2 frames are kept, next becomes 17 and 7 are trimmed.
      if (buffered_ms() > std::uint64_t{target_ms} + 60) {
        const std::uint64_t keep = (target_ms + 9) / 10;
        const std::uint64_t to = last + 1 - keep;
        if (to > next) {
          trimmed += to - next;
          next = to;
        }
      }
      break;
  }
}

// Always leaves a full frame in decoded_frame. A null slot asks Opus to conceal a loss; with fec
// set, the packet's redundant data rebuilds the frame before it.
void SessionVoice::decode(const VoiceSlot* slot, bool fec) noexcept {
  int got = -1;
  if (slot != nullptr) {
    got = opus_decode_float(decoder.get(), slot->payload.data(), static_cast<opus_int32>(slot->len),
                            decoded_frame.data(), static_cast<int>(frame_samples), fec ? 1 : 0);
  }
  // A loss decode is tried twice before giving up to zeros.
  for (int attempt = 0; got != static_cast<int>(frame_samples) && attempt < 2; ++attempt) {
    got = opus_decode_float(decoder.get(), nullptr, 0, decoded_frame.data(), static_cast<int>(frame_samples), 0);
    // A packet that failed to decode gets one concealment attempt; the second is only for calls
    // without a packet.
    if (slot != nullptr) break;
  }
  if (got != static_cast<int>(frame_samples)) decoded_frame.fill(0.0f);
}

void SessionVoice::append_frame() noexcept {
  // When the ring is nearly full the end of the frame is cut off rather than overwriting unread
  // samples.
  const std::size_t n = std::min<std::size_t>(ring_samples - ring_fill, frame_samples);
  const std::size_t at = (ring_read + ring_fill) % ring_samples;
  const std::size_t first = std::min(n, ring_samples - at);
  std::copy_n(decoded_frame.begin(), first, ring.begin() + static_cast<std::ptrdiff_t>(at));
  std::copy_n(decoded_frame.begin() + static_cast<std::ptrdiff_t>(first), n - first, ring.begin());
  ring_fill += n;
}

// Appends one frame and returns true, or returns false with the ring untouched while idle, still
// buffering or just run dry.
bool SessionVoice::pull() noexcept {
  if (state == Playout::buffering) {
    if (buffered_ms() < target_ms) return false;
    state = Playout::playing;
  }
  if (state == Playout::idle) return false;

  if (VoiceSlot* own = holding(next)) {
    decode(own, false);
    ++decoded;
    conceal_streak = 0;
    hold_streak = 0;
    own->present = false;
    ++next;
  } else if (VoiceSlot* after = holding(next + 1)) {
    // The frame is rebuilt from its successor, whose slot stays marked so that the next pull
    // decodes it normally.
    decode(after, true);
    ++fec;
    conceal_streak = 0;
    hold_streak = 0;
    ++next;
  } else {
    const bool nothing_newer = !has_last || next >= last;
    // With nothing newer waiting, three concealed frames are played and the fourth pull goes idle.
    // Clearing has_last lets the next packet start a new numbering.
    if (nothing_newer && conceal_streak > 2) {
      ++dry;
      state = Playout::idle;
      has_last = false;
      conceal_streak = 0;
      return false;
    }
    decode(nullptr, false);
    ++concealed;
    ++conceal_streak;
    // Below target, next stays put for up to three concealed frames, which gives the missing
    // packet time to arrive and lets the depth recover.
    if (buffered_ms() < target_ms && hold_streak <= 2) {
      ++hold_streak;
      ++held;
    } else {
      hold_streak = 0;
      ++next;
    }
  }
  append_frame();
  return true;
}

// Forgets packets, statistics and counters but leaves the samples already in the ring, which
// reset_resampler clears.
void SessionVoice::reset_jitter() noexcept {
  for (auto& slot : slots) slot.present = false;
  has_last = false;
  last = 0;
  state = Playout::idle;
  has_prev_transit = false;
  prev_transit = 0;
  has_min = false;
  min_transit = 0.0;
  jitter = 0.0;
  peak = 0.0;
  has_arrival = false;
  last_arrival = 0;
  next = 0;
  received = duplicates = late = decoded = fec = concealed = dry = trimmed = restarts = overwritten = held = 0;
  conceal_streak = hold_streak = 0;
  period_ms = 0;
  target_ms = 20;
}

void SessionVoice::reset_resampler() noexcept {
  // Emptying the ring needs only the fill count; ring_read may stay anywhere, because writes are
  // placed relative to it.
  ring_fill = 0;
  frac = 0.0;
  s0 = s1 = s2 = s3 = 0.0f;
  has_depth = false;
  integral = 0.0;
}

}  // namespace brindlet_voice
