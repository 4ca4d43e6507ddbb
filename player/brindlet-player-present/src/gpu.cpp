/*
 * Starts an OpenGL 3.3 core context, either on an SDL window or through EGL's surfaceless platform
 * with no window at all, and hands it out behind the Gpu interface. Both ways end in the same
 * step: with the new context current, the adapter name is read and the 16-bit texture formats are
 * tried. A failure on the way comes back as a NoAdapter error, and the half-built object's
 * destructor releases what it had. On success the context is still current on the calling thread.
 * The window surface keeps no state and acts on whichever context is current.
 */
#include <brindlet_player_present/gpu.hpp>

// Has to come before glcorearb.h, which declares the gl functions as callable prototypes only when
// this is defined.
#define GL_GLEXT_PROTOTYPES 1
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/glcorearb.h>
#include <SDL.h>

#include <fmt/format.h>

namespace brindlet_player_present {

namespace {

PresentError no_adapter(std::string text) { return {PresentError::Kind::NoAdapter, std::move(text)}; }

std::string gl_text(GLenum name) {
  const auto* text = reinterpret_cast<const char*>(glGetString(name));
  return text != nullptr ? text : "";
}

/// Whether a texture of `internal` can be made with 16 bits a channel.
bool norm16(GLint internal, GLenum format) {
  // Errors left by earlier calls are drained first, since the check below must see only those of
  // this attempt.
  while (glGetError() != GL_NO_ERROR) {
  }
  GLuint texture = 0;
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  // The null pointer allocates the single texel without uploading anything.
  glTexImage2D(GL_TEXTURE_2D, 0, internal, 1, 1, 0, format, GL_UNSIGNED_SHORT, nullptr);
  GLint red = 0;
  glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_RED_SIZE, &red);
  // No error is not proof enough: a driver may store the texture at a lower precision than asked.
  // A red size of 8, for example, is refused although the call succeeded.
  const bool ok = glGetError() == GL_NO_ERROR && red == 16;
  glBindTexture(GL_TEXTURE_2D, 0);
  glDeleteTextures(1, &texture);
  return ok;
}

/// The checks every new context passes, with its adapter name read.
std::expected<void, PresentError> finish_start(std::string& adapter_name) {
  adapter_name = gl_text(GL_RENDERER);
  return check_gpu(read_gpu_capabilities());
}

// Owns the context but only borrows the window, which must outlive this object because the
// destructor still uses it.
class SdlGpu final : public Gpu {
 public:
  SdlGpu(SDL_Window* window, SDL_GLContext context) : window_(window), context_(context) {}
  ~SdlGpu() override {
    // Unbinds only its own context, so another one current on this thread stays current.
    if (SDL_GL_GetCurrentContext() == context_) SDL_GL_MakeCurrent(window_, nullptr);
    SDL_GL_DeleteContext(context_);
  }
  bool make_current(std::string& why) override {
    if (SDL_GL_MakeCurrent(window_, context_) == 0) return true;
    why = SDL_GetError();
    return false;
  }
  void release_current() override { SDL_GL_MakeCurrent(window_, nullptr); }
  bool has_window() const override { return true; }
  std::string& name() { return adapter_name_; }

 private:
  SDL_Window* window_;
  SDL_GLContext context_;
};

// Empty until open() succeeds. The destructor copes with an open() that stopped at any step, so a
// failed object can simply be dropped.
class EglGpu final : public Gpu {
 public:
  ~EglGpu() override {
    if (display_ == EGL_NO_DISPLAY) return;
    if (eglGetCurrentContext() == context_) eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    if (context_ != EGL_NO_CONTEXT) eglDestroyContext(display_, context_);
    // The surfaceless display is one per process, shared by every context on
    // it: terminating it here would end the others' too, so it stays.
  }
  bool make_current(std::string& why) override {
    if (eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, context_) == EGL_TRUE) return true;
    why = fmt::format("eglMakeCurrent failed (0x{:x})", eglGetError());
    return false;
  }
  void release_current() override { eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT); }
  bool has_window() const override { return false; }
  std::string& name() { return adapter_name_; }

  std::expected<void, PresentError> open() {
    auto get_display = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
    if (get_display == nullptr) return std::unexpected(no_adapter("EGL has no eglGetPlatformDisplayEXT"));
    display_ = get_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    if (display_ == EGL_NO_DISPLAY) return std::unexpected(no_adapter("EGL has no surfaceless platform"));
    if (eglInitialize(display_, nullptr, nullptr) != EGL_TRUE) {
      // Forgets the display that did not initialise, so the destructor returns early and makes no
      // EGL calls on it.
      display_ = EGL_NO_DISPLAY;
      return std::unexpected(no_adapter(fmt::format("eglInitialize failed (0x{:x})", eglGetError())));
    }
    // EGL creates contexts for the API bound to the thread, which is OpenGL ES by default, so this
    // must precede eglCreateContext.
    if (eglBindAPI(EGL_OPENGL_API) != EGL_TRUE) return std::unexpected(no_adapter("EGL offers no desktop OpenGL"));
    const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_CONTEXT_MINOR_VERSION, 3,
                                 EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT, EGL_NONE};
    // No config is needed because the context is never bound to an EGL surface.
    context_ = eglCreateContext(display_, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attributes);
    if (context_ == EGL_NO_CONTEXT)
      return std::unexpected(no_adapter(fmt::format("no OpenGL 3.3 core context (0x{:x})", eglGetError())));
    std::string why;
    if (!make_current(why)) return std::unexpected(no_adapter(why));
    return {};
  }

 private:
  EGLDisplay display_ = EGL_NO_DISPLAY;
  EGLContext context_ = EGL_NO_CONTEXT;
};

