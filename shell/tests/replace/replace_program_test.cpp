// The replacement as users meet it: the built `brindlet-shell` copied into an
// app folder starts with `BRINDLET_EARLIER_APPS` naming a folder of earlier
// apps, replaces them, logs what it did, and quits at once; then the real
// host, started on the data root it left, carries the preview's keys and
// offers the earlier engine's choices under the version the shell recorded.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <sstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "brindlet_app_host/account/vault.hpp"
#include "brindlet_model/record.hpp"
#include "brindlet_model/replica.hpp"
#include "e2e/native_host.hpp"
#include "entry/scratch.hpp"
#include "replace/fixtures.hpp"
#include "support/shell_proof.hpp"
#include "support/temp_folder.hpp"

namespace replace_program {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

/// What one start of a shell left: its exit status, its log lines and how long
/// it took.
struct ShellStart {
  // Stays empty when the shell could not be spawned or was killed at the time limit, so comparing
  // it with 0 fails in both cases.
  std::optional<int> status;
  std::vector<std::string> lines;
  Clock::duration took{};

  /// The lines of the event `name`.
  std::vector<std::string> events(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& line : lines) {
      // Exceptions are off in this parse: a line that is not JSON gives a discarded value, which
      // is no object, and is passed over. Plain text on stderr therefore does no harm.
      const auto record = json::parse(line, nullptr, false);
      if (record.is_object() && record.value("event", "") == name) out.push_back(line);
    }
    return out;
  }
};

/// The built shell copied (not linked) into `<bundle>/Contents/MacOS`.
fs::path install_shell(const fs::path& bundle) {
  const fs::path program = bundle / "Contents" / "MacOS" / "brindlet-shell";
  fs::create_directories(program.parent_path());
  // Without an overwrite option this throws when the target exists, so a bundle can be given the
  // shell only once.
  fs::copy_file(BRINDLET_SHELL_PROGRAM, program);
  return program;
}

/// Starts `program` with `--quit-after=0`, no display and no real host, the
/// test's environment without its own `BRINDLET_*` and `HOME`, plus `env`;
/// waits for it to end.
ShellStart start_shell(const fs::path& program, const std::vector<std::string>& env, const fs::path& scratch) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    // HOME and the display names are matched with their equals sign, so a longer name that merely
    // begins with HOME is still passed on.
    if (entry.starts_with("BRINDLET_") || entry.starts_with("HOME=") || entry.starts_with("DISPLAY=") ||
        entry.starts_with("WAYLAND_DISPLAY=")) {
      continue;
    }
    env_text.emplace_back(entry);
  }
  env_text.insert(env_text.end(), {"BRINDLET_HOST_BIN=/bin/true", "NO_AT_BRIDGE=1"});
  // Appended without a search for duplicates. The names that environment() supplies were dropped
  // in the loop above, so each reaches the shell once.
  env_text.insert(env_text.end(), env.begin(), env.end());
  std::vector<char*> envp;
  // These pointers lead into the strings of env_text, which must not grow or change from here
  // until the spawn.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string path = program.string();
  std::string quit = "--quit-after=0";
  char* argv[] = {path.data(), quit.data(), nullptr};
  // The log is the shell's stderr, since stdout goes to /dev/null. The file is truncated at each
  // start, so a second start never shows the first one's lines.
  const fs::path err = scratch / "shell.err";
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ShellStart start;
  const auto begun = Clock::now();
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return start;
  // Polled with WNOHANG rather than waited for, so that a shell that hangs costs 120 s and not the
  // whole test run.
  while (Clock::now() - begun < 120s) {
    int st = 0;
    if (::waitpid(pid, &st, WNOHANG) == pid) {
      // A death by signal is told apart the way a shell does it: SIGTERM, 15, gives 143, while a
      // plain exit keeps its own number.
      start.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  if (!start.status) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  start.took = Clock::now() - begun;
  // Read only after the shell has been reaped, so whatever it wrote itself is complete.
  std::istringstream text(update_test::slurp(err));
  for (std::string line; std::getline(text, line);) start.lines.push_back(line);
  return start;
}

// Gives each test an apps folder, a home and a data root in one temporary folder, and starts the
// shell with its environment pointing at those three. Nothing of the user's own home or apps is
// named to it.
class ReplaceProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    apps = folder.path / "apps";
    home = folder.path / "home";
    // Only named, not created: the shell has to make its data root itself on a first start.
    root = folder.path / "root";
    fs::create_directories(apps);
    fs::create_directories(home);
  }

  std::vector<std::string> environment(const fs::path& data_root) const {
    return {"BRINDLET_DATA_DIR=" + data_root.string(), "BRINDLET_EARLIER_APPS=" + apps.string(),
            "HOME=" + home.string()};
  }
  ShellStart start(const fs::path& program, const fs::path& data_root) {
    return start_shell(program, environment(data_root), folder.path);
  }

  brindlet_shell::test_support::TempFolder folder;
  fs::path apps, home, root;
};

