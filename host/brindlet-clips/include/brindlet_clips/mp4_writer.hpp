// The MP4 clip writer: a `ClipMedia` in, the complete file out, as one buffer.
//
// The layout is fixed: `ftyp`, `moov`, then `mdat`, so that a player can start
// while the file is still arriving. Video is stored as `avc1` + `avcC` with 4-byte
// NAL lengths, sound as `Opus` + `dOps`. All integers are big-endian.
//
// The writer is pure: no locks, no I/O, no failure but running out of memory.
// Values too wide for their fields are narrowed (durations capped or wrapped,
// 16-bit picture sizes take the low bits, the PPS count its low 8 bits).
#pragma once

#include <brindlet_clips/clip_media.hpp>

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace brindlet_clips {

/// Time scale of the video track (ticks per second).
inline constexpr std::uint64_t kVideoTimescale = 90000;
/// Time scale of the sound track; also the Opus sample rate.
inline constexpr std::uint64_t kSoundTimescale = 48000;
/// Time scale of `mvhd`, `tkhd` and `elst` durations: milliseconds.
inline constexpr std::uint64_t kMovieTimescale = 1000;
/// A chunk holds the samples that lie less than this after its first sample.
inline constexpr std::uint64_t kChunkSpanUs = 500'000;
/// Duration, at 90 kHz, of a last frame that would otherwise last 0 ticks (1/60 s).
inline constexpr std::uint32_t kLastFrameTicks = 1500;
/// At or above this total of sample bytes the file uses a 64-bit `mdat` size and
/// `co64` (4 GiB minus 1 MiB, leaving room for the `moov` before the data).
inline constexpr std::uint64_t kLargeFileThreshold = 0xFFF00000;

/// A run of consecutive samples of one track stored together in `mdat`.
struct Chunk {
  std::size_t first = 0;           ///< index of its first sample
  std::size_t count = 0;           ///< number of samples, at least 1
  std::uint64_t first_time_us = 0; ///< time of its first sample
  friend bool operator==(const Chunk&, const Chunk&) = default;
};

/// Which duration rule a track follows.
enum class TrackRules { Video, Sound };

/// What the writer works out per track before writing.
struct TrackPlan {
  std::vector<std::uint32_t> durations;  ///< one per sample, in `timescale` ticks
  std::vector<Chunk> chunks;             ///< the samples grouped into chunks
  std::span<const ClipSample> samples;   ///< the track's samples (not owned)
  /// Each sample's byte size. Filled from `samples` by `plan_track`; kept apart so
  /// that the file layout can be planned for sizes no test could allocate.
  std::vector<std::uint64_t> sizes;
  std::uint64_t timescale = 0;           ///< 90000 (video) or 48000 (sound)
  std::uint64_t start_ms = 0;            ///< delay of the first sample after the origin
};

/// Where every chunk's bytes go in `mdat`.
struct MdatLayout {
  struct Placed {
    std::uint64_t first_time_us = 0;
    int track = 0;            ///< 0 video, 1 sound
    std::size_t chunk = 0;    ///< index into that track's chunks
  };
  /// The chunks in `mdat` order: by first time, then video before sound, then chunk.
  std::vector<Placed> order;
  /// Offsets of each track's chunks from the start of the `mdat` payload, in chunk order.
  std::vector<std::uint64_t> video_offsets;
  std::vector<std::uint64_t> sound_offsets;
  std::uint64_t total = 0;  ///< all sample bytes
  bool large = false;       ///< `total` ≥ `kLargeFileThreshold`
  /// Size of the `mdat` header: 16 with a 64-bit size, else 8.
  std::uint64_t header_size() const { return large ? 16 : 8; }
};

struct Mp4Writer {
  /// The whole MP4 file for `clip`. Sound packets before the first frame are left out.
  static std::vector<std::uint8_t> write(const ClipMedia& clip);

  /// Durations and chunks of one track. `origin` is the time of the clip's first
  /// frame (the clip's 0), `end_us` the clip's end; ticks round half up. Video
  /// frames start at strictly increasing ticks, each on its capture time where
  /// it is a frame interval clear of its neighbours; a frame too close to the
  /// one before is moved by at most an interval into free room, else by the
  /// fewest ticks, and the track ends at the clip's end.
  static TrackPlan plan_track(std::span<const ClipSample> samples, std::uint64_t timescale, std::uint64_t origin,
                              std::uint64_t end_us, TrackRules rules);

  /// The `mdat` order and offsets of both tracks' chunks (`sound` may be null).
  static MdatLayout plan_mdat(const TrackPlan& video, const TrackPlan* sound);

  /// The `mdat` box header for `layout` (8 or 16 bytes).
  static std::vector<std::uint8_t> mdat_header(const MdatLayout& layout);

  /// The movie duration in ms: the longest track's `start_ms` plus its length.
  static std::uint64_t movie_duration_ms(const TrackPlan& video, const TrackPlan* sound);

  /// The `moov` box; chunk offsets in the file are `base` plus the layout's offsets.
  static std::vector<std::uint8_t> write_moov(const ClipMedia& clip, const TrackPlan& video, const TrackPlan* sound,
                                              const MdatLayout& layout, std::uint64_t base);

  /// One `trak` box appended to `out`. `offsets` are absolute file offsets, one per chunk.
  static void write_trak(std::vector<std::uint8_t>& out, const ClipMedia& clip, std::uint32_t track_id,
                         const TrackPlan& plan, std::span<const std::uint64_t> offsets, bool large, bool sound);

  /// The AVCDecoderConfigurationRecord (the `avcC` payload), with the 4-byte
  /// extension of the High profiles when the SPS can be read.
  static std::vector<std::uint8_t> write_avcc(std::span<const std::uint8_t> sps,
                                              std::span<const std::vector<std::uint8_t>> pps);

  /// The Opus-specific box payload (`dOps`) for `channels`.
  static std::vector<std::uint8_t> write_dops(std::uint8_t channels);

  /// Opens a full box of `type` (version 0, `flags`) in `out`; returns the position
  /// of its size field for the caller to close with `close_box`.
  static std::size_t full_box(std::vector<std::uint8_t>& out, std::string_view type, std::uint32_t flags);

  /// The unity matrix (36 bytes) appended to `out`.
  static void write_matrix(std::vector<std::uint8_t>& out);

  /// Opens a plain box of `type`; returns the position of its size field.
  static std::size_t open_box(std::vector<std::uint8_t>& out, std::string_view type);
  /// Writes the size of the box opened at `at`, header included.
  static void close_box(std::vector<std::uint8_t>& out, std::size_t at);

  /// The duration of an Opus packet in 48 kHz samples (RFC 6716 TOC), at least 1.
  static std::uint32_t opus_packet_samples(std::span<const std::uint8_t> packet);
};

}  // namespace brindlet_clips
