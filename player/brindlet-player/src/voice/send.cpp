// The voice encoder and its sender: mono mix-down, the Catmull-Rom resampler
// to 48 kHz, 10 ms frames and Opus, and the hand-over to the voice channel.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>

#include "brindlet_player/voice.hpp"

namespace brindlet_player::voice {

// Turns captured samples into 48 kHz mono Opus packets and queues them for the network. send()
// averages the channels into an input ring, resample() interpolates from the ring into a frame,
// and finish_frame() encodes each full frame and calls the sink, for which push_packet() is the
// implementation here. What carries over between calls lives in the VoiceEncoder, so one encoder
// must be fed in sample order and by one thread at a time.
std::string opus_error(std::string_view what, int code) {
  return std::string(what) + ": " + opus_strerror(code) + " (" + std::to_string(code) + ")";
}

// Gives the variadic opus_encoder_ctl a fixed signature, so that it can be passed as an
// EncoderCtlFn and replaced by another.
int encoder_ctl(OpusEncoder* encoder, int request, opus_int32 value) {
  return opus_encoder_ctl(encoder, request, value);
}

std::expected<VoiceEncoder, std::string> opus_encoder_new(std::uint32_t rate, std::uint16_t channels,
                                                          EncoderCtlFn ctl) {
  int code = OPUS_OK;
  OpusEncoder* raw = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &code);
  if (raw == nullptr || code != OPUS_OK) {
    if (raw != nullptr) opus_encoder_destroy(raw);
    return std::unexpected(opus_error("opus_encoder_create", code));
  }
  // Owned from here: a refused setting below destroys it on the way out.
  VoiceEncoder e;
  e.encoder.reset(raw);
  struct Setting {
    int request;
    opus_int32 value;
  };
  static constexpr std::array<Setting, 5> settings{{{OPUS_SET_BITRATE_REQUEST, 32000},
                                                    {OPUS_SET_SIGNAL_REQUEST, OPUS_SIGNAL_VOICE},
                                                    {OPUS_SET_INBAND_FEC_REQUEST, 1},
                                                    {OPUS_SET_PACKET_LOSS_PERC_REQUEST, 10},
                                                    {OPUS_SET_COMPLEXITY_REQUEST, 8}}};
  for (const Setting& s : settings) {
    if (const int c = ctl(raw, s.request, s.value); c != OPUS_OK) return std::unexpected(opus_error("opus_encoder_ctl", c));
  }
  // Room for a fifth of a second, 9600 samples at 48,000 Hz. At least one cell is kept because
  // positions are taken modulo the size.
  e.input.assign(std::max<std::size_t>(rate / 5, 1), 0.0F);
  e.channels = std::max<std::uint16_t>(channels, 1);
  e.rate = rate;
  // Input samples used up per output sample, for example 0.91875 at 44,100 Hz.
  e.ratio = static_cast<double>(rate) / 48000.0;
  return e;
}

