// The applier's unpacking of packages over any bytes: never a crash, nothing
// ever written beside the destination folder, and a package that unpacks
// holds no link that leads out of it.
#include "brindlet_update/bundle.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "scratch_folder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace fs = std::filesystem;
  static FuzzScratchFolder scratch("brindlet-fuzz-unpack-");
  const fs::path& root = scratch.path();
  const fs::path package = root / "p.zip";
  const fs::path box = root / "box";
  const fs::path dest = box / "dest";
  std::error_code ec;
  fs::remove_all(box, ec);
  fs::create_directories(dest);
  {
    std::ofstream out(package, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const bool ok = brindlet_update::system_bundle_tools().unpack(package, dest);
  for (const auto& entry : fs::directory_iterator(box)) {
    if (entry.path().filename() != "dest") std::abort();
  }
  if (ok) {
    const fs::path top = fs::canonical(dest);
    for (auto it = fs::recursive_directory_iterator(dest); it != fs::recursive_directory_iterator(); ++it) {
      if (!it->is_symlink()) continue;
      const fs::path target = fs::weakly_canonical(it->path());
      if (std::mismatch(top.begin(), top.end(), target.begin(), target.end()).first != top.end()) std::abort();
    }
  }
  fs::remove_all(box, ec);
  return 0;
}
