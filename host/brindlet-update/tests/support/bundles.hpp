// Install folders, zip packages and stub programs for the applier's tests.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace update_test {

/// One entry of a zip package written by `write_zip`.
struct ZipEntry {
  enum class Kind { file, folder, symlink, hardlink, device };
  std::string name;
  Kind kind = Kind::file;
  std::string data;  ///< a file's bytes, or a link's target
  int mode = 0644;
};

/// Writes a zip package of `entries`, in order, with libarchive; throws on failure.
void write_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries);

/// An Info.plist text whose top dictionary holds the identifier and version.
std::string info_plist(std::string_view identifier, std::string_view version);

/// A stub host program (a small script run by its path): it appends
/// "{tag} {pid}" to the file $STUB_LOG, then, by `mode`:
///   "confirm"  writes {"pid": <its pid>} as $STUB_DATA/shell.launch after a short delay and stays;
///   "never"    stays without writing anything;
///   "exit"     ends at once.
std::string stub_host(std::string_view tag, std::string_view mode);

/// A stub shell: appends "shell {arguments}" to the file $SHELL_LOG and ends.
std::string stub_shell();

/// The entries of "<name>/share/install.json" and "<name>/bin/brindlet" (and
/// "brindlet-shell") of a package holding one install folder.
std::vector<ZipEntry> bundle_entries(std::string_view name, std::string_view identifier, std::string_view version,
                                     std::string_view host_mode);

/// Makes the install folder `bundle` on disk with the same files.
void make_bundle(const std::filesystem::path& bundle, std::string_view identifier, std::string_view version,
                 std::string_view tag, std::string_view host_mode);

/// Sends SIGKILL to every process named in a stub log ("{tag} {pid}" lines).
void kill_logged(const std::filesystem::path& log);

/// The tags of a stub log, in order.
std::vector<std::string> logged_tags(const std::filesystem::path& log);

/// Whether process `pid` has ended (gone, or a zombie waiting to be reaped).
bool process_ended(int pid);

}  // namespace update_test
