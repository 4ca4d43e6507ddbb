// Child processes for interoperability tests (Chromium through Node, Debian's
// QUIC clients): started with their output in files, watched without blocking
// so the test's own runtime keeps turning.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brindlet_msp_quic::test_support {

/// Whether `program` is found on PATH.
bool on_path(const std::string& program);

class ChildProcess {
 public:
  /// Starts `argv` (argv[0] looked up on PATH) with stdout and stderr written
  /// to fresh files.
  explicit ChildProcess(const std::vector<std::string>& argv);
  /// Kills it (if still running) and removes the files.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  /// The exit status once it ended (nothing while it runs); never blocks.
  std::optional<int> poll();
  std::string out() const;
  std::string err() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path dir_;
};

}  // namespace brindlet_msp_quic::test_support
