// Evidence pictures drawn on Mesa's software rasteriser without a display:
// when captures are due and how they are named, the read-back's padded rows
// and orientation, the PNG's format, an HDR picture's SDR rendering, and
// failures that lose only their own capture.
#include <brindlet_player_present/color_plan.hpp>
#include <brindlet_player_present/evidence.hpp>
#include <brindlet_player_present/geometry.hpp>
#include <brindlet_player_present/presenter.hpp>
#include <brindlet_player_present/renderer.hpp>

#include "support/gl_target.hpp"
#include "support/present_fakes.hpp"
#include "support/reference.hpp"

#include <brindlet_player_decode/vt.hpp>

#include <gtest/gtest.h>
#include <png.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace bpp = brindlet_player_present;
namespace fs = std::filesystem;
using brindlet_player_decode::DecodedFrame;
using brindlet_player_decode::MemoryPicture;
using std::chrono::milliseconds;

namespace {

/// A picture whose top `split` rows carry luma `top` and the rest `bottom`,
/// swapped from column `column_split` on; 4:4:4 with neutral chroma at
/// `depth` bits.
DecodedFrame evidence_frame(std::uint32_t w, std::uint32_t h, std::uint8_t depth, std::uint32_t split,
                            std::uint16_t top, std::uint16_t bottom, std::uint16_t cb, std::uint16_t cr,
                            std::uint32_t column_split = UINT32_MAX) {
  auto picture = std::make_shared<MemoryPicture>();
  picture->width = w;
  picture->height = h;
  picture->yuv444 = true;
  picture->bit_depth = depth;
  // Equal answers to "above the split" and "left of the column split" give `top`. With splits 20
  // and 500, (0, 0) and (600, 30) get `top`, while (600, 0) gets `bottom`. The default column
  // split leaves the choice to the row alone, and a `split` of 0 then makes the whole picture
  // `bottom`.
  for (std::uint32_t row = 0; row < h; ++row) {
    for (std::uint32_t column = 0; column < w; ++column)
      picture->y.push_back((row < split) == (column < column_split) ? top : bottom);
  }
  // At 4:4:4 both chroma planes have as many samples as luma.
  picture->cb.assign(std::size_t{w} * h, cb);
  picture->cr.assign(std::size_t{w} * h, cr);
  DecodedFrame frame;
  frame.image.memory = picture;
  frame.display_width = frame.buffer_width = w;
  frame.display_height = frame.buffer_height = h;
  frame.yuv444 = true;
  frame.ten_bit = depth > 8;
  return frame;
}

/// A PNG as libpng reads it: its header fields and its pixels as RGBA.
struct ReadPng {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int bit_depth = 0;
  int colour_type = -1;
  // Stays empty unless the file is 8-bit RGBA, so callers check the size or the colour type before
  // they use `at`.
  std::vector<std::uint8_t> rgba;

  std::array<int, 4> at(std::uint32_t x, std::uint32_t y) const {
    const std::size_t i = (std::size_t{y} * width + x) * 4;
    return {rgba[i], rgba[i + 1], rgba[i + 2], rgba[i + 3]};
  }
};

// Gives nothing when the file cannot be opened or libpng reports an error. A valid PNG of another
// format still returns its header fields, with `rgba` empty.
std::optional<ReadPng> read_png(const fs::path& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return std::nullopt;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  ReadPng out;
  // libpng reports errors by jumping back here with a non-zero value, so this branch frees the
  // reader and closes the file for every failing call below.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(file);
    return std::nullopt;
  }
  png_init_io(png, file);
  png_read_info(png, info);
  out.width = png_get_image_width(png, info);
  out.height = png_get_image_height(png, info);
  out.bit_depth = png_get_bit_depth(png, info);
  out.colour_type = png_get_color_type(png, info);
  // The rows below are laid out for four bytes a pixel, and any other format would give rows of a
  // different length.
  if (out.colour_type == PNG_COLOR_TYPE_RGB_ALPHA && out.bit_depth == 8) {
    out.rgba.resize(std::size_t{out.width} * out.height * 4);
    std::vector<png_bytep> rows(out.height);
    // Each pointer leads into `rgba`, so libpng decodes straight into the result, top row first.
    for (std::uint32_t r = 0; r < out.height; ++r) rows[r] = out.rgba.data() + std::size_t{r} * out.width * 4;
    png_read_image(png, rows.data());
  }
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(file);
  return out;
}

