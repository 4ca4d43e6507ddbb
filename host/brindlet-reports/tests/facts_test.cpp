// This computer's facts: the text cleaner, os-release, the DRM card and the
// displays of an X server.
#include "brindlet_reports/facts.hpp"
#include "support/temp_folder.hpp"

#include <brindlet_capture_mac_testing/xvfb.hpp>
#include <gtest/gtest.h>

namespace brindlet_reports {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;
using testing::write_file;

// A run of unwanted bytes and the spaces around it shrinks to one space, as with the `@` of the
// second case. White space at the ends goes entirely, the ideographic space included, but a
// leading `*` leaves a space behind.
TEST(ReportFacts, CleanText) {
  const std::pair<std::string, std::string> cases[] = {
      {"Intel Core i7 9750H CPU 2 60GHz", "Intel Core i7 9750H CPU 2 60GHz"},
      {"Intel(R) Core(TM) i7-9750H @ 2.60GHz", "Intel(R) Core(TM) i7-9750H 2.60GHz"},
      {"Ryzen 7 \xE2\x80\x93 Pro", "Ryzen 7 Pro"},   // a non-ASCII dash between two spaces
      {"*leading", " leading"},
      {"  \t\xE3\x80\x80 12 (6.1.0) \n", "12 (6.1.0)"},
      {"a\xFF\xFE" "b", "a b"},
      {std::string(79, 'a') + " bc", std::string(79, 'a')},  // cut at 80, then the space goes
      {std::string(100, 'z'), std::string(80, 'z')},
      {"", ""},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(clean_text(in), out) << in;
    // The cleaner's result has to pass the check for report fields, including the empty text and
    // the one that starts with a space.
    EXPECT_TRUE(is_short_text(clean_text(in))) << in;
  }
}

TEST(ReportFacts, OsVersionFromOsRelease) {
  // The version is VERSION_ID without its quotes of either kind, followed by the kernel release in
  // brackets when that is known. Without VERSION_ID the result is empty: neither BUILD_ID nor the
  // kernel release stands in for it.
  const std::string debian = "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nVERSION_ID=\"12\"\nID=debian\n";
  EXPECT_EQ(os_version_of(debian, std::string("6.1.0-18-amd64")), "12 (6.1.0-18-amd64)");
  EXPECT_EQ(os_version_of(debian, std::nullopt), "12");
  EXPECT_EQ(os_version_of("VERSION_ID='24.04'\n", std::string("6.8.0+1 #5")), "24.04 (6.8.0+1 #5)");
  EXPECT_EQ(os_version_of("VERSION_ID=rolling", std::string("6.9.1-arch1-1")), "rolling (6.9.1-arch1-1)");
  EXPECT_EQ(os_version_of("ID=arch\nBUILD_ID=rolling\n", std::string("6.9.1")), "");
  EXPECT_EQ(os_version_of("", std::string("6.9.1")), "");
}

TEST(ReportFacts, TheFirstDrmCardGivesTheGpu) {
  TempFolder t;
  const fs::path drm = t.path() / "drm";
  // card1 is made before card0, so the order of creation does not give the answer. card10 gets no
  // id files at all.
  for (const char* card : {"card1", "card0", "card10"}) fs::create_directories(drm / card / "device");
  // A connector's folder starts with a card's name too and must not be taken for a card.
  fs::create_directories(drm / "card0-HDMI-A-1");
  fs::create_directories(t.path() / "drivers" / "i915");
  write_file(drm / "card0" / "device" / "vendor", "0x8086\n");
  write_file(drm / "card0" / "device" / "device", "0x46a6\n");
  // The driver's name is the last part of the link's target, here i915.
  fs::create_directory_symlink(t.path() / "drivers" / "i915", drm / "card0" / "device" / "driver");
  write_file(drm / "card1" / "device" / "vendor", "0x10de\n");
  EXPECT_EQ(first_drm_gpu(drm), (Gpu{"0x8086", "0x46a6", "i915"}));

  fs::remove_all(drm / "card0");
  // An id file or driver link that is absent leaves its field empty; the vendor alone is enough
  // for a card to count.
  EXPECT_EQ(first_drm_gpu(drm), (Gpu{"0x10de", "", ""})) << "card1 is the first card left";
  fs::remove_all(drm / "card1");
  EXPECT_EQ(first_drm_gpu(drm), std::nullopt) << "card10 has neither id";
  EXPECT_EQ(first_drm_gpu(t.path() / "missing"), std::nullopt);
}

TEST(ReportFacts, ARefreshRateIsThePixelClockOverTheFrame) {
  // 2200 x 1125 is 2,475,000 pixels a frame, and 148,500,000 over that is exactly 60. The next
  // case gives 59.95 and is rounded.
  EXPECT_EQ(display_of(1920, 1080, 148'500'000, 2200, 1125), (Display{1920, 1080, 60}));
  EXPECT_EQ(display_of(2560, 1440, 241'500'000, 2720, 1481), (Display{2560, 1440, 60}));  // 59.95
  EXPECT_EQ(display_of(800, 600, 20'010'000, 100, 100), (Display{800, 600, 0})) << "2001 Hz is past the limit";
  // 20,000,000 over 100 x 100 is 2000, the highest rate that is kept; one more gives 0, meaning no
  // rate.
  EXPECT_EQ(display_of(800, 600, 20'000'000, 100, 100), (Display{800, 600, 2000}));
  // Zero totals must give the rate 0 and not a division by zero.
  EXPECT_EQ(display_of(800, 600, 40'000'000, 0, 0), (Display{800, 600, 0}));
}

TEST(ReportFacts, DisplaysOfAnXServer) {
  // A server that cannot be reached gives an empty list, not an error.
  EXPECT_TRUE(x_displays(":65000").empty()) << "no server there";
  const auto exe = brindlet_capture_mac::testing::find_xvfb();
  if (!exe) GTEST_SKIP() << "Xvfb is not installed";
  brindlet_capture_mac::testing::Xvfb server;
  ASSERT_TRUE(server.start(*exe, "1280x720x24"));
  const auto displays = x_displays(server.display.c_str());
  ASSERT_EQ(displays.size(), 1u);
  EXPECT_EQ(displays[0].w, 1280u);
  EXPECT_EQ(displays[0].h, 720u);
  // Just the upper bound is checked, as a rate of 0 is allowed too.
  EXPECT_LE(displays[0].hz, 2000u);
}

TEST(ReportFacts, TheProcessFactsAreValidReportFields) {
  const SystemFacts& facts = system_facts();
  // Both calls must return the same object, so callers may hold on to the reference.
  EXPECT_EQ(&facts, &system_facts());
  EXPECT_EQ(facts.os, "linux");
  EXPECT_TRUE(is_word(facts.arch));
  EXPECT_TRUE(is_short_text(facts.os_version));
  // What is found depends on the computer, so the tests check limits here and not values. No GPU
  // and no display are valid results.
  EXPECT_LE(facts.gpus.size(), 1u);
  EXPECT_LE(facts.displays.size(), 8u);
}

}  // namespace
}  // namespace brindlet_reports
