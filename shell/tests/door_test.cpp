/*
 * Follows the bytes of a launch file all the way to an answer on a page. `door::parse` turns the
 * bytes into a Door or a DoorProblem, `shell_auth` derives a nonce and a proof from that Door, and
 * `door::read` compares the file with the state in ShellApp and reports what changed. The first
 * tests work on plain values; the DoorRead fixture adds a real folder, a scripted model link and
 * recording steps, so that one read can be traced into the log, the page events, the waiting calls
 * and the door copies sent to the model. Reads within one such test build on each other, so their
 * order matters.
 */
#include "brindlet_shell/door.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>

#include "brindlet_shell/app/shell_app.hpp"
#include "brindlet_shell/host.hpp"
#include "brindlet_shell/main.hpp"
#include "support/recording_steps.hpp"
#include "support/scripted_link.hpp"
#include "support/temp_folder.hpp"

namespace {

using namespace brindlet_shell;
using door::Door;
using door::DoorProblem;
using nlohmann::json;

// 64 lower-case hex digits, the form the reader accepts. The length cases are cut from it:
// dropping the first digit gives 63, adding one gives 65.
constexpr std::string_view kCert = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
// 32 bytes 0..31 in base64url.
constexpr std::string_view kSecret = "AAOUQcKWAjlOICtPVF3QEyQEBmHSUZHGCWpkAhzeDp3";

// The smallest file the tests treat as usable. It leaves out `pid`, `native` and
// `native_cert_sha256`, so each successful parse of it also shows that those three are optional.
json good_file() {
  return {{"v", 1},
          {"url", "https://127.0.0.1:4433/msp"},
          {"cert_sha256", kCert},
          {"secret", kSecret},
          {"instance", "instance-1"},
          {"started_at", 1700000000000}};
}

// Sets one key and leaves the rest valid, so a refusal can only come from that key. A key that the
// base file lacks, such as `pid`, is added.
std::string with(const std::string& key, const json& value) {
  json f = good_file();
  f[key] = value;
  return f.dump();
}

std::string without(const std::string& key) {
  json f = good_file();
  f.erase(key);
  return f.dump();
}

// Apart from the version case with several faults, each row breaks one thing. That row has a bad
// address, hash, secret and instance as well, and still must report "version 2": the version
// decides whether the other keys can be judged at all.
TEST(DoorReader, ChecksInOrderWithTheirTexts) {
  const struct {
    std::string name;
    std::string bytes;
    std::optional<std::string> why;  // none: usable; empty: the reader's own text
  } cases[] = {
      {"127.0.0.1 with a port", with("url", "https://127.0.0.1:4433/msp"), std::nullopt},
      {"localhost without a port", with("url", "https://localhost/msp"), std::nullopt},
      {"::1 in brackets with a port", with("url", "https://[::1]:4433/msp"), std::nullopt},
      {"no path", with("url", "https://127.0.0.1:1"), std::nullopt},
      {"127.0.0.2", with("url", "https://127.0.0.2:4433/msp"), "not a loopback address"},
      {"http", with("url", "http://127.0.0.1:4433/msp"), "not a loopback address"},
      {"scheme in capitals", with("url", "HTTPS://127.0.0.1:4433/msp"), "not a loopback address"},
      {"LOCALHOST", with("url", "https://LOCALHOST/msp"), "not a loopback address"},
      {"user part", with("url", "https://evil@127.0.0.1:1/msp"), "not a loopback address"},
      {"::1 without brackets", with("url", "https://::1/msp"), "not a loopback address"},
      {"upper-case hash", with("cert_sha256", std::string(64, 'A')), "certificate hash"},
      {"63 digits", with("cert_sha256", std::string(kCert.substr(1))), "certificate hash"},
      {"65 digits", with("cert_sha256", std::string(kCert) + "0"), "certificate hash"},
      {"instance of 128 bytes", with("instance", std::string(128, 'i')), std::nullopt},
      {"instance of 129 bytes", with("instance", std::string(129, 'i')), "instance or secret"},
      {"empty instance", with("instance", ""), "instance or secret"},
      {"empty secret", with("secret", ""), "instance or secret"},
      {"version 2", with("v", 2), "version 2"},
      {"version 2 before every other check",
       json{{"v", 2}, {"url", "http://x"}, {"cert_sha256", ""}, {"secret", ""}, {"instance", ""}}.dump(), "version 2"},
      {"no instance", without("instance"), "missing field `instance`"},
      {"no secret", without("secret"), "missing field `secret`"},
      {"a key twice", R"({"v":1,"v":1})", "duplicate field `v`"},
      {"pid null", with("pid", nullptr), std::nullopt},
      {"native null", with("native", nullptr), std::nullopt},
      {"pid a text", with("pid", "12"), ""},  // the reader's wrong-type text
      {"pid beyond 32 bits", with("pid", 4294967296ULL), ""},
      {"not JSON", "{\"v\":1,", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = door::parse(c.bytes);
    // Tests the optional itself, not its text: no value means the file must parse, while an empty
    // string still means a refusal.
    if (!c.why) {
      ASSERT_TRUE(read) << read.error().text();
      continue;
    }
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, DoorProblem::Kind::Unusable);
    // For these rows only the presence of a reason is pinned, not its wording, so the reader's
    // text for malformed input may change without breaking the table.
    if (c.why->empty()) {
      EXPECT_FALSE(read.error().reason.empty());
    } else {
      EXPECT_EQ(read.error().reason, *c.why);
    }
  }
}

TEST(DoorReader, ReadsEveryKeyAndNeverQuotesTheFileInItsErrors) {
  json f = good_file();
  f["pid"] = 4321;
  f["native"] = "127.0.0.1:9000";
  f["native_cert_sha256"] = std::string(64, 'b');
  const auto d = door::parse(f.dump());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->pid, 4321u);
  EXPECT_EQ(d->native, "127.0.0.1:9000");
  EXPECT_EQ(d->native_cert_sha256, std::string(64, 'b'));
  EXPECT_EQ(d->secret, kSecret);
  // A secret in the wrong type: the error names the key, never the value.
  const auto bad = door::parse(with("instance", json{{"x", std::string(kSecret)}}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().reason.find(kSecret), std::string::npos) << bad.error().reason;
  // The secret is complete and the object is then closed with the wrong bracket, so the parser has
  // already consumed the secret when it fails. That is where an error text built from the input
  // could leak it.
  const auto broken = door::parse(R"({"secret":")" + std::string(kSecret) + "\" ]");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().reason.find(kSecret), std::string::npos) << broken.error().reason;
}

