// Whether a path lies inside a folder, by its written parts.
#pragma once

#include <algorithm>
#include <filesystem>

namespace brindlet_update::paths {

/// Whether `p` is `root` or lies below it, compared part by part as written:
/// no link is followed and "/a/bc" does not lie inside "/a/b".
inline bool within(const std::filesystem::path& root, const std::filesystem::path& p) {
  return std::mismatch(root.begin(), root.end(), p.begin(), p.end()).first == root.end();
}

}  // namespace brindlet_update::paths