// A set, because a directory lists its entries in no fixed order.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// Gives each test a renderer and a temporary folder. A test calls `make` for a presenter of the
// wanted size, may hand it a picture with `keep_frame`, and then captures with `frame_at`, which
// also moves the clock.
class EvidenceOnLlvmpipe : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    renderer_ = bpp::testing::software_renderer(why);
    if (!renderer_) GTEST_SKIP() << why;
    // `mkdtemp` writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/evidence-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    // One level below the temporary root, which leaves room for files outside the evidence folder
    // that are still cleaned up.
    folder_ = root_ / "evidence";
    fs::create_directories(folder_);
  }
  void TearDown() override {
    // The presenter was built around a reference to the renderer, so it goes first.
    presenter_.reset();
    renderer_.reset();
    std::error_code ignored;
    // The path is empty when `SetUp` skipped the test before a folder existed.
    if (!root_.empty()) {
      // Entries cannot be removed from a folder without write permission, so the owner's rights
      // are restored first in case a test took them away.
      fs::permissions(folder_, fs::perms::owner_all, ignored);
      fs::remove_all(root_, ignored);
    }
  }

  void make(std::uint32_t width, std::uint32_t height) {
    auto target = bpp::WindowTarget::configure(rig_.surface, rig_.hdr, width, height, bpp::PresentMode::balanced);
    ASSERT_TRUE(target.has_value());
    // `emplace` destroys an earlier presenter, and with it the capture count and the time of the
    // last capture. The renderer, the rig and its clock carry on, so a test that calls `make`
    // again starts once more at frame-00001.
    presenter_.emplace(bpp::Glass::attach(std::move(*target), frames_, rig_.hdr, bpp::draw_with(*renderer_),
                                          rig_.reporter, rig_.probe, rig_.shared,
                                          bpp::OffscreenSettings{true, folder_.string()}, rig_.clock.at));
    presenter_->use_clock(rig_.clock);
  }

  /// Moves the clock by `step`, sets the item generation and captures.
  void frame_at(milliseconds step, std::uint64_t generation) {
    // The clock moves first, so `step` is the time since the previous call. It may be negative.
    rig_.clock.at += step;
    presenter_->prepared.item_generation = generation;
    renderer_->draw_offscreen(*presenter_);
  }

  /// The reporter's lines other than the one about on-glass times.
  std::vector<std::string> failure_lines() const {
    std::vector<std::string> lines;
    for (const auto& line : rig_.reporter.lines)
      if (line != bpp::kNoGlassLine) lines.push_back(line);
    return lines;
  }

  std::unique_ptr<bpp::Renderer> renderer_;
  fs::path root_;
  fs::path folder_;
  bpp::testing::FakeFrames frames_;
  bpp::testing::PresentRig rig_;
  // Declared last and therefore destroyed first, before the frames and the rig it was attached to.
  std::optional<bpp::Presenter> presenter_;
};

