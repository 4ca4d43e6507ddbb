// The tray's picture decoder over any bytes: never a crash, and a picture it
// gives is within the size limit and exactly width × height × 4 bytes.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "brindlet_shell/tray.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brindlet_shell::tray;
  const auto picture = decode_icon(std::span<const std::uint8_t>(data, size));
  if (!picture) return 0;
  if (picture->width == 0 || picture->height == 0 || picture->width > kMaxPictureSide ||
      picture->height > kMaxPictureSide) {
    std::abort();
  }
  if (picture->rgba.size() != std::size_t{picture->width} * picture->height * 4) std::abort();
  return 0;
}
