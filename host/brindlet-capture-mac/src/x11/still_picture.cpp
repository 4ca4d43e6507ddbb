/*
 * Makes one scaled, opaque picture of a monitor or window on request. content_for supplies a
 * connection and a list of monitors and windows kept per display name; the list serves to find the
 * target and the host's own windows, while the pixels are grabbed anew for each picture. Own
 * windows are painted black before scaling, since bilinear scaling would mix their colours into
 * neighbouring pixels. A step that fails yields no picture. The cache is shared by the whole
 * process behind one mutex, held while fetching but not while grabbing or scaling.
 */
#include <unistd.h>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

#include "brindlet_capture_mac/excluded_windows.hpp"
#include "x11/exclusion.hpp"
#include "x11/still_picture_detail.hpp"

namespace brindlet_capture_mac::x11 {
namespace {

using Clock = std::chrono::steady_clock;

// What a still picture needs to know of a display: its monitors and its client
// windows with what they say of their app.
struct Content {
  std::vector<Monitor> monitors;
  std::vector<std::pair<WindowInfo, WindowApp>> windows;
};

struct Display {
  // Shared, so a picture being made keeps its connection when forget_still_content drops the
  // entry.
  std::shared_ptr<Connection> conn;
  std::optional<Content> content;
  Clock::time_point fetched;
};

// One entry per display name: its connection and the content fetched last.
struct Cache {
  std::mutex mutex;
  std::map<std::string, Display> displays;
};

Cache& cache() {
  static Cache c;
  return c;
}

std::optional<Content> fetch(Connection& conn) {
  Content out;
  out.monitors = conn.monitors();
  for (auto w : conn.clients()) {
    WindowApp app;
    auto [found, info] = conn.window_info(w, &app);
    // A window that is gone is left out; a failed lookup drops the whole list, because that window
    // might be one of the host's own and would go unpainted.
    if (found == Lookup::failed) return std::nullopt;
    if (found == Lookup::found) out.windows.emplace_back(std::move(info), std::move(app));
  }
  // Catches a connection lost during the calls above, whose results could then be incomplete.
  if (xcb_connection_has_error(conn.c)) return std::nullopt;
  return out;
}

// The connection and content for `name`, content fetched anew when older than one
// whole second (or when the clock went back). Fetching holds the cache lock, so
// calls in quick succession share one fetch.
std::optional<std::pair<std::shared_ptr<Connection>, Content>> content_for(const std::string& name) {
  auto& c = cache();
  std::lock_guard lock(c.mutex);
  auto& d = c.displays[name];
  if (!d.conn || xcb_connection_has_error(d.conn->c)) {
    d = Display{};
    d.conn = std::shared_ptr<Connection>(Connection::open(name.empty() ? nullptr : name.c_str()));
    // The entry stays without a connection, so the next call tries to open it again.
    if (!d.conn) return std::nullopt;
  }
  auto now = Clock::now();
  if (!d.content || now < d.fetched || now - d.fetched >= std::chrono::seconds(1)) {
    auto fresh = fetch(*d.conn);
    if (!fresh) return std::nullopt;
    d.content = std::move(fresh);
    // The time is from before the fetch, so a slow fetch counts towards the content's age.
    d.fetched = now;
  }
  // Copied under the lock, so the caller can use the content while another call replaces it.
  return std::pair{d.conn, *d.content};
}

bool own_app(const WindowApp& app) {
  std::string_view id = app.app_id, prefix = kOwnAppPrefix;
  return id.starts_with(prefix);
}

}  // namespace

void forget_still_content() {
  std::lock_guard lock(cache().mutex);
  cache().displays.clear();
}

std::optional<StillPicture> still_picture_with(bool is_window, std::uint32_t id, std::uint32_t width,
                                               std::uint32_t height, const OpenOptions& options,
                                               const SourceSeams& seams, std::span<const std::uint32_t> hidden) {
  // The bound keeps the result to at most 16384 × 16384 × 4 bytes, which is 1 GiB.
  if (width == 0 || height == 0 || width > 16384 || height > 16384) return std::nullopt;
  auto got = content_for(options.display.value_or(""));
  if (!got) return std::nullopt;
  auto& [conn, content] = *got;

  Rect area;
  if (is_window) {
    auto it = std::find_if(content.windows.begin(), content.windows.end(),
                           [&](auto& w) { return w.first.number == id; });
    if (it == content.windows.end() || !it->first.on_screen) return std::nullopt;
    // Asked anew, since the cached content may be almost a second old and the window may have
    // moved.
    auto [found, r] = conn->window_rect(id);
    if (found != Lookup::found) return std::nullopt;
    area = r;
  } else {
    auto it = std::find_if(content.monitors.begin(), content.monitors.end(), [&](auto& m) { return m.id == id; });
    if (it == content.monitors.end()) return std::nullopt;
    area = it->rect;
  }
  Rect screen{0, 0, conn->screen->width_in_pixels, conn->screen->height_in_pixels};
  // A target partly off the screen is refused, not clipped: on a 1920-wide screen, x = 1800 with
  // width 200 ends at 2000 and gives no picture.
  if (area.x < 0 || area.y < 0 || area.width <= 0 || area.height <= 0 || area.x + area.width > screen.width ||
      area.y + area.height > screen.height)
    return std::nullopt;

  // The host's own windows: the registry's, this process's and its parent's, and
  // those of the product's own apps.
  auto& registry = options.excluded ? *options.excluded : ExcludedWindows::process();
  auto own = registry.snapshot();
  const auto self = static_cast<std::int32_t>(::getpid()), parent = static_cast<std::int32_t>(::getppid());
  for (auto& [info, app] : content.windows)
    if (info.owner_pid == self || info.owner_pid == parent || own_app(app)) own.push_back(info.number);
  own.insert(own.end(), hidden.begin(), hidden.end());
  // The same window may come from several of these lists; it needs one lookup.
  std::sort(own.begin(), own.end());
  own.erase(std::unique(own.begin(), own.end()), own.end());

  // Taken from the root, so windows lying over the target are in the picture too; that is why own
  // windows matter even when the target is a window.
  auto pixels = grab(*conn, conn->root, area, true);
  if (!pixels) return std::nullopt;
  if (!own.empty()) {
    auto lookup = seams.own_rects ? seams.own_rects(*conn) : rect_lookup(*conn);
    auto rects = lookup(own);
    // Without the rectangles there is no picture at all, where the grabber would offer a black
    // one.
    if (!rects) return std::nullopt;
    black_rects(pixels->data(), area.width * 4, area, *rects);
  }

  StillPicture out;
  out.width = width;
  out.height = height;
  out.pixels.resize(std::size_t(width) * height * 4);
  SwsContext* ctx = sws_getContext(area.width, area.height, AV_PIX_FMT_BGR0, int(width), int(height),
                                   AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (!ctx) return std::nullopt;
  const std::uint8_t* src[4] = {pixels->data(), nullptr, nullptr, nullptr};
  const int src_stride[4] = {area.width * 4, 0, 0, 0};
  std::uint8_t* dst[4] = {out.pixels.data(), nullptr, nullptr, nullptr};
  const int dst_stride[4] = {int(width) * 4, 0, 0, 0};
  int rows = sws_scale(ctx, src, src_stride, 0, area.height, dst, dst_stride);
  sws_freeContext(ctx);
  if (rows != int(height)) return std::nullopt;
  // The grabbed pixels carry no alpha: every pixel is opaque.
  for (std::size_t i = 3; i < out.pixels.size(); i += 4) out.pixels[i] = 255;
  return out;
}

std::optional<StillPicture> still_picture(bool is_window, std::uint32_t id, std::uint32_t width,
                                          std::uint32_t height, const OpenOptions& options,
                                          std::span<const std::uint32_t> hidden) {
  return still_picture_with(is_window, id, width, height, options, {}, hidden);
}

}  // namespace brindlet_capture_mac::x11