TEST_F(EvidenceOnLlvmpipe, CapturesFollowTheRateRuleAndAreNamedByCountAndGeneration) {
  struct Step {
    // Counted from the step before, not from the start of the case.
    int after_ms;
    std::uint64_t generation;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::set<std::string> files;
  };
  // With a changed generation 150 ms is too soon and 250 ms is enough; without one 900 ms is too
  // soon. When the clock goes back, the later steps read -5000 and -200 ms, both before the last
  // capture, so neither writes a file. In the last case the steps fall at 0, 600, 1200 and 1800
  // ms. The one at 1200 is due only because the skipped one at 600 did not count as a capture.
  const std::vector<Case> cases = {
      {"150 ms apart with a changed interface", {{0, 0}, {150, 1}}, {"frame-00001-ui0.png"}},
      {"1.2 s apart unchanged", {{0, 0}, {1200, 0}}, {"frame-00001-ui0.png", "frame-00002-ui0.png"}},
      {"250 ms apart with a changed interface", {{0, 0}, {250, 3}}, {"frame-00001-ui0.png", "frame-00002-ui3.png"}},
      {"900 ms apart unchanged", {{0, 0}, {900, 0}}, {"frame-00001-ui0.png"}},
      {"the clock reads earlier", {{0, 2}, {-5000, 4}, {4800, 4}}, {"frame-00001-ui2.png"}},
      {"a skipped frame does not move the last capture",
       {{0, 0}, {600, 0}, {600, 0}, {600, 0}},
       {"frame-00001-ui0.png", "frame-00002-ui0.png"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    // The rig outlives each case, so announcements of the previous one would be counted again.
    rig_.reporter.firsts.clear();
    make(64, 36);
    presenter_->keep_frame(evidence_frame(16, 9, 8, 4, 235, 16, 128, 128));
    for (const auto& step : c.steps) frame_at(milliseconds(step.after_ms), step.generation);
    EXPECT_EQ(names_in(folder_), c.files);
    EXPECT_TRUE(failure_lines().empty());
    // One announcement for each presenter, however many captures its case writes.
    ASSERT_EQ(rig_.reporter.firsts.size(), 1u);
    EXPECT_TRUE(rig_.reporter.firsts[0].offscreen);
  }
}

TEST_F(EvidenceOnLlvmpipe, OnlyACaptureShowingAPictureAnnouncesTheFirstPicture) {
  make(32, 18);
  frame_at(milliseconds(0), 0);
  // The capture without a picture still writes its file, as the names at the end show, but
  // announces nothing.
  EXPECT_TRUE(rig_.reporter.firsts.empty());
  presenter_->keep_frame(evidence_frame(16, 9, 8, 4, 235, 16, 128, 128));
  frame_at(milliseconds(1000), 0);
  frame_at(milliseconds(1000), 0);
  ASSERT_EQ(rig_.reporter.firsts.size(), 1u);
  EXPECT_TRUE(rig_.reporter.firsts[0].offscreen);
  // The elapsed time runs from the clock value given to `make` up to the first capture that shows
  // a picture, here the second one. The third adds no announcement.
  EXPECT_EQ(rig_.reporter.firsts[0].elapsed_ms, 1000u);
  EXPECT_EQ(names_in(folder_),
            (std::set<std::string>{"frame-00001-ui0.png", "frame-00002-ui0.png", "frame-00003-ui0.png"}));
}

TEST_F(EvidenceOnLlvmpipe, AThousandPixelWideWindowReadsBackPaddedRowsTheRightWayUp) {
  // Rows are rounded up to a multiple of 256 bytes: 1000 pixels take 4000 bytes and become 4096,
  // 1024 already fit, and 65 take 260 and become 512.
  EXPECT_EQ(bpp::evidence::padded_row(1000), 4096u);
  EXPECT_EQ(bpp::evidence::padded_row(1024), 4096u);
  EXPECT_EQ(bpp::evidence::padded_row(64), 256u);
  EXPECT_EQ(bpp::evidence::padded_row(65), 512u);

  make(1000, 40);
  // White above and black below on the left, the other way round on the
  // right: an upside-down read-back swaps them, rows read with the wrong
  // length drift sideways further down.
  const DecodedFrame frame = evidence_frame(1000, 40, 8, 20, 235, 16, 128, 128, 500);
  presenter_->keep_frame(frame);
  frame_at(milliseconds(0), 0);
  const fs::path written = folder_ / "frame-00001-ui0.png";
  const auto png = read_png(written);
  ASSERT_TRUE(png.has_value());
  EXPECT_EQ(png->width, 1000u);
  EXPECT_EQ(png->height, 40u);
  EXPECT_EQ(png->bit_depth, 8);
  ASSERT_EQ(png->colour_type, PNG_COLOR_TYPE_RGB_ALPHA);
  const std::array<int, 4> white = {255, 255, 255, 255};
  const std::array<int, 4> black = {0, 0, 0, 255};
  // The columns stay ten pixels away from the edge at 500, and rows 2 and 37 keep well clear of
  // the one at 20, so smoothing at an edge cannot disturb the exact comparison.
  for (const std::uint32_t x : {0u, 250u, 490u}) {
    EXPECT_EQ(png->at(x, 2), white) << x;
    EXPECT_EQ(png->at(x, 37), black) << x;
  }
  for (const std::uint32_t x : {510u, 750u, 999u}) {
    EXPECT_EQ(png->at(x, 2), black) << x;
    EXPECT_EQ(png->at(x, 37), white) << x;
  }

  // A second opinion from the system's `file` tool, independent of libpng. The test needs that
  // tool to be installed, as its output is searched below.
  const std::string command = "file -b '" + written.string() + "'";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char said[256] = {};
  // One byte less than the buffer, so the zero at the end survives and `said` can be printed as
  // text.
  const std::size_t n = std::fread(said, 1, sizeof said - 1, pipe);
  ::pclose(pipe);
  EXPECT_NE(std::string(said, n).find("1000 x 40, 8-bit/color RGBA"), std::string::npos) << said;
}

TEST_F(EvidenceOnLlvmpipe, APqPictureIsWrittenAsItsSdrRendering) {
  make(16, 16);
  // 10-bit BT.2020 PQ, one flat colour far above SDR white.
  DecodedFrame frame = evidence_frame(16, 16, 10, 0, 0, 720, 440, 600);
  // These are the standard code points for BT.2020 primaries, the PQ transfer and the BT.2020
  // matrix.
  frame.primaries = 9;
  frame.transfer = 16;
  frame.matrix = 9;
  presenter_->keep_frame(frame);
  frame_at(milliseconds(0), 0);
  const auto png = read_png(folder_ / "frame-00001-ui0.png");
  ASSERT_TRUE(png.has_value());
  // Ends the test before `at` could index an empty or short buffer.
  ASSERT_EQ(png->rgba.size(), 16u * 16 * 4);

  bpp::PictureGeometry g;
  g.target_width = g.target_height = 16;
  // At 4:4:4 the chroma plane is as large as the luma plane.
  g.picture_width = g.plane0_width = g.plane1_width = 16;
  g.picture_height = g.plane0_height = g.plane1_height = 16;
  const bpp::shader::Video v = bpp::video_uniform(bpp::ColorPlan::uniform(bpp::PictureColor::of(frame), 203.0, false),
                                                  bpp::GeometryFields::plan(g));
  bpp::testing::RefPicture ref;
  // A 10-bit code sits in the upper bits of a 16-bit sample: 720 becomes 46080, and divided by
  // 65535 that is about 0.703.
  const auto norm = [](std::uint16_t code) { return static_cast<float>(code << 6) / 65535.0f; };
  // A 4 × 4 plane is enough because the colour is flat, so sampling at any position gives the same
  // value.
  ref.plane0 = {4, 4, 1, std::vector<float>(16, norm(720))};
  ref.plane1 = {4, 4, 2, {}};
  for (int i = 0; i < 16; ++i) ref.plane1.values.insert(ref.plane1.values.end(), {norm(440), norm(600)});
  const auto want = bpp::testing::ref_picture_at(v, ref, 0.5f, 0.5f);
  const auto got = png->at(8, 8);
  for (int c = 0; c < 3; ++c)
    EXPECT_LE(std::abs(got[c] - std::lround(std::clamp(want[c], 0.0f, 1.0f) * 255.0f)), 1) << "channel " << c;
  EXPECT_EQ(got[3], 255);
  // Tone-mapped, not clipped: the colour is neither white nor the PQ code.
  EXPECT_LT(std::min({got[0], got[1], got[2]}), 250);
}

TEST_F(EvidenceOnLlvmpipe, ACaptureAfterTheWindowChangedSizeHasTheNewSize) {
  // One renderer keeps its capture target between captures: a new size must
  // still give a picture of that size, drawn the right way up.
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes = {{32, 18}, {64, 36}, {32, 18}, {1000, 40}};
  // The sizes grow, shrink back to an earlier one and end with 1000 pixels, whose rows need
  // padding. A target kept at the wrong size would show in one of these changes.
  for (const auto& [w, h] : sizes) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    // Each new presenter counts from 1 again, so the previous round's file of the same name has to
    // be gone for this check to mean anything.
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    make(w, h);
    presenter_->keep_frame(evidence_frame(w, h, 8, h / 2, 235, 16, 128, 128));
    frame_at(milliseconds(0), 0);
    const auto png = read_png(folder_ / "frame-00001-ui0.png");
    ASSERT_TRUE(png.has_value());
    EXPECT_EQ(png->width, w);
    EXPECT_EQ(png->height, h);
    ASSERT_EQ(png->rgba.size(), std::size_t{w} * h * 4);
    // Opposite corners: the last column of the first row and the first column of the last row.
    // Together they catch an upside-down picture and rows or columns that were not filled.
    EXPECT_EQ(png->at(w - 1, 0), (std::array<int, 4>{255, 255, 255, 255}));
    EXPECT_EQ(png->at(0, h - 1), (std::array<int, 4>{0, 0, 0, 255}));
  }
  EXPECT_TRUE(failure_lines().empty());
}

/// Runs `write` as a user other than root when the tests run as root (root
/// may write anywhere): the file-system identity of this thread only.
template <typename Write>
void as_nobody(Write write) {
  // Run by an ordinary user, the function just calls `write`. As root, the changed identity also
  // loses root's right to ignore file permissions. This works only while `write` does its file
  // access on the calling thread.
  const bool root = ::geteuid() == 0;
  if (root) ::setfsuid(65534);
  write();
  if (root) ::setfsuid(0);
}

TEST_F(EvidenceOnLlvmpipe, AReadOnlyFolderLosesOnlyItsOwnCapture) {
  make(32, 18);
  // `mkdtemp` makes a folder that only its owner may enter. The execute bits let the other user
  // pass through to the evidence folder, so that the refusal comes from that folder itself.
  fs::permissions(root_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  frame_at(milliseconds(0), 0);
  // Readable and enterable for everyone but writable for no one, so creating a file in it fails.
  fs::permissions(folder_, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                               fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  as_nobody([&] { frame_at(milliseconds(1000), 0); });
  EXPECT_EQ(failure_lines(),
            std::vector<std::string>{"brindlet-player: evidence " + (folder_ / "frame-00002-ui0.png").string() +
                                     ": Permission denied"});
  fs::permissions(folder_, fs::perms::owner_all);
  // The failed capture kept its number and its time.
  frame_at(milliseconds(500), 0);
  // The clock now stands at 2000 ms. The two half-second steps write one file between them, and
  // the gap at 2 shows that the failed capture used up its number.
  frame_at(milliseconds(500), 0);
  EXPECT_EQ(names_in(folder_), (std::set<std::string>{"frame-00001-ui0.png", "frame-00003-ui0.png"}));
  EXPECT_EQ(failure_lines().size(), 1u);
}

TEST_F(EvidenceOnLlvmpipe, ALinkPlantedUnderACapturesNameIsReplacedNotFollowed) {
  make(32, 18);
  const fs::path outside = root_ / "outside.txt";
  // The temporary stream closes at the end of this statement, so the text is in the file before
  // the capture runs.
  std::ofstream(outside) << "keep";
  fs::create_symlink(outside, folder_ / "frame-00001-ui0.png");
  frame_at(milliseconds(0), 0);
  EXPECT_TRUE(failure_lines().empty());
  // `is_symlink` looks at the entry itself and not at what it points to, so it tells a replaced
  // link from a followed one.
  EXPECT_FALSE(fs::is_symlink(folder_ / "frame-00001-ui0.png"));
  EXPECT_TRUE(read_png(folder_ / "frame-00001-ui0.png").has_value());
  std::ifstream kept(outside);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep");
}

TEST(EvidenceEncoding, SizesThatCannotBeEncodedAreRefusedWithTheirNumbers) {
  struct Case {
    std::uint32_t width;
    std::uint32_t height;
    std::size_t bytes;
    const char* line;
  };
  // Zero in either direction is refused. A width of 2^29 needs 2^31 bytes a row, one more than a
  // signed 32-bit number holds, and the 16 bytes given are far too few as well. A 2 × 2 picture
  // needs 16 bytes, so 15 fall one short.
  const std::vector<Case> cases = {
      {0, 720, 0, "brindlet-player: evidence: could not encode 0×720"},
      {1280, 0, 0, "brindlet-player: evidence: could not encode 1280×0"},
      {1u << 29, 1, 16, "brindlet-player: evidence: could not encode 536870912×1"},
      {2, 2, 15, "brindlet-player: evidence: could not encode 2×2"},
  };
  for (const auto& c : cases) {
    const std::vector<std::uint8_t> pixels(c.bytes, 255);
    const auto encoded = bpp::evidence::encode_png(c.width, c.height, pixels);
    ASSERT_FALSE(encoded.has_value()) << c.line;
    EXPECT_EQ(encoded.error(), c.line);
  }
}

/// The pixels of an encoded PNG as libpng's simplified reader gives them.
std::vector<std::uint8_t> decoded_rgba(const std::vector<std::uint8_t>& encoded) {
  // The simplified reader expects a zeroed structure with only the version filled in.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  // Failure gives an empty vector, which cannot equal the non-empty pixels the tests expect.
  if (png_image_begin_read_from_memory(&image, encoded.data(), encoded.size()) == 0) return {};
  // Set between the two calls: it chooses the output layout, and `PNG_IMAGE_SIZE` below depends on
  // it.
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> back(PNG_IMAGE_SIZE(image));
  // A row stride of 0 stands for tight rows, top row first.
  if (png_image_finish_read(&image, nullptr, back.data(), 0, nullptr) == 0) return {};
  return back;
}

TEST(EvidenceEncoding, PremultipliedColourBecomesStraightAlpha) {
  // One opaque and one half-covered pixel: 64 premultiplied at alpha 128 is
  // 127.5 straight, rounded to 128.
  const std::vector<std::uint8_t> pixels = {10, 20, 30, 255, 64, 32, 0, 128};
  const auto encoded = bpp::evidence::encode_png(2, 1, pixels);
  ASSERT_TRUE(encoded.has_value());
  // Green goes the same way as red: 32 * 255 / 128 = 63.75 becomes 64. Alpha itself and the opaque
  // pixel stay as they were.
  EXPECT_EQ(decoded_rgba(*encoded), (std::vector<std::uint8_t>{10, 20, 30, 255, 128, 64, 0, 128}));
}

TEST(EvidenceEncoding, PaddedRowsFromTheBottomEncodeAsTightRowsFromTheTop) {
  // Three pixels a row, two rows, each row padded to 16 bytes with bytes
  // that must not show; as GL reads back, the bottom row comes first.
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bottom;
    std::vector<std::uint8_t> top;
    std::vector<std::uint8_t> want;  // tight, top row first, straight alpha
  };
  // The second case puts the pixel that needs converting into the row that comes first in memory,
  // and a fully transparent one into the other. Alpha 0 must give zeros, although there is nothing
  // to divide by.
  const std::vector<Case> cases = {
      {"opaque",
       {1, 2, 3, 255, 4, 5, 6, 255, 7, 8, 9, 255},
       {10, 20, 30, 255, 40, 50, 60, 255, 70, 80, 90, 255},
       {10, 20, 30, 255, 40, 50, 60, 255, 70, 80, 90, 255, 1, 2, 3, 255, 4, 5, 6, 255, 7, 8, 9, 255}},
      {"half covered in the bottom row",
       {1, 2, 3, 255, 64, 32, 0, 128, 7, 8, 9, 255},
       {10, 20, 30, 255, 40, 50, 60, 255, 0, 0, 0, 0},
       {10, 20, 30, 255, 40, 50, 60, 255, 0, 0, 0, 0, 1, 2, 3, 255, 128, 64, 0, 128, 7, 8, 9, 255}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Two rows of 16 bytes, each with 12 bytes of pixels. Bytes 12 to 15 and 28 to 31 keep 0x55,
    // which would show up in the result if padding were encoded.
    std::vector<std::uint8_t> rows(32, 0x55);
    std::copy(c.bottom.begin(), c.bottom.end(), rows.begin());
    std::copy(c.top.begin(), c.top.end(), rows.begin() + 16);
    // The stride of 16 and the final `true` describe this buffer: padded rows, bottom one first.
    const auto encoded = bpp::evidence::encode_png(3, 2, rows, 16, true);
    ASSERT_TRUE(encoded.has_value());
    EXPECT_EQ(decoded_rgba(*encoded), c.want);
    // The same rows top first and tight give the same picture.
    std::vector<std::uint8_t> tight(c.top);
    tight.insert(tight.end(), c.bottom.begin(), c.bottom.end());
    const auto plain = bpp::evidence::encode_png(3, 2, tight);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(decoded_rgba(*plain), c.want);
  }
}

TEST(EvidenceEncoding, StridesThatDoNotFitTheRowsAreRefused) {
  struct Case {
    std::uint64_t stride;
    std::size_t bytes;
  };
  // Three pixels a row, two rows: 12 bytes a row at least.
  const std::vector<Case> cases = {{8, 64}, {11, 64}, {14, 25}, {16, 27}, {1ull << 40, 64}};
  // Strides 8 and 11 are shorter than a row. The others fail on the total, which is one stride
  // plus a last row of 12 bytes: 14 + 12 = 26 against 25, and 16 + 12 = 28 against 27. A stride of
  // 2^40 asks for far more than 64 bytes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stride);
    const std::vector<std::uint8_t> rows(c.bytes, 255);
    const auto encoded = bpp::evidence::encode_png(3, 2, rows, c.stride, true);
    ASSERT_FALSE(encoded.has_value());
    EXPECT_EQ(encoded.error(), "brindlet-player: evidence: could not encode 3×2");
  }
  // Exactly the bytes the rows need (the last row unpadded) is enough.
  const std::vector<std::uint8_t> rows(28, 255);
  // 16 bytes for the first row and 12 for the last make 28. The row order does not change the
  // number needed.
  EXPECT_TRUE(bpp::evidence::encode_png(3, 2, rows, 16, false).has_value());
}

}  // namespace
