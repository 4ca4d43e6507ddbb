// Clip making: the last seconds of what the rewind keeper holds, turned into a
// `ClipMedia` that `Mp4Writer` can write.
//
// The kept video track's access units are read from its ring from a keyframe that
// many seconds back up to the newest unit there was when gathering began, and are
// converted from the encoder's Annex B byte stream into length-prefixed NAL units
// with the parameter sets lifted out; the kept Opus packets of the "audio" ring for
// the same span become the clip's sound. Nothing here changes the rings.
//
// Locks: the keeper's settings and ring-table locks are each taken alone; the video
// ring's read lock is held for the first look (with its media lock inside it) and
// then for one unit at a time, so the encoder's pushes are never held up for long.
// The caller must hold no lock of its own that a media thread may wait for.
#pragma once

#include <brindlet_clips/clip_media.hpp>

#include <brindlet_rewind/keeper.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace brindlet_clips {

/// Why `ClipMaker::gather` made no clip.
enum class GatherError {
  /// No video track is kept, its ring is missing or empty, it has no usable
  /// anchor, or its media is not video.
  NothingKept,
  /// No frame survived: nothing from a keyframe that carries an SPS on.
  NoKeyframe,
};

/// One access unit converted for the clip.
struct AnnexbSample {
  /// The NAL units other than SPS, PPS and AUD, each after its length as a 4-byte
  /// big-endian integer.
  std::vector<std::uint8_t> sample;
  /// The unit's SPS (the last one when it carries several).
  std::optional<std::vector<std::uint8_t>> sps;
  /// The unit's PPS units, in order.
  std::vector<std::vector<std::uint8_t>> pps;
  friend bool operator==(const AnnexbSample&, const AnnexbSample&) = default;
};

struct ClipMaker {
  /// Called after each unit of the walk has been read, with no lock held and the
  /// unit's sequence number; tests use it to change the ring under the walk.
  using WalkHook = std::function<void(std::uint64_t seq)>;

  /// The clip of the last `seconds` (below 1 counts as 1) of the kept video track,
  /// with the "audio" ring's packets when that ring exists.
  ///
  /// The clip starts at the last usable anchor at or before the newest unit's time
  /// minus `seconds` (else the oldest usable anchor), and never before the newest
  /// unit that follows a gap. Units pushed while the walk runs (newer than the
  /// newest unit at its start) are left out; units overwritten under the walk, or a
  /// cut of the ring, throw away what was gathered, and the walk goes on from the
  /// next usable anchor. A keyframe carrying parameter sets other than the clip's
  /// ends the clip before it. A frame whose time is not after the frame before it
  /// (a picture sent again) is left out, or, when it is a keyframe, takes that
  /// frame's place, so that the file's samples follow each other in time.
  /// `end_us` is the newest time plus one frame interval.
  static std::expected<ClipMedia, GatherError> gather(const brindlet_rewind::Rewind& keeper, std::uint64_t seconds,
                                                      const WalkHook& hook = {});

  /// One access unit of H.264 in Annex B form (start codes 00 00 01 or
  /// 00 00 00 01) as a clip sample: access unit delimiters dropped, SPS and PPS
  /// lifted out, every other NAL unit after its length. Bytes before the first
  /// start code, and a unit without one, give nothing.
  static AnnexbSample annexb_to_sample(std::span<const std::uint8_t> access_unit);
};

}  // namespace brindlet_clips
