/*
 * Renders media descriptions as one-line text for debugging, and codecs also as short lowercase
 * words. The debug_text methods nest: a track prints its format, which prints its colour and HDR
 * data, down to single chromaticity points. Optional parts go through one helper, so absent and
 * present values look the same everywhere. Nothing here changes state, and enum values outside the
 * named ones have a fallback text or an empty view.
 */
#include "brindlet_pipeline/media_format.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace brindlet_pipeline {

namespace {

// Writes None or Some(...) around the value's own debug_text, so T must provide that method.
template <typename T>
std::string optional_text(const std::optional<T>& value) {
  if (!value) return "None";
  return fmt::format("Some({})", value->debug_text());
}

// Any value other than Yuv444 prints as Yuv420.
std::string_view chroma_name(Chroma c) { return c == Chroma::Yuv444 ? "Yuv444" : "Yuv420"; }

std::string_view depth_name(BitDepth d) {
  switch (d) {
    case BitDepth::Eight: return "Eight";
    case BitDepth::Ten: return "Ten";
    case BitDepth::Sixteen: return "Sixteen";
  }
  // The switch has no default, which lets compilers warn about a missing enumerator; a value cast
  // from outside the enum ends up here.
  return "Unknown";
}

std::string_view codec_name(Codec c) {
  switch (c) {
    case Codec::H264: return "H264";
    case Codec::Hevc: return "Hevc";
    case Codec::Av1: return "Av1";
  }
  return "Unknown";
}

}  // namespace

std::string_view codec_word(Codec codec) noexcept {
  switch (codec) {
    case Codec::H264: return "h264";
    case Codec::Hevc: return "hevc";
    case Codec::Av1: return "av1";
  }
  // Unlike codec_name, an unlisted codec gives an empty view, so callers can test for it.
  return {};
}

std::string_view layout_name(PixelLayout layout) noexcept {
  switch (layout) {
    case PixelLayout::Bgra8: return "Bgra8";
    case PixelLayout::Rgba8: return "Rgba8";
    case PixelLayout::Rgb10A2: return "Rgb10A2";
    case PixelLayout::Rgba16F: return "Rgba16F";
    case PixelLayout::Nv12: return "Nv12";
    case PixelLayout::P010: return "P010";
    case PixelLayout::Ayuv: return "Ayuv";
  }
  return "Unknown";
}

std::string ColorDescription::debug_text() const {
  // Doubled braces are fmt's escape for literal ones. The colour numbers print as they are,
  // without names.
  return fmt::format("ColorDescription {{ primaries: {}, transfer: {}, matrix: {}, range: {} }}", primaries,
                     transfer, matrix, range == Range::Full ? "Full" : "Limited");
}

std::string Chromaticity::debug_text() const { return fmt::format("Chromaticity {{ x: {}, y: {} }}", x, y); }

std::string MasteringDisplay::debug_text() const {
  return fmt::format(
      "MasteringDisplay {{ red: {}, green: {}, blue: {}, white: {}, max_luminance: {}, min_luminance: {} }}",
      red.debug_text(), green.debug_text(), blue.debug_text(), white.debug_text(), max_luminance, min_luminance);
}

std::string ContentLight::debug_text() const {
  return fmt::format("ContentLight {{ max_cll: {}, max_fall: {} }}", max_cll, max_fall);
}

std::string HdrMetadata::debug_text() const {
  // With neither part set this reads "HdrMetadata { mastering: None, content_light: None }".
  return fmt::format("HdrMetadata {{ mastering: {}, content_light: {} }}", optional_text(mastering),
                     optional_text(content_light));
}

std::string VideoFormat::debug_text() const {
  return fmt::format("VideoFormat {{ codec: {}, chroma: {}, bit_depth: {}, color: {}, hdr: {} }}", codec_name(codec),
                     chroma_name(chroma), depth_name(bit_depth), color.debug_text(), optional_text(hdr));
}

std::string Size::debug_text() const { return fmt::format("Size {{ width: {}, height: {} }}", width, height); }

// An empty span gives "[]"; the separator goes before every element except the first, so none
// trails.
std::string debug_text(std::span<const Size> sizes) {
  std::string out = "[";
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    if (i) out += ", ";
    out += sizes[i].debug_text();
  }
  return out + "]";
}

// Prints the fraction unreduced and undivided, so a denominator of 0 does no harm here.
std::string Rational::debug_text() const { return fmt::format("Rational {{ num: {}, den: {} }}", num, den); }

std::string AudioFormat::debug_text() const {
  return fmt::format("AudioFormat {{ sample_rate: {}, channels: {}, block_frames: {} }}", sample_rate, channels,
                     block_frames);
}

std::string TrackMedia::debug_text() const {
  if (const auto* v = std::get_if<VideoMedia>(&value)) {
    // A config that is present but empty prints as Some([]), which keeps it apart from None.
    const std::string config = v->codec_config ? fmt::format("Some([{}])", fmt::join(*v->codec_config, ", ")) : "None";
    return fmt::format("Video {{ format: {}, size: {}, fps: {}, bitrate_kbps: {}, codec_config: {} }}",
                       v->format.debug_text(), v->size.debug_text(), v->fps.debug_text(), v->bitrate_kbps, config);
  }
  if (const auto* a = std::get_if<AudioMedia>(&value)) {
    return fmt::format("Audio {{ format: {}, bitrate_bps: {} }}", a->format.debug_text(), a->bitrate_bps);
  }
  // Whatever is neither video nor audio must be records, since std::get throws
  // std::bad_variant_access otherwise.
  return fmt::format("Records {{ schema: {} }}", std::get<RecordsMedia>(value).schema);
}

}  // namespace brindlet_pipeline
