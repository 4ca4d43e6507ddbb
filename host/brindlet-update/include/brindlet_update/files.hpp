// The update folder's files: how the running host, the applier and the next
// host hand work and results to each other, never through pipes or sockets.
//
//   staged.json   the package waiting to be installed (`Staged`)
//   package files downloaded archives; their names begin with a decimal digit
//   skip.json     a version that is not offered again (one JSON string)
//   plan.json     what the applier carries out (`Plan`)
//   last.json     the result of the latest apply (`Last`)
//
// Every file is written through `write_atomically`, so a reader in another
// process sees either the whole old file or the whole new one. Readers treat a
// missing, unreadable, oversized or malformed file as absent and never report;
// they accept a record as an object with named members or as an array of the
// members in order. Writers use the pretty form: two-space indent, one member
// or element per line, members in order, no line end after the last brace.
//
// All calls are plain blocking file operations, safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brindlet_update {

/// A failed file operation: the operating system's error number (0 when the
/// failure is not the system's, such as a path that is not UTF-8) and the text
/// that describes it.
struct IoError {
  int number = 0;
  std::string message;

  /// The system's error `number` with its own text.
  static IoError of(int number);
  friend bool operator==(const IoError&, const IoError&) = default;
};

/// The result word of an apply; the numbers give their order.
enum class Outcome : std::uint8_t {
  trying,         ///< installed, being started; written before the trial launch
  updated,        ///< done (accepted when read, written by nobody)
  did_not_start,  ///< rolled back after two trials; not offered again
  busy,           ///< the old host kept its lock; nothing changed
  no_write,       ///< the application's folder cannot be written
  translocated,   ///< the application runs from a read-only translocated copy
  bad_package,    ///< the package is not what was signed, or failed a check
  no_space,       ///< the disk was full (accepted when read)
  failed,         ///< any other failure
};

/// "trying", "updated", "did_not_start", "busy", "no_write", "translocated",
/// "bad_package", "no_space", "failed".
std::string_view outcome_word(Outcome outcome);
/// The outcome of an exact word; nothing for any other text.
std::optional<Outcome> outcome_of_word(std::string_view word);

/// The result of the latest apply (`last.json`).
struct Last {
  std::string from;  ///< version text of the build that made the plan
  std::string to;    ///< version text of the build being installed
  Outcome outcome = Outcome::trying;
  std::string notes;  ///< release notes of `to`, carried from the plan

  friend bool operator==(const Last&, const Last&) = default;
};

/// A program to start: its file, its arguments (program name excluded) and the
/// variables added to the inherited environment, (name, value) in order.
struct Program {
  std::string path;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;

  friend bool operator==(const Program&, const Program&) = default;
};

/// What the applier carries out (`plan.json`).
struct Plan {
  std::string from;                ///< this build's version text
  std::string to;                  ///< the staged version
  std::string notes;               ///< the staged release notes
  std::filesystem::path package;   ///< the archive to install
  std::string sha256;              ///< its SHA-256, 64 lowercase hex digits
  std::filesystem::path install;   ///< the installed application the update replaces
  std::filesystem::path host_data;  ///< the host's data folder (host.lock, shell.launch)
  Program host;                    ///< how to start the host again
  std::optional<Program> shell;    ///< how to start the shell again; none when it was not running

  friend bool operator==(const Plan&, const Plan&) = default;
};

/// A downloaded, verified package waiting to be installed (`staged.json`).
struct Staged {
  std::string version;  ///< the staged build's version text
  std::string notes;    ///< its cleaned release notes
  std::string file;     ///< the package's name inside the update folder
  std::string sha256;   ///< as the signed manifest gave it
  std::uint64_t size = 0;
  /// The staged build no longer accepts this build's model protocol version.
  bool others_need_it = false;

  friend bool operator==(const Staged&, const Staged&) = default;
};

