// Captures what some log targets write, in the order written, for tests.
#pragma once

#include <chrono>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace brindlet_input::test_support {

/// Replaces the loggers of `targets` with ones that append "<level> <message>"
/// lines to one shared list, at every level, for the capture's lifetime.
class LogLines {
 public:
  LogLines(std::initializer_list<std::string_view> targets);
  ~LogLines();
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  std::vector<std::string> lines() const;
  void clear();
  /// Waits until at least `n` lines are written, or `limit` passes; returns the lines.
  std::vector<std::string> wait_for(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

  struct Store;

 private:
  std::vector<std::string> names_;
  std::shared_ptr<Store> store_;
};

}  // namespace brindlet_input::test_support
