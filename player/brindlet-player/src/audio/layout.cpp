// The decoder layout of an audio track and the field dumps used in refusals.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "brindlet_player/audio.hpp"

namespace brindlet_player::audio {

std::string describe(const brindlet_msp::AudioConfig& c) {
  return fmt::format(
      "AudioConfig {{ sample_rate: {}, channels: {}, block_ms: {}, redundancy: {}, bitrate_bps: {}, streams: {}, "
      "coupled_streams: {}, mapping: [{}] }}",
      c.sample_rate, c.channels, c.block_ms, c.redundancy, c.bitrate_bps, c.streams, c.coupled_streams,
      fmt::join(c.mapping, ", "));
}

std::string describe(const OpusLayout& l) {
  return fmt::format("OpusLayout {{ channels: {}, streams: {}, coupled_streams: {}, mapping: [{}] }}", l.channels,
                     l.streams, l.coupled_streams, fmt::join(l.mapping, ", "));
}

// Checks a track's layout, or picks the standard one when none is given. A refusal carries the
// whole configuration as text.
std::expected<OpusLayout, std::string> opus_layout(const brindlet_msp::AudioConfig& config) {
  auto refused = [&] { return std::unexpected("unusable audio layout " + describe(config)); };
  if (config.channels < 1 || config.channels > 8) return refused();
  OpusLayout layout;
  layout.channels = config.channels;
  // Zero streams means the track names no layout, so the channel count decides below.
  if (config.streams != 0) {
    if (config.coupled_streams > config.streams || config.mapping.size() != config.channels) return refused();
    // A coupled stream decodes to two channels and the others to one. With 4 streams, 2 of them
    // coupled, there are 6 decoded channels, so entries 0 to 5 are valid. In Opus mappings 255
    // marks a silent channel.
    const unsigned decoded = unsigned{config.streams} + config.coupled_streams;
    for (std::uint8_t entry : config.mapping) {
      if (entry != 255 && entry >= decoded) return refused();
    }
    layout.streams = config.streams;
    layout.coupled_streams = config.coupled_streams;
    for (std::size_t i = 0; i < config.mapping.size(); ++i) layout.mapping[i] = config.mapping[i];
    return layout;
  }
  switch (config.channels) {
    case 1:
      layout.streams = 1;
      return layout;  // mapping [0]
    case 2:
      layout.streams = 1;
      // Stereo is one coupled stream, whose two decoded channels map to left and right.
      layout.coupled_streams = 1;
      layout.mapping[1] = 1;
      return layout;
    default:
      // From three channels up the mapping cannot be inferred here, so the track must name it.
      return refused();
  }
}

}  // namespace brindlet_player::audio
