// Atomic files and private folders.
//
// The small file operations the host uses wherever it keeps state on disk. Every
// stored record of the host (settings.json, restart.json, shell.launch, …) is
// written through write_file_atomically; the host's data folder is made by
// ensure_private_dir. All of them are plain blocking calls, safe from any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace brindlet_app_host::files {

/// Largest file read_small_file accepts, in bytes (1 MiB).
inline constexpr std::uintmax_t small_file_limit = 1'048'576;

/// Error of a write call that wrote nothing ("failed to write whole buffer").
const std::error_category& write_zero_category() noexcept;
std::error_code write_zero_error() noexcept;

/// The temporary a write of `target` goes through: the sibling named "." + the
/// target's file name + ".tmp" (the current folder when `target` has no folder
/// part). When the file name is not valid UTF-8 (or there is none) the word
/// "file" stands for it.
std::filesystem::path temporary_path(const std::filesystem::path& target);

/// Replaces `target` with `bytes` so that a reader sees either the old content or
/// the complete new one, even across a power loss: removes a leftover temporary
/// (ignoring errors, and removing a symbolic link itself, never what it points
/// to), creates the temporary exclusively with mode 0600 without following a
/// symbolic link, writes every byte, syncs the file to the device, closes it,
/// renames it over the target and syncs the folder.
///
/// Returns the operating system's error of the first step that failed; the
/// target is then unchanged and the temporary may be left behind, for the next
/// write or sweep_temporaries to remove. Two writers of one target at the same
/// time are not supported.
std::expected<void, std::error_code> write_file_atomically(const std::filesystem::path& target,
                                                           std::string_view bytes);

/// Creates `folder` and its missing parents (parents 0777 before the umask) and
/// sets the folder's mode to 0700. Leaves what is in the folder alone, so any
/// process may call it, also one that is about to find another host running.
/// An error of creating the folder or setting its mode is returned as
/// "<folder>: <system error>".
std::expected<void, std::string> ensure_private_dir(const std::filesystem::path& folder);

/// Removes every regular file directly in `folder` whose name begins with "."
/// and ends with ".tmp": the temporaries of writes that were interrupted (links
/// are not followed for that test; errors are ignored). Only the holder of the
/// folder's instance lock may call it, once it holds the lock: every write into
/// the folder is the holder's, so no temporary there can belong to a write still
/// under way. Anyone else could delete the running host's temporary between its
/// creation and its rename.
void sweep_temporaries(const std::filesystem::path& folder);

/// The text of `path` when it is a regular file (links followed) of at most
/// small_file_limit bytes that reads whole and is valid UTF-8; otherwise nothing,
/// without saying why. The checks are `brindlet_host::data_files::read`'s: a
/// FIFO or device is never waited on or read.
std::optional<std::string> read_small_file(const std::filesystem::path& path);

/// The bytes of the data file `path` in the data folder `folder`, read with
/// `brindlet_host::data_files::read` (a regular file, or a link into `folder`,
/// of at most `limit` bytes); nothing when it is absent, a folder or cannot be
/// opened. What stands there instead of such a file (a FIFO, a device, a link
/// out of the folder, a file over `limit`) is put aside beside it with the
/// warning "{path}: {what}; put aside as {name}" under `log_target`.
std::optional<std::string> read_data_file(const std::filesystem::path& path, const std::filesystem::path& folder,
                                          std::uintmax_t limit, std::string_view log_target);

/// The string value of `key` in a property-list text: the text between the first
/// "<string>" after "<key>{key}</key>" and the next "</string>", with Unicode
/// white space trimmed at both ends and entities left as they are. Nothing when
/// any of the three is missing.
std::optional<std::string> plist_string_value(std::string_view plist, std::string_view key);

/// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates,
/// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes) noexcept;

}  // namespace brindlet_app_host::files