// Two starts on one root show that the replacement is done once; two starts from places that are
// no installed app show that it is not done there at all.
TEST_F(ReplaceProgram, AFirstStartInsideAnAppFolderRecordsItOnceAndNowhereElseAnythingRuns) {
  const auto shell = install_shell(folder.path / "brindlet.app");
  const auto first = start(shell, root);
  EXPECT_EQ(first.status, 0);
  // The whole line is compared, so the keys must stand in sorted order, which is how
  // nlohmann::json writes an object.
  EXPECT_EQ(first.events("replaced"),
            std::vector<std::string>{R"({"did":[],"earlier":null,"event":"replaced","preview":null})"})
      << ::testing::PrintToString(first.lines);
  EXPECT_EQ(update_test::slurp(root / "host" / "replaced.json"),
            R"({"did":[],"earlier":null,"format":"brindlet.replaced","preview":null,"v":1})");
  const auto second = start(shell, root);
  EXPECT_EQ(second.status, 0);
  EXPECT_TRUE(second.events("replaced").empty()) << ::testing::PrintToString(second.lines);
  // The counts are compared instead of asking for none, so errors that both starts log alike do
  // not matter; the second may just not differ in their number.
  EXPECT_TRUE(second.events("error").size() == first.events("error").size()) << ::testing::PrintToString(second.lines);

  // The build's own program lies in no app folder; a translocated copy is
  // not the installed app.
  const fs::path outside = BRINDLET_SHELL_PROGRAM;
  // macOS runs a translocated app from a path of this form: a folder AppTranslocation, a unique
  // name, then "d" and the app.
  const auto translocated = install_shell(folder.path / "AppTranslocation" / "X1" / "d" / "brindlet.app");
  for (const auto& program : {outside, translocated}) {
    SCOPED_TRACE(program);
    // Named after the folder that holds the program, so each of the two gets a fresh root; the
    // translocated copy gets "root-MacOS".
    const fs::path other_root = folder.path / ("root-" + program.parent_path().filename().string());
    const auto run = start(program, other_root);
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(run.events("replaced").empty()) << ::testing::PrintToString(run.lines);
    // The file is checked besides the log, since a record written silently would not show in the
    // events.
    EXPECT_FALSE(fs::exists(other_root / "host" / "replaced.json"));
  }
}

// Four sleepers run from inside the earlier app: three that must be ended, one of them only by
// force, and one that must live on. The app itself then has to land in a Trash where its name is
// taken.
TEST_F(ReplaceProgram, TheEarlierEnginesProgramsAreEndedAndItsAppTrashed) {
  const fs::path earlier = apps / "Brindlet.app";
  replace_test::make_app(earlier, "app.ferrowind.desktop", "2.1.0-b");
  // Its main program spelled in capitals, a helper, one that ignores SIGTERM,
  // and a program of the bundle that is neither.
  const fs::path main = earlier / "CONTENTS" / "MACOS" / "FERROWIND-APP";
  const fs::path helper = earlier / "Contents" / "Helpers" / "renderer";
  const fs::path stubborn = earlier / "Contents" / "Helpers" / "stubborn";
  const fs::path other = earlier / "Contents" / "Resources" / "indexer";
  // Where the file system tells case apart, the capitals make a second folder CONTENTS beside
  // Contents, so the main program is found only by a comparison that ignores case.
  for (const auto& p : {main, helper, stubborn, other}) replace_test::copy_sleeper(p);
  replace_test::Child main_run(replace_test::Child::sleeping(main));
  replace_test::Child helper_run(replace_test::Child::sleeping(helper));
  replace_test::Child stubborn_run(replace_test::Child::sleeping(stubborn, true));
  replace_test::Child other_run(replace_test::Child::sleeping(other));
  // Needed before the shell starts: until its exec is done a child still shows another executable,
  // /bin/sh for the stubborn one, and would not be found by its path.
  ASSERT_TRUE(main_run.runs(main) && helper_run.runs(helper) && stubborn_run.runs(stubborn) && other_run.runs(other));
  // An earlier item of that name in the Trash already.
  fs::create_directories(home / ".Trash" / "Brindlet.app");

  const auto run = start(install_shell(folder.path / "new" / "brindlet.app"), root);
  EXPECT_EQ(run.status, 0);
  // Three are main, helper and stubborn; the indexer under Contents/Resources is not counted. The
  // inner list of two strings becomes a JSON array, because nlohmann makes an object only of a
  // list of pairs that begin with a string.
  const json expected{{"did", {"3 programs of the earlier app ended", earlier.string() + " to the Trash"}},
                      {"earlier", "2.1.0-b"},
                      {"event", "replaced"},
                      {"preview", nullptr}};
  EXPECT_EQ(run.events("replaced"), std::vector<std::string>{expected.dump()}) << ::testing::PrintToString(run.lines);
  // About 5 s for the one that ignored SIGTERM.
  EXPECT_GE(run.took, 5s);
  EXPECT_LT(run.took, 30s);
  // The test is the parent of these programs and waited only for the shell so far, so the ended
  // ones are reaped here. SIGTERM as the cause shows that they went without being forced.
  EXPECT_EQ(main_run.signal(), SIGTERM);
  EXPECT_EQ(helper_run.signal(), SIGTERM);
  EXPECT_EQ(stubborn_run.signal(), SIGKILL);
  // It goes on running although its file moved away with the bundle.
  EXPECT_FALSE(other_run.ended());

  EXPECT_EQ(update_test::slurp(root / "host" / "earlier.json"),
            R"({"format":"brindlet.earlier","v":1,"version":"2.1.0-b"})");
  EXPECT_FALSE(fs::exists(earlier));
  // The plain name was taken, so the app gets the suffix 2. Looking for Info.plist tells the moved
  // app from the empty folder made above.
  EXPECT_TRUE(fs::exists(home / ".Trash" / "Brindlet.app 2" / "Contents" / "Info.plist"));
}

