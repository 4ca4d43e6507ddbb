// Tier names: reading and writing them, and the codec and colour lists they draw on.
#include <brindlet_pipeline/tiers.hpp>

#include <algorithm>
#include <charconv>

namespace brindlet_pipeline {

// Builds and takes apart tier names of the form base, codec, colour, height, as in
// guests_hevc_hdr_720. Parsing strips these parts from the right, and tier_name with in_codec
// appends them from the left, so the two orders must stay mirror images. The default codec is left
// out when writing, and a name with no codec part reads as the default one. The codec and colour
// lists come from the object's settings.
std::string_view codec_text(TierCodec codec) {
  switch (codec) {
    case TierCodec::h264: return "h264";
    case TierCodec::hevc: return "hevc";
    case TierCodec::av1: return "av1";
  }
  return "h264";
}

std::pair<std::string, std::optional<std::uint32_t>> VideoTiers::parse_height(std::string_view name) {
  const std::size_t underscore = name.rfind('_');
  if (underscore != std::string_view::npos) {
    // main_720 splits into main and 720 when 720 is a standard height. Any other number stays in
    // the name, so _444 reaches parse_name as long as 444 is not in that list.
    const std::string_view digits = name.substr(underscore + 1);
    // from_chars would take a leading minus sign, and a name may end in an underscore; this test
    // rules out both.
    const bool all_digits =
        !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    std::int32_t value = 0;
    if (all_digits) {
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
      // A number too large for 32 bits sets ec, and the name is then returned whole.
      if (ec == std::errc() && end == digits.data() + digits.size() &&
          std::find(std::begin(kStandardHeights), std::end(kStandardHeights), static_cast<std::uint32_t>(value)) !=
              std::end(kStandardHeights)) {
        return {std::string(name.substr(0, underscore)), static_cast<std::uint32_t>(value)};
      }
    }
  }
  return {std::string(name), std::nullopt};
}

std::optional<ParsedTierName> VideoTiers::parse_name(std::string_view name) const {
  auto [stem, height] = parse_height(name);
  ParsedTierName parsed;
  parsed.height = height;
  // rest is a view into stem, so stem must live as long as rest is used.
  std::string_view rest = stem;
  // At most one colour suffix is taken: main_444_hdr leaves main_444, which the base check
  // refuses.
  if (rest.ends_with("_hdr")) {
    parsed.hdr = true;
    rest.remove_suffix(4);
  } else if (rest.ends_with("_444")) {
    parsed.yuv444 = true;
    rest.remove_suffix(4);
  }
  parsed.codec = default_codec;
  for (TierCodec codec : codecs) {
    const std::string_view text = codec_text(codec);
    // The size test comes first because it keeps the index of the underscore from going below
    // zero.
    if (rest.size() > text.size() && rest.ends_with(text) && rest[rest.size() - text.size() - 1] == '_') {
      parsed.codec = codec;
      rest.remove_suffix(text.size() + 1);
      break;
    }
  }
  // A codec that is not in codecs was not stripped, so its name ends here too.
  if (rest != "main" && rest != "guests" && rest != "picture") return std::nullopt;
  parsed.base = std::string(rest);
  return parsed;
}

std::vector<TierCodec> VideoTiers::order() const {
  if (!codec_order.empty()) return codec_order;
  std::vector<TierCodec> out{default_codec};
  out.insert(out.end(), codecs.begin(), codecs.end());
  return out;
}

std::vector<ColourMode> VideoTiers::modes_of(TierCodec codec) const {
  // Plain colour is in the result even for a codec without an entry, and stays first.
  std::vector<ColourMode> out{kPlain};
  const auto entry = std::find_if(colour_modes.begin(), colour_modes.end(),
                                  [&](const CodecColourModes& e) { return e.codec == codec; });
  if (entry == colour_modes.end()) return out;
  auto has = [&](ColourMode m) { return std::find(entry->modes.begin(), entry->modes.end(), m) != entry->modes.end(); };
  if (hdr_wanted && hdr_capable && has(kHdr)) out.push_back(kHdr);
  if (yuv444_wanted && has(kYuv444)) out.push_back(kYuv444);
  return out;
}

std::string VideoTiers::tier_name(std::string_view base, TierCodec codec, bool hdr, bool yuv444) const {
  std::string name(base);
  if (codec != default_codec) {
    name += '_';
    name += codec_text(codec);
  }
  // HDR wins if both flags are set, since a name carries one colour suffix.
  if (hdr) {
    name += "_hdr";
  } else if (yuv444) {
    name += "_444";
  }
  return name;
}

std::optional<std::string> VideoTiers::in_codec(std::string_view name, TierCodec codec) const {
  const auto parsed = parse_name(name);
  if (!parsed || parsed->base == "picture" || parsed->codec == codec) return std::nullopt;
  std::string renamed = tier_name(parsed->base, codec, parsed->hdr, parsed->yuv444);
  // tier_name writes no height, so it is put back last: with h264 as default, main_hdr_720 in av1
  // becomes main_av1_hdr_720.
  if (parsed->height) renamed += "_" + std::to_string(*parsed->height);
  if (!fit(renamed)) return std::nullopt;
  return renamed;
}

}  // namespace brindlet_pipeline
