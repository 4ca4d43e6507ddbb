/*
 * Sets up a renderer on software rasterising, and a texture behind a framebuffer whose bytes are
 * copied out with the rows flipped. The target issues GL calls in its constructor and destructor,
 * so a context must be current from before it is made until after it is gone.
 */
#include "support/gl_target.hpp"

#include "support/gl_context.hpp"

#define GL_GLEXT_PROTOTYPES 1
#include <GL/glcorearb.h>

#include <algorithm>
#include <cstdlib>

namespace brindlet_player_present::testing {

std::unique_ptr<Renderer> software_renderer(std::string& why) {
  ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  // Both variables are set before the context exists, since Mesa reads them while its driver
  // starts.
  draw_on_one_thread();
  auto renderer = Renderer::create_offscreen();
  if (!renderer) {
    why = renderer.error().text();
    return nullptr;
  }
  // Pins just the libraries loaded at this moment, so it has to follow the renderer's creation.
  keep_mesa_loaded();
  return std::make_unique<Renderer>(std::move(*renderer));
}

DrawTarget::DrawTarget(int width, int height) : width_(width), height_(height) {
  glGenTextures(1, &texture_);
  glBindTexture(GL_TEXTURE_2D, texture_);
  // Allocates without data: the pixels are undefined until something clears or draws them.
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  glGenFramebuffers(1, &framebuffer_);
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture_, 0);
}

DrawTarget::~DrawTarget() {
  glDeleteFramebuffers(1, &framebuffer_);
  glDeleteTextures(1, &texture_);
}

std::vector<std::uint8_t> DrawTarget::read() const {
  std::vector<std::uint8_t> rows(static_cast<std::size_t>(width_) * height_ * 4);
  // Draws may have bound another framebuffer, so the read binds its own and leaves it bound.
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, width_, height_, GL_RGBA, GL_UNSIGNED_BYTE, rows.data());
  std::vector<std::uint8_t> top_down(rows.size());
  const std::size_t row = static_cast<std::size_t>(width_) * 4;
  for (int y = 0; y < height_; ++y)
    std::copy_n(rows.begin() + static_cast<std::ptrdiff_t>(row * (height_ - 1 - y)), row,
                top_down.begin() + static_cast<std::ptrdiff_t>(row * y));
  return top_down;
}

}  // namespace brindlet_player_present::testing
