// Replacement of earlier installs: what start-up hands the step and what it
// gets back. The step itself (ending, unregistering and trashing the earlier
// apps, carrying the preview edition's data) is not built yet: `run` reports
// that there was nothing to do.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace brindlet_shell::replace {

/// Built by start-up; read-only for the step.
struct ReplaceContext {
  std::filesystem::path apps_folder;  ///< where earlier apps are looked for
  std::filesystem::path home;         ///< the value of `HOME`
  std::filesystem::path app_bundle;   ///< the running shell's own app bundle
  bool system_tools = false;          ///< whether system tools may be run

  bool operator==(const ReplaceContext&) const = default;
};

/// `replaced.json` existed; nothing was done.
struct AlreadyReplaced {};
/// What was done, in order; the earlier engine app's version; the preview
/// edition's carry outcome word.
struct Replaced {
  std::vector<std::string> did;
  std::optional<std::string> earlier;
  std::optional<std::string> preview;
};
/// A step failed; one line of text.
struct Failed {
  std::string message;
};
using ReplaceOutcome = std::variant<AlreadyReplaced, Replaced, Failed>;

/// Both paths made canonical (links resolved) and equal; false when either
/// cannot be made canonical.
[[nodiscard]] bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

/// The whole step, blocking, on the main thread before the loop starts.
[[nodiscard]] ReplaceOutcome run(const ReplaceContext& context, const std::filesystem::path& root);

}  // namespace brindlet_shell::replace
