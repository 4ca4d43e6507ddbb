// Evidence snapshots: the area override, the snapshot texts and pictures, and
// their pace, through the drawing loop with the recorder panel.
#include <gtest/gtest.h>
#include <png.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <unistd.h>

#include "overlay/overlay_rig.hpp"

namespace {

using namespace overlay_test;
namespace fs = std::filesystem;
using std::chrono::milliseconds;


// A file that cannot be opened gives an empty string, so a missing snapshot fails the comparison
// instead of throwing.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// A set makes the order of the directory walk irrelevant, and comparing it whole also catches
// files that should not be there.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) out.insert(entry.path().filename().string());
  return out;
}

// An evidence folder named by the variable for a test's length.
class EvidenceFolder {
 public:
  // The process id and the test's name keep test processes that run side by side out of one
  // another's folders. With set false the variable is removed, so a value from the caller's
  // environment cannot switch evidence on.
  explicit EvidenceFolder(bool set, const char* area = nullptr) {
    folder_ = fs::path(::testing::TempDir()) /
              (std::string("overlay-evidence-") + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // An earlier process with the same id may have left files here, and they would upset the exact
    // lists of names.
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    if (area != nullptr) std::ofstream(folder_ / "area") << area;
    if (set) {
      ::setenv(ov::evidence_variable, folder_.c_str(), 1);
    } else {
      ::unsetenv(ov::evidence_variable);
    }
  }
  // The tests declare the folder before the rig, so the rig is destroyed first and the folder goes
  // only after it.
  ~EvidenceFolder() {
    ::unsetenv(ov::evidence_variable);
    fs::remove_all(folder_);
  }
  const fs::path& path() const { return folder_; }

 private:
  fs::path folder_;
};

// The area file is there and valid, so a frame of 1920 by 1080 shows that it was not read.
TEST(OverlayEvidence, UnsetReadsAndWritesNothing) {
  EvidenceFolder folder(false, "10 20 800 600 2");
  Rig rig;
  rig.share();
  rig.viewer_stroke(timed_piece(5, T0, 3, 10, true, true));
  rig.pass(T0);
  rig.pass(T0 + 200'000);
  EXPECT_EQ(rig.panel->state().frame, (bp::OverlayPlace{0, 0, 1920, 1080})) << "the area comes from the window";
  EXPECT_EQ(names_in(folder.path()), std::set<std::string>{"area"});
}

TEST(OverlayEvidence, AreaFilePlacesTheOverlayAndTheSnapshotSaysWhere) {
  EvidenceFolder folder(true, "10 20 800 600 2\n");
  // The area of 800 by 600 at scale 2 is 1600 by 1200 pixels, just the size of the picture, so the
  // rectangle in the snapshot covers the pixmap from 0, 0.
  Rig rig({2000, 1, 0}, 1600, 1200);
  rig.share(1600, 1200);
  rig.viewer_stroke(timed_piece(5, T0, 3, 10, true, true));
  rig.pass(T0);
  const auto shown = rig.panel->state();
  // The panel is placed in the area's own units, while the pixmap it gets has scale times as many
  // pixels: 800 * 2 = 1600.
  EXPECT_EQ(shown.frame, (bp::OverlayPlace{10, 20, 800, 600}));
  EXPECT_EQ(shown.width, 1600u);
  EXPECT_EQ(shown.height, 1200u);
  // Here "frame" is the size of the shared picture, not the panel's place, which stands under
  // "area".
  EXPECT_EQ(read_text(folder.path() / "overlay-latest.json"),
            "{\"shown\":true,\"area\":[10,20,800,600],\"scale\":2,\"drawing\":false,\"rect\":[0,0,1600,1200],"
            "\"frame\":[1600,1200]}\n");
  EXPECT_EQ(names_in(folder.path()),
            (std::set<std::string>{"area", "overlay-00.png", "overlay-latest.json", "overlay-latest.png"}));
}

struct AreaCase {
  const char* text;
  std::optional<ov::OverlayArea> area;
};

class OverlayAreaText : public ::testing::TestWithParam<AreaCase> {};

// The text is split at white space, words that are not finite numbers within a float's range are
// skipped, and exactly five numbers must be left.
TEST_P(OverlayAreaText, GivesExactlyFiveNumbersOrNothing) {
  EXPECT_EQ(ov::parse_area(GetParam().text), GetParam().area) << GetParam().text;
}

// "2px" is skipped whole and not read as 2, which leaves four numbers and so nothing. 1e300 is too
// large for a float and is skipped like "left" or "nan", so the five after it still count. The
// no-break space and the ideographic space part words as a plain space does.
INSTANTIATE_TEST_SUITE_P(
    Overlay, OverlayAreaText,
    ::testing::Values(AreaCase{"10 20 800 600 2", ov::OverlayArea{10, 20, 800, 600, 2}},
                      AreaCase{"10 20 800 600", std::nullopt},
                      AreaCase{"left 10 20 800 600 2", ov::OverlayArea{10, 20, 800, 600, 2}},
                      AreaCase{"10 20 800 600 2 3", std::nullopt},
                      AreaCase{"10\u00A020\t800\u3000600\n2\n", ov::OverlayArea{10, 20, 800, 600, 2}},
                      AreaCase{"-5.5 0 1e3 600 1.5", ov::OverlayArea{-5.5F, 0, 1000, 600, 1.5F}},
                      AreaCase{"nan inf 10 20 800 600 2", ov::OverlayArea{10, 20, 800, 600, 2}},
                      AreaCase{"10 20 800 600 2px", std::nullopt}, AreaCase{"", std::nullopt},
                      AreaCase{"1e300 10 20 800 600 2", ov::OverlayArea{10, 20, 800, 600, 2}}));

TEST(OverlayEvidence, NumbersAreShortestWithoutExponent) {
  // The digits are the fewest that still name the same float, so 0.1F gives 0.1 and not the longer
  // value it holds as a double. Negative zero loses its sign.
  const std::pair<float, const char*> cases[] = {
      {1512.0F, "1512"}, {2.0F, "2"}, {0.5F, "0.5"}, {-233.5F, "-233.5"}, {0.1F, "0.1"}, {3491.56F, "3491.56"}, {-0.0F, "0"}};
  for (const auto& [value, text] : cases) EXPECT_EQ(ov::evidence_number(value), text);
}

TEST(OverlayEvidence, ThreePaintsInFiftyMillisecondsWriteTheFirstNowAndTheLastSoon) {
  EvidenceFolder folder(true, "0 0 192 108 1");
  Rig rig({2000, 1, 0}, 1920, 1080);
  rig.share(1920, 1080);
  rig.viewer_stroke(timed_piece(5, T0, 3, 10, true, true));
  rig.pass(T0);
  ASSERT_TRUE(fs::exists(folder.path() / "overlay-latest.json"));
  // With the first snapshot gone, the file can only exist again through a later write.
  fs::remove(folder.path() / "overlay-latest.json");
  rig.viewer_stroke(timed_piece(6, T0, 3, 10, true, true));
  auto d = rig.pass(T0 + 20'000);
  // The sleep is the full 100 ms, not the 80 ms that are left since the snapshot at T0.
  EXPECT_EQ(d, milliseconds(100));
  rig.share(960, 540);  // the last paint is told apart by its frame
  d = rig.pass(T0 + 40'000);
  EXPECT_EQ(d, milliseconds(100));
  EXPECT_FALSE(fs::exists(folder.path() / "overlay-latest.json")) << "at most one snapshot per 100 ms";
  // Nothing new arrives before this pass, so what it writes is the snapshot held back since the
  // paint at 40 ms. Three paints therefore give two numbered pictures, and the one at 20 ms is
  // never written.
  rig.pass(T0 + 100'000);
  const std::string text = read_text(folder.path() / "overlay-latest.json");
  EXPECT_NE(text.find("\"frame\":[960,540]"), std::string::npos) << text;
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(names_in(folder.path()), (std::set<std::string>{"area", "overlay-00.png", "overlay-01.png",
                                                            "overlay-latest.json", "overlay-latest.png"}));
}

TEST(OverlayEvidence, FortyNumberedPicturesAtMost) {
  EvidenceFolder folder(true, "0 0 64 36 1");
  Rig rig;
  rig.share();
  for (std::uint32_t i = 0; i < 60; ++i) {
    rig.viewer_stroke(timed_piece(10 + i, T0, 2, 10, true, true, 0));
    // Passes 100 ms apart are just far enough for a snapshot each, and the new stroke gives each a
    // reason to paint.
    rig.pass(T0 + i * 100'000);
  }
  const auto names = names_in(folder.path());
  // The area file, pictures 00 to 39, and the latest picture with its text.
  EXPECT_EQ(names.size(), 1u + 40u + 2u);
  EXPECT_TRUE(names.contains("overlay-00.png"));
  EXPECT_TRUE(names.contains("overlay-39.png"));
  EXPECT_FALSE(names.contains("overlay-40.png"));
  EXPECT_TRUE(names.contains("overlay-latest.png"));
}

TEST(OverlayEvidence, HidingWritesTheHiddenFormAtOnce) {
  EvidenceFolder folder(true, "0 0 64 36 1");
  Rig rig;
  rig.share();
  rig.viewer_stroke(timed_piece(5, T0, 2, 10, true, true, 0));
  rig.pass(T0);
  ASSERT_TRUE(rig.panel->state().up);
  rig.state->set_source(std::nullopt, 1920, 1080);
  // Only 10 ms after the first snapshot: the hidden form does not wait for the 100 ms to pass.
  rig.pass(T0 + 10'000);
  EXPECT_FALSE(rig.panel->state().up);
  EXPECT_EQ(read_text(folder.path() / "overlay-latest.json"), "{\"shown\":false,\"drawing\":false}\n");
}

TEST(OverlayEvidence, AFolderThatCannotBeWrittenChangesNothing) {
  // A path below a regular file cannot be created even by root, whom missing permissions would not
  // stop.
  EvidenceFolder folder(false);
  // A regular file where the folder's parent should be: no folder can be made.
  std::ofstream(folder.path() / "blocker") << "x";
  ::setenv(ov::evidence_variable, (folder.path() / "blocker" / "evidence").c_str(), 1);
  Rig rig;
  rig.share();
  rig.viewer_stroke(timed_piece(5, T0, 2, 10, true, true, 0));
  rig.pass(T0);
  EXPECT_TRUE(rig.panel->state().up);
  EXPECT_EQ(rig.panel->state().frame, (bp::OverlayPlace{0, 0, 1920, 1080})) << "no area file: the window's area";
  rig.state->set_source(std::nullopt, 1920, 1080);
  rig.pass(T0 + 300'000);
  EXPECT_FALSE(rig.panel->state().up);
  EXPECT_EQ(names_in(folder.path()), std::set<std::string>{"blocker"});
}

TEST(OverlayEvidence, PicturesHaveStraightAlpha) {
  // Two pixels of four bytes: the second is fully transparent and must come out as zeros, with no
  // division by its alpha.
  brindlet_marks::Pixmap pixmap = brindlet_marks::Pixmap::blank(2, 1);
  // Half-transparent red, premultiplied, in the painter's byte order (B, G, R, A).
  pixmap.pixels = {0, 0, 128, 128, 0, 0, 0, 0};
  const auto png = ov::evidence_png(pixmap);
  ASSERT_TRUE(png);
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&image, png->data(), png->size()));
  // Set between the two read calls, this makes libpng convert to 8-bit R, G, B, A whatever layout
  // the file has.
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> rgba(PNG_IMAGE_SIZE(image));
  ASSERT_TRUE(png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr));
  EXPECT_EQ(image.width, 2u);
  // Dividing the alpha out again gives red 128 * 255 / 128 = 255, with the alpha still 128.
  EXPECT_EQ(rgba, (std::vector<std::uint8_t>{255, 0, 0, 128, 0, 0, 0, 0}));
}

}  // namespace
