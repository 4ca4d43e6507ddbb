// A helper process of a test (an X server, a small Python peer), started with
// its standard output on a pipe the test reads lines from, and stopped by its
// pid when the test is done.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace brindlet_player::testing {

class Child {
 public:
  /// Runs `args` (the program found through PATH) with standard error on the
  /// null device; nothing when it cannot be started.
  static std::optional<Child> start(const std::vector<std::string>& args);

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  ~Child();

  /// The next line of its standard output, without the line end; nothing
  /// when none comes within `timeout` or the output ends.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);

 private:
  Child() = default;
  void stop();
  pid_t pid_ = -1;
  int out_ = -1;
  std::string pending_;
};

/// Whether `program` is found through PATH.
bool on_path(const std::string& program);

}  // namespace brindlet_player::testing
