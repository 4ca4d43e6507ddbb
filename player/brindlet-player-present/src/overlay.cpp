#include <brindlet_player_present/overlay.hpp>

#include <cstring>

namespace brindlet_player_present {

void OverlayLayer::store(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> pixels) {
  // Another holder may be uploading the old buffer right now: never write into
  // a buffer that is not ours alone.
  if (!pixels_ || pixels_.use_count() > 1) pixels_ = std::make_shared<std::vector<std::uint8_t>>();
  // Sized, then copied with memcpy: a range assignment copies through
  // memmove, which a sanitized build runs byte by byte.
  pixels_->resize(pixels.size());
  if (!pixels.empty()) std::memcpy(pixels_->data(), pixels.data(), pixels.size());
  width_ = width;
  height_ = height;
  ++generation_;
}

}  // namespace brindlet_player_present
