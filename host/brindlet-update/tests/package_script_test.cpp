// scripts/package, run on a stand-in build folder: what it writes is what a
// host's updater accepts (the envelope opens with the key list it wrote, the
// package is the one the manifest signed) and what the applier installs (one
// install folder of the signed version, its links inside).
#include "brindlet_update/bundle.hpp"
#include "brindlet_update/files.hpp"
#include "brindlet_update/manifest.hpp"
#include "brindlet_update/trial.hpp"

#include "support/bundles.hpp"
#include "support/scratch.hpp"
#include "support/signer.hpp"

#include <gtest/gtest.h>

#include <set>

#include <sys/stat.h>
#include <sys/wait.h>

namespace {

namespace fs = std::filesystem;
namespace bu = brindlet_update;

class PackageScript : public ::testing::Test {
 protected:
  void SetUp() override {
    // The four programs and the shell's interface folder, where a build puts them.
    for (const char* p : {"host/brindlet-app-host/brindlet", "player/brindlet-player/brindlet-player",
                          "shell/brindlet-shell", "host/brindlet-app-host/brindlet-view-link"}) {
      fs::create_directories((built() / p).parent_path());
      update_test::put(built() / p, std::string("#!/bin/sh\necho ") + p + "\n");
      ::chmod((built() / p).c_str(), 0755);
    }
    fs::create_directories(built() / "shell" / "ui" / "brand");
    update_test::put(built() / "shell" / "ui" / "brand" / "tray.png", "png");
    update_test::put(built() / "CMakeCache.txt", "CMAKE_PROJECT_VERSION:STATIC=0.3.8\n");
    signer_.write_private_pem((scratch_ / "signing.pem").string());
  }

  fs::path built() const { return scratch_ / "built"; }
  fs::path out() const { return scratch_ / "out"; }

  // Runs the script with `args` and answers its exit code.
  int package(std::vector<std::string> args) {
    const auto status = bu::run_and_wait(bu::Program{BRINDLET_PACKAGE_SCRIPT, std::move(args),
                                                     {{"BRINDLET_BUILT", built().string()},
                                                      {"TMPDIR", scratch_.path().string()}}});
    if (!status || !WIFEXITED(*status)) return -1;
    return WEXITSTATUS(*status);
  }

  update_test::Scratch scratch_{"package-script"};
  update_test::Signer signer_;
};

TEST_F(PackageScript, WritesASignedManifestAndAPackageTheApplierInstalls) {
  ASSERT_EQ(package({"--key", (scratch_ / "signing.pem").string(), "--key-id", "k1", "--version", "0.3.9",
                     "--notes", "Fixes.", "--out", out().string()}),
            0);

  // The key list it wrote names the signing key's public half.
  const auto keys = bu::parse_trusted_keys(update_test::slurp(out() / "trusted-keys"), "release");
  ASSERT_TRUE(keys) << keys.error();
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ(keys->front(), signer_.trusted("k1"));

  // The envelope opens for a host of 0.3.8 that trusts that list.
  const std::string body = update_test::slurp(out() / "release" / "manifest.json");
  const bu::EnvelopeCheck check{.keys = *keys,
                                .channel = "release",
                                .running_version = bu::Version::parse("0.3.8").value(),
                                .platform = std::string(bu::platform_word()),
                                .manifest_address = "https://updates.example/u/release/manifest.json"};
  const auto opened =
      bu::open_envelope(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()), check);
  ASSERT_TRUE(opened) << opened.error().text();
  ASSERT_TRUE(opened->has_value());
  const bu::Offer& offer = **opened;
  EXPECT_EQ(offer.version.text(), "0.3.9");
  EXPECT_EQ(offer.notes, "Fixes.");
  const std::string file = "0.3.9/brindlet-0.3.9-" + std::string(bu::platform_word()) + ".zip";
  EXPECT_EQ(offer.url, "https://updates.example/u/release/" + file);

  // The package is the one the manifest signed.
  const fs::path zip = out() / "release" / file;
  EXPECT_EQ(bu::sha256_file(zip), offer.package.sha256);
  EXPECT_EQ(fs::file_size(zip), offer.package.size);

