// The replacement of earlier installs in this process: its records as the
// host reads them, carrying and merging folders, the Trash, ending the earlier
// engine's programs, the preview's lock, and whole runs over a preview
// edition.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <set>

#include <nlohmann/json.hpp>

#include "brindlet_app_host/account/vault.hpp"
#include "brindlet_app_host/account/vault_stores.hpp"
#include "brindlet_app_host/store/settings_earlier.hpp"
#include "brindlet_shell/replace.hpp"
#include "replace/fixtures.hpp"
#include "support/temp_folder.hpp"

namespace {

using namespace brindlet_shell;
using namespace std::chrono_literals;
using std::filesystem::path;
namespace fs = std::filesystem;
namespace vault = brindlet_app_host::vault;
using Clock = std::chrono::steady_clock;

std::string slurp(const path& p) { return update_test::slurp(p); }
// The permission bits with the set-id and sticky bits, or 0 when the path cannot be read, so a
// missing file fails a comparison with a real mode such as 0600.
unsigned mode_of(const path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

/// Sets an environment variable for one scope.
struct ScopedEnv {
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // Copied into a string before setenv, which may make the pointer from getenv invalid.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // A variable that was not set before is removed again, as code that reads it can tell an empty
    // value from none.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // Only the pointer is kept, so the name must outlive the object; a string literal does.
  const char* name_;
  std::optional<std::string> old_;
};

// Writes each version with the shell's code and reads it back with the host's, so the two cannot
// drift apart on which versions are allowed.
TEST(ReplaceRecords, TheEarlierVersionIsWrittenOnlyWhenTheHostCanReadIt) {
  struct Case {
    std::string version;
    bool written;
  };
  // The length limit lies between the second and third case: 16 characters pass, 17 do not. A
  // space, an underscore, a letter outside ASCII and an empty version are refused as well.
  const std::vector<Case> cases = {{"2.1.0-b", true},       {"1234567890ABCDEF", true}, {"1234567890ABCDEFG", false},
                                   {"2.1 b", false},        {"", false},               {"2.1_b", false},
                                   {"2.\xc3\xa9", false}};
  test_support::TempFolder folder;
  // The host reads earlier.json for the version when the earlier app's
  // other files lie in a folder named to it.
  ScopedEnv earlier_dir("BRINDLET_EARLIER_DIR", (folder.path / "earlier").string());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    // The index comes from the element's address, so the loop must go by reference; a copy would
    // not lie inside the vector. The folders are host-0 to host-6, and no case sees another's
    // file.
    const path host = folder.path / ("host-" + std::to_string(&c - cases.data()));
    // A version that is refused still counts as success; it just leaves no file.
    ASSERT_TRUE(replace::write_earlier(host, c.version));
    EXPECT_EQ(fs::exists(host / "earlier.json"), c.written);
    const auto app = brindlet_app_host::store::import_earlier_settings(host);
    ASSERT_TRUE(app);
    EXPECT_EQ(app->version, c.written ? std::optional(c.version) : std::nullopt);
    if (!c.written) continue;
    EXPECT_EQ(slurp(host / "earlier.json"), R"({"format":"brindlet.earlier","v":1,"version":")" + c.version + "\"}");
    EXPECT_EQ(mode_of(host / "earlier.json"), 0600u);
    // The host folder did not exist, so this is the mode write_earlier gives to one it makes.
    EXPECT_EQ(mode_of(host), 0700u);
    // Written once: a later version does not replace it.
    ASSERT_TRUE(replace::write_earlier(host, "9.9"));
    EXPECT_EQ(brindlet_app_host::store::import_earlier_settings(host)->version, c.version);
  }
  // A host folder that cannot be made is the one failure.
  update_test::put(folder.path / "file", "x");
  // A regular file stands where the parent folder should be, so the host folder cannot be made.
  const auto failed = replace::write_earlier(folder.path / "file" / "host", "1.0");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find((folder.path / "file").string()), std::string::npos) << failed.error();
}

