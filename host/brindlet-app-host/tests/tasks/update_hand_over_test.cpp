/*
 * Drives hand_over against a temporary folder tree and checks what it leaves behind: plan.json in
 * the updater folder, a copy of the running executable as the applier, and one detached start of
 * that copy. Each test builds a Layout, takes HandOverInputs from it, changes what its case needs
 * and calls hand_over. The callbacks in those inputs write back into the Layout, so starts and log
 * lines can be read afterwards. Refusals and a failed start must leave no plan.json. One test uses
 * the real detached start and lets a small script report its arguments through a file.
 */
#include "brindlet_app_host/tasks/update_hand_over.hpp"

#include "page/page_server_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

namespace {

using namespace brindlet_app_host::tasks::update;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives an empty string when the file cannot be opened; the polling loop in the detached-start
// test relies on that until the applier has written.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces the whole file. The temporary stream is closed at the end of the statement, so the text
// can be read back by the next one. Parent folders must exist already.
void write_text(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

/// A data root with the host's data folder, an updater folder holding a staged
/// 0.4.0, an install location and a stand-in executable.
struct Layout {
  // Must stay the first member: the initialisers below call root.path(), and members are
  // initialised in declaration order.
  page_test::TempDir root;
  fs::path data = root.path() / "host";
  fs::path updates = data / "updates";
  fs::path apps = root.path() / "Apps";
  fs::path exe = root.path() / "bin" / "brindlet";
  // Filled by the spawn_detached callback from inputs(); still empty afterwards if hand_over
  // refused before starting the applier.
  std::vector<Program> spawned;
  std::vector<std::string> warns, infos;

  Layout() {
    fs::create_directories(updates);
    fs::create_directories(apps);
    fs::create_directories(exe.parent_path());
    // The text is 7 bytes long, matching "size": 7 in staged.json. The sha256 there has the right
    // length, 64 hex digits, but is not computed from this text.
    write_text(updates / "0.4.0.zip", "package");
    write_text(updates / "staged.json",
               R"({"version": "0.4.0", "notes": "Faster.", "file": "0.4.0.zip", "sha256": ")" +
                   std::string(64, 'a') + R"(", "size": 7, "others_need_it": false})");
    // The script writes each of its arguments on a line of its own to the file named by
    // BRINDLET_TEST_OUT. As the applier is a copy of this executable, a real start shows which
    // arguments and environment reached it.
    write_text(exe, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$BRINDLET_TEST_OUT\"\n");
    ::chmod(exe.c_str(), 0755);
  }

  // The callbacks capture this, so the Layout has to outlive the inputs and must not be moved
  // while they are in use.
  HandOverInputs inputs() {
    HandOverInputs in;
    in.install_path = apps / "Brindlet.app";
    in.updater_folder = updates;
    in.host_data = data;
    in.running_version = "0.3.8";
    in.current_executable = exe;
    in.arguments = {"--page-port", "0"};
    // The token and relay key values are searched for in the plan text later, so they must not
    // occur in any other input. BRINDLET_TEST_OUT has to reach the applier, or the script has
    // nowhere to write.
    in.environment = {"PATH=/usr/bin",          "BRINDLET_=edge",      "BRINDLET=short", "XBRINDLET_A=x",
                      "BRINDLET_DATA_DIR=/d",   "BRINDLET_TOKEN=tok-9", "BRINDLET_RELAY_KEY=k-7",
                      "BRINDLET_UPDATE_KEYS=/etc/trusted-keys",
                      "BRINDLET_TEST_OUT=" + (root.path() / "applier-args").string()};
    // Notes the program and reports success without starting a process, so most tests can inspect
    // the start itself.
    in.spawn_detached = [this](const Program& p) -> std::expected<void, std::string> {
      spawned.push_back(p);
      return {};
    };
    in.info = [this](std::string_view l) { infos.emplace_back(l); };
    in.warn = [this](std::string_view l) { warns.emplace_back(l); };
    return in;
  }
};