namespace {

// Encodes the full frame and hands it to the sink; a refused frame is dropped
// and keeps its sequence number for the next.
void finish_frame(VoiceEncoder& e, PacketSink sink) {
  // Reset before encoding, so that a refused frame also leaves the buffer empty for the next one.
  e.frame_fill = 0;
  const opus_int32 len = e.encode(e.encoder.get(), e.frame.data(), static_cast<int>(kFrameSamples), e.packet.data(),
                                  static_cast<opus_int32>(e.packet.size()));
  if (len < 0) return;
  const double rate = std::max<double>(e.rate, 1.0);
  const double first = e.end_us - (3.0 - e.phase + static_cast<double>(e.fill)) / rate * 1e6 - 9979.1667;
  // A time before the clock's zero becomes 0, since the result is unsigned.
  const auto capture_us = static_cast<std::uint64_t>(std::llround(std::max(first, 0.0)));
  if (sink.fn != nullptr) sink.fn(sink.context, std::span(e.packet.data(), static_cast<std::size_t>(len)), capture_us, e.seq);
  ++e.seq;
}

// Turns what the input ring holds into 48 kHz samples, as far as it goes.
void resample(VoiceEncoder& e, PacketSink sink) {
  const std::size_t cap = e.input.size();
  const double step = e.ratio * e.speed;
  // A rate of 0 would never consume a sample: nothing comes out instead of
  // samples without end.
  if (!(step > 0.0)) return;
  for (;;) {
    // `k` is how many input samples this step passes. With a step of 0.91875 from phase 0, `k` is
    // 0 and the phase becomes 0.91875; the next step reaches 1.8375, so `k` is 1 and 0.8375
    // remains.
    const auto k = static_cast<std::size_t>(std::floor(e.phase + step));
    // Leaves before anything is changed, so the next call resumes at the same output sample.
    if (e.fill < k) return;
    const float p = e.last[0], a = e.last[1], b = e.last[2], q = e.last[3];
    const auto t = static_cast<float>(e.phase);
    // The curve runs from `a` at t = 0 to `b` at t = 1; `p` and `q` only shape it.
    const float out =
        a + t * (-0.5F * p + 0.5F * b + t * (p - 2.5F * a + 2.0F * b - 0.5F * q + t * (-0.5F * p + 1.5F * a - 1.5F * b + 0.5F * q)));
    for (std::size_t j = 0; j < k; ++j) {
      e.last = {e.last[1], e.last[2], e.last[3], e.input[e.read]};
      e.read = (e.read + 1) % cap;
      --e.fill;
    }
    e.phase = e.phase + step - static_cast<double>(k);
    e.frame[e.frame_fill++] = out;
    if (e.frame_fill == kFrameSamples) finish_frame(e, sink);
  }
}

}  // namespace

void send(VoiceEncoder& e, std::span<const float> samples, std::uint64_t capture_us, PacketSink sink) {
  const std::size_t channels = std::max<std::uint16_t>(e.channels, 1);
  // Whole frames only: samples left over after the last full set of channels are dropped.
  const std::size_t frames = samples.size() / channels;
  const std::size_t cap = e.input.size();
  const double tick = 1e6 / std::max<double>(e.rate, 1.0);
  const auto start = static_cast<double>(capture_us);
  for (std::size_t i = 0; i < frames; ++i) {
    if (e.fill == cap) {
      // Frames finished in the middle of a buffer must be dated from sample `i`, not from the
      // buffer's end. At 48,000 Hz with an empty ring, a buffer of 10,000 frames drains at i =
      // 9600, dated 200,000 µs after its start.
      e.end_us = start + static_cast<double>(i) * tick;
      resample(e, sink);
    }
    float sum = 0.0F;
    for (std::size_t c = 0; c < channels; ++c) sum += samples[i * channels + c];
    e.input[(e.read + e.fill) % cap] = sum / static_cast<float>(channels);
    ++e.fill;
  }
  // Each call dates the input anew from `capture_us`, so rounding does not add up over calls.
  e.end_us = start + static_cast<double>(frames) * tick;
  resample(e, sink);
}

// `context` must point to a PacketOutlet. The bytes are copied, so `data` need only last for the
// call.
void push_packet(void* context, std::span<const std::uint8_t> data, std::uint64_t capture_us, std::uint16_t seq) {
  auto* outlet = static_cast<PacketOutlet*>(context);
  VoicePacket packet;
  packet.capture_us = capture_us;
  packet.seq = seq;
  packet.len = static_cast<std::uint16_t>(std::min(data.size(), packet.data.size()));
  std::memcpy(packet.data.data(), data.data(), packet.len);
  // Any result but Sent loses the packet: it is counted if there are counters, and not tried
  // again.
  if (outlet->tx.try_send(packet) != brindlet_msp_quic::TrySend::Sent && outlet->stats != nullptr) {
    outlet->stats->voice_unsent.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace brindlet_player::voice