// First pins the exact text, then has the host's code act on it, because the words in "secrets"
// mean something only if both sides agree on them.
TEST(ReplaceRecords, CarriedTextAsksTheHostToCarryThePreviewsKeysOnlyWhenDataWasCarried) {
  EXPECT_EQ(replace::carried_text("brindlet preview", "0.9.1", true, "pending"),
            R"({"carried":true,"format":"brindlet.carried","from":"brindlet preview","secrets":"pending","v":1,"version":"0.9.1"})");
  // A version that is not known is written as null, not left out.
  EXPECT_EQ(replace::carried_text("brindlet preview", std::nullopt, false, "none"),
            R"({"carried":false,"format":"brindlet.carried","from":"brindlet preview","secrets":"none","v":1,"version":null})");

  // The host's own reading of the two texts.
  const std::vector<std::uint8_t> key{1, 2, 3};
  struct Case {
    bool carried;
    const char* secrets;
    std::optional<std::string> host_outcome;
  };
  for (const Case& c : {Case{true, "pending", "done"}, Case{false, "none", std::nullopt}}) {
    test_support::TempFolder folder;
    update_test::put(folder.path / "carried.json", replace::carried_text("brindlet preview", "0.9.1", c.carried, c.secrets));
    // Both vaults share one store and differ only in scope, so the key set through the preview's
    // is not seen through the host's until it has been carried.
    auto store = std::make_shared<vault::MemoryStore>();
    const vault::Vault host(std::string(vault::Vault::default_scope), store);
    const vault::Vault preview(std::string(vault::Vault::preview_scope), store);
    ASSERT_TRUE(preview.set(vault::device_key_item, key));
    // "pending" makes the host copy the key and answer "done"; with "none" it does nothing and
    // gives no outcome, and its scope stays without the key.
    EXPECT_EQ(vault::carry_secrets(folder.path, host, preview), c.host_outcome) << c.secrets;
    EXPECT_EQ(host.get(vault::device_key_item)->has_value(), c.host_outcome.has_value()) << c.secrets;
  }
}

// Of the twelve files of the preview's data four are copied: the list of what is watched, two
// clips and the identity. The rest, locks, launch and restart files, updates, records of an
// earlier carrying and a half-written temporary, stay behind.
TEST(ReplaceTrees, CopyLeavesOutWhatBelongsToTheRunningPreviewAndWhatIsNoFile) {
  test_support::TempFolder folder;
  const path from = folder.path / "preview";
  replace_test::make_preview_data(from);
  // These three names mark the edges of the rule for temporaries: a leading dot and the ending
  // .tmp are both needed. ".tmp" has both and is left out, "a.tmp" lacks the dot, and ".tm" lacks
  // the ending.
  update_test::put(from / ".tmp", "a temporary's name");
  update_test::put(from / "a.tmp", "kept");
  update_test::put(from / ".tm", "kept");
  // The target is an ordinary file, so a copy that followed links would bring in content from
  // outside the tree. The link has to be left out altogether.
  fs::create_symlink("/etc/passwd", from / "host" / "linked");
  // Read-only at the source, to show that a file's mode survives the copy even when it forbids
  // writing.
  fs::permissions(from / "player" / "identity.pem", fs::perms::owner_read);
  ASSERT_TRUE(replace::copy_tree(from, folder.path / "copy"));
  // The listing names files only and is sorted by bytes, which puts ".tm" before "a.tmp". Folders
  // that ended up empty would not show here.
  EXPECT_EQ(replace_test::files_under(folder.path / "copy"),
            (std::vector<std::string>{".tm", "a.tmp", "host/clips/a.txt", "host/clips/only-preview.txt",
                                      "host/watching.json", "player/identity.pem"}));
  EXPECT_EQ(mode_of(folder.path / "copy" / "player" / "identity.pem"), 0400u);
  EXPECT_EQ(mode_of(folder.path / "copy" / "host"), 0700u);
  EXPECT_EQ(slurp(folder.path / "copy" / "host" / "clips" / "a.txt"), "preview a");

  const auto missing = replace::copy_tree(folder.path / "nothing", folder.path / "copy2");
  ASSERT_FALSE(missing);
  // The error starts with the path that was looked for, followed by the system's text.
  EXPECT_EQ(missing.error(), (folder.path / "nothing").string() + ": No such file or directory");
}