/// A record file larger than this is not one and is not read.
inline constexpr std::uintmax_t max_record_bytes = 1 << 20;

/// The text of "path contains invalid UTF-8 characters": a path member of a
/// plan that cannot be written as text.
inline constexpr std::string_view not_utf8_path = "path contains invalid UTF-8 characters";

/// The temporary file a write of `path` goes through: `path` with its
/// extension replaced by "tmp" (last.json → last.tmp).
std::filesystem::path temporary_of(const std::filesystem::path& path);

/// The first half of `write_atomically`: creates the parent folders (0777
/// before the umask), writes all of `bytes` to the temporary file (made anew
/// with mode 0600; a leftover temporary or a link in its place is removed, not
/// written through), syncs it to stable storage and closes it. Answers the temporary
/// file's path. Open so that a test can stop where a crash could.
std::expected<std::filesystem::path, IoError> write_temporary(const std::filesystem::path& path,
                                                              std::string_view bytes);

/// Replaces `path` with `bytes` crash-safely: `write_temporary`, a rename over
/// `path`, then a sync of the folder so that the rename itself is kept. Any
/// error is returned; a temporary file may then be left, which the next write
/// replaces.
std::expected<void, IoError> write_atomically(const std::filesystem::path& path, std::string_view bytes);

/// The pretty texts of the records.
std::string last_text(const Last& last);
std::string staged_text(const Staged& staged);
/// Fails with `not_utf8_path` when a path or a program's text is not valid
/// UTF-8 (a program's arguments and environment included), and with "text
/// contains invalid UTF-8 characters" for the other members.
std::expected<std::string, IoError> plan_text(const Plan& plan);

/// The readers of the record texts: nothing for anything but a whole record
/// (an unknown outcome word included). A plan's `shell` may be null or missing.
std::optional<Last> parse_last(std::string_view text);
std::optional<Plan> parse_plan(std::string_view text);
std::optional<Staged> parse_staged(std::string_view text);

/// Writes `last.json` of `folder`.
std::expected<void, IoError> write_last(const std::filesystem::path& folder, const Last& last);
/// `last.json` of `folder`; nothing when missing, unreadable or not a `Last`.
std::optional<Last> read_last(const std::filesystem::path& folder);
/// `read_last`, then `last.json` is deleted whether or not it read; a failed
/// deletion is ignored.
std::optional<Last> take_last(const std::filesystem::path& folder);

/// Writes `plan.json` of `folder`; a plan that cannot be written as text
/// leaves the earlier `plan.json` untouched.
std::expected<void, IoError> write_plan(const std::filesystem::path& folder, const Plan& plan);
/// `plan.json` of `folder`; nothing when missing, unreadable or not a `Plan`.
std::optional<Plan> read_plan(const std::filesystem::path& folder);

/// Writes `skip.json`: the version text as one compact JSON string.
std::expected<void, IoError> write_skip(const std::filesystem::path& folder, std::string_view version);
/// The version text of `skip.json`; nothing on any error.
std::optional<std::string> read_skip(const std::filesystem::path& folder);

/// Deletes the downloaded packages of `folder`: every regular file (symbolic
/// links followed) whose name begins with an ASCII digit, except `keep`.
/// Records, temporary files, hidden files and folders are never touched. Every
/// error is ignored.
void prune_packages(const std::filesystem::path& folder, std::optional<std::string_view> keep);

/// `staged.json` of `folder`, only when it parses and the package it names is
/// a regular file (links followed) directly inside `folder`; else nothing.
std::optional<Staged> read_staged(const std::filesystem::path& folder);
/// Deletes `staged.json` (a failed deletion is ignored), then every package.
void remove_staged(const std::filesystem::path& folder);

/// The SHA-256 of a file as 64 lowercase hex digits, read in 256 KiB pieces.
std::expected<std::string, IoError> sha256_file(const std::filesystem::path& path);

}  // namespace brindlet_update
