// The GPU the Player draws with: an OpenGL 3.3 core context, made on the
// Player's SDL window (or, where there is no display, off-screen through EGL
// without any surface), and the window's default framebuffer as its surface.
//
// A GL context is current on one thread at a time. It is made on the main
// thread, released there, and made current again by the presenting thread,
// which then owns it; every call below that touches GL runs where the context
// is current.
#pragma once

#include <brindlet_player_present/present_error.hpp>
#include <brindlet_player_present/surface.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

struct SDL_Window;

namespace brindlet_player_present {

/// What GPU start checks of a fresh context.
struct GpuCapabilities {
  /// Whether R16 and RG16 unsigned-normalised textures can be made and sampled
  /// (10-bit pictures are imported into them).
  bool norm16_textures = false;
  std::int32_t max_texture_size = 0;
};

/// The start refusal for a context lacking what presentation needs:
/// `PresentError::NoAdapter` "no 16-bit normalized textures (10-bit
/// pictures)" without 16-bit textures; nothing otherwise.
std::expected<void, PresentError> check_gpu(const GpuCapabilities& capabilities);

/// Reads the capabilities of the current context.
GpuCapabilities read_gpu_capabilities();

/// One OpenGL context and the drawable it was made for.
class Gpu {
 public:
  virtual ~Gpu() = default;
  /// Makes the context current on the calling thread; false with the reason
  /// in `why` when the platform refuses.
  virtual bool make_current(std::string& why) = 0;
  /// Leaves the context current on no thread, so another can take it.
  virtual void release_current() = 0;
  /// The GL_RENDERER text read at start ("llvmpipe (LLVM 15.0.6, 256 bits)").
  const std::string& adapter_name() const { return adapter_name_; }
  /// The back end's name, for the start-up line.
  static constexpr const char* kBackend = "OpenGL";
  /// Whether it draws into a window (else only into off-screen targets).
  virtual bool has_window() const = 0;

 protected:
  std::string adapter_name_;
};

/// GPU start on `window` (made with SDL_WINDOW_OPENGL): an OpenGL 3.3 core
/// context, current on the calling thread. Failures are
/// `PresentError::NoAdapter` with SDL's or GL's text, or the 16-bit texture
/// refusal of `check_gpu`.
std::expected<std::unique_ptr<Gpu>, PresentError> start_gpu(SDL_Window* window);

/// GPU start without a display: a 3.3 core context on EGL's surfaceless
/// platform, current on the calling thread.
std::expected<std::unique_ptr<Gpu>, PresentError> start_offscreen_gpu();

/// The window's default framebuffer as a `Surface`: it offers the format of
/// its colour buffer, FIFO (swap interval 1) and Immediate (swap interval 0)
/// where the driver takes it, never Mailbox. A configuration sets the swap
/// interval; a GL or SDL error while doing so refuses it. It reports nothing
/// of the display (X11 has no SDR white or EDR values), so the facts are the
/// defaults. Use where `gpu` is current.
std::unique_ptr<Surface> gpu_surface(SDL_Window* window, Gpu& gpu);

/// The layer switch of a platform without HDR output: nothing to do.
class NoHdrSink final : public HdrSink {
 public:
  void set_layer_hdr(bool) override {}
};

}  // namespace brindlet_player_present