TEST(DoorReader, ProblemTexts) {
  EXPECT_EQ(DoorProblem::absent().text(), "Absent");
  EXPECT_EQ(DoorProblem::unusable("version 2").text(), R"(Unusable("version 2"))");
}

// The lengths follow from unpadded base64url, which carries 6 bits a character: a 16-byte nonce is
// 128 bits and needs 22 characters, and 43 characters are what 32 bytes, 256 bits, need.
TEST(ShellProof, NonceAndProofAreFreshAndOfTheirLengths) {
  const auto d = door::parse(good_file().dump());
  ASSERT_TRUE(d);
  const auto a = door::shell_auth(*d);
  const auto b = door::shell_auth(*d);
  ASSERT_TRUE(a && b);
  EXPECT_EQ((*a)["kind"], "shell");
  EXPECT_EQ((*a)["instance"], "instance-1");
  EXPECT_EQ((*a)["nonce"].get<std::string>().size(), 22u);
  EXPECT_EQ((*a)["proof"].get<std::string>().size(), 43u);
  EXPECT_NE((*a)["nonce"], (*b)["nonce"]);
  // Both proofs come from the same Door, so they can differ only if the nonce goes into the proof.
  EXPECT_NE((*a)["proof"], (*b)["proof"]);
}

// The same vector is checked by the gate's own tests, so shell and gate stay
// pinned to one message layout and one label.
TEST(ShellProof, KnownAnswer) {
  auto d = door::parse(good_file().dump());
  ASSERT_TRUE(d);
  std::array<std::uint8_t, 16> nonce{};
  // Bytes 16 to 31, which continue the secret's 0 to 31. Fixing the nonce takes the only random
  // part out, so the whole object can be compared with a constant.
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(16 + i);
  const auto auth = door::shell_auth_with(*d, nonce);
  ASSERT_TRUE(auth);
  EXPECT_EQ(*auth, (json{{"kind", "shell"},
                         {"instance", "instance-1"},
                         {"nonce", "EBESExQVFhcYGRobHB0eHw"},
                         {"proof", "fLw89vN5JKd18aSOQ7hNIyndMh3cJrEmy-3X6xEtOlM"}}));
  // Trailing "=" of a padded secret are dropped before decoding.
  d->secret = std::string(kSecret) + "=";
  EXPECT_EQ(door::shell_auth_with(*d, nonce), auth);
}

