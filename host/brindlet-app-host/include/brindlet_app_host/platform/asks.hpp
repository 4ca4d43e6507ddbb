// Asks: which permissions the system was already asked for on this install.
//
// The host asks the system for a permission at most once per install and
// afterwards only opens the settings where the owner can grant it. The names
// already asked are kept in `asked.json` in the host data folder: a bare JSON
// array of permission names in ascending byte order, for example
// ["accessibility","screen_recording"]. A test build (`never_reason` set) never
// asks, never writes the file and never starts the preflight child.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "brindlet_app_host/platform/records.hpp"

namespace brindlet_app_host::platform {

class Asks {
 public:
  /// Reads `path` when given. A file that cannot be read or is not exactly one
  /// JSON array of texts counts as empty and is left alone.
  static std::shared_ptr<Asks> load(std::optional<std::filesystem::path> path,
                                    std::optional<std::string> never_reason);

  bool was_asked(Permission p) const;
  const std::optional<std::string>& never_reason() const noexcept { return never_reason_; }
  const std::optional<std::filesystem::path>& path() const noexcept { return path_; }
  /// The names asked so far, ascending.
  std::vector<std::string> asked() const;

  /// The platform's `ask` where asking the system is nothing to do (this build):
  /// a test build logs "{name}: not asked ({reason}: a test build never asks the
  /// system)"; otherwise the name is added and, when new, `asked.json` written
  /// (a failed write is logged and the name stays asked in memory); when it was
  /// asked before and `quiet` is false, the settings would be opened, which is
  /// logged. Answers whether the name was new (the system would be asked now).
  bool ask(Permission p, bool quiet);

 private:
  Asks(std::optional<std::filesystem::path> path, std::optional<std::string> never_reason,
       std::set<std::string> asked)
      : path_(std::move(path)), never_reason_(std::move(never_reason)), asked_(std::move(asked)) {}

  std::optional<std::filesystem::path> path_;
  std::optional<std::string> never_reason_;
  mutable std::mutex mutex_;
  std::set<std::string> asked_;
};

/// `asked.json`'s content for a set of names: a JSON array of texts joined by ","
/// without spaces, in set order.
std::string asked_json(const std::set<std::string>& names);

/// What a `--preflight` child reports.
struct Grants {
  bool screen_recording = false;
  bool accessibility = false;
  bool operator==(const Grants&) const = default;
};

/// A JSON object with both booleans (other keys ignored, a repeated key refused),
/// or an array of the two booleans in that order.
std::optional<Grants> parse_grants(std::string_view text);

/// The grants the child has and this process lacks, screen_recording first.
std::vector<Permission> preflight_result(const Grants& child, bool screen_recording_here,
                                         bool accessibility_here);

/// Runs this program's own executable with the single argument "--preflight",
/// standard input and error on the null device, and returns what it printed;
/// nothing when it could not be started or read.
std::optional<std::string> run_preflight_child();

/// The platform's `preflight`: empty in a test build, else the child's grants
/// that this process lacks (empty when the child fails in any way). `run_child`
/// stands for `run_preflight_child`.
std::vector<Permission> preflight_with(const Asks& asks, bool screen_recording_here,
                                       bool accessibility_here,
                                       const std::function<std::optional<std::string>()>& run_child);

}  // namespace brindlet_app_host::platform