// The root wins every conflict, file against file as well as file against folder, while folders
// that both sides have are joined entry by entry.
TEST(ReplaceTrees, MergeKeepsWhatTheRootHoldsAndMergesFolders) {
  test_support::TempFolder folder;
  const path staged = folder.path / "staged";
  const path root = folder.path / "root";
  replace_test::make_preview_data(staged);
  fs::create_directories(root / "host" / "clips");
  update_test::put(root / "host" / "clips" / "a.txt", "ours");
  update_test::put(root / "host" / "watching.json", "ours too");
  // The two sides disagree on the kind of entry here. The root's file stays, and the staged folder
  // of that name with the identity in it has no place to go.
  update_test::put(root / "player", "a file where the preview has a folder");
  ASSERT_TRUE(replace::merge_tree(staged, root));
  // Merging uses up the staged tree, including the entries that lost to the root's, so nothing is
  // left to merge twice.
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_EQ(slurp(root / "host" / "clips" / "a.txt"), "ours");
  EXPECT_EQ(slurp(root / "host" / "watching.json"), "ours too");
  EXPECT_EQ(slurp(root / "host" / "clips" / "only-preview.txt"), "preview only");
  EXPECT_EQ(slurp(root / "player"), "a file where the preview has a folder");
  EXPECT_EQ(slurp(root / "shell" / "shell.lock"), "");
}

TEST(ReplaceTrash, ItemsLandInTheHomesTrashUnderTheFirstFreeName) {
  test_support::TempFolder folder;
  // In order: the folder of earlier apps, the home whose Trash is used, and the shell's own
  // bundle.
  const replace::ReplaceContext context{folder.path / "apps", folder.path / "home", folder.path / "me.app", false};
  for (int i = 0; i < 3; ++i) {
    // The round's number serves as the version, so the Info.plist found in the Trash tells which
    // move it came from: 0 under the plain name, 1 under the suffix 2, and 2 under the suffix 3.
    replace_test::make_app(context.apps_folder / "Brindlet.app", "app.ferrowind.desktop", std::to_string(i));
    ASSERT_TRUE(replace::move_to_trash(context, context.apps_folder / "Brindlet.app"));
  }
  const path trash = context.home / ".Trash";
  EXPECT_EQ(replace::plist_value(trash / "Brindlet.app", "CFBundleShortVersionString"), "0");
  EXPECT_EQ(replace::plist_value(trash / "Brindlet.app 2", "CFBundleShortVersionString"), "1");
  EXPECT_EQ(replace::plist_value(trash / "Brindlet.app 3", "CFBundleShortVersionString"), "2");
  EXPECT_FALSE(fs::exists(context.apps_folder / "Brindlet.app"));

  // The last round moved the app away, so there is nothing under this path any more.
  const auto gone = replace::move_to_trash(context, context.apps_folder / "Brindlet.app");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), (context.apps_folder / "Brindlet.app").string() + ": No such file or directory");
  // The home given here is a regular file, so no Trash can be made in it. The item itself exists,
  // which leaves the Trash as the only cause of the failure.
  const replace::ReplaceContext no_trash{folder.path, trash / "Brindlet.app" / "Contents" / "Info.plist", {}, false};
  const auto refused = replace::move_to_trash(no_trash, trash / "Brindlet.app 2");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Not a directory");
}

// Works on a made-up list of paths and needs no processes. The neighbours in it catch comparisons
// that are too loose, such as a plain prefix test that ignores where a folder's name ends.
TEST(ReplacePrograms, TheEarlierEnginesMainProgramAndHelpersAreFoundWhateverTheirCase) {
  const path bundle = "/Apps/Brindlet.app";
  const std::vector<replace::ProcessPath> paths = {
      {40, "/Apps/Brindlet.app/Contents/MacOS/ferrowind-app"},
      {12, "/APPS/BRINDLET.APP/CONTENTS/HELPERS/Renderer"},
      {12, "/Apps/Brindlet.app/Contents/Helpers/again-the-same-id"},
      {7, "/Apps/Brindlet.app/Contents/MacOS/ferrowind-app-2"},     // not the main program
      {8, "/Apps/Brindlet.app/Contents/Resources/helpers/x"},       // not under Contents/Helpers
      {9, "/Apps/Brindlet.app.old/Contents/MacOS/ferrowind-app"},   // another folder
      {10, "/Apps/Brindlet.app/Contents/Helpers"},                  // the folder itself
      {11, "/Apps/Brindlet.appContents/MacOS/ferrowind-app"},
      {99, "/Apps/Brindlet.app/Contents/MacOS/ferrowind-app"},      // the shell itself
  };
  // The list had 40 before 12 and held 12 twice; the result is sorted and names each id once. 99
  // is passed as the shell's own id and is left out although its path is the main program's.
  EXPECT_EQ(replace::earlier_program_ids(paths, bundle, 99), (std::vector<pid_t>{12, 40}));
}

