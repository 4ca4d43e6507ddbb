// The process's standard descriptors, made safe before the entry opens files.
#include "brindlet_app_host/entry.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace brindlet_app_host::main {

std::expected<void, std::error_code> open_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lower descriptors are open by now, so open gives `fd` itself.
    int opened = ::open("/dev/null", (fd == 0 ? O_RDONLY : O_WRONLY) | O_NOCTTY);
    if (opened < 0) return std::unexpected(std::error_code(errno, std::system_category()));
    if (opened != fd) {
      int r = ::dup2(opened, fd);
      int e = errno;
      ::close(opened);
      if (r < 0) return std::unexpected(std::error_code(e, std::system_category()));
    }
  }
  return {};
}

}  // namespace brindlet_app_host::main
