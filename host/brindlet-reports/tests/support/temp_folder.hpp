// A fresh folder for one test, removed with everything in it afterwards.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace brindlet_reports::testing {

class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

/// One reports folder for the whole test process ("reports" in a temporary
/// folder, made), written into the process-wide setup with `program` at the
/// first call; later calls give the same folder.
const std::filesystem::path& process_reports_folder(std::string_view program);

/// Writes `bytes` to `path` (made or replaced).
void write_file(const std::filesystem::path& path, std::string_view bytes);
/// The content of `path`, or "<missing>" when it cannot be read.
std::string read_file(const std::filesystem::path& path);

}  // namespace brindlet_reports::testing
