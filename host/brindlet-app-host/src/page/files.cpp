/*
 * Opens one regular file inside a folder and reads it by offset, reducing every error to either
 * "not here" or a shortage. open_page_file opens the folder, lets open_beneath resolve the path
 * under it, then checks type and size on the descriptor it got. On success that descriptor passes
 * to a PageFile, which serves the reads and closes it when destroyed.
 */
#include "files.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace brindlet_app_host::page {

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Opens `relative` below the directory `dir`: the kernel refuses every step
// that would resolve outside it, symbolic links and ".." included.
int open_beneath(int dir, const std::string& relative) {
  open_how how{};
  // O_NONBLOCK keeps the open of a FIFO with no writer from hanging the pool thread; the file type
  // is known only after the open.
  how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, dir, relative.c_str(), &how, sizeof how);
  if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);

  // Kernels without openat2: walk the components and follow no symbolic link.
  int current = ::dup(dir);
  std::string_view rest = relative;
  while (current >= 0) {
    const std::size_t slash = rest.find('/');
    const std::string part(rest.substr(0, slash));
    const bool last = slash == std::string_view::npos;
    int next = -1;
    if (!part.empty() && part != "..") {
      // O_NOFOLLOW makes this walk stricter than openat2 above, which still follows relative links
      // that stay inside the folder; here they are refused too.
      const int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK |
                        (last ? 0 : O_DIRECTORY);
      next = ::openat(current, part.c_str(), flags);
    }
    ::close(current);
    if (last || next < 0) return next;
    current = next;
    rest.remove_prefix(slash + 1);
  }
  return -1;
}

// Errors that say the system is short of something rather than anything
// about the file.
FileFailure failure_of(int error) {
  switch (error) {
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case ENOBUFS:
      return FileFailure::shortage;
    default:
      return FileFailure::not_here;
  }
}

}  // namespace

PageFile::~PageFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::size_t, FileFailure> PageFile::read_at(std::uint64_t offset,
                                                         std::span<char> into) const {
  // pread takes the offset itself, so holders share no file position. It may return fewer bytes
  // than asked, and write_file advances by the count it gets.
  while (true) {
    const ssize_t n = ::pread(fd_, into.data(), into.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(failure_of(errno));
  }
}

std::expected<std::shared_ptr<const PageFile>, FileFailure> open_page_file(
    const std::filesystem::path& folder, const std::string& relative) {
  if (relative.empty()) return std::unexpected(FileFailure::not_here);
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::unexpected(failure_of(errno));
  const int fd = open_beneath(dir.get(), relative);
  if (fd < 0) return std::unexpected(failure_of(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // close may overwrite errno, so it is saved first.
    const int error = errno;
    ::close(fd);
    return std::unexpected(failure_of(error));
  }
  // A read-only open also succeeds on a directory, so the type has to be checked here.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(FileFailure::not_here);
  }
  return std::make_shared<const PageFile>(fd, static_cast<std::uint64_t>(st.st_size));
}

}  // namespace brindlet_app_host::page