// The same four sleepers as a start of the real shell meets, but ended by direct calls, so that
// the short rounds and the count can be checked exactly.
TEST(ReplacePrograms, TermThenKillEndsOnlyTheEarlierEnginesProgramsOfThisUser) {
  test_support::TempFolder folder;
  const path bundle = folder.path / "Apps" / "Brindlet.app";
  const path main = bundle / "CONTENTS" / "MacOS" / "Ferrowind-App";
  const path helper = bundle / "Contents" / "Helpers" / "renderer";
  const path stubborn = bundle / "Contents" / "Helpers" / "stubborn";
  const path other = bundle / "Contents" / "Resources" / "other";
  for (const auto& p : {main, helper, stubborn, other}) replace_test::copy_sleeper(p);
  replace_test::Child main_run(replace_test::Child::sleeping(main));
  replace_test::Child helper_run(replace_test::Child::sleeping(helper));
  replace_test::Child stubborn_run(replace_test::Child::sleeping(stubborn, true));
  replace_test::Child other_run(replace_test::Child::sleeping(other));
  ASSERT_TRUE(main_run.runs(main) && helper_run.runs(helper) && stubborn_run.runs(stubborn) && other_run.runs(other));
  // A process of another user running the main program is never the shell's
  // to signal (only a test run by root can start one).
  std::optional<replace_test::Child> foreign;
  if (::getuid() == 0) {
    // Put under Helpers so that its path does match; nothing but its owner keeps it out of the
    // list.
    const path foreign_main = bundle / "Contents" / "Helpers" / "foreign";
    replace_test::copy_sleeper(foreign_main);
    // The other user has to be able to pass through these folders to reach the program.
    fs::permissions(folder.path, fs::perms::all);
    fs::permissions(folder.path / "Apps", fs::perms::all);
    // setpriv changes the user and then becomes the program, so the id of the child stays the
    // same; the wait below ends once that has happened.
    foreign.emplace(std::vector<std::string>{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                             foreign_main.string(), "1000"});
    ASSERT_TRUE(foreign->runs(foreign_main));
  }

  // Looks through the processes that are really running. The bundle lies in this test's own
  // folder, so no program from elsewhere can match.
  const auto ids = replace::earlier_program_ids(replace::process_paths(), bundle, ::getpid());
  std::vector<pid_t> expected{main_run.pid(), helper_run.pid(), stubborn_run.pid()};
  // The ids come back sorted, while process ids need not rise in the order of starting.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ids, expected);

  const auto begun = Clock::now();
  // SIGTERM goes out first, then up to 50 rounds of 20 ms are waited, and what is left gets
  // SIGKILL. The count takes in all three, whichever signal ended them.
  EXPECT_EQ(replace::end_programs(ids, 20ms, 50), 3u);
  const auto took = Clock::now() - begun;
  EXPECT_GE(took, 1000ms);  // 50 rounds for the one that ignores SIGTERM
  // The upper bound shows that the rounds are waited through once for all programs, not once for
  // each.
  EXPECT_LT(took, 3000ms);
  EXPECT_EQ(main_run.signal(), SIGTERM);
  EXPECT_EQ(helper_run.signal(), SIGTERM);
  EXPECT_EQ(stubborn_run.signal(), SIGKILL);
  EXPECT_FALSE(other_run.ended());

  if (foreign) {
    const pid_t foreign_id[] = {foreign->pid()};
    // The id is handed over directly, past the search by path, so end_programs must check the
    // owner itself. As root the test could signal this process, so the system would not stop a
    // wrong one.
    EXPECT_EQ(replace::end_programs(foreign_id, 1ms, 1), 0u);
    // Gives a signal sent by mistake time to take effect before the check.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(foreign->ended());
  }
  // Ended programs are not signalled again.
  EXPECT_EQ(replace::end_programs(ids, 1ms, 1), 0u);
}

