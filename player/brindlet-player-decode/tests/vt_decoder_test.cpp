// The decoder on libavcodec, fed unit by unit with clips that Debian's ffmpeg
// makes: every picture equals what ffmpeg itself decodes (the md5 of its planes
// as `-f framemd5` computes it), contexts are kept and replaced when they
// should be, refusals leave the previous format decoding, and each picture
// carries the colour and HDR metadata the rules give.
#include "brindlet_player_decode/vt.hpp"

#include "brindlet_player_decode/av1.hpp"
#include "support/ffmpeg_trace.hpp"
#include "support/units.hpp"

#include <brindlet_media/annexb.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace brindlet_player_decode {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace vt_decoder_annexb = brindlet_media::annexb;
using Kind = DecodeError::Kind;

// The md5 of a picture's planes as framemd5 hashes them: 8-bit samples one
// byte each, 10-bit ones two little-endian bytes.
std::string md5_of(const MemoryPicture& p) {
  Bytes bytes;
  for (const auto* plane : {&p.y, &p.cb, &p.cr})
    for (std::uint16_t v : *plane) {
      bytes.push_back(static_cast<std::uint8_t>(v));
      if (p.bit_depth > 8) bytes.push_back(static_cast<std::uint8_t>(v >> 8));
    }
  return testing::md5_hex(bytes);
}

struct Clip {
  const char* name;
  Codec codec;
  const char* encoder_args;  // encoder, pixel format and its options
  const char* md5_pix_fmt;   // the layout framemd5 hashes
  bool yuv444 = false;
  bool ten_bit = false;
  const char* size = "176x100";
  int frames = 60;
};

void PrintTo(const Clip& c, std::ostream* os) { *os << c.name; }

class DecoderClips : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("ffmpeg -hide_banner -encoders 2>/dev/null | grep -q libx265") != 0)
      GTEST_SKIP() << "no ffmpeg with its encoders";
    dir_ = testing::make_temp_dir("vt-decoder");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::filesystem::path encode(const Clip& c) {
    const char* format = c.codec == Codec::h264 ? "h264" : c.codec == Codec::hevc ? "hevc" : "obu";
    const auto file = dir_ / (std::string(c.name) + "." + format);
    const std::string command = fmt::format(
        "ffmpeg -y -hide_banner -nostdin -loglevel error -f lavfi -i testsrc2=size={}:rate=30 -frames:v {} {} -f {} "
        "'{}'",
        c.size, c.frames, c.encoder_args, format, file.native());
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return file;
  }

  // The md5 of each picture ffmpeg decodes from the file.
  std::vector<std::string> ffmpeg_md5s(const std::filesystem::path& file, const char* pix_fmt) {
    return testing::framemd5s(file, pix_fmt);
  }

  static DecodeInput input_of(const Bytes& unit, std::uint32_t seq, TrackColor track = {}) {
    DecodeInput in;
    in.data = unit;
    in.frame_seq = seq;
    in.received_us = 1000 + seq;
    in.track_color = track;
    return in;
  }

  std::filesystem::path dir_;
};

class DecoderAgainstFfmpeg : public DecoderClips, public ::testing::WithParamInterface<Clip> {};

