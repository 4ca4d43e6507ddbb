#include "brindlet_player/gl_presenter.hpp"

#include <brindlet_player_present/presenter.hpp>
#include <brindlet_player_present/render_shared.hpp>
#include <brindlet_player_present/renderer.hpp>
#include <brindlet_player_present/swap_glass.hpp>

#include <dlfcn.h>
#include <link.h>

#include <chrono>
#include <cstdio>
#include <vector>
#include <mutex>
#include <optional>

#include "brindlet_player/events.hpp"
#include "brindlet_player/latency.hpp"
#include "brindlet_player/stats_counters.hpp"

namespace brindlet_player {
namespace {

namespace bpp = brindlet_player_present;

/// The presenter's reports as the run writes them: event lines on standard
/// output, lines for people on standard error.
class RunLines final : public bpp::RunReporter {
 public:
  void error_event(std::string_view code, std::string_view message) override {
    events::emit(Event::Error{std::string(code), std::string(message)});
  }
  void first_picture(std::uint64_t elapsed_ms, std::uint64_t unix_us, bool offscreen) override {
    events::emit(Event::FirstPicture{elapsed_ms, unix_us, offscreen});
  }
  void milestone(std::string_view) override {}
  void line(std::string_view text) override {
    const std::string out = std::string(text) + "\n";
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
  }
};

bpp::PresentMode present_mode(PresentMode mode) {
  switch (mode) {
    case PresentMode::lowest: return bpp::PresentMode::lowest;
    case PresentMode::smooth: return bpp::PresentMode::smooth;
    case PresentMode::balanced: break;
  }
  return bpp::PresentMode::balanced;
}

/// What the start-up side and the picture side share. The picture side is
/// used by one presenting thread; the start-up side only before it starts.
struct GlParts {
  SDL_Window* window = nullptr;
  std::optional<bpp::Renderer> renderer;
  std::unique_ptr<bpp::Surface> surface;
  /// The window's textures, read against the driver's swap counters for
  /// on-glass times where the driver offers them.
  std::unique_ptr<bpp::SwapGlass> frames;
  /// The run's counters, as the presenting thread last handed them; on-glass
  /// reports come on that thread, inside its present calls.
  StatsCounters* glass_stats = nullptr;
  bpp::NoHdrSink hdr;
  bpp::NoHdrMetadataSink metadata;
  RunLines reporter;
  bpp::NoGlassProbe no_probe;  // off-screen: nothing is swapped
  std::shared_ptr<bpp::RenderShared> shared = std::make_shared<bpp::RenderShared>();
  std::optional<bpp::WindowTarget> target;  // until attached
  std::optional<bpp::Presenter> presenter;
  bool offscreen = false;
  bool current_here = false;

  ~GlParts() {
    // The drawing objects are deleted where the context is current.
    if (renderer) {
      std::string why;
      (void)renderer->gpu().make_current(why);
      presenter.reset();
      target.reset();
      renderer.reset();
    }
  }

  bool take_context() {
    if (current_here) return true;
    std::string why;
    if (!renderer->gpu().make_current(why)) return false;
    current_here = true;
    return true;
  }
};

/// Keeps the GL driver's libraries loaded for the rest of the process. SDL
/// unloads them when it closes the display at exit; nothing is gained by that,
/// and what the driver still holds would then be reported by leak checkers
/// under whatever library later sits at its addresses.
void keep_driver_loaded() {
  std::vector<std::string> loaded;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* out) {
        const std::string name = info->dlpi_name != nullptr ? info->dlpi_name : "";
        if (name.find("_dri.so") != std::string::npos || name.find("libGLX_") != std::string::npos ||
            name.find("libEGL_") != std::string::npos)
          static_cast<std::vector<std::string>*>(out)->push_back(name);
        return 0;
      },
      &loaded);
  for (const std::string& name : loaded) {
    if (void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE)) ::dlclose(handle);
  }
}

PresentError player_error(const bpp::PresentError& error) {
  return PresentError{error.kind == bpp::PresentError::Kind::Occluded ? PresentError::Kind::Occluded
                                                                       : PresentError::Kind::Other,
                      error.text()};
}

