#include "support/gl_context.hpp"

#include <brindlet_capture_mac_testing/xvfb.hpp>

#define GL_GLEXT_PROTOTYPES 1
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/glcorearb.h>
#include <SDL.h>

#include <dlfcn.h>
#include <link.h>

#include <cstdlib>
#include <string>
#include <vector>

// SDL's X11 video keeps a D-Bus connection it never frees.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }

namespace brindlet_player_present::testing {
namespace {

/// Keeps Mesa's driver libraries loaded until the process ends. SDL (with its
/// last window) and eglTerminate unload them, and the driver's leftover
/// allocations would then read as leaks of whatever library sits below their
/// addresses.
void pin_mesa() {
  std::vector<std::string> loaded;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* out) {
        const std::string name = info->dlpi_name != nullptr ? info->dlpi_name : "";
        if (name.find("_mesa.so") != std::string::npos || name.find("_dri.so") != std::string::npos)
          static_cast<std::vector<std::string>*>(out)->push_back(name);
        return 0;
      },
      &loaded);
  for (const std::string& name : loaded) {
    if (void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE)) dlclose(handle);
  }
}

class EglContext final : public GlContext {
 public:
  ~EglContext() override {
    if (display_ != EGL_NO_DISPLAY) {
      eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
      if (context_ != EGL_NO_CONTEXT) eglDestroyContext(display_, context_);
      eglTerminate(display_);
    }
  }

  bool open(std::string& why) {
    auto get_display = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
    if (get_display == nullptr) {
      why = "no eglGetPlatformDisplayEXT";
      return false;
    }
    display_ = get_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    if (display_ == EGL_NO_DISPLAY || eglInitialize(display_, nullptr, nullptr) != EGL_TRUE) {
      display_ = EGL_NO_DISPLAY;
      why = "no surfaceless EGL display";
      return false;
    }
    if (eglBindAPI(EGL_OPENGL_API) != EGL_TRUE) {
      why = "EGL without desktop OpenGL";
      return false;
    }
    const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_CONTEXT_MINOR_VERSION, 3,
                                 EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT, EGL_NONE};
    context_ = eglCreateContext(display_, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attributes);
    if (context_ == EGL_NO_CONTEXT) {
      why = "cannot create an OpenGL 3.3 core context";
      return false;
    }
    if (eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, context_) != EGL_TRUE) {
      why = "cannot make the context current";
      return false;
    }
    pin_mesa();
    return true;
  }

 private:
  EGLDisplay display_ = EGL_NO_DISPLAY;
  EGLContext context_ = EGL_NO_CONTEXT;
};

class SdlContext final : public GlContext {
 public:
  ~SdlContext() override {
    if (context_ != nullptr) SDL_GL_DeleteContext(context_);
    if (window_ != nullptr) SDL_DestroyWindow(window_);
    if (started_) SDL_Quit();
  }

  bool open(std::string& why) {
    const auto exe = brindlet_capture_mac::testing::find_xvfb();
    if (!exe) {
      why = "Xvfb is not installed";
      return false;
    }
    if (!server_.start(*exe, "640x480x24")) {
      why = "Xvfb did not start";
      return false;
    }
    ::setenv("DISPLAY", server_.display.c_str(), 1);
    SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11");
    if (SDL_Init(SDL_INIT_VIDEO) != 0) {
      why = std::string("SDL: ") + SDL_GetError();
      return false;
    }
    started_ = true;
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    window_ = SDL_CreateWindow("brindlet-player-present test", 0, 0, 64, 64, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
    if (window_ == nullptr) {
      why = std::string("SDL window: ") + SDL_GetError();
      return false;
    }
    context_ = SDL_GL_CreateContext(window_);
    if (context_ == nullptr) {
      why = std::string("SDL GL context: ") + SDL_GetError();
      return false;
    }
    if (SDL_GL_MakeCurrent(window_, context_) != 0) {
      why = std::string("SDL make current: ") + SDL_GetError();
      return false;
    }
    pin_mesa();
    return true;
  }

 private:
  brindlet_capture_mac::testing::Xvfb server_;
  bool started_ = false;
  SDL_Window* window_ = nullptr;
  SDL_GLContext context_ = nullptr;
};

}  // namespace

void keep_mesa_loaded() { pin_mesa(); }

// By default llvmpipe starts a thread per core that lives until the process
// ends (its libraries are pinned above), and at exit LeakSanitizer walks each
// such thread's TLS: on a busy machine that walk now and then crashed its
// tracer ("Tracer caught signal 11") after every test had passed. A value set
// from outside is kept.
void draw_on_one_thread() { ::setenv("LP_NUM_THREADS", "0", 0); }

std::string gl_context_name(GlContextKind kind) {
  return kind == GlContextKind::EglSurfaceless ? "egl_surfaceless" : "sdl_xvfb";
}

std::string GlContext::renderer() const {
  const auto* text = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
  return text != nullptr ? text : "";
}

std::unique_ptr<GlContext> GlContext::open(GlContextKind kind, std::string& why) {
  // The tests compare with a reference within one step of 8 bits: they run on
  // the software rasteriser whatever GPU the machine has.
  ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  draw_on_one_thread();
  if (kind == GlContextKind::EglSurfaceless) {
    auto context = std::make_unique<EglContext>();
    if (!context->open(why)) return nullptr;
    return context;
  }
  auto context = std::make_unique<SdlContext>();
  if (!context->open(why)) return nullptr;
  return context;
}

}  // namespace brindlet_player_present::testing
