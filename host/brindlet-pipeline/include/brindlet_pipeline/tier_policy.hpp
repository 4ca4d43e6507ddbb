#pragma once
// Video tier policy: which picture tiers a joining client is offered, and how a
// running session moves between tiers. Every question takes a fresh copy of the
// host's `VideoTiers`; nothing is kept between calls.

#include <brindlet_msp/caps.hpp>
#include <brindlet_msp/hello.hpp>
#include <brindlet_pipeline/tiers.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brindlet_pipeline {

/// Whether the client can decode `codec` in `mode`: plain always; 10-bit 4:2:0
/// only for hevc and av1 with "main10" listed and `hdr` set in both its caps and
/// its display; 8-bit 4:4:4 with "high444" (h264, av1) or "main444" (hevc);
/// 10-bit 4:4:4 never. A codec the client does not list decodes plain only.
bool client_decodes(const brindlet_msp::Hello& client, TierCodec codec, ColourMode mode);

/// The colour mode the client should get for `codec`: HDR when it decodes it and
/// the host offers it, else 4:4:4 when it lists the 4:4:4 profile and the host
/// offers it, else plain.
ColourMode colour_choice(const VideoTiers& tiers, const brindlet_msp::Hello& client, TierCodec codec);

/// The tier policy a session's media driver asks. Each operation (and each step of
/// `fit_wish` and `higher`) takes a fresh snapshot from `snapshot`, which copies
/// the host's record under its lock. Any thread.
class TierPolicy {
 public:
  using Snapshot = std::function<VideoTiers()>;
  explicit TierPolicy(Snapshot snapshot) : snapshot_(std::move(snapshot)) {}

  /// The fitted settings of a tier name.
  std::optional<VideoTierConfig> settings(const std::string& name) const;
  /// `VideoTiers::fit_limit` of the name without its height.
  std::optional<std::string> fit_limit(const std::string& name,
                                       std::optional<std::pair<std::uint32_t, std::uint32_t>> limit) const;
  /// The next tier down.
  std::optional<std::string> lower(const std::string& name) const;
  /// The tier one step above, or none at the top.
  std::optional<std::string> higher(const std::string& name) const;
  /// The same tier in the colour mode the client should now get, or none when
  /// nothing changes or that tier cannot be served.
  std::optional<std::string> home(const std::string& name, const brindlet_msp::Hello& client) const;
  /// The codec word ("h264", "hevc", "av1") a tier name is made in now; none for a
  /// name that does not parse. A name without a codec means the host's first codec,
  /// so its answer changes when the encoder choice does.
  std::optional<std::string> codec_of(const std::string& name) const;
  /// The same tier (base, colour mode and height) made in the codec of the word
  /// `codec`, when that is another codec than the name's and the tier fits; none
  /// otherwise.
  std::optional<std::string> in_codec(const std::string& name, std::string_view codec) const;
  /// The tier that fits the size limit, stepped down until its bitrate is within
  /// the budget (when given) or no lower tier exists.
  std::optional<std::string> fit_wish(const std::string& name,
                                      std::optional<std::pair<std::uint32_t, std::uint32_t>> limit,
                                      bool budget_given, std::uint32_t budget_kbps) const;

  /// The picture tier names offered at a join, in order, without the "video."
  /// prefix: the tier fitted to the client's first video wish, its tier, the lower
  /// tiers, then each colour mode the client decodes with its lower tiers, then
  /// "picture" for a non-guest listing h264. Empty when the host's codecs share
  /// nothing with the client's.
  std::vector<std::string> offered_tiers(bool guest, const std::vector<brindlet_msp::CodecCap>& codecs,
                                         const brindlet_msp::Hello& client) const;

 private:
  Snapshot snapshot_;
};

/// The outlet class of a track in the host's track list.
enum class OfferClass : std::uint8_t { video, audio, records, none };

/// One entry of the host's track list, or of a join's offer: the track name and
/// the five track-information bytes of its family.
struct OfferEntry {
  std::string name;
  OfferClass cls = OfferClass::records;
  std::array<std::uint8_t, 5> info{};
  bool operator==(const OfferEntry&) const = default;
};

/// The offer of a join: one "video.<tier>" entry per tier name carrying the first
/// video entry's information (no tiers when the host lists no video track), then
/// the host's other tracks in order without its video entries, without "voice" for
/// a guest and without other sound tracks when the client plays no channels.
std::vector<OfferEntry> assemble_offer(const std::vector<std::string>& tiers, const std::vector<OfferEntry>& host_tracks,
                                       bool guest, const brindlet_msp::Hello& client);

}  // namespace brindlet_pipeline