TEST(UpdateHandOver, RefusalsComeBeforeAnyPlanIsWritten) {
  struct Case {
    const char* what;
    // Runs after inputs() and before hand_over, so a case can alter the files on disk, the inputs
    // or both.
    std::function<void(Layout&, HandOverInputs&)> change;
    std::string version;
    std::string word;
  };
  // Each case breaks one condition and names the word hand_over must answer with. The first
  // changes nothing but asks for 0.4.1 while 0.4.0 is staged. The NUL case gives the length 4
  // explicitly, because a plain C string would end at "/a" and become an ordinary path.
  const std::vector<Case> cases{
      {"another version", [](Layout&, HandOverInputs&) {}, "0.4.1", "failed"},
      {"nothing staged", [](Layout& l, HandOverInputs&) { fs::remove(l.updates / "staged.json"); }, "0.4.0", "failed"},
      {"package missing", [](Layout& l, HandOverInputs&) { fs::remove(l.updates / "0.4.0.zip"); }, "0.4.0", "failed"},
      {"translocated, though writable",
       [](Layout& l, HandOverInputs& in) {
         // The parent exists and can be written to, so "translocated" has to come from the path
         // itself and not from a failed write check.
         fs::create_directories(l.apps / "AppTranslocation" / "X");
         in.install_path = l.apps / "AppTranslocation" / "X" / "Brindlet.app";
       },
       "0.4.0", "translocated"},
      {"no parent", [](Layout&, HandOverInputs& in) { in.install_path = "/"; }, "0.4.0", "failed"},
      {"NUL in the path",
       [](Layout& l, HandOverInputs& in) { in.install_path = fs::path(l.apps.string() + std::string("/a\0b", 4)); },
       "0.4.0", "no_write"},
      {"read-only parent",
       [](Layout& l, HandOverInputs& in) {
         // Mode 0555 does not keep the superuser from writing, so a run as root needs a folder
         // where creating a file fails for root too.
         if (::geteuid() == 0) {
           in.install_path = "/proc/sys/Brindlet.app";  // read-only even for the superuser
         } else {
           ::chmod(l.apps.c_str(), 0555);
         }
       },
       "0.4.0", "no_write"},
      {"no executable path", [](Layout&, HandOverInputs& in) { in.current_executable.reset(); }, "0.4.0", "failed"},
  };
  for (const auto& c : cases) {
    // A fresh tree for each case, so a removed file or changed mode does not carry over to the
    // next.
    Layout layout;
    auto in = layout.inputs();
    c.change(layout, in);
    const auto result = hand_over(in, c.version);
    // Has to stop the test here: reading error() from a result that holds a value is undefined.
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error(), c.word) << c.what;
    EXPECT_FALSE(fs::exists(layout.updates / "plan.json")) << c.what;
    EXPECT_TRUE(layout.spawned.empty()) << c.what;
    ::chmod(layout.apps.c_str(), 0755);
  }
}

TEST(UpdateHandOver, PlanHasItsNineFieldsInOrderAndNoSecret) {
  Layout layout;
  ASSERT_TRUE(hand_over(layout.inputs(), "0.4.0"));
  const auto text = read_text(layout.updates / "plan.json");
  EXPECT_NE(text.back(), '\n');
  // ordered_json keeps the fields in file order; plain nlohmann::json sorts its keys and would
  // hide a wrong order.
  const auto plan = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& item : plan.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"from", "to", "notes", "package", "sha256", "install", "host_data", "host",
                                            "shell"}));
  EXPECT_EQ(plan["from"], "0.3.8");
  EXPECT_EQ(plan["to"], "0.4.0");
  EXPECT_EQ(plan["package"], (layout.updates / "0.4.0.zip").string());
  // The original executable, not the applier's copy: this is the program to start again after the
  // update.
  EXPECT_EQ(plan["host"]["path"], layout.exe.string());
  EXPECT_EQ(plan["host"]["args"], nlohmann::json::parse(R"(["--page-port", "0"])"));
  // "BRINDLET_" (9 characters) is passed on; "BRINDLET" and "XBRINDLET_A" are not; no secret is written,
  // but the file of trusted update keys is, or the host started again would have no updater.
  EXPECT_EQ(plan["host"]["env"], nlohmann::json::parse(R"([["BRINDLET_", "edge"], ["BRINDLET_DATA_DIR", "/d"],
      ["BRINDLET_UPDATE_KEYS", "/etc/trusted-keys"],
      ["BRINDLET_TEST_OUT", ")" + (layout.root.path() / "applier-args").string() + R"("]])"));
  // Nobody holds the shell's lock in this layout, so the plan names no shell to start again.
  EXPECT_TRUE(plan["shell"].is_null());
  EXPECT_EQ(text.find("tok-9"), std::string::npos);
  EXPECT_EQ(text.find("k-7"), std::string::npos);
  // Checked on the raw text, since parsing drops the white space.
  EXPECT_NE(text.find("\n  \"to\": \"0.4.0\""), std::string::npos) << "two-space indent, one space after the colon";

  // The applier: exactly two arguments; the secrets reach it only in its environment.
  ASSERT_EQ(layout.spawned.size(), 1u);
  const auto& applier = layout.spawned[0];
  EXPECT_EQ(applier.path, (layout.updates / "applier" / "brindlet").string());
  EXPECT_EQ(applier.args, (std::vector<std::string>{"--apply-update", (layout.updates / "plan.json").string()}));
  EXPECT_NE(std::find(applier.env.begin(), applier.env.end(), std::pair<std::string, std::string>{"BRINDLET_TOKEN", "tok-9"}),
            applier.env.end());
  EXPECT_EQ(layout.infos, std::vector<std::string>{"handed over to the applier for 0.4.0"});
}

