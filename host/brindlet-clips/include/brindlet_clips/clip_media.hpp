// A clip held in memory: one H.264 video track and at most one Opus sound track.
// It is what the MP4 writer takes and what the clip reader gives back.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace brindlet_clips {

/// One video access unit or one sound packet.
struct ClipSample {
  /// Video: one access unit as H.264 NAL units, each preceded by its length as a
  /// 4-byte big-endian integer, no start codes (SPS, PPS and AUD units left out).
  /// Sound: one Opus packet.
  std::vector<std::uint8_t> data;
  /// The sample's time in microseconds on the clip's sample clock. All samples of
  /// a clip and its `end_us` share one clock: the host media clock for a clip made
  /// from rewind, the file's own timeline (from 0) for a clip read from a file.
  std::uint64_t time_us = 0;
  /// Video: the access unit is a keyframe (IDR). Sound: carried along, never written.
  bool key = false;

  friend bool operator==(const ClipSample&, const ClipSample&) = default;
};

/// A clip in memory.
struct ClipMedia {
  /// The sequence parameter set: one NAL unit with its header byte, no start code.
  std::vector<std::uint8_t> sps;
  /// The picture parameter sets, each one NAL unit with its header byte.
  std::vector<std::vector<std::uint8_t>> pps;
  /// Access units in decode order, times non-decreasing; the first is a keyframe.
  std::vector<ClipSample> video;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  /// Opus packets in time order; absent when the clip has no sound.
  std::optional<std::vector<ClipSample>> audio;
  /// Channel count of the Opus stream.
  std::uint8_t channels = 0;
  /// End of the clip on the sample clock (normally the last video time plus one
  /// frame interval).
  std::uint64_t end_us = 0;
};

}  // namespace brindlet_clips