TEST_P(DecoderAgainstFfmpeg, EveryPictureAsFfmpegDecodesIt) {
  const Clip& clip = GetParam();
  if (clip.codec == Codec::av1 && std::system("ffmpeg -hide_banner -encoders 2>/dev/null | grep -q libaom-av1") != 0)
    GTEST_SKIP() << "no libaom-av1";
  const auto file = encode(clip);
  const auto expected = ffmpeg_md5s(file, clip.md5_pix_fmt);
  ASSERT_EQ(expected.size(), static_cast<std::size_t>(clip.frames));
  const auto units = testing::units_of(clip.codec, testing::read_file(file));
  VtDecoder decoder(clip.codec);
  std::vector<std::string> got;
  for (std::uint32_t i = 0; i < units.size(); ++i) {
    auto frame = decoder.decode(input_of(units[i], i));
    ASSERT_TRUE(frame.has_value()) << "unit " << i << ": " << frame.error().text();
    // Each unit gives its picture at once.
    ASSERT_TRUE(frame->has_value()) << "unit " << i;
    const DecodedFrame& f = **frame;
    ASSERT_TRUE(f.image.memory);
    EXPECT_EQ(f.frame_seq, i);
    EXPECT_EQ(f.received_us, 1000u + i);
    EXPECT_LE(f.decode_start_us, f.decode_end_us);
    EXPECT_EQ(f.yuv444, clip.yuv444);
    EXPECT_EQ(f.ten_bit, clip.ten_bit);
    EXPECT_EQ(f.image.memory->bit_depth, clip.ten_bit ? 10 : 8);
    EXPECT_EQ(f.codec, clip.codec);
    EXPECT_EQ(f.buffer_width, f.image.memory->width);
    EXPECT_EQ(f.display_width, f.image.memory->width);
    EXPECT_EQ(f.display_height, f.image.memory->height);
    EXPECT_FALSE(f.hdr.has_value());  // SDR
    got.push_back(md5_of(*f.image.memory));
  }
  EXPECT_EQ(got, expected);
  if (std::string(clip.name) == "h264_1080") {
    EXPECT_EQ(decoder.format()->display_height, 1080u);  // 1088 coded rows, cropped
  }
  // Parameter sets repeated at every key unit open nothing new.
  EXPECT_EQ(decoder.contexts_opened(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Clips, DecoderAgainstFfmpeg,
    ::testing::Values(
        Clip{"h264_420", Codec::h264, "-c:v libx264 -pix_fmt yuv420p -bf 0 -g 20 -x264-params aud=1", "yuv420p"},
        Clip{"h264_444", Codec::h264, "-c:v libx264 -pix_fmt yuv444p -bf 0 -g 20 -x264-params aud=1", "yuv444p",
             true},
        Clip{"h264_1080", Codec::h264, "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -bf 0 -x264-params aud=1",
             "yuv420p", false, false, "1920x1080", 3},
        Clip{"hevc_main", Codec::hevc,
             "-c:v libx265 -pix_fmt yuv420p -x265-params log-level=error:bframes=0:aud=1:keyint=20", "yuv420p"},
        Clip{"hevc_main10", Codec::hevc,
             "-c:v libx265 -pix_fmt yuv420p10le -x265-params log-level=error:bframes=0:aud=1:keyint=20",
             "yuv420p10le", false, true},
        Clip{"hevc_444_8", Codec::hevc,
             "-c:v libx265 -pix_fmt yuv444p -x265-params log-level=error:bframes=0:aud=1:keyint=20", "yuv444p", true},
        Clip{"hevc_444_10", Codec::hevc,
             "-c:v libx265 -pix_fmt yuv444p10le -x265-params log-level=error:bframes=0:aud=1:keyint=20",
             "yuv444p10le", true, true},
        Clip{"av1_420_8", Codec::av1, "-c:v libaom-av1 -usage realtime -cpu-used 8 -pix_fmt yuv420p", "yuv420p"},
        Clip{"av1_420_10", Codec::av1, "-c:v libaom-av1 -usage realtime -cpu-used 8 -pix_fmt yuv420p10le",
             "yuv420p10le", false, true},
        Clip{"av1_444_8", Codec::av1, "-c:v libaom-av1 -usage realtime -cpu-used 8 -pix_fmt yuv444p", "yuv444p",
             true},
        Clip{"av1_444_10", Codec::av1, "-c:v libaom-av1 -usage realtime -cpu-used 8 -pix_fmt yuv444p10le",
             "yuv444p10le", true, true}),
    [](const auto& info) { return std::string(info.param.name); });

const Clip kHevcMain{"main", Codec::hevc,
                     "-c:v libx265 -pix_fmt yuv420p -x265-params log-level=error:bframes=0:aud=1:keyint=5", "yuv420p",
                     false, false, "176x100", 6};
const Clip kHevcMain10{"main10", Codec::hevc,
                       "-c:v libx265 -pix_fmt yuv420p10le -x265-params log-level=error:bframes=0:aud=1:keyint=5",
                       "yuv420p10le", false, true, "176x100", 6};

TEST_F(DecoderClips, KeyframeFirstThenDepthChangeAndRefusals) {
  const auto main = testing::units_of(Codec::hevc, testing::read_file(encode(kHevcMain)));
  const auto main10 = testing::units_of(Codec::hevc, testing::read_file(encode(kHevcMain10)));
  const auto main422 = testing::units_of(
      Codec::hevc, testing::read_file(encode({"main422", Codec::hevc,
                                              "-c:v libx265 -pix_fmt yuv422p10le -x265-params log-level=error:aud=1",
                                              "yuv422p10le", false, true, "176x100", 1})));
  VtDecoder decoder(Codec::hevc);
  // A unit without parameter sets before any: a keyframe is needed.
  auto first = decoder.decode(input_of(main[1], 1));
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().kind, Kind::NeedsKeyframe);
  EXPECT_EQ(first.error().text(), "decoder needs a keyframe: no parameter sets yet");

  ASSERT_TRUE(decoder.decode(input_of(main[0], 0)).value().has_value());
  EXPECT_EQ(decoder.format()->pixel_format, pixel_format::k420v);
  // A refused stream leaves the format as it was: the next unit still decodes.
  auto refused = decoder.decode(input_of(main422[0], 0));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "unsupported stream: HEVC chroma format other than 4:2:0 / 4:4:4");
  EXPECT_EQ(decoder.format()->pixel_format, pixel_format::k420v);
  ASSERT_TRUE(decoder.decode(input_of(main[1], 1)).value().has_value());
  EXPECT_EQ(decoder.contexts_opened(), 1u);

  // 8-bit to 10-bit: a new context and 10-bit pictures.
  auto ten = decoder.decode(input_of(main10[0], 2));
  ASSERT_TRUE(ten.has_value() && ten->has_value()) << (ten ? "" : ten.error().text());
  EXPECT_EQ(decoder.contexts_opened(), 2u);
  EXPECT_EQ(decoder.format()->pixel_format, pixel_format::kx420);
  EXPECT_TRUE((*ten)->ten_bit);
  EXPECT_EQ((*ten)->image.memory->bit_depth, 10);

  // Reset: parameter sets are needed again.
  decoder.reset();
  EXPECT_EQ(decoder.decode(input_of(main10[1], 3)).error().kind, Kind::NeedsKeyframe);
}