TEST(UpdateHandOver, TheShellCountsAsRunningOnlyWhileItHoldsItsLock) {
  Layout layout;
  // The shell's folder lies beside the host's data folder. hand_over is given only host_data, yet
  // the plan checked below shows that it finds this lock.
  const auto lock = layout.root.path() / "shell" / "shell.lock";
  EXPECT_FALSE(shell_running(lock)) << "no file";
  fs::create_directories(lock.parent_path());
  write_text(lock, "");
  EXPECT_FALSE(shell_running(lock)) << "present, not locked";
  // A flock belongs to the open file description, so a second open of the file finds it taken even
  // within this same process.
  const int held = ::open(lock.c_str(), O_RDWR);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  EXPECT_TRUE(shell_running(lock));
  ASSERT_TRUE(hand_over(layout.inputs(), "0.4.0"));
  const auto plan = nlohmann::json::parse(read_text(layout.updates / "plan.json"));
  EXPECT_EQ(plan["shell"]["path"], (layout.exe.parent_path() / "brindlet-shell").string());
  EXPECT_EQ(plan["shell"]["args"], nlohmann::json::parse(R"(["--login"])"));
  // Sharing the host's filtered environment means the shell's entry carries neither the token nor
  // the relay key.
  EXPECT_EQ(plan["shell"]["env"], plan["host"]["env"]);
  ::close(held);
  EXPECT_FALSE(shell_running(lock)) << "the probe released its own lock";
}

TEST(UpdateHandOver, TheApplierIsAFreshPrivateCopyStartedDetached) {
  Layout layout;
  // An earlier copy (here a link an attacker could have left) is replaced, never written through.
  fs::create_directories(layout.updates / "applier");
  ::chmod((layout.updates / "applier").c_str(), 0777);
  // Target of the link placed below. If the copy were written through the link, "keep" would be
  // overwritten.
  const auto victim = layout.root.path() / "victim";
  write_text(victim, "keep");
  fs::create_symlink(victim, layout.updates / "applier" / "brindlet");

  auto in = layout.inputs();
  auto real = process_inputs(in.install_path, in.updater_folder, in.host_data, "0.3.8");
  // Only the real start is borrowed; the environment and the log callbacks stay those of the
  // Layout, so the script still gets BRINDLET_TEST_OUT.
  in.spawn_detached = real.spawn_detached;
  ASSERT_TRUE(hand_over(in, "0.4.0"));
  EXPECT_EQ(read_text(victim), "keep");
  struct stat st {};
  // lstat does not follow links, so a link left in place would fail the regular-file check below.
  // The mask 07777 also covers the setuid, setgid and sticky bits, and 0700 shows that the
  // folder's earlier 0777 was tightened.
  ASSERT_EQ(::lstat((layout.updates / "applier").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::lstat((layout.updates / "applier" / "brindlet").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  const auto out = layout.root.path() / "applier-args";
  // A detached process leaves nothing to wait on, so the output file is polled: at most 200 times
  // 50 ms, about 10 seconds, ending as soon as it has text.
  for (int i = 0; i < 200 && read_text(out).empty(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(read_text(out), "--apply-update\n" + (layout.updates / "plan.json").string() + "\n");
}

TEST(UpdateHandOver, AnApplierThatDoesNotStartLeavesNoPlan) {
  Layout layout;
  auto in = layout.inputs();
  in.spawn_detached = [](const Program&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("No such file or directory"));
  };
  // The system's text goes to the warning only; the caller gets the plain word "failed".
  const auto result = hand_over(in, "0.4.0");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "failed");
  EXPECT_EQ(layout.warns, std::vector<std::string>{"the applier did not start: No such file or directory"});
  EXPECT_FALSE(fs::exists(layout.updates / "plan.json"));

  // The executor's steps: one warn line, one report, the failure state once.
  std::vector<std::string> lines, reports, states;
  // Each callback appends to its own list, so comparing whole lists also proves that each was
  // called exactly once. The word from hand_over travels on as the report's reason and as the
  // failure code.
  not_handed_over("0.4.0", result.error(),
                  {.warn = [&](std::string_view l) { lines.emplace_back(l); },
                   .file_report =
                       [&](std::string_view kind, std::string_view reason, std::string_view step) {
                         reports.push_back(std::string(kind) + "/" + std::string(reason) + "/" + std::string(step));
                       },
                   .set_update_failure =
                       [&](std::string_view code, std::string_view version) {
                         states.push_back(std::string(code) + "@" + std::string(version));
                       }});
  EXPECT_EQ(lines, std::vector<std::string>{"0.4.0 was not handed over: failed"});
  EXPECT_EQ(reports, std::vector<std::string>{"update_failed/failed/hand_over"});
  EXPECT_EQ(states, std::vector<std::string>{"failed@0.4.0"});
}

}  // namespace