// Goes through the four states of a lock: no file, a file nobody has locked, a lock held past the
// limit, and one let go while the wait is on.
TEST(ReplaceLock, ThePreviewsHostIsWaitedForUntilItLetsGoOfItsLock) {
  test_support::TempFolder folder;
  const path lock = folder.path / "host.lock";
  EXPECT_TRUE(replace::wait_for_unlock(lock, 10s)) << "no lock file: no wait";
  update_test::put(lock, "");
  EXPECT_TRUE(replace::wait_for_unlock(lock, 10s)) << "a lock nobody holds";

  // flock belongs to the open file, not to the process, so this descriptor shuts out one that the
  // waiting code opens itself, even within this one process.
  const int held = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  auto begun = Clock::now();
  // The limit is shorter than the time the lock is held, so the wait must give up, and not before
  // the full 300 ms.
  EXPECT_FALSE(replace::wait_for_unlock(lock, 300ms));
  EXPECT_GE(Clock::now() - begun, 300ms);

  std::thread release([&] {
    // Closing the only descriptor of the open file releases the lock, as the end of a real host
    // would.
    std::this_thread::sleep_for(200ms);
    ::close(held);
  });
  begun = Clock::now();
  EXPECT_TRUE(replace::wait_for_unlock(lock, 10s));
  // Well under the limit of 10 s, which shows that the wait ended with the release after about 200
  // ms and did not run out.
  EXPECT_LT(Clock::now() - begun, 5s);
  release.join();
}

/// A data root, a home and a folder of earlier apps.
class ReplaceRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // The new app lies outside the apps folder, so it is not among the earlier ones. The home is
    // only named here; a test or the run has to make it.
    context = {folder.path / "apps", folder.path / "home", folder.path / "new" / "brindlet.app", false};
    fs::create_directories(context.apps_folder);
    fs::create_directories(context.app_bundle);
    root = folder.path / "root";
    preview_app = context.apps_folder / "brindlet preview.app";
    preview_data = context.home / "Library" / "Application Support" / "brindlet preview";
  }

  /// The preview edition: its app (unless `app` is false), whose programs
  /// write down how they were started, and its data.
  void make_preview(bool app = true) {
    // Without the app there is neither an Info.plist to give a version nor a program to call, only
    // what the preview left in the home.
    if (app) {
      replace_test::make_app(preview_app, "app.brindlet.preview", "0.9.1");
      replace_test::recording_script(preview_app / "Contents" / "MacOS" / "brindlet-shell", programs_log());
      replace_test::recording_script(preview_app / "Contents" / "MacOS" / "brindlet", programs_log());
    }
    replace_test::make_preview_data(preview_data);
    const path library = context.home / "Library";
    fs::create_directories(library / "LaunchAgents");
    update_test::put(library / "LaunchAgents" / "app.brindlet.preview.shell.plist", "<plist/>");
    // One folder for each kind of state the preview leaves in the Library. The names differ in
    // what follows the identifier, so removal cannot go by the bare identifier alone.
    for (const char* kept : {"Caches/app.brindlet.preview", "WebKit/app.brindlet.preview.host",
                             "HTTPStorages/app.brindlet.preview.player",
                             "Saved Application State/app.brindlet.preview.savedState"}) {
      fs::create_directories(library / kept);
      update_test::put(library / kept / "x", "x");
    }
    fs::create_directories(library / "Preferences");
    update_test::put(library / "Preferences" / "app.brindlet.preview.plist", "x");
    // Belongs to another app and must still be there after the clean-up.
    update_test::put(library / "Preferences" / "app.other.plist", "x");
  }

  path programs_log() const { return folder.path / "programs.log"; }

  // Calling this again on the same root stands for the next start of the shell.
  replace::ReplaceOutcome run() { return replace::run(context, root); }

  test_support::TempFolder folder;
  replace::ReplaceContext context;
  path root, preview_app, preview_data;
};

// The record is written even though there was nothing to do, and it is what the next start finds;
// without it every start would search again.
TEST_F(ReplaceRun, AFreshInstallRecordsThatNothingWasThereAndRunsOnce) {
  const auto first = run();
  ASSERT_TRUE(std::holds_alternative<replace::Replaced>(first));
  const auto& done = std::get<replace::Replaced>(first);
  EXPECT_TRUE(done.did.empty());
  EXPECT_EQ(done.earlier, std::nullopt);
  EXPECT_EQ(done.preview, std::nullopt);
  EXPECT_EQ(slurp(root / "host" / "replaced.json"),
            R"({"did":[],"earlier":null,"format":"brindlet.replaced","preview":null,"v":1})");
  EXPECT_EQ(mode_of(root / "host" / "replaced.json"), 0600u);
  // The same root a second time: the run reports that it was done before and does not go through
  // the steps.
  EXPECT_TRUE(std::holds_alternative<replace::AlreadyReplaced>(run()));
}

