// A fresh folder per test, removed when the test ends, and small file helpers.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace update_test {

/// A new empty folder under the test's temporary folder, named by `label` and
/// the process number; removed with everything in it when it goes.
class Scratch {
 public:
  explicit Scratch(std::string_view label);
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

/// Writes `bytes` to `path` (replacing it), or throws.
void put(const std::filesystem::path& path, std::string_view bytes);
/// The whole file, or "" when it cannot be read.
std::string slurp(const std::filesystem::path& path);

}  // namespace update_test
