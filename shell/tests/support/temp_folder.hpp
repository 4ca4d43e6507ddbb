// A fresh folder under /tmp, removed with its content at the end of the test.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace brindlet_shell::test_support {

struct TempFolder {
  TempFolder() {
    std::string pattern = "/tmp/brindlet-shell-XXXXXX";
    if (::mkdtemp(pattern.data())) path = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  /// A data root below this folder whose `shell/shell.sock` path is exactly
  /// `socket_path_bytes` long.
  [[nodiscard]] std::filesystem::path root_for_socket_path(std::size_t socket_path_bytes) const {
    const std::size_t tail = std::string("/shell/shell.sock").size();
    const std::size_t base = path.string().size() + 1;  // the folder and a "/"
    return path / std::string(socket_path_bytes - tail - base, 'r');
  }

  std::filesystem::path path;
};

}  // namespace brindlet_shell::test_support
