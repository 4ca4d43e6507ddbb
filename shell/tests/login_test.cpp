// The login item: the autostart entry written byte for byte through its
// temporary, read back by GLib's key file and shell parser and accepted by
// desktop-file-validate; the page calls; the journey run's marker.
#include <gtest/gtest.h>
#include <glib.h>
#include <sys/wait.h>

#include <fstream>
#include <iterator>

#include "brindlet_shell/app/shell_app.hpp"
#include "brindlet_shell/login.hpp"
#include "support/recording_steps.hpp"
#include "support/temp_folder.hpp"

namespace login_test {

using namespace brindlet_shell;
using nlohmann::json;
namespace fs = std::filesystem;

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened also reads as an
// empty string, so a test that expects "" has to show by other means that the file exists.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The iterator gives entries in no set order, so the names are sorted to compare with a fixed
// list. Listing the whole folder also shows up a temporary left behind. The folder must exist, or
// the iterator throws.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

login::Place place_in(const fs::path& folder, const fs::path& program) {
  // The lambda holds its own copy of the path, because callers pass temporaries that are gone by
  // the time login::set asks for the program.
  return login::Place{std::nullopt, folder, [program] { return std::expected<fs::path, std::string>(program); }};
}

/// desktop-file-validate's exit status and what it printed.
std::pair<int, std::string> validate(const fs::path& file) {
  // The single quotes keep the shell from splitting the path, so the path must not hold one
  // itself. 2>&1 puts error output into the same text, which the tests print on failure.
  const std::string command = "desktop-file-validate '" + file.string() + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {-1, "popen"};
  std::string out;
  char buffer[512];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  const int status = ::pclose(pipe);
  // pclose gives a wait status, whose exit code means something only after a normal exit; an end
  // by signal becomes -1, which no test takes for success.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

/// The command line a desktop reads from the entry: the key file's string,
/// its "%%" made "%", split as a shell would.
std::vector<std::string> command_of(const fs::path& file) {
  GKeyFile* keys = g_key_file_new();
  std::vector<std::string> argv;
  // When loading or parsing fails, argv stays empty, so the caller's comparison fails instead of
  // the helper crashing.
  if (g_key_file_load_from_file(keys, file.c_str(), G_KEY_FILE_NONE, nullptr)) {
    // GLib already undoes the key file's own escapes here, so "\\" in the file arrives as one
    // backslash. A missing key gives null, which the loop and g_free both accept.
    gchar* exec = g_key_file_get_string(keys, "Desktop Entry", "Exec", nullptr);
    std::string expanded;
    for (const char* c = exec; c && *c; ++c) {
      expanded += *c;
      // Skips the second sign of a pair after the first was copied: "100%%" becomes "100%", and
      // "%%%%" becomes "%%".
      if (*c == '%' && c[1] == '%') ++c;
    }
    g_free(exec);
    gchar** parsed = nullptr;
    if (g_shell_parse_argv(expanded.c_str(), nullptr, &parsed, nullptr)) {
      for (gchar** at = parsed; *at; ++at) argv.emplace_back(*at);
      g_strfreev(parsed);
    }
  }
  g_key_file_free(keys);
  return argv;
}

// Two folder levels are missing at the start, so set has to create both. The listing after each
// write proves that the temporary is gone as well.
TEST(LoginItem, OnCreatesTheMissingFolderAndWritesTheEntryByteForByte) {
  test_support::TempFolder root;
  const fs::path folder = root.path / "config" / "autostart";
  const auto where = place_in(folder, "/opt/brindlet/brindlet-shell");
  EXPECT_FALSE(login::is_on(where));
  ASSERT_TRUE(login::set(true, where).has_value());
  EXPECT_TRUE(login::is_on(where));
  const std::string expected =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=brindlet\n"
      "Exec=\"/opt/brindlet/brindlet-shell\" --login\n"
      "X-GNOME-Autostart-enabled=true\n";
  EXPECT_EQ(read_all(folder / "app.brindlet.shell.desktop"), expected);
  EXPECT_EQ(names_in(folder), (std::vector<std::string>{"app.brindlet.shell.desktop"}));
  const auto [status, said] = validate(folder / "app.brindlet.shell.desktop");
  EXPECT_EQ(status, 0) << said;
  EXPECT_EQ(said, "");

  // A second turn rewrites the same content; a temporary left behind is replaced.
  std::ofstream(folder / "app.brindlet.shell.desktop.tmp") << "left over";
  ASSERT_TRUE(login::set(true, where).has_value());
  EXPECT_EQ(read_all(folder / "app.brindlet.shell.desktop"), expected);
  EXPECT_EQ(names_in(folder), (std::vector<std::string>{"app.brindlet.shell.desktop"}));
}

// The program path mixes blanks, quotes, a percent sign, a dollar, backticks, a backslash and a
// tab. Reading it back through both layers, key file and shell, must give the same single
// argument, followed by --login.
TEST(LoginItem, APathWithCharactersThatMeanSomethingReadsBackAsItself) {
  test_support::TempFolder root;
  const fs::path program = "/home/u/My Apps & <Tools>/\"brindlet\" 100% $HOME `x` a\\b\tc/brindlet-shell";
  const auto where = place_in(root.path, program);
  ASSERT_TRUE(login::set(true, where).has_value());
  const fs::path entry = root.path / "app.brindlet.shell.desktop";
  EXPECT_EQ(command_of(entry), (std::vector<std::string>{program.string(), "--login"}));
  const auto [status, said] = validate(entry);
  EXPECT_EQ(status, 0) << said;
  // Two layers of escaping add up. A quote gets two backslashes in front: the key file reader
  // makes them one, and the shell parser then takes the quote literally. A backslash becomes four,
  // read as two and then as one. The percent sign is just doubled.
  EXPECT_EQ(login::exec_value("/a b/&<\"%$\\"), R"("/a b/&<\\"%%\\$\\\\" --login)");
}

// The lone byte 0xff is not valid UTF-8 and comes back as U+FFFD, the three bytes ef bf bd; the
// rest of the path is unchanged.
TEST(LoginItem, APathThatIsNotUtf8IsWrittenWithReplacementCharacters) {
  test_support::TempFolder root;
  const auto where = place_in(root.path, fs::path(std::string("/opt/br\xff") + "/shell"));
  ASSERT_TRUE(login::set(true, where).has_value());
  EXPECT_EQ(command_of(root.path / "app.brindlet.shell.desktop"),
            (std::vector<std::string>{"/opt/br\xef\xbf\xbd/shell", "--login"}));
}

TEST(LoginItem, OffDeletesTheEntryAndOffAgainIsNoError) {
  test_support::TempFolder root;
  const auto where = place_in(root.path, "/opt/brindlet/brindlet-shell");
  ASSERT_TRUE(login::set(true, where).has_value());
  ASSERT_TRUE(login::set(false, where).has_value());
  EXPECT_FALSE(login::is_on(where));
  ASSERT_TRUE(login::set(false, where).has_value());
  EXPECT_FALSE(login::is_on(where));
  EXPECT_TRUE(names_in(root.path).empty());
}

TEST(LoginItem, FailuresLeaveWhatWasThere) {
  test_support::TempFolder root;
  // The folder's place is taken by a file: nothing can be written.
  std::ofstream(root.path / "taken") << "x";
  // A regular file stands where the folder should be, so neither the folder nor an entry in it can
  // be created.
  EXPECT_FALSE(login::set(true, place_in(root.path / "taken", "/opt/b")).has_value());
  // An unknown program path changes nothing either.
  login::Place unknown{std::nullopt, root.path,
                       [] { return std::expected<fs::path, std::string>(std::unexpected("no path")); }};
  // The text from the program lookup comes through as set's own error, and the listing below shows
  // that neither entry nor temporary was written.
  EXPECT_EQ(login::set(true, unknown).error(), "no path");
  EXPECT_EQ(names_in(root.path), (std::vector<std::string>{"taken"}));
}

TEST(LoginItem, TheFolderComesFromTheEnvironment) {
  auto env = [](std::map<std::string, std::string> vars) {
    // The inner lambda copies the map, since the parameter of env ends when env returns.
    return [vars](const char* name) -> std::optional<std::string> {
      if (auto it = vars.find(name); it != vars.end()) return it->second;
      return std::nullopt;
    };
  };
  // This variable names the folder itself and nothing is appended to it, while XDG_CONFIG_HOME
  // gets "autostart" added. A relative XDG_CONFIG_HOME is passed over for HOME, and with no
  // variables at all the result is a relative path.
  EXPECT_EQ(login::folder(env({{"BRINDLET_LAUNCH_AGENTS", "/x/agents"}, {"HOME", "/h"}})), "/x/agents");
  EXPECT_EQ(login::folder(env({{"XDG_CONFIG_HOME", "/cfg"}, {"HOME", "/h"}})), "/cfg/autostart");
  EXPECT_EQ(login::folder(env({{"XDG_CONFIG_HOME", "rel"}, {"HOME", "/h"}})), "/h/.config/autostart");
  EXPECT_EQ(login::folder(env({})), ".config/autostart");
}

/// Steps that keep the page answers.
struct AnswerSteps : test_support::RecordingSteps {
  std::vector<std::string> answers;
  void reply(app::ShellApp&, const std::string& label, const std::string& call_id,
             const std::expected<json, std::string>& answer) override {
    // One string per answer: label, call id, then the JSON text or "error:" with the reason, as in
    // "main 7 true" or "main 7 error:login".
    answers.push_back(label + " " + call_id + " " + (answer ? answer->dump() : "error:" + answer.error()));
  }
};

struct LoginCalls : ::testing::Test {
  // Points the login folder into the temporary root, so that page calls, which take no Place,
  // leave the real autostart folder alone. The agents folder itself is not created here.
  void SetUp() override { ::setenv("BRINDLET_LAUNCH_AGENTS", (root.path / "agents").c_str(), 1); }
  void TearDown() override {
    ::unsetenv("BRINDLET_LAUNCH_AGENTS");
    login::use_journey(std::nullopt);
  }
  // The result tells whether the name was a login call at all, not whether it worked: bad
  // arguments and failed changes still return true, with the error in the answer.
  bool call(std::string_view name, const json& args) { return login::page_call(app, steps, name, args, "main", "7"); }

  test_support::TempFolder root;
  app::ShellApp app;
  AnswerSteps steps;
};

TEST_F(LoginCalls, SetAnswersTheStateReadBackAndRefreshesTheTray) {
  ASSERT_TRUE(call("login.set", {{"on", true}}));
  EXPECT_TRUE(app.login_item);
  EXPECT_TRUE(fs::exists(root.path / "agents" / "app.brindlet.shell.desktop"));
  EXPECT_EQ(steps.calls, (std::vector<std::string>{"refresh_tray"}));
  ASSERT_TRUE(call("login.get", json::object()));
  ASSERT_TRUE(call("login.set", {{"on", false}}));
  // Switching off twice is deliberate: the second call finds no entry and still answers false
  // rather than an error.
  ASSERT_TRUE(call("login.set", {{"on", false}}));
  EXPECT_FALSE(app.login_item);
  EXPECT_EQ(steps.answers, (std::vector<std::string>{"main 7 true", "main 7 true", "main 7 false", "main 7 false"}));
  EXPECT_FALSE(call("login.other", json::object()));
}

TEST_F(LoginCalls, AnOnThatIsNotABooleanIsBadArgsAndChangesNothing) {
  // Neither the string "true" nor the number 1 counts as a boolean, and a missing key or a null
  // argument is refused the same way. The checks below show no folder created and no tray refresh.
  for (const json& args : {json{{"on", "true"}}, json{{"on", 1}}, json::object(), json{{"off", true}}, json(nullptr)}) {
    ASSERT_TRUE(call("login.set", args));
  }
  EXPECT_EQ(steps.answers, std::vector<std::string>(5, "main 7 error:bad_args"));
  EXPECT_FALSE(fs::exists(root.path / "agents"));
  EXPECT_TRUE(steps.calls.empty());
}

// The page gets the fixed word "login" whatever the cause, and login_item keeps the value it had.
TEST_F(LoginCalls, AChangeThatFailsAnswersLogin) {
  std::ofstream(root.path / "agents") << "a file where the folder should be";
  ASSERT_TRUE(call("login.set", {{"on", true}}));
  EXPECT_EQ(steps.answers, (std::vector<std::string>{"main 7 error:login"}));
  EXPECT_FALSE(app.login_item);
}

TEST_F(LoginCalls, AJourneyRunOnlySetsItsMarkerAndWritesTheEvidence) {
  const fs::path journey = root.path / "journey";
  fs::create_directories(journey);
  std::vector<std::string> evidence;
  // The callback captures by reference, so evidence and journey must live as long as calls are
  // made. It adds one JSON line per change to os.jsonl, which is why that file appears in the
  // listings.
  login::use_journey(login::JourneyStandIn{
      journey, [&](std::string_view kind, std::string_view value) -> std::optional<fs::path> {
        evidence.push_back(std::string(kind) + "=" + std::string(value));
        std::ofstream(journey / "os.jsonl", std::ios::app) << json{{"kind", kind}, {"value", value}}.dump() << "\n";
        return journey;
      }});
  ASSERT_TRUE(call("login.set", {{"on", true}}));
  ASSERT_TRUE(call("login.get", json::object()));
  EXPECT_EQ(names_in(journey), (std::vector<std::string>{"login-on", "os.jsonl"}));
  // The marker counts by its presence alone and is empty; switching off removes it.
  EXPECT_EQ(read_all(journey / "login-on"), "");
  ASSERT_TRUE(call("login.set", {{"on", false}}));
  EXPECT_EQ(names_in(journey), (std::vector<std::string>{"os.jsonl"}));
  // Two entries for three calls: login.get reads the state without reporting evidence.
  EXPECT_EQ(evidence, (std::vector<std::string>{"login=on", "login=off"}));
  EXPECT_EQ(steps.answers, (std::vector<std::string>{"main 7 true", "main 7 true", "main 7 false"}));
  // The user's own autostart folder was never touched.
  EXPECT_FALSE(fs::exists(root.path / "agents"));
}

}  // namespace login_test
