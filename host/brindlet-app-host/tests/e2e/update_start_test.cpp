// The real host, installed in a temporary install folder with a trusted
// update key: at its start it takes the applier's result from the update folder.
#include "entry/scratch.hpp"

#include <brindlet_update/bundle.hpp>
#include <brindlet_update/files.hpp>

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

namespace fs = std::filesystem;
using brindlet_update::Last;
using brindlet_update::Outcome;
using brindlet_update::Staged;

// Each test fills the update folder first, with stage() and write_last(), and calls start() after
// that, because the subject is what the host does with files it finds at its start.
class UpdateStart : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = entry_test::make_scratch("brindlet-update-start");
    const fs::path bin = root_ / "brindlet" / "bin";
    fs::create_directories(bin);
    fs::create_directories(root_ / "brindlet" / "share");
    // The install says it is 0.3.8, so a result that leads to 0.3.8 speaks of the installed
    // version and one that leads to 0.3.9 of another.
    entry_test::put(root_ / "brindlet" / "share" / "install.json", brindlet_update::identity_text("app.brindlet", "0.3.8"));
    // A hard link keeps the program's own path inside the install folder.
    std::error_code ec;
    fs::create_hard_link(entry_test::program_path(), bin / "brindlet", ec);
    // A hard link cannot cross file systems, so a scratch folder on another one gets a copy.
    if (ec) fs::copy_file(entry_test::program_path(), bin / "brindlet");
    bundled_ = bin / "brindlet";
    // The file is there in every test, but the host hears of it only when start() is given true.
    entry_test::put(root_ / "keys", "k1 " + std::string(64, 'a') + " release\n");
    updates_ = root_ / "data" / "updates";
    fs::create_directories(updates_);
  }
  void TearDown() override {
    // The host goes before the folder that holds its program and data.
    host_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Stages `version` as the package "<version>.zip" and a staged.json that names it; the 7 equals
  // the length of "package". A failed ASSERT here leaves only this helper, and the calling test
  // goes on.
  void stage(const std::string& version) {
    const std::string file = version + ".zip";
    entry_test::put(updates_ / file, "package");
    ASSERT_TRUE(brindlet_update::write_atomically(
        updates_ / "staged.json", brindlet_update::staged_text(Staged{version, "n", file, std::string(64, 'b'), 7, false})));
  }

  // Starts the bundled host (with the key file when `keys`) and waits for it to listen.
  bool start(bool keys) {
    std::map<std::string, std::string> env{{"HOME", (root_ / "home").string()},
                                           {"BRINDLET_UPDATE_URL", "https://127.0.0.1:1/updates"}};
    if (keys) env.emplace("BRINDLET_UPDATE_KEYS", (root_ / "keys").string());
    ::setenv("BRINDLET_TEST_PROGRAM", bundled_.c_str(), 1);
    host_ = std::make_unique<entry_test::Running>(
        std::vector<std::string>{"--local", "--no-netcheck", "--native-port", "0", "--wt-port", "0", "--data",
                                 (root_ / "data").string(), "--fixture"},
        env, root_);
    ::unsetenv("BRINDLET_TEST_PROGRAM");
    // The tests look at the update folder as soon as this is true, so the host must have dealt
    // with the files before it prints "listening".
    return host_->pid() > 0 &&
           entry_test::eventually(
               [&] { return host_->out().find("\"event\":\"listening\"") != std::string::npos; },
               std::chrono::seconds(150));
  }

  fs::path root_;
  fs::path bundled_;
  fs::path updates_;
  std::unique_ptr<entry_test::Running> host_;
};

// The step from 0.3.7 to 0.3.8 is under trial and 0.3.8 is what runs. The staged 0.3.9 goes too,
// record and package, though it is newer.
TEST_F(UpdateStart, ATryingResultForThisVersionIsTakenAndTheStagedFilesRemoved) {
  stage("0.3.9");
  ASSERT_TRUE(brindlet_update::write_last(updates_, Last{"0.3.7", "0.3.8", Outcome::trying, "n"}));
  ASSERT_TRUE(start(true)) << host_->err();
  EXPECT_FALSE(fs::exists(updates_ / "last.json"));
  EXPECT_FALSE(fs::exists(updates_ / "staged.json"));
  EXPECT_FALSE(fs::exists(updates_ / "0.3.9.zip"));
}

// The step to 0.3.9 failed and 0.3.8 still runs: the skip record must name 0.3.9, the version that
// failed, not the one installed.
TEST_F(UpdateStart, DidNotStartLeavesTheVersionSkipped) {
  stage("0.3.9");
  ASSERT_TRUE(brindlet_update::write_last(updates_, Last{"0.3.8", "0.3.9", Outcome::did_not_start, "n"}));
  ASSERT_TRUE(start(true)) << host_->err();
  EXPECT_EQ(brindlet_update::read_skip(updates_), "0.3.9");
  EXPECT_FALSE(fs::exists(updates_ / "last.json"));
  EXPECT_FALSE(fs::exists(updates_ / "staged.json"));
  EXPECT_FALSE(fs::exists(updates_ / "0.3.9.zip"));
}

// The same files as in the `trying` test, so the missing key alone accounts for their staying.
TEST_F(UpdateStart, WithoutATrustedKeyTheUpdateFolderIsLeftAlone) {
  stage("0.3.9");
  ASSERT_TRUE(brindlet_update::write_last(updates_, Last{"0.3.7", "0.3.8", Outcome::trying, "n"}));
  ASSERT_TRUE(start(false)) << host_->err();
  EXPECT_TRUE(fs::exists(updates_ / "last.json"));
  EXPECT_TRUE(fs::exists(updates_ / "staged.json"));
}

}  // namespace
