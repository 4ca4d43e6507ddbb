// The Player's window as a `FrameSurface` on OpenGL: the back buffer of the
// window's default framebuffer, swapped by SDL.
#include <brindlet_player_present/presenter.hpp>

#include <SDL.h>

namespace brindlet_player_present {

namespace {

class WindowFrames final : public FrameSurface {
 public:
  explicit WindowFrames(SDL_Window* window) : window_(window) {}

  Texture acquire() override {
    // GL always has a back buffer; a window that shows nothing would still
    // swap, so minimised and hidden windows and empty drawables count as
    // occluded, as a layer that hands out no drawable would.
    const Uint32 flags = SDL_GetWindowFlags(window_);
    if ((flags & (SDL_WINDOW_MINIMIZED | SDL_WINDOW_HIDDEN)) != 0) return {Outcome::occluded, 0};
    int width = 0;
    int height = 0;
    SDL_GL_GetDrawableSize(window_, &width, &height);
    if (width <= 0 || height <= 0) return {Outcome::occluded, 0};
    return {Outcome::success, 0};
  }

  void present(unsigned) override { SDL_GL_SwapWindow(window_); }

 private:
  SDL_Window* window_;
};

}  // namespace

std::unique_ptr<FrameSurface> window_frames(SDL_Window* window) { return std::make_unique<WindowFrames>(window); }

}  // namespace brindlet_player_present
