// GLX's swap counters (GLX_OML_sync_control) for the context current on the
// calling thread. The GLX entry points come through SDL's loader, which made
// the context; a context that is not GLX's (EGL) has none current here.
//
// Xlib's and GLX's headers are left out on purpose: their macros (None, Bool,
// Status, Success) would reach every file compiled in the same batch. The few
// types needed are declared as GLX declares them.
#include <brindlet_player_present/swap_glass.hpp>

#include <SDL.h>

#include <cstring>

struct _XDisplay;
struct __GLXcontextRec;

namespace brindlet_player_present {

namespace {

using Display = _XDisplay;
using GLXContext = __GLXcontextRec*;
using GLXDrawable = unsigned long;  // an XID
constexpr int kGlxScreen = 0x800C;  // GLX_SCREEN
constexpr int kXSuccess = 0;
using SyncValuesFn = int (*)(Display*, GLXDrawable, std::int64_t* ust, std::int64_t* msc, std::int64_t* sbc);
using WaitForSbcFn = int (*)(Display*, GLXDrawable, std::int64_t target_sbc, std::int64_t* ust, std::int64_t* msc,
                             std::int64_t* sbc);

template <typename F>
F gl_entry(const char* name) {
  return reinterpret_cast<F>(SDL_GL_GetProcAddress(name));
}

class GlxSwapCounter final : public SwapCounter {
 public:
  bool offered() override {
    const auto current_context = gl_entry<GLXContext (*)()>("glXGetCurrentContext");
    const auto current_display = gl_entry<Display* (*)()>("glXGetCurrentDisplay");
    const auto query_context = gl_entry<int (*)(Display*, GLXContext, int, int*)>("glXQueryContext");
    const auto extensions = gl_entry<const char* (*)(Display*, int)>("glXQueryExtensionsString");
    if (current_context == nullptr || current_display == nullptr || query_context == nullptr ||
        extensions == nullptr)
      return false;
    GLXContext context = current_context();
    Display* display = current_display();
    if (context == nullptr || display == nullptr) return false;
    int screen = 0;
    if (query_context(display, context, kGlxScreen, &screen) != kXSuccess) return false;
    // The loader hands out an entry for any name; only the extension string
    // says whether the driver behind this screen implements it.
    if (!has_word(extensions(display, screen), "GLX_OML_sync_control")) return false;
    current_drawable_ = gl_entry<GLXDrawable (*)()>("glXGetCurrentDrawable");
    current_display_ = current_display;
    sync_values_ = gl_entry<SyncValuesFn>("glXGetSyncValuesOML");
    wait_for_sbc_ = gl_entry<WaitForSbcFn>("glXWaitForSbcOML");
    return current_drawable_ != nullptr && sync_values_ != nullptr && wait_for_sbc_ != nullptr;
  }

  std::optional<std::uint64_t> vblank_ust() override {
    std::int64_t ust = 0, msc = 0, sbc = 0;
    if (!sync(ust, msc, sbc) || ust < 0) return std::nullopt;
    return static_cast<std::uint64_t>(ust);
  }

  std::optional<Reading> read() override {
    std::int64_t ust = 0, msc = 0, sbc = 0;
    if (!sync(ust, msc, sbc) || sbc < 0) return std::nullopt;
    if (sbc == 0) return Reading{};
    // Waiting for a swap that has finished already returns at once, with the
    // time of the latest finished swap and its number.
    std::int64_t finished = 0;
    if (!wait_for_sbc_(current_display_(), current_drawable_(), sbc, &ust, &msc, &finished) || finished < sbc ||
        ust < 0)
      return std::nullopt;
    return Reading{static_cast<std::uint64_t>(finished), static_cast<std::uint64_t>(ust)};
  }

 private:
  static bool has_word(const char* list, const char* word) {
    if (list == nullptr) return false;
    const std::size_t n = std::strlen(word);
    for (const char* at = std::strstr(list, word); at != nullptr; at = std::strstr(at + 1, word)) {
      if ((at == list || at[-1] == ' ') && (at[n] == ' ' || at[n] == '\0')) return true;
    }
    return false;
  }

  bool sync(std::int64_t& ust, std::int64_t& msc, std::int64_t& sbc) {
    if (sync_values_ == nullptr) return false;
    Display* display = current_display_();
    const GLXDrawable drawable = current_drawable_();
    if (display == nullptr || drawable == 0) return false;
    return sync_values_(display, drawable, &ust, &msc, &sbc) != 0;
  }

  Display* (*current_display_)() = nullptr;
  GLXDrawable (*current_drawable_)() = nullptr;
  SyncValuesFn sync_values_ = nullptr;
  WaitForSbcFn wait_for_sbc_ = nullptr;
};

}  // namespace

std::unique_ptr<SwapCounter> glx_swap_counter() { return std::make_unique<GlxSwapCounter>(); }

}  // namespace brindlet_player_present
