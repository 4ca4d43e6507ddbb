// An off-screen RGBA8 target for draws through a framebuffer, read back from
// the top row down. Only for tests, on a current 3.3 core context.
#pragma once

#include <brindlet_player_present/renderer.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace brindlet_player_present::testing {

/// A renderer on an off-screen context of Mesa's software rasteriser, with
/// Mesa kept loaded; null with the reason in `why` where none can be made.
std::unique_ptr<Renderer> software_renderer(std::string& why);

class DrawTarget {
 public:
  DrawTarget(int width, int height);
  ~DrawTarget();
  DrawTarget(const DrawTarget&) = delete;
  DrawTarget& operator=(const DrawTarget&) = delete;

  unsigned framebuffer() const { return framebuffer_; }
  std::uint32_t width() const { return static_cast<std::uint32_t>(width_); }
  std::uint32_t height() const { return static_cast<std::uint32_t>(height_); }
  /// RGBA bytes, top row first.
  std::vector<std::uint8_t> read() const;

 private:
  int width_;
  int height_;
  unsigned texture_ = 0;
  unsigned framebuffer_ = 0;
};

}  // namespace brindlet_player_present::testing
