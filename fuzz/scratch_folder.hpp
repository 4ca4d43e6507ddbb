// A folder of the fuzz process's own in the temporary folder: made on first
// use, and removed with all it holds when the process ends, so that replays
// and fuzzing runs leave nothing behind.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

class FuzzScratchFolder {
 public:
  explicit FuzzScratchFolder(std::string prefix) : prefix_(std::move(prefix)) {}
  FuzzScratchFolder(const FuzzScratchFolder&) = delete;
  FuzzScratchFolder& operator=(const FuzzScratchFolder&) = delete;
  ~FuzzScratchFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }

  const std::filesystem::path& path() {
    if (path_.empty()) {
      std::string name = (std::filesystem::temp_directory_path() / (prefix_ + "XXXXXX")).string();
      if (::mkdtemp(name.data()) == nullptr) std::abort();
      path_ = name;
    }
    return path_;
  }

 private:
  std::string prefix_;
  std::filesystem::path path_;
};
