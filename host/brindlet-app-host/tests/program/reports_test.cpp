/*
 * Checks where the reports folder lies and what switching reports on and off does to the files in
 * it, on a real scratch folder.
 */
#include "brindlet_app_host/program/reports.hpp"

#include "entry/scratch.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace brindlet_app_host::reports {
namespace {

namespace fs = std::filesystem;

TEST(Reports, FolderBesideTheDataFolder) {
  EXPECT_EQ(reports_dir("/home/u/.local/share/brindlet"), fs::path("/home/u/.local/share/reports"));
  // A bare relative name has no parent folder to put a sibling in, so the reports go inside it.
  EXPECT_EQ(reports_dir("data"), fs::path("data/reports"));
}

TEST(Reports, TurningOffClearsWhatWasQueued) {
  const auto dir = entry_test::make_scratch("brindlet-reports");
  const auto folder = dir / "reports";
  EXPECT_TRUE(enabled(folder));
  ASSERT_TRUE(set_enabled(folder, true)) << "a missing marker is no error";

  fs::create_directories(folder / "queue");
  // Covers a folder with content, two plain names and the crash- prefix with and without an
  // extension. keep.txt matches none of these and must survive.
  for (const char* name : {"queue/r1", "recent", "install", "crash-1", "crash-2.txt", "keep.txt"}) {
    std::ofstream(folder / name) << "x";
  }
  ASSERT_TRUE(set_enabled(folder, false));
  EXPECT_FALSE(enabled(folder));
  for (const char* gone : {"queue", "recent", "install", "crash-1", "crash-2.txt"}) {
    EXPECT_FALSE(fs::exists(folder / gone)) << gone;
  }
  EXPECT_TRUE(fs::exists(folder / "keep.txt"));

  ASSERT_TRUE(set_enabled(folder, true));
  EXPECT_TRUE(enabled(folder));

  // A file where the folder should be: turning off fails with a text.
  std::ofstream(dir / "blocked") << "x";
  // The marker cannot be created below a plain file, and the error text has to name the path.
  const auto refused = set_enabled(dir / "blocked", false);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("blocked"), std::string::npos);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace brindlet_app_host::reports