TEST_F(DecoderClips, ParameterSetsAndSeiAloneGiveNothingYetUpdateFormatAndHdr) {
  const Clip hdr{"hdr", Codec::hevc,
                 "-c:v libx265 -pix_fmt yuv420p10le -color_primaries bt2020 -color_trc smpte2084 -colorspace bt2020nc "
                 "-x265-params 'log-level=error:bframes=0:aud=1:"
                 "master-display=G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,50):max-cll=1000,400'",
                 "yuv420p10le", false, true, "176x100", 2};
  const auto units = testing::units_of(Codec::hevc, testing::read_file(encode(hdr)));
  // The first unit without its slices.
  Bytes head;
  vt_decoder_annexb::Nals nals(units[0]);
  while (auto nal = nals.next()) {
    if (vt_decoder_annexb::nal_type(vt_decoder_annexb::NalSyntax::hevc, *nal) < 32) continue;
    head.insert(head.end(), {0, 0, 0, 1});
    head.insert(head.end(), nal->begin(), nal->end());
  }
  VtDecoder decoder(Codec::hevc);
  auto nothing = decoder.decode(input_of(head, 0));
  ASSERT_TRUE(nothing.has_value()) << nothing.error().text();
  EXPECT_FALSE(nothing->has_value());
  ASSERT_TRUE(decoder.format().has_value());
  ASSERT_TRUE(decoder.hdr().has_value());
  EXPECT_EQ(decoder.hdr()->content_light, (LightLevel{1000, 400}));
  // The PQ picture carries the stream's metadata: the key picture, as the one
  // after it would refer to a picture this decoder never had.
  auto picture = decoder.decode(input_of(units[0], 1));
  ASSERT_TRUE(picture.has_value() && picture->has_value()) << (picture ? "" : picture.error().text());
  EXPECT_EQ((*picture)->transfer, 16);
  ASSERT_TRUE((*picture)->hdr.has_value());
  EXPECT_EQ((*picture)->hdr->mastering.max_luminance, 10000000u);
  EXPECT_EQ((*picture)->hdr->content_light, (LightLevel{1000, 400}));
}

