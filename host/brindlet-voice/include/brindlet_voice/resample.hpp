// The steps of the voice render for one session, exposed for the render and its
// tests: adopting the device's rates, the drift controller that keeps the buffer at
// its target by nudging the conversion ratio within ±0.5 %, and the Catmull-Rom
// resampler from the session's 48 kHz ring to the device's rate.
#pragma once

#include <cstdint>
#include <span>

#include "brindlet_voice/jitter.hpp"

namespace brindlet_voice {

/// The Catmull-Rom value between `s1` and `s2` at fraction `f`, in f32.
[[nodiscard]] float catmull_rom(float s0, float s1, float s2, float s3, float f) noexcept;

/// A change of the nominal rate resets the resampler (history, fraction, ratio); a
/// change of the used rate only changes the step.
void adopt_rates(SessionVoice& voice, std::uint32_t nominal_hz, double used_hz) noexcept;

/// One drift-controller update at `now_us` while the session plays: smooths the depth
/// and sets `ratio` from its error against the target.
void steer(SessionVoice& voice, std::uint64_t now_us) noexcept;

/// Fills `voice.out[0, frames)` from the ring, pulling frames as needed; silence from a
/// pull zeroes the rest and resets the resampler.
void produce(SessionVoice& voice, std::size_t frames) noexcept;

}  // namespace brindlet_voice
