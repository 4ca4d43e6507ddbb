// What the companions' tests share.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>

namespace brindlet_player::testing {

/// A fresh folder under the system's temporary folder, removed with its
/// contents at the end of the test.
struct TempDir {
  TempDir() {
    std::string name = (std::filesystem::temp_directory_path() / "brindlet-companions-XXXXXX").string();
    path = ::mkdtemp(name.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::filesystem::path path;
};

}  // namespace brindlet_player::testing
