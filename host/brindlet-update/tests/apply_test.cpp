// The applier from plan to summary line, in a temporary install folder with
// stub host and shell programs and short limits.
#include "brindlet_update/apply.hpp"

#include "support/bundles.hpp"
#include "support/scratch.hpp"

#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
namespace bu = brindlet_update;
using update_test::ZipEntry;

// The installed folder and the default package share this identifier, so a case about another app
// has to build its package with a different one.
constexpr std::string_view apply_identifier = "app.brindlet.test";

// The whole expected standard output of a run: one line and its newline. The versions are fixed to
// those of ApplyWorld, so a test gives just whether a host serves and the outcome word.
std::string apply_applied(bool serves, std::string_view outcome) {
  return bu::applied_line("0.3.7", serves, outcome, "0.3.8") + "\n";
}

// An installed "brindlet" folder of 0.3.7 whose host confirms, a package of 0.3.8
// and the plan that the running host would have written for them.
class ApplyWorld {
 public:
  // `apps_below` lets a case place the install folder under a telling path, such as
  // AppTranslocation. The path members are set in the body because scratch_ is declared last and
  // is therefore initialised after them.
  explicit ApplyWorld(const fs::path& apps_below = "apps") : scratch_("apply") {
    apps = scratch_ / apps_below.string();
    install = apps / "brindlet";
    host_data = scratch_ / "host";
    updates = host_data / "updates";
    fs::create_directories(updates);
    // "old" is the tag this build's stub host leaves in the host log, where the build from the
    // package leaves "new"; the last argument picks how the stub behaves once started.
    update_test::make_bundle(install, apply_identifier, "0.3.7", "old", "confirm");
    plan.from = "0.3.7";
    plan.to = "0.3.8";
    plan.notes = "Quicker starts.";
    plan.package = updates / "0.3.8.zip";
    plan.install = install;
    plan.host_data = host_data;
    // The environment tells the stubs where to log, which is how the tests learn what was started
    // and in which order.
    plan.host = bu::Program{(install / "bin/brindlet").string(),
                            {},
                            {{"STUB_LOG", host_log().string()}, {"STUB_DATA", host_data.string()}}};
    plan.shell = bu::Program{
        (install / "bin/brindlet-shell").string(), {"--login"}, {{"SHELL_LOG", shell_log().string()}}};
    package(update_test::bundle_entries("brindlet", apply_identifier, "0.3.8", "confirm"));
  }
  ~ApplyWorld() {
    // The body of the destructor runs before scratch_ is destroyed, so stub hosts are dealt with
    // and the folder that one test makes read-only is writable again while the scratch folder
    // still exists.
    update_test::kill_logged(host_log());
    ::chmod(apps.c_str(), 0755);
  }

  fs::path host_log() const { return scratch_ / "host.log"; }
  fs::path shell_log() const { return scratch_ / "shell.log"; }
  // Beside the install folder and named after it: "." + "brindlet" + ".update". Tests check that
  // it is gone after a run.
  fs::path staging() const { return apps / ".brindlet.update"; }
  const fs::path& root() const { return scratch_.path(); }

  // Writes the package and puts its digest in the plan.
  void package(const std::vector<ZipEntry>& entries) {
    // The order matters: the digest is taken from the file just written. A test that changes the
    // package without renewing the digest would be refused for the digest and not for the fault it
    // means to show.
    update_test::write_zip(plan.package, entries);
    plan.sha256 = *bu::sha256_file(plan.package);
  }

  // Writes the plan at the last moment, so changes a test made to `plan` after construction count.
  // The lock limit is 400 ms to keep the test with a held lock quick; a test whose build does not
  // confirm passes a shorter trial limit. Both output streams are kept in the world for later
  // checks, and the return value is the applier's exit code.
  int run(bu::BundleTools* tools = nullptr, std::chrono::milliseconds trial_limit = std::chrono::seconds(10)) {
    EXPECT_TRUE(bu::write_plan(updates, plan));
    bu::ApplyOptions options;
    options.lock_limit = std::chrono::milliseconds(400);
    options.trial_limit = trial_limit;
    options.tools = tools;
    options.out = &out;
    options.err = &err;
    return bu::apply(updates / "plan.json", options);
  }