TEST(ShellProof, ASecretThatIsNoKeyFails) {
  auto d = door::parse(good_file().dump());
  ASSERT_TRUE(d);
  // Each text fails for its own reason. "=" and "===" are empty once the padding is dropped;
  // "AAAA" decodes to 3 bytes, not 32; the extra "A" makes 44 characters, which is 33 bytes. The
  // last has the right length of 43, but 43 characters hold 258 bits, so the two lowest bits of
  // the final one must be zero: "8" is 60, binary 111100, while "h" is 33, binary 100001.
  for (const std::string& secret : std::vector<std::string>{"=", "===", "AAAA", "not base64!", std::string(kSecret) + "A",
                                   std::string(kSecret.substr(0, 42)) + "h"}) {
    SCOPED_TRACE(secret);
    // Set on the Door directly, after parsing. The reader checks only that the secret is not
    // empty, so a bad encoding shows up when a proof is made.
    d->secret = secret;
    const auto auth = door::shell_auth(*d);
    ASSERT_FALSE(auth);
    EXPECT_EQ(auth.error(), DoorProblem::unusable("secret encoding"));
  }
}

// The filter may ignore an event only when it is sure: no error, no rescan, at least one path, and
// every path a readable other name directly in the host folder. Any doubt wakes the shell, because
// a needless read costs little and a missed launch file would leave the old state standing.
TEST(FolderWatch, OnlyEventsThatMayConcernTheLaunchFileWake) {
  const std::filesystem::path host = "/data/brindlet/host";
  using door::FolderEvent;
  const struct {
    std::string name;
    // The first flag marks an error and the second a rescan, followed by the paths the event
    // names.
    FolderEvent event;
    bool wakes;
  } cases[] = {
      {"host.log growing", {false, false, {host / "host.log"}}, false},
      {"two other files", {false, false, {host / "host.log", host / "settings.json"}}, false},
      {"the temporary name", {false, false, {host / ".shell.launch.tmp"}}, true},
      {"the launch file", {false, false, {host / "shell.launch"}}, true},
      {"a rename from the temporary name", {false, false, {host / ".shell.launch.tmp", host / "shell.launch"}}, true},
      {"a file of another folder", {false, false, {"/data/brindlet/shell/x"}}, true},
      {"a name that is not UTF-8", {false, false, {host / "\xff\xfe"}}, true},
      {"the folder itself", {false, false, {"/data/brindlet/host/.."}}, true},
      {"a rescan", {false, true, {host / "host.log"}}, true},
      {"an error", {true, false, {}}, true},
      {"no paths", {false, false, {}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(door::concerns_door(c.event, host), c.wakes);
    // The same folder with a trailing slash must give the same answer, so the comparison cannot
    // rest on the folder's spelling.
    EXPECT_EQ(door::concerns_door(c.event, "/data/brindlet/host/"), c.wakes);
  }
}

/// Steps that read the real launch file and keep what was answered.
struct DoorSteps : test_support::RecordingSteps {
  // Passes these same steps on, so whatever the real read causes is recorded in the same place as
  // a read called directly by a test.
  void read_door(app::ShellApp& a, bool start_host) override { door::read(a, *this, start_host); }
  void reply(app::ShellApp&, const std::string& label, const std::string& id,
             const std::expected<json, std::string>& answer) override {
    // Kept apart from `calls`, so the counts of page events and tray refreshes are not disturbed
    // by answers.
    replies.push_back({label, id, answer});
  }
  struct Reply {
    std::string label, id;
    std::expected<json, std::string> answer;
  };
  std::vector<Reply> replies;
};

// Builds the part of a running shell that a read touches, without running the loop. Nothing
// happens between two calls of a test unless the test does it.
struct DoorRead : ::testing::Test {
  void SetUp() override {
    // Parsing here also checks the format: a log line that is not JSON throws at once. The sink
    // captures `this`, so TearDown has to remove it before the fixture is destroyed.
    main::set_log_sink([this](std::string_view line) { log.push_back(json::parse(line)); });
    app.started_at = app::Clock::now();
    app.host_folder = folder.path / "host";
    std::filesystem::create_directories(app.host_folder);
    // The label alone matters here; it is what lets a state change appear as `page:main:...` among
    // the recorded calls.
    app.windows["main"] = nullptr;
    auto started = app::spawn_model_link(loop.proxy(), link.body());
    // Holding this sender keeps the link open. `doors_sent` resets it to end the link.
    app.model_commands = std::move(*started);
    ::setenv("BRINDLET_HOST_BIN", (folder.path / "no-such-host").c_str(), 1);
  }
  void TearDown() override {
    main::set_log_sink({});
    ::unsetenv("BRINDLET_HOST_BIN");
  }

  void write(const std::string& bytes) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement. The
    // rename then puts a complete file in place, and a reader sees either the old content or the
    // new.
    std::ofstream(app.host_folder / ".shell.launch.tmp") << bytes;
    std::filesystem::rename(app.host_folder / ".shell.launch.tmp", app.host_folder / "shell.launch");
  }
  // Call it once and last: it closes the link, so later reads have nowhere to send a door. A null
  // entry in the result means that the model was told there is no door.
  std::vector<std::shared_ptr<const Door>> doors_sent() {
    app.model_commands.reset();  // ends the link, so what it got can be read
    std::vector<std::shared_ptr<const Door>> out;
    for (auto& m : link.received()) {
      if (auto* u = std::get_if<app::DoorUpdate>(&m)) out.push_back(u->door);
    }
    return out;
  }
  std::vector<std::string> logged() const {
    std::vector<std::string> names;
    for (const auto& l : log) names.push_back(l.value("event", ""));
    return names;
  }

  // Members are destroyed in reverse order, so `app` goes before the link, the loop and the folder
  // that it was set up with.
  test_support::TempFolder folder;
  app::EventLoop loop;
  test_support::ScriptedLink link;
  std::vector<json> log;
  app::ShellApp app;
  DoorSteps steps;
};

TEST_F(DoorRead, AChangeIsReportedOnceAndARepeatedProblemLoggedOnce) {
  write(good_file().dump());
  door::read(app, steps, false);
  EXPECT_EQ(app.host_state, app::HostState::running);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], (json{{"event", "host"}, {"state", "running"}, {"instance", "instance-1"}}));
  // One change makes two calls, the page event and the tray refresh. The counts below rest on
  // this: 2 after the first door, 4 after the second.
  EXPECT_EQ(steps.calls, (std::vector<std::string>{R"(page:main:host:{"instance":"instance-1","state":"running"})",
                                                   "refresh_tray"}));

  // The same content rewritten: nothing at all.
  write(good_file().dump());
  door::read(app, steps, false);
  EXPECT_EQ(log.size(), 1u);
  EXPECT_EQ(steps.calls.size(), 2u);

  // A new instance, the state still running: one record, one event, one door copy.
  write(with("instance", "instance-2"));
  door::read(app, steps, false);
  EXPECT_EQ(logged(), (std::vector<std::string>{"host", "host"}));
  EXPECT_EQ(log[1]["instance"], "instance-2");
  EXPECT_EQ(steps.calls.size(), 4u);

  // Unusable: one door_unusable per change of reason.
  write(with("v", 2));
  door::read(app, steps, false);
  // Reads the same bad file twice on purpose; the second read must add nothing to the log.
  door::read(app, steps, false);
  write(with("v", 3));
  door::read(app, steps, false);
  // The first bad file logs its problem and then the move to absent. Version 3 adds only a problem
  // record, because the state is absent already.
  EXPECT_EQ(logged(), (std::vector<std::string>{"host", "host", "door_unusable", "host", "door_unusable"}));
  EXPECT_EQ(log[2], (json{{"event", "door_unusable"}, {"why", "version 2"}}));
  EXPECT_EQ(log[3], (json{{"event", "host"}, {"state", "absent"}, {"instance", nullptr}}));
  EXPECT_EQ(log[4]["why"], "version 3");

  // Absent in between: the same problem is written again afterwards.
  std::filesystem::remove(app.host_folder / "shell.launch");
  // Logs nothing, as the state does not change, but it clears the remembered problem. That is why
  // version 3 is logged again below and the total goes from five to six.
  door::read(app, steps, false);
  write(with("v", 3));
  door::read(app, steps, false);
  EXPECT_EQ(logged().back(), "door_unusable");
  EXPECT_EQ(log.size(), 6u);

  const auto sent = doors_sent();
  // Only changes of the door are sent: the first instance, the second, then none. The later bad
  // files and the removal leave it at none and send nothing.
  ASSERT_EQ(sent.size(), 3u);
  ASSERT_TRUE(sent[0] && sent[1]);
  EXPECT_EQ(sent[0]->instance, "instance-1");
  EXPECT_EQ(sent[1]->instance, "instance-2");
  EXPECT_FALSE(sent[2]);
}