TEST_F(ReplaceRun, TheEarlierEnginesVersionGoesToEarlierJsonOnlyWhenTheHostCanReadIt) {
  struct Case {
    std::string version;
    bool in_earlier_json;
  };
  for (const auto& c : {Case{"2.1.0-b", true}, Case{"2.1 b", false}, Case{"12345678901234567", false}}) {
    SCOPED_TRACE(c.version);
    // Takes away the record of the round before, which would otherwise make this run answer that
    // it was done already.
    fs::remove_all(root);
    replace_test::make_app(context.apps_folder / "Brindlet.app", "app.ferrowind.desktop", c.version);
    const auto outcome = run();
    ASSERT_TRUE(std::holds_alternative<replace::Replaced>(outcome));
    const auto& done = std::get<replace::Replaced>(outcome);
    // The outcome and replaced.json tell the version as found, even one that is refused for
    // earlier.json, such as "2.1 b" with its space.
    EXPECT_EQ(done.earlier, c.version);
    // The third version has 17 characters, one more than the limit.
    EXPECT_EQ(fs::exists(root / "host" / "earlier.json"), c.in_earlier_json);
    const auto replaced = nlohmann::json::parse(slurp(root / "host" / "replaced.json"));
    EXPECT_EQ(replaced["earlier"], c.version);
    EXPECT_EQ(replaced["did"], nlohmann::json::array({(context.apps_folder / "Brindlet.app").string() + " to the Trash"}));
  }
  // Each went to the Trash, the later ones under numbered names.
  EXPECT_TRUE(fs::is_directory(context.home / ".Trash" / "Brindlet.app 3"));
}

TEST_F(ReplaceRun, AnAppOfAnotherMakerUnderTheEarlierNameIsLeftAlone) {
  // The folder's name matches but the identifier does not, and the identifier decides.
  replace_test::make_app(context.apps_folder / "Brindlet.app", "com.example.other", "1.0");
  const auto outcome = run();
  ASSERT_TRUE(std::holds_alternative<replace::Replaced>(outcome));
  EXPECT_EQ(std::get<replace::Replaced>(outcome).earlier, std::nullopt);
  EXPECT_TRUE(fs::exists(context.apps_folder / "Brindlet.app"));
  EXPECT_FALSE(fs::exists(root / "host" / "earlier.json"));
}

// The file has the same name and the same label both times, so only the program named in it can
// tell the two apart.
TEST_F(ReplaceRun, TheEarlierEnginesLoginItemIsRemovedOnlyWhenItStartsTheEngine) {
  const path item = context.home / "Library" / "LaunchAgents" / "Brindlet.plist";
  fs::create_directories(item.parent_path());
  // The path in the item is under /Applications and not in this test's apps folder, yet the item
  // counts as the earlier engine's.
  update_test::put(item, "<dict><key>Label</key><string>Brindlet</string><array>"
                         "<string>/Applications/Brindlet.app/Contents/MacOS/ferrowind-app</string></array></dict>");
  auto outcome = run();
  ASSERT_TRUE(std::holds_alternative<replace::Replaced>(outcome));
  EXPECT_EQ(std::get<replace::Replaced>(outcome).did, std::vector<std::string>{"login item " + item.string()});
  EXPECT_EQ(std::get<replace::Replaced>(outcome).earlier, "");
  EXPECT_FALSE(fs::exists(item));

  fs::remove_all(root);
  // Starts another program, so the item belongs to the user and has to stay.
  update_test::put(item, "<dict><key>Label</key><string>Brindlet</string><string>/usr/bin/other</string></dict>");
  outcome = run();
  ASSERT_TRUE(std::holds_alternative<replace::Replaced>(outcome));
  EXPECT_TRUE(std::get<replace::Replaced>(outcome).did.empty());
  EXPECT_TRUE(fs::exists(item));
}