  // Nothing when no record was left. Otherwise it also checks that the versions and notes of the
  // plan reached the record, so each test that asks for the outcome tests those as well.
  std::optional<bu::Outcome> last_outcome() const {
    const auto last = bu::read_last(updates);
    if (!last) return std::nullopt;
    EXPECT_EQ(last->from, "0.3.7");
    EXPECT_EQ(last->to, "0.3.8");
    EXPECT_EQ(last->notes, "Quicker starts.");
    return last->outcome;
  }

  // Reads whatever folder now lies at the install path, so it shows which build a swap or a swap
  // back left there.
  std::optional<std::string> installed_version() {
    return bu::system_bundle_tools().identity_value(install, bu::identity_key::version);
  }

  // The shell's lines once `count` are there (the restart is detached).
  std::vector<std::string> shell_lines(std::size_t count) const {
    std::vector<std::string> lines;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    do {
      // Each round reads the whole log anew, so a line caught half written is replaced in the next
      // one. A count of 0 returns after the first read; when five seconds pass, the lines found so
      // far come back and the caller's comparison shows what is missing.
      lines.clear();
      std::ifstream in(shell_log());
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      if (lines.size() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < until);
    return lines;
  }

  fs::path apps, install, host_data, updates;
  bu::Plan plan;
  std::ostringstream out, err;

 private:
  update_test::Scratch scratch_;
};

// The order is part of the expectation: the shell is first told to quit and later started with the
// "--login" argument that the plan gives it.
const std::vector<std::string> apply_shell_told = {"shell --quit", "shell --login"};

// Each case spoils one thing in an otherwise good world. Whatever the reason, the run must end
// with code 0, the old host serving, the old version in place, no staging folder and the shell
// restarted. The err text is filled only for the cases where the identity or version of the
// unpacked folder is refused.
TEST(UpdateApply, FailuresBeforeTheSwapStartTheOldHostAgain) {
  struct Case {
    std::string label;
    fs::path apps_below;
    std::function<void(ApplyWorld&)> setup;
    bu::Outcome outcome;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"digest in capitals", "apps",
       [](ApplyWorld& w) {
         // The same digest value in capitals must not match. The cast to unsigned char is needed
         // because toupper is undefined for negative values, which a plain char may hold.
         for (auto& c : w.plan.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       },
       bu::Outcome::bad_package, ""},
      {"package gone", "apps", [](ApplyWorld& w) { fs::remove(w.plan.package); }, bu::Outcome::bad_package, ""},
      {"not a zip", "apps",
       [](ApplyWorld& w) {
         // The digest is renewed to fit the junk, so the digest agrees and the refusal has to come
         // from the unpacking.
         update_test::put(w.plan.package, "not a zip");
         w.plan.sha256 = *bu::sha256_file(w.plan.package);
       },
       bu::Outcome::bad_package, ""},
      {"translocated", "AppTranslocation/4A1B", [](ApplyWorld&) {}, bu::Outcome::translocated, ""},
      {"two install folders", "apps",
       [](ApplyWorld& w) {
         // Both folders are complete and carry the right identifier and version, so it is their
         // number alone that makes the package unfit.
         auto entries = update_test::bundle_entries("brindlet", apply_identifier, "0.3.8", "confirm");
         const auto helper = update_test::bundle_entries("helper", apply_identifier, "0.3.8", "confirm");
         entries.insert(entries.end(), helper.begin(), helper.end());
         w.package(entries);
       },
       bu::Outcome::bad_package, ""},
      {"a file beside the folder", "apps",
       [](ApplyWorld& w) {
         auto entries = update_test::bundle_entries("brindlet", apply_identifier, "0.3.8", "confirm");
         // Here the install folder itself is good; one loose file at the top level is enough for a
         // refusal.
         entries.push_back({"readme.txt", ZipEntry::Kind::file, "x", 0644});
         w.package(entries);
       },
       bu::Outcome::bad_package, ""},
      {"another name", "apps",
       [](ApplyWorld& w) {
         // Identifier and version fit; the folder name does not match the installed "brindlet".
         w.package(update_test::bundle_entries("brindlet-2", apply_identifier, "0.3.8", "confirm"));
       },
       bu::Outcome::bad_package, ""},
      {"no install folder", "apps",
       [](ApplyWorld& w) {
         w.package({{"readme.txt", ZipEntry::Kind::file, "x", 0644}});
       },
       bu::Outcome::bad_package, ""},
      {"version in another form", "apps",
       [](ApplyWorld& w) {
         // The stated version must equal the planned one as it is written, so "0.3" is refused for
         // "0.3.8", and the reason goes to the error stream.
         w.package(update_test::bundle_entries("brindlet", apply_identifier, "0.3", "confirm"));
       },
       bu::Outcome::bad_package,
       R"({"event":"update_refused","why":"version 0.3, signed for 0.3.8"})"
       "\n"},
      {"another identifier", "apps",
       [](ApplyWorld& w) { w.package(update_test::bundle_entries("brindlet", "app.other", "0.3.8", "confirm")); },
       bu::Outcome::bad_package,
       R"({"event":"update_refused","why":"another app: app.other"})"
       "\n"},
      {"entry outside", "apps",
       [](ApplyWorld& w) {
         // Seen from the staging folder, "../x" is a file x in `apps`, which is why the loop below
         // looks for exactly that path.
         auto entries = update_test::bundle_entries("brindlet", apply_identifier, "0.3.8", "confirm");
         entries.push_back({"../x", ZipEntry::Kind::file, "x", 0644});
         w.package(entries);
       },
       bu::Outcome::bad_package, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A new world for each case, so no log, record or folder of an earlier case can satisfy a
    // later check.
    ApplyWorld w(c.apps_below);
    c.setup(w);
    EXPECT_EQ(w.run(), 0);
    EXPECT_EQ(w.out.str(), apply_applied(true, bu::outcome_word(c.outcome)));
    EXPECT_EQ(w.err.str(), c.err);
    EXPECT_EQ(w.last_outcome(), c.outcome);
    // A single "old" shows two things: the old host was started once, and the new build was not
    // started at all.
    EXPECT_EQ(update_test::logged_tags(w.host_log()), std::vector<std::string>{"old"});
    EXPECT_EQ(w.installed_version(), "0.3.7");
    EXPECT_FALSE(fs::exists(w.staging()));
    EXPECT_FALSE(fs::exists(w.apps / "x"));
    EXPECT_EQ(w.shell_lines(2), apply_shell_told);
  }
}

// Calls apply directly, since run() would write the plan first. Without a plan there are no
// programs to start, so the result is exit code 2, the error line, and no entry in either log.
TEST(UpdateApply, MissingPlanTellsNobody) {
  ApplyWorld w;
  bu::ApplyOptions options;
  options.out = &w.out;
  options.err = &w.err;
  EXPECT_EQ(bu::apply(w.updates / "plan.json", options), 2);
  EXPECT_EQ(w.out.str(), R"({"event":"error","message":"no plan"})"
                         "\n");
  EXPECT_EQ(w.shell_lines(0), std::vector<std::string>{});
  EXPECT_EQ(update_test::logged_tags(w.host_log()), std::vector<std::string>{});
  // A plan path without a folder ends at once, without a line.
  std::ostringstream out;
  // A second stream, because the world's own already holds the line of the first call.
  options.out = &out;
  EXPECT_EQ(bu::apply("plan.json", options), 2);
  EXPECT_EQ(out.str(), "");
}

// A plan that can be read but names paths outside the rules is treated like a missing one: the
// same code 2 and the same line. Its programs are not run, not even the shell, so no restart is
// expected here.
TEST(UpdateApply, PlanWhoseProgramsLieOutsideTheInstallFolderIsNotCarriedOut) {
  struct Case {
    std::string label;
    std::function<void(bu::Plan&)> change;
  };
  const std::vector<Case> cases = {
      {"host elsewhere", [](bu::Plan& p) { p.host.path = "/bin/sh"; }},
      {"host climbing out", [](bu::Plan& p) { p.host.path = (p.install / ".." / "evil").string(); }},
      {"shell elsewhere", [](bu::Plan& p) { p.shell->path = "/bin/sh"; }},
      {"install right below the root",
       [](bu::Plan& p) {
         // All three paths move together, so both programs do lie inside the install folder and
         // what remains to refuse is its place directly below the root.
         p.install = "/brindlet";
         p.host.path = "/brindlet/bin/brindlet";
         p.shell->path = "/brindlet/bin/brindlet-shell";
       }},
      {"install relative", [](bu::Plan& p) { p.install = "brindlet"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ApplyWorld w;
    c.change(w.plan);
    EXPECT_EQ(w.run(), 2);
    EXPECT_EQ(w.out.str(), R"({"event":"error","message":"no plan"})"
                           "\n");
    EXPECT_EQ(w.shell_lines(0), std::vector<std::string>{});
  }
}

TEST(UpdateApply, HostThatKeepsItsLockLeavesEverythingAsItWas) {
  ApplyWorld w;
  // An flock lock belongs to the open file description, not to the process. This descriptor
  // therefore shuts out another one opened on the same file, even though the applier runs in this
  // very process.
  const int lock = ::open((w.host_data / "host.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  EXPECT_EQ(w.run(), 0);
  ::close(lock);
  EXPECT_EQ(w.out.str(), apply_applied(true, "busy"));
  EXPECT_EQ(w.last_outcome(), bu::Outcome::busy);
  // No host is started, because the one holding the lock counts as still serving; the line above
  // says so with host_serves true. The shell is restarted all the same.
  EXPECT_EQ(update_test::logged_tags(w.host_log()), std::vector<std::string>{});
  EXPECT_EQ(w.installed_version(), "0.3.7");
  EXPECT_EQ(w.shell_lines(2), apply_shell_told);
}

TEST(UpdateApply, NewBuildThatConfirmsStaysInstalled) {
  ApplyWorld w;
  // A lock file nobody holds is taken and let go at once.
  update_test::put(w.host_data / "host.lock", "");
  EXPECT_EQ(w.run(), 0);
  EXPECT_EQ(w.out.str(), apply_applied(true, "none"));
  EXPECT_EQ(w.err.str(), "");
  // The line and the record differ on purpose: the printed outcome is "none", while the stored one
  // still says trying when the applier ends.
  EXPECT_EQ(w.last_outcome(), bu::Outcome::trying);
  EXPECT_EQ(w.installed_version(), "0.3.8");
  EXPECT_FALSE(fs::exists(w.staging()));
  EXPECT_EQ(update_test::logged_tags(w.host_log()), std::vector<std::string>{"new"});
  EXPECT_EQ(w.shell_lines(2), apply_shell_told);
}

TEST(UpdateApply, NewBuildThatNeverConfirmsIsRolledBack) {
  ApplyWorld w;
  w.package(update_test::bundle_entries("brindlet", apply_identifier, "0.3.8", "never"));
  // The build does not confirm, so each of its two trials uses up the whole limit; two seconds
  // keep the test at a few seconds.
  EXPECT_EQ(w.run(nullptr, std::chrono::seconds(2)), 0);
  EXPECT_EQ(w.out.str(), apply_applied(true, "did_not_start"));
  EXPECT_EQ(w.last_outcome(), bu::Outcome::did_not_start);
  EXPECT_EQ(w.installed_version(), "0.3.7");
  EXPECT_FALSE(fs::exists(w.staging()));
  // The full course of a rollback: two trials of the new build, the swap back, then the old host.
  EXPECT_EQ(update_test::logged_tags(w.host_log()), (std::vector<std::string>{"new", "new", "old"}));
  // Both trials of the new build were killed at their limit.
  std::ifstream in(w.host_log());
  std::string tag;
  int pid = 0;
  // The log starts with a tag and a process id per host, so two rounds read the two trials and
  // leave the old host out. The loop also stops when the log is shorter.
  for (int i = 0; i < 2 && in >> tag >> pid; ++i) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // A killed process need not be gone at the moment apply returns, so this polls for up to five
    // seconds before the check.
    while (!update_test::process_ended(pid) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(update_test::process_ended(pid)) << pid;
  }
  EXPECT_EQ(w.shell_lines(2), apply_shell_told);
}

// This system's tools, with swaps failing after the first `good_swaps`.
class ApplyFailingSwaps final : public bu::BundleTools {
 public:
  // Passes everything on to the real tools except the swaps it is told to fail, so packages are
  // still unpacked and checked for real. 0 makes the first swap fail; 1 lets the install through
  // and fails the swap back.
  explicit ApplyFailingSwaps(int good_swaps) : good_(good_swaps) {}
  bool unpack(const fs::path& p, const fs::path& f) override { return real().unpack(p, f); }
  std::optional<std::string> plutil_extract(const fs::path& b, std::string_view k) override {
    return real().plutil_extract(b, k);
  }
  std::optional<std::string> identity_value(const fs::path& b, std::string_view k) override {
    return real().identity_value(b, k);
  }
  std::optional<std::string> verify_signature(const fs::path& b) override { return real().verify_signature(b); }
  std::optional<std::string> codesign_team(const fs::path& b) override { return real().codesign_team(b); }
  void drop_quarantine(const fs::path& b) override { real().drop_quarantine(b); }
  void touch(const fs::path& b) override { real().touch(b); }
  std::expected<void, bu::IoError> swap_bundles(const fs::path& a, const fs::path& b) override {
    // The count is compared before it is lowered: starting at 1, the first call sees 1 and swaps,
    // the second sees 0 and fails. EINVAL is what Linux reports when a file system does not
    // support exchanging two paths.
    if (good_-- > 0) return real().swap_bundles(a, b);
    return std::unexpected(bu::IoError::of(EINVAL));
  }

 private:
  static bu::BundleTools& real() { return bu::system_bundle_tools(); }
  int good_;
};

// The first swap already fails, so the old build has not moved: the staging folder is cleared away
// and the old host starts again, with exit code 0.
TEST(UpdateApply, FileSystemThatCannotExchangeEndsAsNoWrite) {
  ApplyWorld w;
  ApplyFailingSwaps tools(0);
  EXPECT_EQ(w.run(&tools), 0);
  EXPECT_EQ(w.out.str(), apply_applied(true, "no_write"));
  EXPECT_EQ(w.last_outcome(), bu::Outcome::no_write);
  EXPECT_EQ(w.installed_version(), "0.3.7");
  EXPECT_FALSE(fs::exists(w.staging()));
  EXPECT_EQ(update_test::logged_tags(w.host_log()), std::vector<std::string>{"old"});
}

// The new build exits in both trials and then cannot be swapped out. This is the case with exit
// code 1 and host_serves false: version 0.3.8 stays in place, the log holds no "old", and the
// shell is still restarted.
TEST(UpdateApply, FailedSwapBackLeavesTheNewBuildAndNoHost) {
  ApplyWorld w;
  w.package(update_test::bundle_entries("brindlet", apply_identifier, "0.3.8", "exit"));
  ApplyFailingSwaps tools(1);
  EXPECT_EQ(w.run(&tools), 1);
  EXPECT_EQ(w.out.str(), apply_applied(false, "did_not_start"));
  EXPECT_EQ(w.last_outcome(), bu::Outcome::did_not_start);
  EXPECT_EQ(w.installed_version(), "0.3.8");
  EXPECT_EQ(update_test::logged_tags(w.host_log()), (std::vector<std::string>{"new", "new"}));
  EXPECT_EQ(w.shell_lines(2), apply_shell_told);
}

TEST(UpdateApply, ReadOnlyFolderOfTheInstallEndsAsNoWrite) {
  ApplyWorld w;
  // Run as a user without the right to write the folder: root may write
  // anywhere, so a root test drops to nobody in a child process first.
  for (const auto& p : {w.root(), w.host_data, w.updates}) ::chmod(p.c_str(), 0777);
  // The logs are made beforehand so that their modes can be widened; the stubs started by the
  // child then append under its user id.
  update_test::put(w.host_log(), "");
  update_test::put(w.shell_log(), "");
  ::chmod(w.host_log().c_str(), 0666);
  ::chmod(w.shell_log().c_str(), 0666);
  ::chmod(w.plan.package.c_str(), 0644);
  // Written here by the parent, while it still has its rights, because run() would do the writing
  // and the applying in one process.
  ASSERT_TRUE(bu::write_plan(w.updates, w.plan));
  ::chmod((w.updates / "plan.json").c_str(), 0644);
  ::chmod(w.apps.c_str(), 0555);
  // Giving up root cannot be undone, so it happens in a child. The child leaves through _exit,
  // which skips destructors and exit handlers; otherwise it would clear the world that the parent
  // still has to examine.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group ids go first, since a process that has given up its root user id may no longer
    // change them. Exit code 90 marks a failed drop, 91 a wrong output line, and other codes come
    // from apply itself.
    if (::geteuid() == 0 && (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)) {
      ::_exit(90);
    }
    bu::ApplyOptions options;
    options.trial_limit = std::chrono::seconds(10);
    std::ostringstream out;
    options.out = &out;
    const int code = bu::apply(w.updates / "plan.json", options);
    ::_exit(out.str() == apply_applied(true, "no_write") ? code : 91);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child ended by a signal has no exit code, so this comes before WEXITSTATUS is read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(w.last_outcome(), bu::Outcome::no_write);
  EXPECT_EQ(w.installed_version(), "0.3.7");
  EXPECT_FALSE(fs::exists(w.staging()));
  EXPECT_EQ(update_test::logged_tags(w.host_log()), std::vector<std::string>{"old"});
}

// The members come in alphabetical order, event, from, host_serves, outcome, to, and quotes inside
// a value are escaped. The lines have no newline of their own; apply_applied adds it for the
// comparison.
TEST(UpdateApplyLines, MembersInKeyOrder) {
  EXPECT_EQ(bu::no_plan_line(), R"({"event":"error","message":"no plan"})");
  EXPECT_EQ(bu::refused_line("version 0.3, signed for \"0.3.8\""),
            R"({"event":"update_refused","why":"version 0.3, signed for \"0.3.8\""})");
  EXPECT_EQ(bu::applied_line("0.3.7", false, "did_not_start", "0.3.8"),
            R"({"event":"applied","from":"0.3.7","host_serves":false,"outcome":"did_not_start","to":"0.3.8"})");
}

TEST(UpdateApplyLines, ApplierThatDidNotStartIsAWarningOfTheUpdateTarget) {
  std::ostringstream lines;
  auto log = std::make_shared<spdlog::logger>("update", std::make_shared<spdlog::sinks::ostream_sink_mt>(lines));
  // Name, level and message without a time, so the line can be compared as a whole.
  log->set_pattern("%n %l %v");
  spdlog::register_logger(log);
  bu::log_applier_not_started("No such file or directory");
  // The registry would otherwise keep a logger whose sink refers to the local stream, which is
  // gone when the test ends.
  spdlog::drop("update");
  EXPECT_EQ(lines.str(), "update warning the applier did not start: No such file or directory\n");
}

}  // namespace