TEST_F(DoorRead, APidThatIsNotTheHostIsNotUsed) {
  // Zero names no process, and the test's own pid is alive but is not a host. Both files parse, so
  // the refusal comes from the process check that follows.
  for (const std::uint64_t pid : {0ull, static_cast<unsigned long long>(::getpid())}) {
    SCOPED_TRACE(pid);
    log.clear();
    // Forgets the problem of the previous round, so that it cannot silence the record expected in
    // this one.
    app.door_problem.reset();
    write(with("pid", pid));
    door::read(app, steps, false);
    EXPECT_FALSE(app.door);
    EXPECT_EQ(app.host_state, app::HostState::absent);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0], (json{{"event", "door_not_the_host"}, {"pid", pid}, {"instance", "instance-1"}}));
  }
}

TEST_F(DoorRead, ADoorCallWaitsForTheDoorAndGetsAFreshProof) {
  door::call(app, steps, "main", "c1");
  // This label has no entry in `app.windows`, yet the call must wait and be answered like the
  // other.
  door::call(app, steps, "squad:7", "c2");
  EXPECT_TRUE(steps.replies.empty());
  ASSERT_EQ(app.door_waiters.size(), 2u);

  write(good_file().dump());
  door::read(app, steps, false);
  // One read answers both waiters, in the order in which they asked, and empties the queue.
  ASSERT_EQ(steps.replies.size(), 2u);
  EXPECT_TRUE(app.door_waiters.empty());
  EXPECT_EQ(steps.replies[0].label, "main");
  EXPECT_EQ(steps.replies[0].id, "c1");
  EXPECT_EQ(steps.replies[1].label, "squad:7");
  ASSERT_TRUE(steps.replies[0].answer);
  const json& a = *steps.replies[0].answer;
  EXPECT_EQ(a["url"], "https://127.0.0.1:4433/msp");
  EXPECT_EQ(a["certHashes"], json::array({kCert}));
  EXPECT_EQ(a["instance"], "instance-1");
  EXPECT_EQ(a["auth"]["kind"], "shell");
  // Each waiter gets a proof of its own. Sharing one would fail at a gate that admits a nonce
  // once.
  EXPECT_NE(a["auth"]["nonce"], (*steps.replies[1].answer)["auth"]["nonce"]);

  // With a door the call is answered at once; a secret that is no key fails with "door".
  write(with("secret", "="));
  // No `door::read` comes between the write and this call, and `app.door` still holds the good
  // secret. The expected failure therefore shows that a call looks at the file again and does not
  // answer from the stored door.
  door::call(app, steps, "main", "c3");
  ASSERT_EQ(steps.replies.size(), 3u);
  EXPECT_EQ(steps.replies[2].answer, std::unexpected(std::string("door")));
  // No secret, no proof reaches the log.
  for (const auto& line : log) EXPECT_EQ(line.dump().find(kSecret), std::string::npos);
}

