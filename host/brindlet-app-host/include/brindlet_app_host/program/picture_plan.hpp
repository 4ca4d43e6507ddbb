// The picture plan: the one record from which the host derives its picture rate,
// the size and bit rate of the main picture, the tracks its doors offer, the
// H.264 track of a given size (rewind, still pictures) and the rewind memory each
// main tier needs. It joins three things that change at different times: the
// encoder choice, the shared source and the user's picture settings.
//
// The sizing fields themselves are the pipeline's `VideoTiers` record (the one
// the media threads copy for every sizing question); the plan adds what only the
// program reads: the alternates in order, the encoder notes, whether the encoders
// are still to be probed, the source's refresh rate and the watchers' fastest
// display. The program keeps one plan behind a reader-writer lock; every change
// ends with `compute_fps`, so `fps`, the picture size and the bit rate always
// agree with the rest.
#pragma once

#include "brindlet_pipeline/tiers.hpp"
#include "brindlet_pipeline/track_info.hpp"

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brindlet_app_host {

/// A refresh rate as a picture rate: 0 gives 60; a rate one below a multiple of
/// 30 is raised to it (29 → 30, 59 → 60, 89 → 90, 119 → 120); at most 120.
std::uint32_t normalise_rate(std::uint32_t rate);

/// One main tier's rewind cost.
struct RewindEstimate {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::uint64_t fps = 0;
  /// Megabytes one minute of this tier takes (rounded up).
  std::uint64_t mb_per_minute = 0;
  /// The whole rewind length fits the memory limit.
  bool fits = false;
  bool operator==(const RewindEstimate&) const = default;
};

/// A track a door offers: its full name and its family's description.
struct OfferedTrack {
  std::string name;
  brindlet_pipeline::TrackInfo info;
  bool operator==(const OfferedTrack&) const = default;
};

struct PicturePlan {
  /// The sizing record: `default_codec` is the chosen codec, `codec_order` the
  /// encoder choice's codec list, `codec_limits`/`timings`/`encoder_entries`/
  /// `colour_modes` the encoder's sizes, speeds, backends and pixel formats,
  /// `source_width`/`height` the source size, `hdr_capable` whether the source
  /// display shows HDR, `guest_max_*` the user's best picture size, rate and
  /// bandwidth, `hdr_wanted`/`yuv444_wanted` the HDR and full-colour settings, and
  /// `fps`, `ref_width`/`ref_height`, `base_kbps` the results of `compute_fps`.
  brindlet_pipeline::VideoTiers tiers;
  /// Further codecs the encoder can produce, in order of preference.
  std::vector<brindlet_pipeline::TierCodec> alternates;
  std::string gpu_name;
  std::optional<std::string> choice_note;
  /// The fallback choice is in use because no encoder report was found.
  bool probe_pending = false;
  /// The source display's refresh rate; 0 when not known.
  std::uint32_t source_hz = 0;
  /// The fastest display among the people watching; 0 when nobody watches.
  std::uint32_t watching_hz = 0;

  /// A plan for a source of this size with the fallback encoder choice (H.264 up
  /// to 4096×2160, still to be probed), already computed.
  static PicturePlan fallback(std::uint32_t width, std::uint32_t height);

  /// The codecs the plan may use, in order: the codec list when it is not empty,
  /// else the chosen codec followed by the alternates.
  std::vector<brindlet_pipeline::TierCodec> candidates() const;

  /// The highest rate `rate` allows: normalised, and 60 in place of a faster rate
  /// when the chosen codec's first backend is the software one, the encoders are
  /// still to be probed, or the faster rate would force a smaller picture.
  std::uint32_t allowed_rate(std::uint32_t rate) const;

  /// Recomputes `fps` (the source's allowed rate, at most the watchers' fastest
  /// display), the picture size (the chosen codec's tier size at that rate) and the
  /// bit rate (20000 kbps for 1920×1080 at 60, growing with the area and with the
  /// rate to the power log2 1.5, within 2000..120000).
  void compute_fps();

  std::uint32_t fps() const { return tiers.fps; }
  std::uint32_t kbps() const { return tiers.base_kbps; }
  std::pair<std::uint32_t, std::uint32_t> picture_size() const { return {tiers.ref_width, tiers.ref_height}; }

  /// The largest picture among the candidates at the current rate (a later
  /// candidate of equal area wins); with no candidates the source size.
  std::pair<std::uint32_t, std::uint32_t> largest_size() const;

  /// Whether the first candidate's picture at the current rate is smaller than the
  /// full size its encoder takes.
  bool is_reduced() const;

  /// "video.{tier}" of the H.264 tier whose picture is exactly this size (each side
  /// clamped to 2..8192), guests' tiers before main's; none without H.264 among
  /// the candidates.
  std::optional<std::string> track_for_size(std::uint64_t width, std::uint64_t height) const;

  /// The tier of the track "video.{tier}" in every other codec among the
  /// candidates, in their order, as "video.{tier}": the same base, colour mode and
  /// height, each only when it fits. Nothing for a name that is not a picture tier
  /// or for the still picture. Rewind keeps these beside its H.264 track, as people
  /// watching the same picture are sent whichever codec they were given.
  std::vector<std::string> codec_variants(std::string_view track) const;

  /// What rewind keeps for the kept size `width` x `height`.
  struct RewindTracks {
    /// `track_for_size` of the size: clips are cut from it.
    std::optional<std::string> track;
    /// Kept beside it while people watch them: the track in the other codecs
    /// (`codec_variants`) and, when no guests' tier has the size (their best
    /// picture is capped below it), the guests' own picture at its largest size
    /// within it, in every codec. A guest who goes back asks for what it watches,
    /// and is never sent a picture above the owner's cap.
    std::vector<std::string> variants;
    bool operator==(const RewindTracks&) const = default;
  };
  RewindTracks rewind_tracks(std::uint64_t width, std::uint64_t height) const;

  /// One estimate per H.264 main tier (largest first) for keeping `seconds` (0
  /// counts as 1) within `memory_limit` bytes.
  std::vector<RewindEstimate> rewind_plan(std::uint64_t memory_limit, std::uint64_t seconds) const;

  /// Every track a door offers: the picture tiers of each codec and colour variant
  /// with their size variants, `video.picture` when H.264 can be made, then audio,
  /// input (when `input`), clipboard, model.state, model.commands, facts, cursor,
  /// shapes, marks and pointers (when `marks`), voice (when `voice`).
  std::vector<OfferedTrack> offered_tracks(bool input, bool marks, bool voice) const;

  /// Field-by-field equality; writers rebuild the video family only when it fails.
  bool operator==(const PicturePlan& other) const;

  /// Bytes needed to keep `seconds` of a tier at `kbps` and `fps` (with sound and
  /// the index), as the rewind buffer reserves them.
  static std::uint64_t rewind_bytes(std::uint64_t kbps, std::uint64_t fps, std::uint64_t seconds);
};

/// The program's one picture plan behind its reader-writer lock: readers (the
/// sessions fitting a tier, the offer, the pump) take it shared, writers (a new
/// shared source, a settings change) exclusive. The pump and the command
/// executor both work on this cell.
struct PlanCell {
  std::shared_mutex mutex;
  PicturePlan plan;
};

}  // namespace brindlet_app_host