TEST_F(DecoderClips, AnSdrPictureNeverCarriesHdrMetadata) {
  // Mastering and light levels in the stream, but a BT.709 transfer.
  const Clip sdr{"sdr_with_metadata", Codec::hevc,
                 "-c:v libx265 -pix_fmt yuv420p -color_primaries bt709 -color_trc bt709 -colorspace bt709 "
                 "-x265-params 'log-level=error:bframes=0:aud=1:"
                 "master-display=G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,50):max-cll=1000,400'",
                 "yuv420p", false, false, "176x100", 2};
  const auto units = testing::units_of(Codec::hevc, testing::read_file(encode(sdr)));
  VtDecoder decoder(Codec::hevc);
  DecodeInput input = input_of(units[0], 0, TrackColor{0, 9, 16, 9});
  input.track_hdr = HdrMetadata{{}, {500, 100}};
  auto f = decoder.decode(input);
  ASSERT_TRUE(f.has_value() && f->has_value()) << (f ? "" : f.error().text());
  EXPECT_TRUE(decoder.hdr().has_value());
  EXPECT_EQ((*f)->transfer, 1);
  EXPECT_FALSE((*f)->hdr.has_value());
}

TEST_F(DecoderClips, ColourFromTheStreamOrTheTrack) {
  // libx265 writes a video signal type (limited) without a colour description:
  // the range is the stream's, primaries, transfer and matrix the track's; a PQ
  // track without metadata anywhere: the default metadata.
  const auto plain = testing::units_of(Codec::hevc, testing::read_file(encode(kHevcMain)));
  VtDecoder decoder(Codec::hevc);
  auto f = decoder.decode(input_of(plain[0], 0, TrackColor{1, 9, 16, 9}));
  ASSERT_TRUE(f.has_value() && f->has_value()) << (f ? "" : f.error().text());
  EXPECT_EQ(decoder.format()->color, (StreamColor{0, 0, 0, 0, 0, 0, StreamColor::kRangeLimited, 0xFF}));
  EXPECT_EQ(decoder.format()->pixel_format, pixel_format::k420v);
  EXPECT_EQ(std::tuple((*f)->range, (*f)->primaries, (*f)->transfer, (*f)->matrix), std::tuple(0, 9, 16, 9));
  ASSERT_TRUE((*f)->hdr.has_value());
  EXPECT_EQ(*(*f)->hdr, (HdrMetadata{{{35400, 14600}, {8500, 39850}, {6550, 2300}, {15635, 16450}, 10000000, 50},
                                     {0, 0}}));
  // The track's own metadata comes before the default.
  DecodeInput with_track = input_of(plain[1], 1, TrackColor{1, 9, 16, 9});
  with_track.track_hdr = HdrMetadata{{}, {500, 100}};
  auto g = decoder.decode(with_track);
  ASSERT_TRUE(g.has_value() && g->has_value());
  EXPECT_EQ((*g)->hdr, with_track.track_hdr);

  if (std::system("ffmpeg -hide_banner -encoders 2>/dev/null | grep -q libaom-av1") != 0) return;
  // AV1: a full-range sequence header under a limited track gives limited pictures.
  const auto av1 = testing::units_of(
      Codec::av1, testing::read_file(encode({"av1_full", Codec::av1,
                                             "-c:v libaom-av1 -usage realtime -cpu-used 8 -pix_fmt yuv420p "
                                             "-color_range pc",
                                             "yuv420p", false, false, "176x100", 2})));
  VtDecoder av1_decoder(Codec::av1);
  auto a = av1_decoder.decode(input_of(av1[0], 0, TrackColor{0, 1, 1, 1}));
  ASSERT_TRUE(a.has_value() && a->has_value()) << (a ? "" : a.error().text());
  EXPECT_EQ(av1_decoder.format()->color.range, StreamColor::kRangeFull);
  EXPECT_EQ(av1_decoder.format()->pixel_format, pixel_format::k420v);
  EXPECT_EQ((*a)->range, 0);
  EXPECT_FALSE((*a)->hdr.has_value());
}

