// The real `brindlet` program as the applier: installed in a temporary
// application folder with a package of the same program signed for 0.3.8, run
// with `--apply-update` on a plan written as the running host writes it. The
// host it leaves serving is joined by a viewer.
#include "e2e/program_host.hpp"

#include "support/bundles.hpp"

#include <brindlet_update/apply.hpp>
#include <brindlet_update/bundle.hpp>
#include <brindlet_update/files.hpp>
#include <brindlet_update/manifest.hpp>

#include <csignal>

namespace brindlet_app_host::test_support {
namespace {

namespace fs = std::filesystem;
namespace bu = brindlet_update;

class NativeProgramApply : public ProgramHost {
 protected:
  void SetUp() override {
    ProgramHost::SetUp();
    install_ = root_ / "brindlet";
    bundled_ = install_ / "bin" / "brindlet";
    data_ = root_ / "data";
    updates_ = data_ / "updates";
    fs::create_directories(bundled_.parent_path());
    fs::create_directories(updates_);
    fs::copy_file(entry_test::program_path(), bundled_);
    fs::create_directories(install_ / "share");
    entry_test::put(install_ / bu::identity_file, bu::identity_text("app.brindlet", "0.3.7"));
    entry_test::put(root_ / "keys", "k1 " + std::string(64, 'a') + " " + std::string(bu::build_channel()) + "\n");
  }
  void TearDown() override {
    if (served_pid_ > 0) ::kill(served_pid_, SIGKILL);
    ProgramHost::TearDown();
  }

  // The package of 0.3.8 with `program` as its host, staged, and the plan.
  void stage_and_plan(const std::string& program) {
    const fs::path package = updates_ / "0.3.8.zip";
    using K = update_test::ZipEntry::Kind;
    update_test::write_zip(
        package, {{"brindlet/share/install.json", K::file, bu::identity_text("app.brindlet", "0.3.8"), 0644},
                  {"brindlet/bin/brindlet", K::file, program, 0755}});
    const auto digest = bu::sha256_file(package);
    ASSERT_TRUE(digest);
    ASSERT_TRUE(bu::write_atomically(
        updates_ / "staged.json",
        bu::staged_text({"0.3.8", "Quicker.", "0.3.8.zip", *digest, fs::file_size(package), false})));
    const bu::Plan plan{"0.3.7",
                        "0.3.8",
                        "Quicker.",
                        package,
                        *digest,
                        install_,
                        data_,
                        bu::Program{bundled_.string(),
                                    {"--local", "--no-netcheck", "--native-port", "0", "--wt-port", "0", "--data",
                                     data_.string(), "--fixture"},
                                    {{"BRINDLET_UPDATE_KEYS", (root_ / "keys").string()},
                                     {"BRINDLET_UPDATE_URL", "https://127.0.0.1:1/updates"}}},
                        std::nullopt};
    ASSERT_TRUE(bu::write_plan(updates_, plan));
  }

  // Runs the installed program as the applier and answers its exit status.
  std::optional<int> apply() {
    ::setenv("BRINDLET_TEST_PROGRAM", bundled_.c_str(), 1);
    applier_ = std::make_unique<entry_test::Running>(
        std::vector<std::string>{"--apply-update", (updates_ / "plan.json").string()},
        std::map<std::string, std::string>{{"HOME", (root_ / "home").string()}}, root_);
    ::unsetenv("BRINDLET_TEST_PROGRAM");
    return applier_->wait(std::chrono::seconds(400));
  }

  // The host named by the launch file, joined by a viewer as the owner.
  void expect_serving_host() {
    launch_ = nlohmann::json::parse(entry_test::slurp(data_ / "shell.launch"), nullptr, false);
    ASSERT_FALSE(launch_.is_discarded());
    served_pid_ = launch_.at("pid").get<pid_t>();
    EXPECT_TRUE(entry_test::alive(served_pid_));
    boost::asio::io_context io;
    ViewClient viewer(io, view_options());
    turn_until(
        nullptr, io, {&viewer}, [&] { return viewer.welcome().has_value() || viewer.closed().has_value(); },
        kProgramLimit);
    EXPECT_TRUE(viewer.welcome().has_value()) << (viewer.closed() ? viewer.closed()->reason : "no answer");
  }

  // Runs the applier and checks its ending: its line, the build left
  // installed, no staging folder, and a host that serves.
  void expect_applied(std::string_view outcome, std::string_view installed) {
    const auto status = apply();
    ASSERT_TRUE(status) << "the applier did not end";
    EXPECT_EQ(*status, 0) << applier_->out() << applier_->err();
    EXPECT_EQ(applier_->out(), brindlet_update::applied_line("0.3.7", true, outcome, "0.3.8") + "\n");
    EXPECT_EQ(installed_version(), installed);
    EXPECT_FALSE(fs::exists(root_ / ".brindlet.update"));
    expect_serving_host();
  }

  std::string installed_version() const {
    return bu::system_bundle_tools().identity_value(install_, bu::identity_key::version).value_or("");
  }

  fs::path install_, bundled_, data_, updates_;
  std::unique_ptr<entry_test::Running> applier_;
  pid_t served_pid_ = -1;
};

TEST_F(NativeProgramApply, TheNewBuildIsInstalledAndServes) {
  stage_and_plan(entry_test::slurp(entry_test::program_path()));
  expect_applied("none", "0.3.8");
  // The new host took the "trying" result and removed the staged files.
  EXPECT_TRUE(entry_test::eventually([&] { return !fs::exists(updates_ / "last.json"); }));
  EXPECT_FALSE(fs::exists(updates_ / "staged.json"));
  EXPECT_FALSE(fs::exists(updates_ / "0.3.8.zip"));
}

TEST_F(NativeProgramApply, ABuildThatEndsAtOnceIsRolledBackAndTheOldHostServes) {
  stage_and_plan("#!/bin/sh\nexit 0\n");
  expect_applied("did_not_start", "0.3.7");
  // The old host took the failure: the version is skipped from now on.
  EXPECT_TRUE(entry_test::eventually([&] { return bu::read_skip(updates_) == "0.3.8"; }));
}

}  // namespace
}  // namespace brindlet_app_host::test_support
