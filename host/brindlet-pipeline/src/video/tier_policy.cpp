// Tier moves of a running session and the tiers offered at a join.
#include <brindlet_pipeline/tier_policy.hpp>

#include <algorithm>

namespace brindlet_pipeline {
namespace {

bool lists(const std::vector<std::string>& profiles, std::string_view profile) {
  return std::find(profiles.begin(), profiles.end(), profile) != profiles.end();
}

std::string_view full_chroma_profile(TierCodec codec) { return codec == TierCodec::hevc ? "main444" : "high444"; }

std::string without_height(const std::string& name) { return VideoTiers::parse_height(name).first; }

}  // namespace

// Plain video is taken as decodable without looking at the client's codec list, and 10 bit
// together with 4:4:4 is always refused. HDR needs the HDR capability, an HDR display and a main10
// profile on a codec other than H.264; 4:4:4 needs only the matching profile.
bool client_decodes(const brindlet_msp::Hello& client, TierCodec codec, ColourMode mode) {
  if (mode == kPlain) return true;
  if (mode.ten_bit && mode.yuv444) return false;
  for (const auto& cap : client.caps.codecs) {
    if (cap.codec != codec_text(codec)) continue;
    if (mode.ten_bit) {
      if (codec != TierCodec::h264 && client.caps.hdr && client.display.hdr && lists(cap.profiles, "main10"))
        return true;
    } else if (lists(cap.profiles, full_chroma_profile(codec))) {
      return true;
    }
  }
  return false;
}

// Picks the richest mode that the client decodes and the host offers for this codec, HDR before
// 4:4:4. A client that can do both gets 4:4:4 when the host's modes lack HDR, and plain when they
// lack both.
ColourMode colour_choice(const VideoTiers& tiers, const brindlet_msp::Hello& client, TierCodec codec) {
  const bool ten = client_decodes(client, codec, kHdr);
  const bool full = std::any_of(client.caps.codecs.begin(), client.caps.codecs.end(), [&](const auto& cap) {
    return cap.codec == codec_text(codec) && lists(cap.profiles, full_chroma_profile(codec));
  });
  const auto modes = tiers.modes_of(codec);
  auto has = [&](ColourMode m) { return std::find(modes.begin(), modes.end(), m) != modes.end(); };
  if (ten && has(kHdr)) return kHdr;
  if (full && has(kYuv444)) return kYuv444;
  return kPlain;
}

std::optional<VideoTierConfig> TierPolicy::settings(const std::string& name) const { return snapshot_().fit(name); }

std::optional<std::string> TierPolicy::fit_limit(const std::string& name,
                                                 std::optional<std::pair<std::uint32_t, std::uint32_t>> limit) const {
  // The height is dropped first, so the search starts from the full size: a looser limit can bring
  // a larger tier than the current one.
  return snapshot_().fit_limit(without_height(name), limit);
}

std::optional<std::string> TierPolicy::lower(const std::string& name) const { return snapshot_().tier_down(name); }

// There is no direct step upwards, so this walks down from the full-size tier until the next step
// is name, and returns the tier just before it. If the walk runs full size, _1080, _720, then
// asking about _720 returns _1080. The full-size tier itself, or a name the walk never meets,
// gives nothing. The loop ends because tier_down lowers the height each time.
std::optional<std::string> TierPolicy::higher(const std::string& name) const {
  const auto top = snapshot_().fit_limit(without_height(name), std::nullopt);
  if (!top || *top == name) return std::nullopt;
  std::string current = *top;
  for (;;) {
    const auto next = snapshot_().tier_down(current);
    if (!next) return std::nullopt;
    if (*next == name) return current;
    current = *next;
  }
}

// Finds the same tier in the colour mode that suits the client. No value means there is nothing to
// move to: the name is unknown, it is the picture tier, the mode already fits, or the renamed tier
// has no settings.
std::optional<std::string> TierPolicy::home(const std::string& name, const brindlet_msp::Hello& client) const {
  // One snapshot serves the whole decision, so the mode choice and the fit checks see the same
  // settings.
  const VideoTiers tiers = snapshot_();
  const auto parsed = tiers.parse_name(name);
  if (!parsed || parsed->base == "picture") return std::nullopt;
  const ColourMode choice = colour_choice(tiers, client, parsed->codec);
  if (choice == ColourMode{parsed->hdr, parsed->yuv444}) return std::nullopt;
  const std::string renamed = tiers.tier_name(parsed->base, parsed->codec, choice.ten_bit, choice.yuv444);
  std::string candidate = renamed;
  if (parsed->height) {
    const std::string with_height = renamed + "_" + std::to_string(*parsed->height);
    // The height is kept only if the renamed tier accepts it; otherwise the full size is tried.
    if (tiers.fit(with_height)) candidate = with_height;
  }
  if (!tiers.fit(candidate)) return std::nullopt;
  return candidate;
}

std::optional<std::string> TierPolicy::codec_of(const std::string& name) const {
  const auto parsed = snapshot_().parse_name(name);
  if (!parsed) return std::nullopt;
  return std::string(codec_text(parsed->codec));
}

std::optional<std::string> TierPolicy::in_codec(const std::string& name, std::string_view codec) const {
  const VideoTiers tiers = snapshot_();
  // Only codecs in the host's order are matched, so a codec it doesn't offer gives nothing.
  for (TierCodec c : tiers.order()) {
    if (codec_text(c) == codec) return tiers.in_codec(name, c);
  }
  return std::nullopt;
}

// Size is settled first, then the tier steps down until its bitrate is within the budget: with
// steps of 10000, 5000 and 2000 kbps, a budget of 4000 ends at 2000. When even the lowest tier is
// above the budget, that tier is returned rather than nothing.
std::optional<std::string> TierPolicy::fit_wish(const std::string& name,
                                                std::optional<std::pair<std::uint32_t, std::uint32_t>> limit,
                                                bool budget_given, std::uint32_t budget_kbps) const {
  auto t = snapshot_().fit_limit(without_height(name), limit);
  if (!t || !budget_given) return t;
  for (;;) {
    const auto cfg = snapshot_().fit(*t);
    if (!cfg || cfg->bitrate_kbps <= budget_kbps) return t;
    const auto down = snapshot_().tier_down(*t);
    if (!down) return t;
    t = down;
  }
}

// The order of the result matters: the tier matching the client's wish comes first, then the
// full-size tier in the chosen colour and its lower steps, then the other colour modes. add keeps
// the first place of a name and ignores repeats.
std::vector<std::string> TierPolicy::offered_tiers(bool guest, const std::vector<brindlet_msp::CodecCap>& codecs,
                                                   const brindlet_msp::Hello& client) const {
  std::vector<std::string> out;
  auto add = [&](const std::string& n) {
    if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
  };
  const VideoTiers tiers = snapshot_();
  const std::string base = guest ? "guests" : "main";
  auto client_lists = [&](std::string_view text) {
    return std::any_of(codecs.begin(), codecs.end(), [&](const auto& cap) { return cap.codec == text; });
  };

  std::optional<TierCodec> codec;
  // The host's order decides, not the client's: the first codec in it that the client lists wins.
  for (TierCodec c : tiers.order()) {
    if (client_lists(codec_text(c))) {
      codec = c;
      break;
    }
  }
  if (codec) {
    const ColourMode choice = colour_choice(tiers, client, *codec);
    const std::string name = tiers.tier_name(base, *codec, choice.ten_bit, choice.yuv444);
    if (tiers.fit(name)) {
      std::optional<std::pair<std::uint32_t, std::uint32_t>> limit;
      bool budget_given = false;
      std::uint32_t budget = 0;
      for (const auto& wish : client.subscribe) {
        // Only the first video wish counts, since the loop stops there even if it holds no limits.
        if (!wish.track.starts_with("video")) continue;
        // A wish without a width is bound by height alone, and a width without a height is
        // ignored.
        if (wish.video && wish.video->height) limit = std::pair{wish.video->width.value_or(UINT32_MAX), *wish.video->height};
        if (wish.video && wish.video->bitrate_kbps && *wish.video->bitrate_kbps != 0) {
          budget_given = true;
          budget = *wish.video->bitrate_kbps;
        }
        break;
      }
      if (auto chosen = fit_wish(name, limit, budget_given, budget)) add(*chosen);
      add(name);
      for (const auto& lower : tiers.lower_tiers(name)) add(lower);

      const std::string plain = tiers.tier_name(base, *codec, false, false);
      for (ColourMode mode : {kPlain, kHdr, kYuv444}) {
        if (!client_decodes(client, *codec, mode)) continue;
        const std::string m = tiers.tier_name(base, *codec, mode.ten_bit, mode.yuv444);
        add(m);
        if (!tiers.parse_name(m)) continue;
        // The height suffixes are cut from the plain tier's names and put on this mode's name, so
        // a plain "x_720" becomes "m_720". Asking lower_tiers for the mode itself would give an
        // empty list whenever the host's modes don't include it.
        for (const auto& lower : tiers.lower_tiers(plain)) add(m + lower.substr(plain.size()));
      }
    }
  }
  // Outside the codec block, so a client for which no regular tier was found can still get it,
  // provided it lists H.264 and isn't a guest.
  if (!guest && tiers.fit("picture") && client_lists("h264")) add("picture");
  return out;
}

// The first host video track serves as a template: each tier becomes a "video." entry with that
// track's info, and without such a track no tier is offered. The other tracks follow in their own
// order.
std::vector<OfferEntry> assemble_offer(const std::vector<std::string>& tiers, const std::vector<OfferEntry>& host_tracks,
                                       bool guest, const brindlet_msp::Hello& client) {
  std::vector<OfferEntry> out;
  const auto video = std::find_if(host_tracks.begin(), host_tracks.end(),
                                  [](const OfferEntry& e) { return e.cls == OfferClass::video; });
  if (video != host_tracks.end()) {
    for (const auto& tier : tiers) out.push_back(OfferEntry{"video." + tier, OfferClass::video, video->info});
  }
  for (const auto& entry : host_tracks) {
    if (entry.cls == OfferClass::video) continue;
    if (entry.cls == OfferClass::audio) {
      // Voice is withheld from guests whatever channels the client lists; other audio is withheld
      // when the client lists no channels.
      if (entry.name == "voice" ? guest : client.caps.audio.channels.empty()) continue;
    }
    out.push_back(entry);
  }
  return out;
}

}  // namespace brindlet_pipeline