// Name, place and identifier all match the earlier app here, so only the rule that the shell
// spares its own bundle can keep it in place.
TEST_F(ReplaceProgram, TheShellsOwnAppUnderTheEarlierNameIsNeitherTakenNorSignalled) {
  const fs::path own = apps / "Brindlet.app";
  replace_test::make_app(own, "app.ferrowind.desktop", "2.1.0-b");
  const auto run = start(install_shell(own), root);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.events("replaced"),
            std::vector<std::string>{R"({"did":[],"earlier":null,"event":"replaced","preview":null})"})
      << ::testing::PrintToString(run.lines);
  EXPECT_TRUE(fs::exists(own / "Contents" / "MacOS" / "brindlet-shell"));
  EXPECT_FALSE(fs::exists(root / "host" / "earlier.json"));
  // Not even the Trash folder is made when nothing goes into it.
  EXPECT_FALSE(fs::exists(home / ".Trash"));
}

// The shell carries the preview's data and leaves its records; the host then
// started on that data root carries the preview's keys from the vault (and
// says so in carried.json) and offers the earlier engine's choices as coming
// from the version in earlier.json.
TEST_F(ReplaceProgram, TheRealHostCarriesThePreviewsKeysAndReadsTheEarlierVersion) {
  namespace vault = brindlet_app_host::vault;
  namespace bm = brindlet_model;
  using brindlet_app_host::test_support::ViewClient;

  replace_test::make_app(apps / "Brindlet.app", "app.ferrowind.desktop", "2.1.0-b");
  const fs::path preview_app = apps / "brindlet preview.app";
  const fs::path preview_data = home / "Library" / "Application Support" / "brindlet preview";
  const fs::path programs_log = folder.path / "programs.log";
  replace_test::make_app(preview_app, "app.brindlet.preview", "0.9.1");
  // Scripts take the place of the preview's two programs, so the log shows which were called, in
  // what order and with which data folder.
  replace_test::recording_script(preview_app / "Contents" / "MacOS" / "brindlet-shell", programs_log);
  replace_test::recording_script(preview_app / "Contents" / "MacOS" / "brindlet", programs_log);
  replace_test::make_preview_data(preview_data);

  // The preview's keys, in the vault both editions use.
  const fs::path keys = folder.path / "keys";
  // Answers for the one variable and reports every other as unset. The host below is given the
  // same folder, so test and host look at the same keys.
  const auto vault_env = [&](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "BRINDLET_KEYCHAIN") return keys.string();
    return std::nullopt;
  };
  const std::vector<std::uint8_t> device_key(32, 0x5a);
  // Stored under the preview's scope. The shell started next is not told of this folder, as
  // environment() does not pass BRINDLET_KEYCHAIN; moving the key is left to the host.
  ASSERT_TRUE(vault::Vault::open(std::string(vault::Vault::preview_scope), vault_env)->set(vault::device_key_item, device_key));

  const auto run = start(install_shell(folder.path / "new" / "brindlet.app"), root);
  EXPECT_EQ(run.status, 0);
  // No entry about ended programs, since none of the earlier app's is running. The earlier app is
  // dealt with before the preview, and the order in "did" shows it.
  const json expected{
      {"did", {(apps / "Brindlet.app").string() + " to the Trash", "brindlet preview removed (data carried)"}},
      {"earlier", "2.1.0-b"},
      {"event", "replaced"},
      {"preview", "carried"}};
  ASSERT_EQ(run.events("replaced"), std::vector<std::string>{expected.dump()}) << ::testing::PrintToString(run.lines);
  // The shell runs with BRINDLET_DATA_DIR set to its own root, so it must replace that value for
  // the preview's programs; otherwise they would be told to quit on the wrong data.
  EXPECT_EQ(update_test::slurp(programs_log), "brindlet-shell --quit BRINDLET_DATA_DIR=" + preview_data.string() +
                                                  "\nbrindlet --stop BRINDLET_DATA_DIR=" + preview_data.string() + "\n");
  EXPECT_EQ(update_test::slurp(root / "host" / "watching.json"), R"({"format":"brindlet.watching","v":1})");

  // The host, with the earlier engine's choices where it is told to look.
  const fs::path earlier_dir = folder.path / "ember";
  fs::create_directories(earlier_dir);
  update_test::put(earlier_dir / "ember.conf", "ember_name = Den\n");
  // Port 0 leaves the choice to the system, so the port in use is read from shell.launch further
  // down.
  entry_test::Running host({"--local", "--fixture", "--no-netcheck", "--native-port", "0", "--wt-port", "0",
                            "--input", "off"},
                           {{"BRINDLET_DATA_DIR", root.string()},
                            {"HOME", home.string()},
                            {"BRINDLET_KEYCHAIN", keys.string()},
                            {"BRINDLET_EARLIER_DIR", earlier_dir.string()}},
                           folder.path);
  ASSERT_GT(host.pid(), 0);
  // The next check does not wait: by the time the host listens it must already have logged that
  // the keys were carried.
  ASSERT_TRUE(entry_test::eventually([&] { return host.out().find("\"event\":\"listening\"") != std::string::npos; },
                                     150s))
      << host.out() << host.err();
  EXPECT_NE(host.out().find(R"({"event":"carried_secrets","outcome":"done"})"), std::string::npos) << host.out();
  const auto carried = vault::read_carried(root / "host");
  ASSERT_TRUE(carried);
  // The shell leaves "secrets" as "pending"; "done" is the host's own change. Compared as parsed
  // JSON, so the order of keys does not count.
  EXPECT_EQ(*carried, json::parse(R"({"carried":true,"format":"brindlet.carried","from":"brindlet preview",)"
                                 R"("secrets":"done","v":1,"version":"0.9.1"})"));
  const auto kept = vault::Vault::open(std::string(vault::Vault::default_scope), vault_env)->get(vault::device_key_item);
  // Two layers are checked: that the vault could be read, and that it held the item.
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ(**kept, device_key);

  // The owner's viewer reads the import offer from the host's model.
  const auto launch = json::parse(update_test::slurp(root / "host" / "shell.launch"));
  const auto native = launch.at("native").get<std::string>();
  brindlet_app_host::test_support::ViewOptions options;
  // The port is what follows the last colon, so an address with colons of its own works too:
  // "[::1]:4433" gives 4433.
  options.port = static_cast<std::uint16_t>(std::stoi(native.substr(native.rfind(':') + 1)));
  options.pin = launch.at("native_cert_sha256").get<std::string>();
  options.auth.value = brindlet_app_host::test_support::shell_auth(launch);
  options.track.clear();
  options.records = {"model.state", "model.commands", "facts"};
  boost::asio::io_context io;
  ViewClient viewer(io, options);
  bm::Replica replica;
  bool opened = false;
  std::string from;
  // Turns the event loop until the version has arrived, the connection has closed or 60 s have
  // passed. Each turn first takes in the records that are waiting, then looks at the model built
  // from them.
  const bool read = brindlet_app_host::test_support::turn_until(nullptr, io, {&viewer}, [&] {
    while (auto r = viewer.take_record()) {
      if (r->track != "model.state") continue;
      auto record = bm::ModelRecord::decode(r->record.kind, r->record.body);
      if (!record) continue;
      if (record->get_if<bm::ModelRecord::Domains>() && !opened) {
        // The host domain is opened once the list of domains has come. The flag takes the result
        // of the send, so one that fails is tried again at the next such record.
        opened = viewer.send_model("model.state", bm::ModelRecord::Open{"host", {""}, {}, {}, false});
      }
      (void)replica.apply(std::move(*record), 0);
    }
    if (const auto host_domain = replica.domain("host")) {
      // Stays empty until the host domain holds a text at this place, which keeps the loop
      // turning.
      if (const auto* text = host_domain->get("settings").get("import").get("from").if_text()) from = *text;
    }
    // A closed connection also ends the wait, so a true result does not prove that the offer came;
    // the last comparison does.
    return !from.empty() || viewer.closed().has_value();
  }, 60s);
  EXPECT_TRUE(read) << host.err();
  // The version has gone from the app's Info.plist through the shell's earlier.json to the host's
  // model; ember.conf names no version.
  EXPECT_EQ(from, "2.1.0-b");
}

}  // namespace replace_program