// A whole run over a complete preview: its programs are asked to end, its data is copied in beside
// what the root holds, and only then are its app, data, login item and stored state cleared away.
TEST_F(ReplaceRun, ThePreviewIsQuitCarriedWithoutOverwritingAndRemoved) {
  make_preview();
  fs::create_directories(root / "host" / "clips");
  // Set before the run and also present in the preview's data, so an overwrite would show as
  // "preview a". A clip alone does not make the root count as in use.
  update_test::put(root / "host" / "clips" / "a.txt", "ours");
  const auto outcome = run();
  ASSERT_TRUE(std::holds_alternative<replace::Replaced>(outcome)) << std::get<replace::Failed>(outcome).message;
  const auto& done = std::get<replace::Replaced>(outcome);
  EXPECT_EQ(done.did, std::vector<std::string>{"brindlet preview removed (data carried)"});
  EXPECT_EQ(done.preview, "carried");
  EXPECT_EQ(done.earlier, std::nullopt);

  // Its programs were asked to end, on its own data.
  EXPECT_EQ(slurp(programs_log()), "brindlet-shell --quit BRINDLET_DATA_DIR=" + preview_data.string() + "\n" +
                                       "brindlet --stop BRINDLET_DATA_DIR=" + preview_data.string() + "\n");
  // Its data, less what belonged to its running programs, with ours kept.
  EXPECT_EQ(replace_test::files_under(root),
            (std::vector<std::string>{"host/carried.json", "host/clips/a.txt", "host/clips/only-preview.txt",
                                      "host/replaced.json", "host/watching.json", "player/identity.pem"}));
  EXPECT_EQ(slurp(root / "host" / "clips" / "a.txt"), "ours");
  // This is the shell's new record, not the one in the preview's own data, which held an empty
  // object and is not copied.
  EXPECT_EQ(slurp(root / "host" / "carried.json"),
            replace::carried_text("brindlet preview", "0.9.1", true, "pending"));
  EXPECT_EQ(mode_of(root / "host" / "carried.json"), 0600u);
  EXPECT_EQ(slurp(root / "host" / "replaced.json"),
            R"x({"did":["brindlet preview removed (data carried)"],"earlier":null,"format":"brindlet.replaced",)x"
            R"x("preview":"carried","v":1})x");
  EXPECT_FALSE(fs::exists(folder.path / ".root.carrying"));
  // Its app is in the Trash, its data, login item and stored state gone.
  EXPECT_TRUE(fs::is_directory(context.home / ".Trash" / "brindlet preview.app"));
  EXPECT_FALSE(fs::exists(preview_app));
  // Data that was carried is removed outright; the Trash is for data that was not.
  EXPECT_FALSE(fs::exists(preview_data));
  const path library = context.home / "Library";
  // All the preview left in the Library is gone, counting its data, and the other app's
  // preferences are untouched. Only files are listed, so folders left empty would not show.
  EXPECT_EQ(replace_test::files_under(library), (std::vector<std::string>{"Preferences/app.other.plist"}));
}

TEST_F(ReplaceRun, PreviewDataWithoutItsAppIsCarriedWithoutRunningAnything) {
  make_preview(false);
  const auto outcome = run();
  ASSERT_TRUE(std::holds_alternative<replace::Replaced>(outcome));
  EXPECT_EQ(std::get<replace::Replaced>(outcome).preview, "carried");
  EXPECT_FALSE(fs::exists(programs_log()));
  // With no app there is no Info.plist to read, so the version is null, but the keys are still
  // asked for because data was carried.
  EXPECT_EQ(slurp(root / "host" / "carried.json"), replace::carried_text("brindlet preview", std::nullopt, true, "pending"));
  EXPECT_FALSE(fs::exists(preview_data));
}

