// The update folder's files as the host reads them at the start of its run:
// `last.json`, the result the applier left of the latest apply, and
// `staged.json` with the downloaded packages it names. The files and their
// readers are the updater's (`brindlet_update`); this is the program's view.
#pragma once

#include "brindlet_app_host/program/neighbours.hpp"

#include <filesystem>
#include <optional>
#include <string_view>

namespace brindlet_app_host::run {

/// The folder the update files lie in: `updates` inside the host's data folder.
std::filesystem::path update_folder(const std::filesystem::path& data_folder);

/// Reads a `Last` record: an object with the four text members `from`, `to`,
/// `outcome` (an outcome word) and `notes` (other members ignored), or an array
/// of those four texts in that order; anything else reads as nothing.
using brindlet_update::parse_last;

/// `UpdateFiles` over the files on disk. Every error reads as nothing and every
/// failed deletion is ignored: an update record never stops the host.
class UpdateFolder final : public update::UpdateFiles {
 public:
  /// `last.json` of `folder`; nothing when it is missing, not a regular file,
  /// larger than a record or unreadable.
  std::optional<update::Last> read_last(const std::filesystem::path& folder) override;
  /// `read_last`, then `last.json` is deleted whether or not it read.
  std::optional<update::Last> take_last(const std::filesystem::path& folder) override;
  /// Deletes `staged.json`, then every downloaded package: the regular files
  /// (links followed) whose names begin with an ASCII digit. Nothing else in
  /// the folder is touched.
  void remove_staged(const std::filesystem::path& folder) override;
};

}  // namespace brindlet_app_host::run
