// Feeds the scratch clipboard file ("copy") to the scratch store, and the same bytes
// to the rich item reader. Nothing may crash; an accepted item stays within the
// limit with a known format, an accepted rich item unpacks, and a rich item that
// unpacks packs back to the same bytes.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "brindlet_pipeline/clipboard.hpp"

using namespace brindlet_pipeline;

namespace {

const std::filesystem::path& folder() {
  static const std::filesystem::path path = [] {
    char tmpl[] = "/tmp/scratch-fuzz-XXXXXX";
    if (!mkdtemp(tmpl)) __builtin_trap();
    return std::filesystem::path(tmpl);
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    std::ofstream out(folder() / "copy", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  ScratchStore store(folder());
  auto changed = store.changed();
  if (changed && *changed == ClipChange::changed) {
    if (auto item = store.read()) {
      const auto f = static_cast<std::uint8_t>(item->format);
      if (f < 1 || f > 5 || item->bytes.size() > clip_item_limit) __builtin_trap();
      if (item->bytes.size() != (size >= 10 ? size - 10 : 0)) __builtin_trap();
      if (item->format == ClipFormat::rich && !unpack_rich(item->bytes)) __builtin_trap();
    }
  }
  // The same serial again is never news.
  if (changed && store.changed() != ClipChange::unchanged) __builtin_trap();

  auto parts = unpack_rich(std::span(data, size));
  if (parts) {
    if (pack_rich(parts->text, parts->other, parts->other_bytes) != std::vector<std::uint8_t>(data, data + size)) {
      __builtin_trap();
    }
  }
  return 0;
}
