#pragma once
// An X server of the test's own (Xvfb) on a free display number, for tests that
// need a display. Only for tests.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace brindlet_capture_mac::testing {

/// The Xvfb program on PATH, if installed.
std::optional<std::string> find_xvfb();

/// One Xvfb server, stopped when dropped. The server picks its display number
/// and reports it through -displayfd.
class Xvfb {
 public:
  Xvfb() = default;
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  ~Xvfb();

  /// Starts `exe` with one screen of `screen` ("WIDTHxHEIGHTxDEPTH") and the
  /// server options `extra` (e.g. "-extension", "MIT-SHM" to go without one);
  /// false when it did not report a display within 20 seconds.
  bool start(const std::string& exe, const std::string& screen = "1440x900x24",
             const std::vector<std::string>& extra = {});

  /// ":<n>" once started.
  std::string display;
  pid_t pid = -1;
};

}  // namespace brindlet_capture_mac::testing
