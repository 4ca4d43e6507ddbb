// `Launcher`: starts a helper program and lets it run (the update opener).
// The child is never waited for by the caller; a start that fails is ignored.
#pragma once

#include <string>
#include <vector>

namespace brindlet_player {

class Launcher {
 public:
  virtual ~Launcher() = default;
  /// Starts `program` (looked up on PATH) with `args`. False when it could not
  /// be started.
  virtual bool launch(const std::string& program, const std::vector<std::string>& args) = 0;
};

/// The system's launcher: posix_spawnp with standard input, output and error
/// on the null device (the child never writes into the event lines); a
/// detached thread reaps the child.
class SpawnLauncher final : public Launcher {
 public:
  bool launch(const std::string& program, const std::vector<std::string>& args) override;
};

/// The program and argument that open the update page: "xdg-open
/// brindlet://update".
inline constexpr const char* update_opener = "xdg-open";
inline constexpr const char* update_address = "brindlet://update";

}  // namespace brindlet_player