TEST_F(DecoderClips, AMidStreamPpsChangeKeepsTheContext) {
  // Two clips of one size and layout whose PPS differ (CABAC, then CAVLC).
  const Clip cabac{"cabac", Codec::h264, "-c:v libx264 -pix_fmt yuv420p -bf 0 -g 4 -x264-params aud=1", "yuv420p",
                   false, false, "176x100", 8};
  const Clip cavlc{"cavlc", Codec::h264, "-c:v libx264 -pix_fmt yuv420p -bf 0 -g 4 -x264-params aud=1:cabac=0",
                   "yuv420p", false, false, "176x100", 8};
  const auto first = encode(cabac), second = encode(cavlc);
  auto nal_of_type = [](const Bytes& stream, unsigned type) {
    vt_decoder_annexb::Nals nals(stream);
    while (auto nal = nals.next())
      if (vt_decoder_annexb::nal_type(vt_decoder_annexb::NalSyntax::h264, *nal) == type) return Bytes(nal->begin(), nal->end());
    return Bytes{};
  };
  const Bytes a = testing::read_file(first), b = testing::read_file(second);
  ASSERT_NE(nal_of_type(a, 8), nal_of_type(b, 8));  // the PPS really changes
  VtDecoder decoder(Codec::h264);
  std::vector<std::string> got;
  for (const auto& file : {first, second}) {
    const auto units = testing::units_of(Codec::h264, testing::read_file(file));
    for (std::uint32_t i = 0; i < units.size(); ++i) {
      auto frame = decoder.decode(input_of(units[i], i));
      ASSERT_TRUE(frame.has_value() && frame->has_value()) << (frame ? "" : frame.error().text());
      got.push_back(md5_of(*(*frame)->image.memory));
    }
  }
  auto expected = ffmpeg_md5s(first, "yuv420p");
  const auto rest = ffmpeg_md5s(second, "yuv420p");
  expected.insert(expected.end(), rest.begin(), rest.end());
  EXPECT_EQ(got, expected);
  EXPECT_EQ(decoder.contexts_opened(), 1u);
}