TEST_F(ReplaceRun, AnInstallAlreadyInUseCarriesNothingAndTheDataGoesToTheTrash) {
  // Either file in the host folder is enough to mark the root as in use.
  for (const char* in_use : {"account.json", "settings.json"}) {
    SCOPED_TRACE(in_use);
    fs::remove_all(root);
    // The round before left items in the Trash. If they stayed, this round's data would land under
    // a numbered name and the check of its contents would read the old copy.
    fs::remove_all(context.home);
    make_preview();
    fs::create_directories(root / "host");
    update_test::put(root / "host" / in_use, "{}");
    const auto outcome = run();
    ASSERT_TRUE(std::holds_alternative<replace::Replaced>(outcome));
    EXPECT_EQ(std::get<replace::Replaced>(outcome).preview, "release_in_use");
    EXPECT_EQ(std::get<replace::Replaced>(outcome).did,
              std::vector<std::string>{"brindlet preview removed (data release_in_use)"});
    // "none" tells the host to leave the preview's keys alone, in step with the data that was not
    // carried.
    EXPECT_EQ(slurp(root / "host" / "carried.json"),
              R"({"carried":false,"format":"brindlet.carried","from":"brindlet preview","secrets":"none","v":1,"version":"0.9.1"})");
    EXPECT_FALSE(fs::exists(root / "host" / "watching.json"));
    EXPECT_FALSE(fs::exists(preview_data));
    // Nothing of it was carried, so it is kept where the user can find it.
    EXPECT_EQ(slurp(context.home / ".Trash" / "brindlet preview" / "host" / "watching.json"),
              R"({"format":"brindlet.watching","v":1})");
  }
}

// The programs are scripts that only write a line, so the request to stop does not free the lock;
// the test holds it to play a host that does not end.
TEST_F(ReplaceRun, APreviewHostThatKeepsItsLockStopsTheRunUntilTheNextStart) {
  make_preview();
  const int held = ::open((preview_data / "host" / "host.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  const auto begun = Clock::now();
  const auto outcome = run();
  const auto took = Clock::now() - begun;
  ASSERT_TRUE(std::holds_alternative<replace::Failed>(outcome));
  EXPECT_EQ(std::get<replace::Failed>(outcome).message, "brindlet preview did not end");
  // The run waits about 20 s for the lock and then gives up; the upper bound shows that it does
  // not start a second wait.
  EXPECT_GE(took, 20s);
  EXPECT_LT(took, 25s);
  // No record is left, so the next start tries again, and the preview's data has not been touched.
  EXPECT_FALSE(fs::exists(root / "host" / "replaced.json"));
  EXPECT_FALSE(fs::exists(root / "host" / "carried.json"));
  EXPECT_TRUE(fs::exists(preview_data));

  ::close(held);
  // Everything needed is still in place, so the same call now goes through from the start.
  const auto again = run();
  ASSERT_TRUE(std::holds_alternative<replace::Replaced>(again));
  EXPECT_EQ(std::get<replace::Replaced>(again).preview, "carried");
}

// The order of the steps matters here: carried.json is on disk before anything goes to the Trash,
// so a run that stops there can be taken up again without copying the data twice.
TEST_F(ReplaceRun, AfterAFailureOnceCarriedTheNextStartGoesOnWithoutCarryingAgain) {
  make_preview();
  // A Trash that cannot be made stops the run after the carrying.
  fs::create_directories(context.home);
  // A file under the Trash's name makes the move fail, while the carrying before it succeeds.
  update_test::put(context.home / ".Trash", "not a folder");
  const auto outcome = run();
  ASSERT_TRUE(std::holds_alternative<replace::Failed>(outcome));
  EXPECT_EQ(std::get<replace::Failed>(outcome).message, "Not a directory");
  EXPECT_FALSE(fs::exists(root / "host" / "replaced.json"));
  const std::string carried = slurp(root / "host" / "carried.json");
  EXPECT_EQ(carried, replace::carried_text("brindlet preview", "0.9.1", true, "pending"));

  fs::remove(context.home / ".Trash");
  // The text differs from what the shell would write, so a second carrying would show as an
  // overwritten file.
  update_test::put(root / "host" / "carried.json", R"({"secrets":"done"})");  // as the host leaves it
  const auto again = run();
  ASSERT_TRUE(std::holds_alternative<replace::Replaced>(again));
  // The run knows from carried.json that the data is in. Carrying again could ask the host for the
  // keys once more and bring back files changed or removed since.
  EXPECT_EQ(std::get<replace::Replaced>(again).preview, "already_carried");
  EXPECT_EQ(slurp(root / "host" / "carried.json"), R"({"secrets":"done"})");
  // The rest of the work is still finished: the app left behind by the failed run is gone now.
  EXPECT_FALSE(fs::exists(preview_app));
}

}  // namespace
