// The start of every frame: what the main thread and the connection published,
// taken without waiting for them.
#include <brindlet_player_present/presenter.hpp>
#include <brindlet_player_present/render_shared.hpp>
#include <brindlet_player_present/renderer.hpp>

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

namespace brindlet_player_present {

void Renderer::prepare(Presenter& presenter, RenderShared& shared) {
  PrepareState& st = presenter.prepared;

  // The window: size, display, full screen, by the window target's rules.
  const std::uint64_t size = shared.window_size.load(std::memory_order_relaxed);
  WindowState window;
  window.width = static_cast<std::uint32_t>(size >> 32);
  window.height = static_cast<std::uint32_t>(size);
  window.display_generation = shared.display_generation.load(std::memory_order_acquire);
  window.refresh_millihertz = shared.display_refresh.load(std::memory_order_relaxed);
  window.full_screen = shared.full_screen.load(std::memory_order_relaxed) != 0;
  const std::uint64_t resets = presenter.target().pacing_resets();
  presenter.target().keep_current(window);
  // A display change that brought a new refresh rate: the pacing follows it.
  if (presenter.target().pacing_resets() != resets)
    presenter.reporter().line(fmt::format("brindlet-player: pacing for the display's {} Hz",
                                          presenter.target().refresh_rate()));

  const std::uint8_t fill = shared.fill.load(std::memory_order_relaxed);
  if (st.fill_seen != fill) {
    st.fill_seen = fill;
    st.view = fill == 1 ? View::Fill : View::Fit;
  }

  const bool statistics = shared.statistics_on.load(std::memory_order_relaxed) != 0;
  bool redrawn = false;
  if (statistics) {
    // Most frames bring the text of the last one: compare, copy only news.
    bool news = st.stats.generation() == 0;
    if (std::unique_lock lock(shared.text_mutex, std::try_to_lock); lock.owns_lock() && st.text != shared.statistics_text) {
      st.text.assign(shared.statistics_text);
      news = true;
    }
    if (news) redrawn = st.stats.show(st.text);
  }
  const bool toggled = st.statistics_seen != statistics;
  st.statistics_seen = statistics;
  // The band is placed by the window's size: a new size moves it too.
  const bool resized = st.band_window != size;
  st.band_window = size;

  bool taken = false;
  const std::uint64_t generation = shared.item_generation.load(std::memory_order_acquire);
  if (generation != st.item_generation) {
    if (std::unique_lock lock(shared.item_mutex, std::try_to_lock); lock.owns_lock()) {
      st.items = shared.items;
      st.effect = shared.effect;
      st.item_generation = generation;
      taken = true;
    }
  }
  if (!taken && !redrawn && !toggled && !(resized && statistics)) return;

  st.list.assign(st.items.begin(), st.items.end());
  if (statistics) {
    OverlayItem band;
    band.layer = st.stats.layer();
    band.placement = OverlayItem::placed;
    band.w = std::clamp<std::uint32_t>(window.width, 1, StatsImage::kWidth);
    band.h = std::clamp<std::uint32_t>(window.height, 1, StatsImage::kHeight);
    st.list.push_back(std::move(band));
  }
  fill_slots(st.list);
  st.drawn_slots = std::min(st.list.size(), kOverlaySlots);
  st.draw_layers = !st.list.empty();
}

}  // namespace brindlet_player_present
