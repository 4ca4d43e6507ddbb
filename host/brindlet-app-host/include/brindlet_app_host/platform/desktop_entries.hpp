// The programs installed on this computer, as its desktop entries describe them:
// the `applications` folders under the XDG data folders hold one `.desktop` file
// per program that a menu may offer.
//
// The files belong to whoever could write those folders, so everything in them is
// untrusted text: they are only read, never run; a file that is not a regular
// file (a pipe, a device) or is larger than a desktop entry ever is, is passed
// over without waiting on it; and names are cleaned before anyone sees them.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brindlet_app_host/platform/records.hpp"

namespace brindlet_app_host::platform {

/// The largest desktop entry read; a larger file is passed over.
inline constexpr std::size_t kDesktopEntryMaxBytes = 64 * 1024;
/// The longest program name kept, in bytes (cut at a character boundary).
inline constexpr std::size_t kProgramNameMaxBytes = 128;
/// At most this many programs are listed, and at most this many files looked at
/// in one folder, so a folder full of files cannot hold the host up.
inline constexpr std::size_t kInstalledMax = 2048;
inline constexpr std::size_t kDesktopFilesPerFolderMax = 8192;

/// A name as people may see it: invalid UTF-8 replaced by U+FFFD, control
/// characters dropped, spaces at both ends trimmed, at most
/// `kProgramNameMaxBytes` bytes.
std::string clean_program_name(std::string_view text);

/// The `applications` folders in the order of precedence: $XDG_DATA_HOME's (else
/// $HOME/.local/share's), then those of $XDG_DATA_DIRS (else /usr/local/share and
/// /usr/share). Relative folders in the variables are ignored, as the format asks.
std::vector<std::filesystem::path> xdg_application_folders();

/// What one desktop entry says, when it describes a program to list: its group
/// "Desktop Entry" has Type=Application, a Name, and neither NoDisplay=true nor
/// Hidden=true. The store is "steam" when the entry starts a Steam game.
struct DesktopEntry {
  std::string name;
  std::optional<std::string> store;
  bool listed = false;
  bool hidden = false;
};
DesktopEntry parse_desktop_entry(std::string_view text);

/// The installed programs of `folders` (in precedence order): one per desktop file
/// id (the path under its folder, with "/" as "-" and without ".desktop"), the first
/// folder holding a readable entry of an id deciding it (one not to be listed
/// hides the id); sorted by name, then id; at most `kInstalledMax`.
std::vector<ProgramEntry> installed_programs(const std::vector<std::filesystem::path>& folders);

}  // namespace brindlet_app_host::platform
