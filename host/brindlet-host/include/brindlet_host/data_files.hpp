// Reading the files the host keeps in its data folder, and putting aside one
// that cannot be read.
//
// Anything may stand in a data file's place: a FIFO (an open that waits for a
// writer forever), a device (/dev/zero never ends), a link to a file anywhere
// on the system, or a file far larger than any the host writes. `read` opens a
// data file only as a regular file, without waiting, and reads at most the
// caller's bound, so that whatever is there the start goes on at once with a
// refusal it can log. `put_aside` moves such a file out of the way without
// ever replacing an earlier one, so that the next write goes into a clean
// place and nothing the owner might want back is lost.
//
// Plain blocking calls, safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace brindlet_host::data_files {

/// Why a data file was not read.
struct Refusal {
  enum class Kind {
    /// Nothing is there: no refusal to tell, and nothing to put aside.
    absent,
    /// A folder: nothing to read, and nothing a write could replace either,
    /// so callers leave it where it is.
    folder,
    /// A FIFO, a device or a socket.
    not_regular,
    /// A link that does not end at a regular file inside the allowed folder.
    outside,
    /// More bytes than the caller's bound.
    too_large,
    /// The system refused the open or the read.
    failed,
  };
  Kind kind = Kind::absent;
  /// What was found, for a log line: "a FIFO", "a character device", "a link
  /// out of the data folder", "larger than 1048576 bytes", the system's error.
  std::string text;
};

/// The bytes of the data file `path`, at most `limit` of them.
///
/// `path` must be a regular file, or a symbolic link whose target (every link
/// on the way resolved) is a regular file inside `within`; without `within`,
/// a link is followed wherever it leads. The file is opened without waiting
/// (a FIFO does not hold the caller), its type and size are checked on the
/// open file before a byte is read, and a file that grows past `limit` while
/// it is read is refused too.
std::expected<std::string, Refusal> read(const std::filesystem::path& path, std::uintmax_t limit,
                                         const std::optional<std::filesystem::path>& within);

/// How a put-aside went.
struct PutAside {
  enum class Outcome {
    /// The file now stands under `name`.
    moved,
    /// The move failed for another reason than a taken name; `name` is the
    /// name it was meant to get.
    failed,
    /// Every name from `name` to `name`.1000 is taken: the file stays.
    no_free_name,
  };
  Outcome outcome = Outcome::failed;
  std::filesystem::path name;
};

/// Moves `path` (whatever it is: a link is moved, never what it names) to
/// `path` + ".unreadable", else the first free name of ".unreadable.2" to
/// ".unreadable.1000", never replacing anything there.
PutAside put_aside(const std::filesystem::path& path);

}  // namespace brindlet_host::data_files