TEST_F(DecoderClips, ADamagedUnitIsBadBitstreamAndTheNextKeyUnitDecodes) {
  const Clip clip{"damaged", Codec::h264, "-c:v libx264 -pix_fmt yuv420p -bf 0 -g 4 -x264-params aud=1", "yuv420p",
                  false, false, "176x100", 8};
  const auto file = encode(clip);
  auto units = testing::units_of(Codec::h264, testing::read_file(file));
  const auto expected = ffmpeg_md5s(file, "yuv420p");
  ASSERT_EQ(units.size(), 8u);
  VtDecoder decoder(Codec::h264);
  for (std::uint32_t i = 0; i < 2; ++i) ASSERT_TRUE(decoder.decode(input_of(units[i], i)).has_value());
  // Unit 2 loses the second half of its slice.
  Bytes damaged(units[2].begin(), units[2].begin() + static_cast<std::ptrdiff_t>(units[2].size() / 2));
  auto bad = decoder.decode(input_of(damaged, 2));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, Kind::BadBitstream);
  EXPECT_TRUE(bad.error().text().starts_with("bad bitstream: avcodec_")) << bad.error().text();
  EXPECT_NE(bad.error().text().find("Invalid data found when processing input (-1094995529)"), std::string::npos)
      << bad.error().text();
  // The next key unit (4) and what follows decode as ffmpeg decodes them.
  for (std::uint32_t i = 4; i < 8; ++i) {
    auto frame = decoder.decode(input_of(units[i], i));
    ASSERT_TRUE(frame.has_value() && frame->has_value()) << i << (frame ? "" : frame.error().text());
    EXPECT_EQ(md5_of(*(*frame)->image.memory), expected[i]) << i;
  }
}

TEST_F(DecoderClips, APictureStillHeldIsNeverWrittenAgain) {
  const Clip clip{"held", Codec::h264, "-c:v libx264 -pix_fmt yuv420p -bf 0 -g 4 -x264-params aud=1", "yuv420p",
                  false, false, "176x100", 10};
  const auto file = encode(clip);
  const auto units = testing::units_of(Codec::h264, testing::read_file(file));
  const auto expected = ffmpeg_md5s(file, "yuv420p");
  VtDecoder decoder(Codec::h264);
  // Every other picture is kept, as a slow presenter would; the rest are let
  // go at once, so their buffers are written again.
  std::vector<std::pair<std::size_t, std::shared_ptr<const MemoryPicture>>> kept;
  for (std::uint32_t i = 0; i < units.size(); ++i) {
    auto frame = decoder.decode(input_of(units[i], i));
    ASSERT_TRUE(frame.has_value() && frame->has_value());
    EXPECT_EQ(md5_of(*(*frame)->image.memory), expected[i]) << i;
    if (i % 2 == 0) kept.emplace_back(i, (*frame)->image.memory);
  }
  for (const auto& [i, picture] : kept) EXPECT_EQ(md5_of(*picture), expected[i]) << i;
}

TEST_F(DecoderClips, H264RefusalsLeaveThePreviousFormat) {
  const auto good = testing::units_of(Codec::h264, testing::read_file(encode(
                                              {"good", Codec::h264, "-c:v libx264 -pix_fmt yuv420p -bf 0 -x264-params aud=1",
                                               "yuv420p", false, false, "176x100", 3})));
  VtDecoder decoder(Codec::h264);
  ASSERT_TRUE(decoder.decode(input_of(good[0], 0)).has_value());
  for (auto [pix_fmt, text] : {std::pair{"yuv422p", "unsupported stream: H.264 chroma format other than 4:2:0 / 4:4:4"},
                               {"yuv420p10le", "unsupported stream: H.264 above 8 bit"}}) {
    const auto other = testing::units_of(
        Codec::h264, testing::read_file(encode({pix_fmt, Codec::h264,
                                                 fmt::format("-c:v libx264 -pix_fmt {} -x264-params aud=1", pix_fmt)
                                                     .c_str(),
                                                 pix_fmt, false, false, "176x100", 1})));
    auto refused = decoder.decode(input_of(other[0], 0));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), text);
  }
  for (std::uint32_t i = 1; i < 3; ++i) ASSERT_TRUE(decoder.decode(input_of(good[i], i)).value().has_value());
  EXPECT_EQ(decoder.contexts_opened(), 1u);
}


