/*
 * Publishes the codecs this computer can decode as decoders.json in a given folder. The text goes
 * to a temporary file beside the target, is flushed to storage and then renamed over it, so a
 * reader finds the old file or the complete new one. A failure to write or rename becomes one line
 * on standard error; the caller is not told.
 */
#include "brindlet_player/decoder_list.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

namespace brindlet_player {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// Writes all of `text` to a new or truncated `path` and flushes it to storage.
std::error_code write_synced(const std::filesystem::path& path, std::string_view text) {
  // O_TRUNC clears what an earlier process with the same pid may have left, and O_NOFOLLOW makes
  // the open fail if the name is a symbolic link.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return last_error();
  std::error_code error;
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno, so it gets an error of its own.
      error = n < 0 ? last_error() : std::make_error_code(std::errc::io_error);
      break;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  if (!error && ::fsync(fd) != 0) error = last_error();
  // The descriptor is closed on every path, but a close error is kept only if nothing failed
  // before it.
  if (::close(fd) != 0 && !error) error = last_error();
  return error;
}

// The folder's own entry must reach storage too, or a crash may lose the rename.
void sync_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

void report(const std::error_code& error) {
  const std::string line = fmt::format("brindlet-player: decoders.json: {}\n", error.message());
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

// The order is fixed here, not by the input: entries for av1 and then h264 give
// {"codecs":["h264","av1"]}. A codec listed twice appears once, one without profiles is left out,
// and no decoders give an empty array.
std::string DecoderList::text(std::span<const DecodableCodec> decoders) {
  std::string out = R"({"codecs":[)";
  bool first = true;
  for (std::string_view codec : {"h264", "hevc", "av1"}) {
    bool decodes = false;
    for (const auto& d : decoders) decodes = decodes || (d.codec == codec && !d.profiles.empty());
    if (!decodes) continue;
    if (!first) out += ',';
    first = false;
    out += '"';
    out += codec;
    out += '"';
  }
  out += "]}";
  return out;
}

void DecoderList::write(const std::filesystem::path& folder, std::span<const DecodableCodec> decoders) {
  // The pid keeps two running players from writing the same temporary file, and the shared folder
  // lets the rename replace the target in one step.
  const auto temporary = folder / fmt::format(".decoders.json.{}.tmp", ::getpid());
  if (auto error = write_synced(temporary, text(decoders))) {
    report(error);
    return;
  }
  std::error_code error;
  std::filesystem::rename(temporary, folder / "decoders.json", error);
  if (error) {
    report(error);
    return;
  }
  sync_folder(folder);
}

}  // namespace brindlet_player
