#include "brindlet_update/files.hpp"

#include "posix_file.hpp"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

namespace brindlet_update {

namespace fs = std::filesystem;

fs::path temporary_of(const fs::path& path) {
  fs::path out = path;
  out.replace_extension("tmp");
  return out;
}

std::expected<fs::path, IoError> write_temporary(const fs::path& path, std::string_view bytes) {
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(IoError::of(ec.value()));
  }
  const fs::path temporary = temporary_of(path);
  // A fresh file each time: a temporary left by an earlier write (or a link
  // put in its place) is removed, never written through, and the new one is
  // made with mode 0600 whatever the old one had.
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) return std::unexpected(posix::last_error());
  posix::Fd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return std::unexpected(posix::last_error());
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  if (auto written = posix::write_all(file.get(), {data, bytes.size()}); !written) {
    return std::unexpected(written.error());
  }
  if (auto synced = posix::sync(file.get()); !synced) return std::unexpected(synced.error());
  if (auto closed = file.close(); !closed) return std::unexpected(closed.error());
  return temporary;
}

std::expected<void, IoError> write_atomically(const fs::path& path, std::string_view bytes) {
  auto temporary = write_temporary(path, bytes);
  if (!temporary) return std::unexpected(temporary.error());
  if (std::rename(temporary->c_str(), path.c_str()) != 0) return std::unexpected(posix::last_error());
  return posix::sync_folder_of(path);
}

}  // namespace brindlet_update
