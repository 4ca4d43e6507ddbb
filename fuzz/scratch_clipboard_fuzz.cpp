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

#include "brindlet_media/clipboard.hpp"
#include "scratch_folder.hpp"

using namespace brindlet_media::clipboard;

namespace {

const std::filesystem::path& folder() {
  static FuzzScratchFolder scratch("scratch-fuzz-");
  return scratch.path();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    std::ofstream out(folder() / "copy", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  ScratchStore store(folder());
  auto changed = store.changed();
  if (changed && *changed) {
    auto read = store.read();
    if (!read) __builtin_trap();
    if (const auto& item = *read) {
      const auto f = static_cast<std::uint8_t>(item->format);
      if (!is_format(f) || item->data.empty() || item->data.size() > max_item) __builtin_trap();
      if (item->data.size() != (size >= 10 ? size - 10 : 0)) __builtin_trap();
      if (item->format == ClipFormat::Rich && !item->unpack_rich()) __builtin_trap();
    }
  }
  // The same sequence again is never news.
  if (changed && store.changed() != false) __builtin_trap();

  auto parts = unpack_rich(std::span(data, size));
  if (parts) {
    auto packed = ClipItem::pack_rich(parts->inner, parts->text, parts->rest);
    if (!packed || packed->data != std::vector<std::uint8_t>(data, data + size)) __builtin_trap();
  }
  return 0;
}