class GlPictures final : public Presenter {
 public:
  explicit GlPictures(std::shared_ptr<GlParts> parts) : parts_(std::move(parts)) {}
  /// Dropped by the presenting thread as it ends: the context is left
  /// current nowhere, so the main thread can take it to delete the drawing
  /// objects.
  ~GlPictures() override {
    if (parts_->current_here && parts_->renderer) {
      parts_->renderer->gpu().release_current();
      parts_->current_here = false;
    }
  }

  bool offscreen() const override { return parts_->offscreen; }
  bool reports_glass_times() const override {
    return parts_->presenter && parts_->presenter->glass_times_available() && !parts_->offscreen;
  }
  bool extended_range() const override { return false; }

  void prepare(StatsCounters& stats) override {
    if (!ready()) return;
    parts_->glass_stats = &stats;
    hand_window(stats, *parts_->shared);
    (void)hand_statistics(stats, *parts_->shared, statistics_taken_);
    parts_->renderer->prepare(*parts_->presenter, *parts_->shared);
  }

  void draw_offscreen() override {
    if (!ready()) return;
    if (current) parts_->presenter->keep_frame(*current);
    parts_->renderer->draw_offscreen(*parts_->presenter);
  }

  std::expected<Surface, PresentError> acquire(bool new_picture) override {
    if (!ready()) return std::unexpected(PresentError{PresentError::Kind::Other, "no GL context"});
    auto acquired = parts_->presenter->acquire(new_picture);
    if (!acquired) return std::unexpected(remember(acquired.error()));
    acquired_ = std::move(*acquired);
    return Surface{acquired_->texture};
  }

  std::expected<PresentTimes, PresentError> present(Surface, const brindlet_player_decode::DecodedFrame* picture,
                                                    double fps) override {
    if (!acquired_) return std::unexpected(PresentError{PresentError::Kind::Other, "no texture acquired"});
    auto times = parts_->presenter->present(std::move(*std::exchange(acquired_, std::nullopt)), picture, fps);
    if (!times) return std::unexpected(remember(times.error()));
    return PresentTimes{times->render_start_us, times->presented_us};
  }

  void note_outcome(StatsCounters&, const PresentError&) override {
    if (last_error_) bpp::present::note_outcome(*parts_->presenter, *parts_->shared, *last_error_);
  }

  void first_picture() override {
    bpp::FirstPicture::emit(parts_->presenter->first_picture_start, false, parts_->reporter);
  }

 private:
  bool ready() { return parts_->presenter && parts_->take_context(); }
  PresentError remember(const bpp::PresentError& error) {
    last_error_ = error;
    return player_error(error);
  }

  std::shared_ptr<GlParts> parts_;
  std::uint64_t statistics_taken_ = 0;
  std::optional<bpp::AcquiredFrame> acquired_;
  std::optional<bpp::PresentError> last_error_;
};

class GlStartPresenter final : public StartPresenter {
 public:
  explicit GlStartPresenter(std::shared_ptr<GlParts> parts) : parts_(std::move(parts)) {}

  std::string adapter() const override { return parts_->renderer->adapter_name(); }
  std::string backend() const override { return bpp::Gpu::kBackend; }
  void set_refresh_rate(float hz) override {
    if (parts_->target && hz > 0) parts_->target->set_refresh_rate(hz);
  }
  HdrFacts hdr_facts() const override { return {}; }
  DisplayLight light() const override { return {}; }

  void attach_glass(const std::optional<std::filesystem::path>& evidence) override {
    if (!parts_->target) return;
    bpp::OffscreenSettings settings;
    settings.enabled = evidence.has_value() || !parts_->renderer->gpu().has_window();
    if (evidence) settings.folder = evidence->string();
    parts_->offscreen = settings.enabled;
    // The driver is asked here, where the window's context is current.
    bpp::GlassProbe& probe = settings.enabled ? static_cast<bpp::GlassProbe&>(parts_->no_probe) : *parts_->frames;
    parts_->presenter.emplace(bpp::Glass::attach(std::move(*parts_->target), *parts_->frames, parts_->metadata,
                                                 bpp::draw_with(*parts_->renderer), parts_->reporter, probe,
                                                 parts_->shared, std::move(settings), std::chrono::steady_clock::now()));
    parts_->target.reset();
    // The presenting thread takes the context with its first call.
    parts_->renderer->gpu().release_current();
  }

