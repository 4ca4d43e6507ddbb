// One of the product's programs as a test of the whole system runs it: started
// as a user would (its own process group, the environment it is given), with
// standard output and error written to files in the run's folder so that
// nothing it writes can block it, and read back as event lines. The group is
// killed when the object goes, so no process of a test outlives it; when the
// test dies before that (a fatal signal, a sanitizer's report), a handler kills
// every group still running.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace brindlet_system_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct ProgramStart {
  std::string name;                ///< names its output files: <folder>/<name>.out and .err
  std::vector<std::string> args;   ///< args[0] is the program's path
  fs::path folder;                 ///< where the output files go; the working folder too
  /// Environment changes over the test's own: a value sets, nothing unsets.
  std::map<std::string, std::optional<std::string>> env;
};

/// `start` run at the lower priority `niceness` (1 to 19), for programs that
/// stand for other computers and must not take the host's share of this one.
ProgramStart niced(ProgramStart start, int niceness);

class Program {
 public:
  /// Starts it; throws std::runtime_error when it cannot be started.
  explicit Program(ProgramStart start);
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  /// Kills its whole process group if still running.
  ~Program();

  pid_t pid() const { return pid_; }
  const std::string& name() const { return start_.name; }

  /// Everything written so far to standard output / standard error.
  std::string out() const;
  std::string err() const;
  /// The standard output lines that are JSON objects, in order.
  std::vector<nlohmann::json> events() const;
  /// Waits until an event line satisfies `match` (the first one that does),
  /// or the program ends, or `limit` passes.
  std::optional<nlohmann::json> wait_event(const std::function<bool(const nlohmann::json&)>& match,
                                           std::chrono::milliseconds limit);
  /// Waits for an event line whose "event" is `event`.
  std::optional<nlohmann::json> wait_event(const std::string& event, std::chrono::milliseconds limit);
  /// Waits until `done` holds for all the event lines so far, in order (read
  /// once a pass: a condition on the whole output, such as a count, is not
  /// worked out again for every line), or the program ends, or `limit` passes.
  bool wait_events(const std::function<bool(const std::vector<nlohmann::json>&)>& done,
                   std::chrono::milliseconds limit);
  /// Waits until standard output (or error, with `in_err`) holds `text`.
  bool wait_text(const std::string& text, std::chrono::milliseconds limit, bool in_err = false);

  /// Writes `line` and a line end to its standard input.
  bool send_line(const std::string& line);
  /// Closes its standard input (end of file for it).
  void close_input();

  /// Its exit status once it ended: the code, or 128 + the signal; never blocks.
  std::optional<int> poll();
  /// Waits for it to end by itself, at most `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit);
  /// Asks it to end (SIGTERM), waits `grace`, then kills the group; gives the status.
  int stop(std::chrono::milliseconds grace = 15s);

  /// Both outputs, for a failure message.
  std::string printed() const;

 private:
  ProgramStart start_;
  pid_t pid_ = -1;
  int input_ = -1;
  std::optional<int> status_;
};

/// While it lives, the helper process `pid` that other test support started
/// (a display server, a sound daemon: one process, not a group) is killed with
/// the programs started here when the test dies suddenly. Declare it after the
/// helper, so that it goes first: a pid let go may soon name another process.
class EndsWithTheTest {
 public:
  explicit EndsWithTheTest(pid_t pid);
  EndsWithTheTest(const EndsWithTheTest&) = delete;
  EndsWithTheTest& operator=(const EndsWithTheTest&) = delete;
  ~EndsWithTheTest();

 private:
  pid_t pid_;
};

/// The host, the Player and the link tool a run starts.
struct ProductPrograms {
  std::string host;
  std::string player;
  std::string view_link;
};

/// `own` (a test's built programs), or, where BRINDLET_LOAD_TREE names a build
/// tree (an optimised one: a measurement of the product, not of the
/// sanitizers), that tree's programs.
ProductPrograms programs_of_tree(ProductPrograms own);

/// A fresh folder for one test's run (programs' data, outputs, evidence),
/// removed when the test passes and kept when it fails.
fs::path run_folder(const std::string& test_name);

/// The command line of `program` (the built host) as the fixture host the
/// tests watch: loopback, the test pattern, no network check, doors on ports
/// the system picks and no page, its data in `data`; then `more`.
std::vector<std::string> fixture_host_args(const std::string& program, const fs::path& data,
                                           std::vector<std::string> more = {});

/// The whole of a file; empty when it cannot be read.
std::string slurp(const fs::path& path);

/// Everything a shell command (of the test's own making) writes to its
/// standard output.
std::string output_of(const std::string& command);

/// Every line of every file under `folder` (logs, outputs) that contains one
/// of `secrets`: the file and the secret's first characters, never the secret.
std::vector<std::string> secret_sightings(const fs::path& folder, const std::vector<std::string>& secrets);

}  // namespace brindlet_system_test
