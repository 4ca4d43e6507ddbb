/*
 * Checks the media description types as plain values: equality that reaches nested and optional
 * fields, the exact diagnostic text, and the words and numbers given to codecs and layouts. The
 * video cases start from one shared description and set optional fields on copies of it. Expected
 * texts are compared whole, so a renamed or reordered field fails here.
 */
#include "brindlet_pipeline/media_format.hpp"

#include <gtest/gtest.h>

namespace brindlet_pipeline {
namespace {

VideoMedia video() { return VideoMedia{VideoFormat{}, Size{1920, 1080}, Rational{60, 1}, 8000, std::nullopt}; }

TEST(MediaFormat, EqualityIsFieldByField) {
  VideoMedia with_config = video();
  with_config.codec_config = std::vector<std::uint8_t>{0, 0, 1};
  EXPECT_NE(TrackMedia{video()}, TrackMedia{with_config});
  EXPECT_EQ(TrackMedia{video()}, TrackMedia{video()});
  // The right side needs its own parentheses: the preprocessor does not treat braces as grouping,
  // so the comma inside them would split the macro argument.
  EXPECT_NE(TrackMedia{RecordsMedia{1}}, (TrackMedia{AudioMedia{AudioFormat{}, 1}}));
  VideoFormat hdr;
  hdr.hdr = HdrMetadata{};
  EXPECT_NE(hdr, VideoFormat{});
}

TEST(MediaFormat, DiagnosticForms) {
  VideoMedia v = video();
  v.format.hdr = HdrMetadata{};
  v.codec_config = std::vector<std::uint8_t>{0, 1, 255};
  EXPECT_EQ(TrackMedia{v}.debug_text(),
            "Video { format: VideoFormat { codec: H264, chroma: Yuv420, bit_depth: Eight, color: ColorDescription { "
            "primaries: 1, transfer: 1, matrix: 1, range: Limited }, hdr: Some(HdrMetadata { mastering: None, "
            "content_light: None }) }, size: Size { width: 1920, height: 1080 }, fps: Rational { num: 60, den: 1 }, "
            "bitrate_kbps: 8000, codec_config: Some([0, 1, 255]) }");
  EXPECT_EQ((TrackMedia{AudioMedia{AudioFormat{}, 128000}}.debug_text()),
            "Audio { format: AudioFormat { sample_rate: 48000, channels: 2, block_frames: 480 }, bitrate_bps: 128000 }");
  EXPECT_EQ(TrackMedia{RecordsMedia{1}}.debug_text(), "Records { schema: 1 }");
  const Size sizes[] = {{1280, 720}, {640, 360}};
  EXPECT_EQ(debug_text(sizes), "[Size { width: 1280, height: 720 }, Size { width: 640, height: 360 }]");
  // An empty list still prints its brackets.
  EXPECT_EQ(debug_text(std::span<const Size>{}), "[]");
}

TEST(MediaFormat, CodecWordsAndLayouts) {
  EXPECT_EQ(codec_word(Codec::H264), "h264");
  EXPECT_EQ(codec_word(Codec::Hevc), "hevc");
  EXPECT_EQ(codec_word(Codec::Av1), "av1");
  // A number that matches none of the codecs above gives an empty word.
  EXPECT_EQ(codec_word(static_cast<Codec>(0)), "");
  EXPECT_EQ(layout_name(PixelLayout::Nv12), "Nv12");
  // The number itself is pinned, so an enumerator that shifts P010 away from 5 fails here.
  EXPECT_EQ(static_cast<int>(PixelLayout::P010), 5);
}

}  // namespace
}  // namespace brindlet_pipeline