class GlWindowSurface final : public Surface {
 public:
  SurfaceCapabilities capabilities() override {
    SurfaceCapabilities offered;
    GLint red = 0;
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    // If the query fails, red stays 0 and the 8-bit format is reported below; only a size of
    // exactly 10 selects Rgb10a2Unorm.
    glGetFramebufferAttachmentParameteriv(GL_FRAMEBUFFER, GL_BACK_LEFT, GL_FRAMEBUFFER_ATTACHMENT_RED_SIZE, &red);
    while (glGetError() != GL_NO_ERROR) {
    }
    offered.formats.push_back(red == 10 ? SurfaceFormat::Rgb10a2Unorm : SurfaceFormat::Rgba8Unorm);
    offered.present_modes.push_back(SwapMode::Fifo);
    // Immediate is offered when the driver takes interval 0; the interval in
    // force is put back, so asking changes nothing.
    const int before = SDL_GL_GetSwapInterval();
    if (SDL_GL_SetSwapInterval(0) == 0) offered.present_modes.push_back(SwapMode::Immediate);
    SDL_GL_SetSwapInterval(before);
    return offered;
  }

  std::expected<void, std::string> configure(const SurfaceConfiguration& configuration) override {
    // A stale error would otherwise be taken for a failure of this configuration by the check at
    // the end.
    while (glGetError() != GL_NO_ERROR) {
    }
    // The default framebuffer follows the window's size by itself; the swap
    // interval is the one setting the configuration carries over.
    // FIFO is chosen without asking whether the driver can set the interval: a
    // driver without swap control (Xvfb's GLX) presents as it always does.
    // Immediate is offered only where interval 0 was taken, so its refusal is
    // a real failure.
    const int interval = configuration.present_mode == SwapMode::Immediate ? 0 : 1;
    if (SDL_GL_SetSwapInterval(interval) != 0 && interval != 1) return std::unexpected(std::string(SDL_GetError()));
    glViewport(0, 0, static_cast<GLsizei>(configuration.width), static_cast<GLsizei>(configuration.height));
    if (const GLenum error = glGetError(); error != GL_NO_ERROR)
      return std::unexpected(fmt::format("OpenGL error 0x{:04x}", error));
    return {};
  }

  DisplayReport display() override { return {}; }
};

}  // namespace

std::expected<void, PresentError> check_gpu(const GpuCapabilities& capabilities) {
  if (!capabilities.norm16_textures)
    return std::unexpected(no_adapter("no 16-bit normalized textures (10-bit pictures)"));
  return {};
}

GpuCapabilities read_gpu_capabilities() {
  GpuCapabilities capabilities;
  // Both the one-channel and the two-channel format must pass; the second is not tried once the
  // first has failed. Needs a current context.
  capabilities.norm16_textures = norm16(GL_R16, GL_RED) && norm16(GL_RG16, GL_RG);
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &capabilities.max_texture_size);
  return capabilities;
}

std::expected<std::unique_ptr<Gpu>, PresentError> start_gpu(SDL_Window* window) {
  if (window == nullptr) return std::unexpected(no_adapter("no window"));
  // SDL reads these attributes when it creates the context, so they are set beforehand.
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_GLContext context = SDL_GL_CreateContext(window);
  if (context == nullptr) return std::unexpected(no_adapter(SDL_GetError()));
  // From here the object owns the context, and the error returns below delete it.
  auto gpu = std::make_unique<SdlGpu>(window, context);
  std::string why;
  if (!gpu->make_current(why)) return std::unexpected(no_adapter(why));
  if (auto checked = finish_start(gpu->name()); !checked) return std::unexpected(checked.error());
  return gpu;
}

std::expected<std::unique_ptr<Gpu>, PresentError> start_offscreen_gpu() {
  auto gpu = std::make_unique<EglGpu>();
  if (auto opened = gpu->open(); !opened) return std::unexpected(opened.error());
  if (auto checked = finish_start(gpu->name()); !checked) return std::unexpected(checked.error());
  return gpu;
}

std::unique_ptr<Surface> gpu_surface(SDL_Window*, Gpu&) { return std::make_unique<GlWindowSurface>(); }

}  // namespace brindlet_player_present