TEST_F(DoorRead, StartIfAbsentStartsAHostOnlyWhenNothingIsStarting) {
  door::read(app, steps, false);
  EXPECT_EQ(app.host_state, app::HostState::absent);
  EXPECT_FALSE(app.host_starting);

  app.loop_proxy = loop.proxy();
  // The program at the configured path does not exist, but the state still becomes starting: the
  // outcome of a start arrives later as an event, and no loop runs here to deliver it.
  door::read(app, steps, true);
  EXPECT_EQ(app.host_state, app::HostState::starting);
  EXPECT_TRUE(app.host_starting);
  EXPECT_EQ(log.back(), (json{{"event", "host"}, {"state", "starting"}, {"instance", nullptr}}));
}

TEST(HostFolder, IsCreatedForItsUserAlone) {
  test_support::TempFolder folder;
  main::set_log_sink([](std::string_view) {});
  app::ShellApp app;
  app.started_at = app::Clock::now();
  // Two levels that do not exist yet, so the missing parent has to be created as well.
  app.host_folder = folder.path / "root" / "host";
  // The deadline has passed before the loop begins, so the run does its start-up work, including
  // the folder, and ends.
  app.quit_after = app.started_at;
  test_support::RecordingSteps steps;
  app::EventLoop loop;
  loop.run(app, steps);
  main::set_log_sink({});
  struct stat st {};
  ASSERT_EQ(::stat(app.host_folder.c_str(), &st), 0);
  // The mask keeps the set-id and sticky bits too, so the mode must be exactly 0700 and not merely
  // include it.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

}  // namespace
