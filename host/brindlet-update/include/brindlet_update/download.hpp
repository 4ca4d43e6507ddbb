// Downloading an offered package into the update folder and staging it.
//
// The download resumes where an earlier attempt stopped (the partial file's
// length is the offset, and what is there is hashed again), refuses any byte
// beyond the signed size, and gives the file its final name only when its
// SHA-256 matches the signed manifest. A package is never unpacked here.
//
// Files in the update folder: "{version}.part" while the package downloads,
// "{version}.{extension}" once verified, and `staged.json` (files.hpp).
#pragma once

#include <utility>  // before Asio: Boost 1.74's awaitable.hpp uses std::exchange

#include "brindlet_update/files.hpp"
#include "brindlet_update/http.hpp"
#include "brindlet_update/manifest.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace brindlet_update {

/// How a download ended without a package.
struct DownloadError {
  enum class Kind : std::uint8_t {
    Network,    ///< "network: {message}"; the partial file stays for the next attempt
    NotSigned,  ///< "not the signed package: {message}"; the partial file is gone
    DiskFull,   ///< "not enough space"; what was written stays
    Io,         ///< the message itself; what was written stays
  };
  Kind kind = Kind::Io;
  std::string message;

  /// A file operation's failure: `DiskFull` for ENOSPC, else `Io` with its text.
  static DownloadError of(const IoError& error);

  /// The sentence for people.
  std::string text() const;
  /// The update state's failure code: "no_connection", "bad_package",
  /// "no_space" or "failed".
  std::string_view code() const;

  friend bool operator==(const DownloadError&, const DownloadError&) = default;
};

/// Receives (bytes done, size): first when the download starts, then whenever
/// the whole percentage changes.
using Progress = std::function<void(std::uint64_t done, std::uint64_t size)>;

/// The extension of a package's name: the text after the last "." of the
/// manifest's `file`, or "pkg" when there is none, it is empty, or it holds a
/// "/" ("0.3.9/x.zip" → "zip", "0.3.9/pkg" → "pkg").
std::string package_extension(std::string_view file);

/// "{version}.part" and "{version}.{extension}" in `update_folder`.
struct PackagePaths {
  std::filesystem::path partial;
  std::filesystem::path final;
};
PackagePaths package_paths(const std::filesystem::path& update_folder, const Offer& offer);

/// Downloads `offer`'s package into `update_folder` and answers the final
/// file's path. A final file that already holds the signed digest is answered
/// without any network traffic. Blocks the calling thread in its file work;
/// only the update task runs it, one package at a time.
boost::asio::awaitable<std::expected<std::filesystem::path, DownloadError>> download(
    std::filesystem::path update_folder, Offer offer, http::Options http, Progress progress);

/// After a successful download: writes `staged.json` (a failure is logged as
/// the warning "staged.json: {error}" and staging goes on), deletes every
/// other package and leftover partial file, and logs "{version} is ready".
/// The record's `others_need_it` is true when the staged build's oldest model
/// version is above this build's (1).
void stage(const std::filesystem::path& update_folder, const Offer& offer, const std::filesystem::path& file);

/// The `Staged` record `stage` writes.
Staged staged_record(const Offer& offer, const std::filesystem::path& file);

}  // namespace brindlet_update
