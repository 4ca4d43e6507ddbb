// Saving a clip the host offered: the clips folder, the file's name, and the
// download itself, which runs on a detached `clip` thread and reports only
// through its `clip` event line.
//
// The host chooses nothing on this computer but the address: the file is
// always created in the clips folder, under a name made here from the time.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "brindlet_player/events.hpp"
#include "brindlet_player/run_companions.hpp"

namespace brindlet_player {

namespace clips {

/// The home folder as the clips folder's default reads it: `HOME`, else
/// `USERPROFILE`; an empty value, or one that is not valid UTF-8, counts as
/// absent.
std::optional<std::filesystem::path> home_folder();

/// The clips folder without `--clips-dir`: the `brindlet` folder of the
/// user's videos folder under `home` (Videos/brindlet, relative, without one).
std::filesystem::path default_folder(const std::optional<std::filesystem::path>& home);

/// The first free path for a clip named `base` in `folder`: "{base}.mp4", else
/// "{base} 2.mp4", "{base} 3.mp4", ... A candidate whose metadata cannot be
/// read, for whatever reason, counts as free.
std::filesystem::path free_path(const std::filesystem::path& folder, std::string_view base);

}  // namespace clips

namespace clip_download {

/// "brindlet YYYY-MM-DD HH.MM.SS", the time given in UTC.
std::string base_name(std::chrono::system_clock::time_point when);

/// A clip's address split for the request: "http://{authority}{path}" with
/// the authority "{host}:{port}" (an IPv6 host in brackets, kept in
/// `authority`, dropped in `host`).
struct ClipAddress {
  std::string host;
  std::string port;
  std::string authority;
  std::string path;  ///< "/" when the address has none
};

/// Reads the host's address of a clip: "the clip's address is not http" for
/// another scheme or any byte that would break the request (CR, LF, space,
/// NUL); "the clip's address names no port" when the authority does not end
/// in ":" and a port number up to 65535.
std::expected<ClipAddress, std::string> read_address(std::string_view address);

/// The one request sent for the clip:
/// "GET {path} HTTP/1.1\r\nHost: {authority}\r\nConnection: close\r\nAccept: video/mp4\r\n\r\n".
std::string request_text(const ClipAddress& address);

/// A clip may not be larger than this (1 GiB).
inline constexpr std::uint64_t largest_clip = 0x40000000;

/// The status line and headers of the computer's answer (the bytes before the
/// blank line): the length `Content-Length` announces (its name in any letter
/// case; a value that is no number is not looked at), nothing without one, or
/// the failure: a status other than 200 ("the computer answered {status}"), a
/// status line or header line that cannot be read, a length above
/// `largest_clip`.
std::expected<std::optional<std::uint64_t>, std::string> read_answer_head(std::string_view head);

/// How long a download waits for the peer, and how much a body without a
/// length may bring; tests choose shorter ones.
struct Limits {
  /// The socket's receive timeout: a peer silent this long ends the download.
  std::chrono::milliseconds receive_timeout{20'000};
  /// A body without `Content-Length` that goes past this is refused (a
  /// length above `largest_clip` is refused from the head).
  std::uint64_t largest = largest_clip;
};

/// Fetches `address` ("http://host:port/path") with one HTTP/1.1 GET and
/// stores the body in a new file of `folder` (made with its parents when
/// missing) named from the current time. The outcome is the `clip` line:
/// `path` and the bytes on success; on a failure its text and the bytes
/// received, and no file is left behind. Blocks for as long as the transfer
/// lasts; a peer silent for `limits.receive_timeout` ends it.
Event::Clip run(const std::string& address, const std::filesystem::path& folder, const Limits& limits = {});

}  // namespace clip_download

/// The Player's downloader: each start spawns a detached thread `clip` that
/// runs `clip_download::run` and writes its `clip` line. A thread that cannot
/// be started writes the line itself with the system's error.
class ThreadClipDownloader final : public ClipDownloader {
 public:
  void start(const std::string& address, const std::filesystem::path& clips_dir) override;
};

}  // namespace brindlet_player
