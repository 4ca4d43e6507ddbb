// An OpenGL 3.3 core context on Mesa's software rasteriser for the shader
// tests: either through EGL without any surface (no display needed), or
// through SDL's GLX in a hidden window on an X server the test starts itself.
// Only for tests.
#pragma once

#include <memory>
#include <string>

namespace brindlet_player_present::testing {

enum class GlContextKind { EglSurfaceless, SdlXvfb };

/// Keeps Mesa's driver libraries loaded until the process ends (SDL and
/// eglTerminate unload them, and the driver's leftovers would then read as
/// leaks). Call once a context of the library under test is current.
void keep_mesa_loaded();

/// Has llvmpipe draw on the calling thread alone (LP_NUM_THREADS=0, unless
/// set already). Call before the first context is made.
void draw_on_one_thread();

/// "egl_surfaceless" or "sdl_xvfb", for test names.
std::string gl_context_name(GlContextKind kind);

/// A current context, released (and its X server stopped) when dropped.
class GlContext {
 public:
  virtual ~GlContext() = default;
  /// The GL_RENDERER string, "llvmpipe (...)" here.
  std::string renderer() const;

  /// A context of `kind`, current on this thread; null with the reason in
  /// `why` when it cannot be made (no Xvfb installed, no EGL platform).
  static std::unique_ptr<GlContext> open(GlContextKind kind, std::string& why);
};

}  // namespace brindlet_player_present::testing