// A size switch whose key picture has not come (lost, or still on its way):
// the new size's parameter sets arrive with a picture that refers to earlier
// ones the decoder never had. No such picture is handed out, as none of the
// pictures after it until the key picture; the key picture and what follows
// then decode as ffmpeg decodes them. Before, libavcodec's HEVC decoder drew
// the picture onto made-up grey references and returned it as whole, and its
// H.264 decoder held it back without a word, which read as "nothing yet" and
// left the caller waiting without asking for a key frame.
TEST_F(DecoderClips, NoPictureIsHandedOutBeforeTheKeyPictureOfANewSize) {
  struct Case {
    const char* name;
    Codec codec;
    const char* args;
    bool reset_first;  // the decoder is reset at the switch (a new track), rather than going on
  };
  const Case cases[] = {
      {"h264_switch", Codec::h264, "-c:v libx264 -pix_fmt yuv420p -bf 0 -g 100 -x264-params aud=1", false},
      {"h264_reset", Codec::h264, "-c:v libx264 -pix_fmt yuv420p -bf 0 -g 100 -x264-params aud=1", true},
      {"hevc_switch", Codec::hevc, "-c:v libx265 -pix_fmt yuv420p -x265-params log-level=error:bframes=0:aud=1:keyint=100",
       false},
      {"hevc_reset", Codec::hevc, "-c:v libx265 -pix_fmt yuv420p -x265-params log-level=error:bframes=0:aud=1:keyint=100",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto old_file = encode({c.name, c.codec, c.args, "yuv420p", false, false, "176x100", 3});
    const auto new_file = encode({"new_size", c.codec, c.args, "yuv420p", false, false, "320x180", 5});
    const auto old_units = testing::units_of(c.codec, testing::read_file(old_file));
    const auto units = testing::units_of(c.codec, testing::read_file(new_file));
    const auto expected = ffmpeg_md5s(new_file, "yuv420p");
    ASSERT_EQ(units.size(), 5u);
    // The new size's parameter sets: the key unit up to its first picture.
    const auto syntax = c.codec == Codec::h264 ? vt_decoder_annexb::NalSyntax::h264 : vt_decoder_annexb::NalSyntax::hevc;
    Bytes sets_then_p;
    {
      vt_decoder_annexb::Nals nals(units[0]);
      while (auto nal = nals.next()) {
        const unsigned type = vt_decoder_annexb::nal_type(syntax, *nal);
        const bool sets = c.codec == Codec::h264 ? type == 7 || type == 8 : type >= 32 && type <= 34;
        if (!sets) continue;
        sets_then_p.insert(sets_then_p.end(), {0, 0, 0, 1});
        sets_then_p.insert(sets_then_p.end(), nal->begin(), nal->end());
      }
    }
    sets_then_p.insert(sets_then_p.end(), units[1].begin(), units[1].end());

    VtDecoder decoder(c.codec);
    for (std::uint32_t i = 0; i < old_units.size(); ++i) {
      auto frame = decoder.decode(input_of(old_units[i], i));
      ASSERT_TRUE(frame.has_value() && frame->has_value()) << i;
    }
    if (c.reset_first) decoder.reset();
    const Bytes* withheld_units[] = {&sets_then_p, &units[2]};
    for (const Bytes* unit : withheld_units) {
      auto withheld = decoder.decode(input_of(*unit, 10));
      ASSERT_FALSE(withheld.has_value())
          << (*withheld ? fmt::format("a picture of {}x{} was handed out", (**withheld).display_width,
                                      (**withheld).display_height)
                        : std::string("no picture and no error: nobody would ask for a key frame"));
      EXPECT_EQ(withheld.error().kind, Kind::NeedsKeyframe);
      EXPECT_EQ(withheld.error().text(), "decoder needs a keyframe: no key frame since the decoder started at this size");
    }
    for (std::uint32_t i = 0; i < units.size(); ++i) {
      auto frame = decoder.decode(input_of(units[i], 20 + i));
      ASSERT_TRUE(frame.has_value() && frame->has_value()) << i << (frame ? "" : frame.error().text());
      EXPECT_EQ((*frame)->display_width, 320u);
      EXPECT_EQ(md5_of(*(*frame)->image.memory), expected[i]) << i;
    }
  }
}

}  // namespace
}  // namespace brindlet_player_decode