  // Unpacked as the applier does: one install folder, of 0.3.9, that may
  // replace an installed 0.3.8.
  const fs::path staging = scratch_ / "opt" / ".brindlet.update";
  fs::create_directories(staging);
  ASSERT_TRUE(bu::system_bundle_tools().unpack(zip, staging));
  std::set<std::string> top;
  for (const auto& e : fs::directory_iterator(staging)) top.insert(e.path().filename().string());
  EXPECT_EQ(top, std::set<std::string>{"brindlet"});
  const fs::path fresh = staging / "brindlet";
  const fs::path installed = scratch_ / "opt" / "brindlet";
  update_test::make_bundle(installed, "app.brindlet", "0.3.8", "old", "confirm");
  EXPECT_EQ(bu::check_bundle(bu::system_bundle_tools(), fresh, installed, "0.3.9"), std::nullopt);
  for (const char* name : {"brindlet", "brindlet-player", "brindlet-shell", "brindlet-view-link"}) {
    struct stat st {};
    ASSERT_EQ(::stat((fresh / "bin" / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0755u) << name;
  }
  EXPECT_EQ(update_test::slurp(fresh / "bin" / "brindlet"), "#!/bin/sh\necho host/brindlet-app-host/brindlet\n");
  EXPECT_EQ(bu::install_folder_of(fresh / "bin" / "brindlet"), fresh);
  // The shell finds its interface folder beside itself, through a link that stays inside.
  EXPECT_EQ(fs::read_symlink(fresh / "bin" / "ui"), fs::path("../share/ui"));
  EXPECT_EQ(update_test::slurp(fresh / "bin" / "ui" / "brand" / "tray.png"), "png");
}

TEST_F(PackageScript, ProgramsGoInWithoutTheirDebugInformationWhichIsKeptBeside) {
  // This test program, built with debug information, stands for the Player.
  const fs::path player = built() / "player" / "brindlet-player" / "brindlet-player";
  fs::remove(player);
  fs::copy_file("/proc/self/exe", player);
  ::chmod(player.c_str(), 0755);
  ASSERT_EQ(package({"--key", (scratch_ / "signing.pem").string(), "--key-id", "k1", "--version", "0.3.9", "--out",
                     out().string()}),
            0);
  const fs::path unpacked = scratch_ / "unpacked";
  fs::create_directories(unpacked);
  ASSERT_TRUE(bu::system_bundle_tools().unpack(
      out() / "release" / "0.3.9" / ("brindlet-0.3.9-" + std::string(bu::platform_word()) + ".zip"), unpacked));
  const fs::path packed = unpacked / "brindlet" / "bin" / "brindlet-player";
  const fs::path debug = out() / "debug" / "0.3.9" / "brindlet-player.debug";
  ASSERT_TRUE(fs::exists(debug));
  EXPECT_LT(fs::file_size(packed), fs::file_size(player));
  EXPECT_GT(fs::file_size(debug), fs::file_size(player) - fs::file_size(packed)) << "the debug information is kept";
  // The program names its debug file, and still runs.
  EXPECT_NE(update_test::slurp(packed).find("brindlet-player.debug"), std::string::npos);
  const auto ran = bu::run_and_wait(bu::Program{packed.string(), {"--gtest_list_tests", "--gtest_filter=-*"}, {}});
  ASSERT_TRUE(ran.has_value());
  EXPECT_TRUE(WIFEXITED(*ran) && WEXITSTATUS(*ran) == 0);
  // What is no program of ours' kind (a script) goes in as it is.
  EXPECT_EQ(update_test::slurp(unpacked / "brindlet" / "bin" / "brindlet"),
            "#!/bin/sh\necho host/brindlet-app-host/brindlet\n");
  EXPECT_FALSE(fs::exists(out() / "debug" / "0.3.9" / "brindlet.debug"));
}

TEST_F(PackageScript, RefusesWhatItCannotSignOrName) {
  const std::string pem = (scratch_ / "signing.pem").string();
  struct Case {
    const char* what;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"no key", {"--key-id", "k1", "--out", out().string()}},
      {"no key id", {"--key", pem, "--out", out().string()}},
      {"a key id with a space", {"--key", pem, "--key-id", "k 1", "--out", out().string()}},
      {"a version in another form", {"--key", pem, "--key-id", "k1", "--version", "0.3", "--out", out().string()}},
      {"another channel", {"--key", pem, "--key-id", "k1", "--channel", "nightly", "--out", out().string()}},
      // Keys to build in, but programs taken as they were built.
      {"keys to trust for a build it does not make", {"--key", pem, "--key-id", "k1", "--trust", pem, "--out", out().string()}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(package(c.args), 2) << c.what;
    EXPECT_FALSE(fs::exists(out() / "release" / "manifest.json")) << c.what;
  }
  // A key that is not a private key signs nothing.
  update_test::put(scratch_ / "junk.pem", "not a key");
  EXPECT_NE(package({"--key", (scratch_ / "junk.pem").string(), "--key-id", "k1", "--out", out().string()}), 0);
  EXPECT_FALSE(fs::exists(out() / "release" / "manifest.json"));
}

}  // namespace