  std::shared_ptr<Presenter> picture_presenter() override { return std::make_shared<GlPictures>(parts_); }
  std::shared_ptr<bpp::RenderShared> render_shared() override { return parts_->shared; }

 private:
  std::shared_ptr<GlParts> parts_;
};

}  // namespace

void hand_window(StatsCounters& stats, bpp::RenderShared& shared) {
  shared.set_window_size(stats.window_width.load(), stats.window_height.load());
  shared.fill.store(stats.view_fill.load() ? 1 : 0, std::memory_order_relaxed);
  shared.full_screen.store(stats.full_screen.load() ? 1 : 0, std::memory_order_relaxed);
  // The count first: the rate read after it belongs to that display or a later one.
  const std::uint32_t generation = stats.display_generation.load(std::memory_order_acquire);
  shared.display_refresh.store(stats.refresh_millihertz.load(), std::memory_order_relaxed);
  shared.display_generation.store(generation, std::memory_order_release);
}

bool hand_statistics(StatsCounters& stats, bpp::RenderShared& shared, std::uint64_t& taken) {
  const bool on = stats.overlay.load(std::memory_order_relaxed);
  shared.statistics_on.store(on ? 1 : 0, std::memory_order_relaxed);
  if (!on) return false;
  const std::uint64_t built = stats.overlay_generation.load(std::memory_order_acquire);
  if (built == taken) return false;
  std::unique_lock from(stats.overlay_mutex, std::try_to_lock);
  if (!from.owns_lock()) return false;
  std::unique_lock to(shared.text_mutex, std::try_to_lock);
  if (!to.owns_lock()) return false;
  shared.statistics_text.assign(stats.overlay_text);
  taken = built;
  return true;
}

std::expected<std::unique_ptr<StartPresenter>, std::string> make_gl_presenter(SDL_Window* window, Size pixels,
                                                                              PresentMode mode) {
  auto parts = std::make_shared<GlParts>();
  parts->window = window;
  auto renderer = bpp::Renderer::create(window);
  if (!renderer) {
    // A window without a GL context of its own (SDL's off-screen or dummy
    // video driver): draw off-screen through EGL without any surface.
    auto offscreen = bpp::Renderer::create_offscreen();
    if (!offscreen) return std::unexpected(renderer.error().text() + "; off-screen: " + offscreen.error().text());
    renderer = std::move(offscreen);
  }
  parts->renderer.emplace(std::move(*renderer));
  keep_driver_loaded();
  parts->surface = bpp::gpu_surface(window, parts->renderer->gpu());
  // Each on-glass report also reaches the run's own table and latency log
  // (the frame road enters its frames there while glass times are available).
  parts->frames = std::make_unique<bpp::SwapGlass>(
      bpp::window_frames(window), bpp::glx_swap_counter(), bpp::GlassClocks::system(),
      [raw = parts.get()](std::int32_t id, bool shown, std::uint64_t glass_us) {
        if (raw->glass_stats == nullptr || id < 0) return;
        // A view of the counters the presenting thread holds for the whole call.
        latency::GlassCallback(std::shared_ptr<StatsCounters>(std::shared_ptr<void>(), raw->glass_stats))(
            static_cast<std::uint32_t>(id), shown, glass_us);
      });
  auto target = bpp::WindowTarget::configure(*parts->surface, parts->hdr, pixels.width, pixels.height,
                                             present_mode(mode));
  if (!target) return std::unexpected(target.error().text());
  parts->target.emplace(std::move(*target));
  return std::make_unique<GlStartPresenter>(std::move(parts));
}

}  // namespace brindlet_player
