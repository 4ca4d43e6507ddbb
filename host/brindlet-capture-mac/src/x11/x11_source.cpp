#include "x11/x11_source.hpp"

#include <pthread.h>
#include <xcb/xfixes.h>

#include <brindlet_media/clock.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "brindlet_capture_mac/excluded_windows.hpp"
#include "x11/cursor_image.hpp"
#include "x11/nv12_scaler.hpp"
#include "x11/shm_image.hpp"

namespace brindlet_capture_mac::x11 {
namespace {

using namespace std::chrono;

constexpr std::uint32_t kCheckInterval = 30;  // geometry checked on one picture in 30
constexpr std::size_t kPoolSlots = 5;
constexpr std::uint8_t kColour[4] = {0, 1, 1, 1};  // BT.709

CaptureError gone(std::string what) { return CaptureError{CaptureError::Gone{std::move(what)}}; }
CaptureError unsupported(std::string what) { return CaptureError{CaptureError::Unsupported{std::move(what)}}; }

// A display capture answers the registry: with own windows to hide, X11 can only
// black them, so the exclusion counts as not applied.
class BlackingListener final : public ExcludedWindowsListener {
 public:
  bool apply_excluded(const std::vector<std::uint32_t>& all) override { return all.empty(); }
};

// What the grabber thread and `next_frame` share. Three picture buffers rotate:
// the grabber fills `back`, hands it over as `latest` (or replaces an untaken
// `latest`), and the consumer swaps `latest` for its `front`.
struct Shared {
  std::mutex lock;
  std::condition_variable wake;  // a picture or an error was stored
  std::condition_variable stop;  // the source is being dropped
  std::optional<CaptureError> error;
  int latest = -1;
  int spare = 1;
  std::uint64_t latest_us = 0;
  bool stopped = false;
  std::atomic<std::uint64_t> delivered{0}, replaced{0}, skipped{0};
};

struct Target {
  bool is_window = false;
  std::uint32_t id = 0;        // RandR output or window number
  Rect area;                   // root pixels, at opening
  std::int32_t owner_pid = -1; // window: _NET_WM_PID at opening
};

// The window's map state and rectangle, asked together.
struct WindowState {
  Lookup lookup = Lookup::failed;
  bool viewable = false;
  Rect rect;
};

WindowState window_state(Connection& conn, xcb_window_t w) {
  auto ac = xcb_get_window_attributes(conn.c, w);
  auto gc = xcb_get_geometry(conn.c, w);
  auto tc = xcb_translate_coordinates(conn.c, w, conn.root, 0, 0);
  xcb_generic_error_t *ae = nullptr, *ge = nullptr, *te = nullptr;
  Reply<xcb_get_window_attributes_reply_t> a(xcb_get_window_attributes_reply(conn.c, ac, &ae));
  Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(conn.c, gc, &ge));
  Reply<xcb_translate_coordinates_reply_t> t(xcb_translate_coordinates_reply(conn.c, tc, &te));
  WindowState out;
  auto is_gone = [](xcb_generic_error_t* e) {
    return e && (e->error_code == XCB_WINDOW || e->error_code == XCB_DRAWABLE);
  };
  if (a && g && t) {
    out.lookup = Lookup::found;
    out.viewable = a->map_state == XCB_MAP_STATE_VIEWABLE;
    out.rect = {t->dst_x, t->dst_y, g->width, g->height};
  } else if (is_gone(ae) || is_gone(ge) || is_gone(te)) {
    out.lookup = Lookup::gone;
  }
  std::free(ae);
  std::free(ge);
  std::free(te);
  return out;
}

Rect intersect(Rect a, Rect b) {
  std::int64_t x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
  std::int64_t x1 = std::min<std::int64_t>(std::int64_t(a.x) + a.width, std::int64_t(b.x) + b.width);
  std::int64_t y1 = std::min<std::int64_t>(std::int64_t(a.y) + a.height, std::int64_t(b.y) + b.height);
  if (x0 >= x1 || y0 >= y1) return {};
  return {std::int32_t(x0), std::int32_t(y0), std::int32_t(x1 - x0), std::int32_t(y1 - y0)};
}

class X11Source final : public CaptureSource {
 public:
  X11Source(std::unique_ptr<Connection> conn, Target target, std::uint32_t width, std::uint32_t height,
            std::uint32_t fps, ExcludedWindows& registry, RectLookup own_rects,
            std::shared_ptr<ExcludedWindowsListener> listener)
      : conn_(std::move(conn)),
        target_(target),
        width_(width),
        height_(height),
        fps_(fps),
        registry_(registry),
        own_rects_(std::move(own_rects)),
        listener_(std::move(listener)) {
    std::vector<Surface> surfaces;
    for (std::size_t i = 0; i < kPoolSlots; ++i) surfaces.push_back(Surface::nv12(width, height));
    pool_ = brindlet_media::Pool<Surface>::create(std::move(surfaces));
    for (auto& b : buffers_)
      b = std::make_unique<ShmImage>(*conn_, std::uint32_t(target.area.width), std::uint32_t(target.area.height));
    xfixes_ = init_xfixes();
  }

  bool buffers_ok() const {
    return std::all_of(buffers_.begin(), buffers_.end(), [](auto& b) { return b->ok(); });
  }

  void start() {
    grabber_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "x11-grab");
      grab_loop();
    });
  }

  ~X11Source() override {
    {
      std::lock_guard l(shared_.lock);
      shared_.stopped = true;
      shared_.latest = -1;
    }
    shared_.stop.notify_all();
    if (grabber_.joinable()) grabber_.join();
    buffers_ = {};
  }

  std::expected<CapturedFrame, CaptureError> next_frame(microseconds timeout) override {
    const auto deadline = steady_clock::now() + timeout;
    std::uint64_t capture_us = 0;
    {
      std::unique_lock l(shared_.lock);
      for (;;) {
        if (shared_.error) return std::unexpected(*shared_.error);
        if (shared_.latest >= 0) {
          shared_.spare = front_;
          front_ = shared_.latest;
          shared_.latest = -1;
          capture_us = shared_.latest_us;
          break;
        }
        if (steady_clock::now() >= deadline) return std::unexpected(CaptureError{CaptureError::Timeout{}});
        shared_.wake.wait_until(l, deadline);
      }
    }
    if (++pictures_ % kCheckInterval == 0)
      if (auto e = check_geometry()) return std::unexpected(std::move(*e));

    auto lease = pool_->take();
    if (!lease) {
      ++pool_empty_;
      return std::unexpected(CaptureError{CaptureError::PoolEmpty{}});
    }
    Surface* slot = lease->get_mut();
    if (!slot) return std::unexpected(CaptureError{CaptureError::Other{"a freshly taken pool slot is exclusive"}});
    auto& img = *buffers_[std::size_t(front_)];
    if (cursor_drawn_) draw_cursor(img);
    if (!convert(img, *slot)) return std::unexpected(unsupported("picture conversion failed"));
    slot->kind = kSurfaceCapture;
    slot->layout = kLayoutNv12;
    ++delivered_;

    CapturedFrame frame;
    frame.capture_us = capture_us;
    frame.arrival_us = capture_us;
    frame.picture = std::move(*lease);
    std::copy(std::begin(kColour), std::end(kColour), frame.colour);
    frame.frame_number = frame_number_++;
    if (!cursor_drawn_) fill_cursor(frame);
    return frame;
  }

  std::expected<void, CaptureError> reconfigure(const SourceSettings& s) override {
    if (s.region) return std::unexpected(unsupported("capture regions"));
    if (s.hdr) return std::unexpected(unsupported("HDR changes need a new source"));
    double d = s.rate_den < 2 ? 1.0 : double(s.rate_den);
    double r = round_half_away(double(s.rate_num) / d);
    if (r < 2) r = 1;
    if (r != double(fps_)) return std::unexpected(unsupported("frame rate changes need a new source"));
    cursor_drawn_ = s.cursor_drawn;
    return {};
  }

  std::pair<std::uint32_t, std::uint32_t> size() const override { return {width_, height_}; }

  std::uint64_t format() const override { return pack_format(kLayoutNv12, kColour); }

  std::optional<CursorImage> cursor() override {
    if (!xfixes_) return std::nullopt;
    drain_events();
    if (seed_known_ && seed_ == last_seed_) return std::nullopt;
    Reply<xcb_xfixes_get_cursor_image_reply_t> r(
        xcb_xfixes_get_cursor_image_reply(conn_->c, xcb_xfixes_get_cursor_image(conn_->c), nullptr));
    if (!r) return std::nullopt;
    if (xcb_xfixes_get_cursor_image_cursor_image_length(r.get()) < int(r->width) * int(r->height)) return std::nullopt;
    ServerCursor c{xcb_xfixes_get_cursor_image_cursor_image(r.get()), r->width, r->height, r->xhot, r->yhot};
    auto img = scale_cursor(c, area(), width_, height_);
    if (!img) return std::nullopt;
    seed_ = last_seed_ = r->cursor_serial;
    seed_known_ = true;
    return img;
  }

  /// Counters, for tests and logs.
  std::uint64_t pool_empty() const { return pool_empty_; }

 private:
  Area area() const { return {double(target_.area.x), double(target_.area.y), double(target_.area.width),
                              double(target_.area.height)}; }

  bool init_xfixes() {
    auto* ext = xcb_get_extension_data(conn_->c, &xcb_xfixes_id);
    if (!ext || !ext->present) return false;
    Reply<xcb_xfixes_query_version_reply_t> v(
        xcb_xfixes_query_version_reply(conn_->c, xcb_xfixes_query_version(conn_->c, 4, 0), nullptr));
    if (!v || v->major_version < 2) return false;
    xfixes_first_event_ = ext->first_event;
    xcb_xfixes_select_cursor_input(conn_->c, conn_->root, XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
    Reply<xcb_xfixes_get_cursor_image_reply_t> r(
        xcb_xfixes_get_cursor_image_reply(conn_->c, xcb_xfixes_get_cursor_image(conn_->c), nullptr));
    if (r) seed_ = r->cursor_serial;
    return true;
  }

  // Cursor changes arrive as events on this source's own connection; nothing
  // else is selected, and stray errors are dropped.
  void drain_events() {
    while (auto* ev = xcb_poll_for_event(conn_->c)) {
      if ((ev->response_type & 0x7f) == xfixes_first_event_ + XCB_XFIXES_CURSOR_NOTIFY)
        seed_ = reinterpret_cast<xcb_xfixes_cursor_notify_event_t*>(ev)->cursor_serial;
      std::free(ev);
    }
  }

  void fill_cursor(CapturedFrame& frame) {
    Reply<xcb_query_pointer_reply_t> p(
        xcb_query_pointer_reply(conn_->c, xcb_query_pointer(conn_->c, conn_->root), nullptr));
    if (!p) return;
    if (xfixes_) drain_events();
    auto m = map_cursor(area(), width_, height_, p->root_x, p->root_y);
    if (!m.mapped) return;
    frame.cursor_x = m.x;
    frame.cursor_y = m.y;
    frame.cursor_seed = seed_;
    frame.cursor_outside = m.outside;
    frame.cursor_visible = p->same_screen != 0;
  }

  // Blends the current cursor into the grabbed pixels, for viewers that asked
  // for it drawn into the picture.
  void draw_cursor(ShmImage& img) {
    if (!xfixes_) return;
    Reply<xcb_xfixes_get_cursor_image_reply_t> r(
        xcb_xfixes_get_cursor_image_reply(conn_->c, xcb_xfixes_get_cursor_image(conn_->c), nullptr));
    if (!r || xcb_xfixes_get_cursor_image_cursor_image_length(r.get()) < int(r->width) * int(r->height)) return;
    const std::uint32_t* argb = xcb_xfixes_get_cursor_image_cursor_image(r.get());
    std::int32_t left = r->x - r->xhot - img.origin_x, top = r->y - r->yhot - img.origin_y;
    for (std::int32_t y = 0; y < r->height; ++y) {
      std::int32_t dy = top + y;
      if (dy < 0 || dy >= img.content_height) continue;
      for (std::int32_t x = 0; x < r->width; ++x) {
        std::int32_t dx = left + x;
        if (dx < 0 || dx >= img.content_width) continue;
        std::uint32_t p = argb[std::size_t(y) * r->width + x], a = p >> 24;
        auto* d = img.data() + (std::size_t(dy) * img.content_width + dx) * 4;
        for (int ch = 0; ch < 3; ++ch)
          d[ch] = static_cast<std::uint8_t>(((p >> (8 * ch)) & 0xff) + (d[ch] * (255 - a) + 127) / 255);
      }
    }
  }

  bool convert(const ShmImage& img, Surface& slot) {
    const auto nw = target_.area.width, nh = target_.area.height;
    if (img.content_width == nw && img.content_height == nh)
      return scaler_.convert(img.data(), nw, nh, nw * 4, slot);
    // Part of the window lies off screen or the window shrank: the rest is black.
    canvas_.assign(std::size_t(nw) * nh * 4, 0);
    for (std::int32_t y = 0; y < img.content_height; ++y) {
      auto dy = y + img.offset_y;
      if (dy < 0 || dy >= nh) continue;
      auto w = std::min(img.content_width, nw - img.offset_x);
      if (w <= 0 || img.offset_x < 0) continue;
      std::memcpy(&canvas_[(std::size_t(dy) * nw + img.offset_x) * 4], img.data() + std::size_t(y) * img.content_width * 4,
                  std::size_t(w) * 4);
    }
    return scaler_.convert(canvas_.data(), nw, nh, nw * 4, slot);
  }

  std::optional<CaptureError> check_geometry() {
    if (target_.is_window) {
      auto [found, r] = conn_->window_rect(target_.id);
      if (found == Lookup::gone) return gone("window gone");
      if (found == Lookup::failed) return std::nullopt;
      if (target_.owner_pid >= 0 && conn_->pid(target_.id).value_or(-1) != target_.owner_pid)
        return gone("window gone");
      if (r.width != target_.area.width || r.height != target_.area.height) return gone("window resized");
      return std::nullopt;
    }
    for (auto& m : conn_->monitors())
      if (m.id == target_.id) {
        if (m.rect.width != target_.area.width || m.rect.height != target_.area.height)
          return gone("display mode changed");
        return std::nullopt;
      }
    return gone("display not shareable");
  }

  void store_error(CaptureError e) {
    {
      std::lock_guard l(shared_.lock);
      if (!shared_.error) shared_.error = std::move(e);
    }
    shared_.wake.notify_all();
  }

  void grab_loop() {
    const auto period = microseconds(1'000'000 / std::max<std::uint32_t>(fps_, 1));
    auto next = steady_clock::now();
    int back = 0;
    std::vector<std::uint32_t> own;
    for (;;) {
      {
        std::unique_lock l(shared_.lock);
        if (shared_.stop.wait_until(l, next, [&] { return shared_.stopped; })) return;
      }
      auto now = steady_clock::now();
      next = std::max(next + period, now);
      if (xcb_connection_has_error(conn_->c)) {
        store_error(CaptureError{CaptureError::AccessLost{}});
        return;
      }
      Rect want = target_.area;
      if (target_.is_window) {
        auto st = window_state(*conn_, target_.id);
        if (st.lookup == Lookup::gone) {
          store_error(gone("window gone"));
          return;
        }
        if (st.lookup != Lookup::found || !st.viewable) {
          ++shared_.skipped;
          continue;
        }
        want = {st.rect.x, st.rect.y, target_.area.width, target_.area.height};
        want = intersect(want, st.rect);
      }
      Rect screen{0, 0, conn_->screen->width_in_pixels, conn_->screen->height_in_pixels};
      Rect clip = intersect(want, screen);
      auto& img = *buffers_[std::size_t(back)];
      if (clip.width <= 0 || !img.grab(conn_->root, clip)) {
        ++shared_.skipped;
        continue;
      }
      img.origin_x = clip.x;
      img.origin_y = clip.y;
      // Where the grab lies in the picture: a window's picture starts at its
      // top-left corner, a display's at the monitor's.
      Rect base = target_.area;
      if (target_.is_window) {
        auto st_x = want.x, st_y = want.y;
        base.x = st_x;
        base.y = st_y;
      }
      img.offset_x = clip.x - base.x;
      img.offset_y = clip.y - base.y;

      own = registry_.snapshot();
      if (!own.empty()) {
        auto rects = own_rects_(own);
        if (rects) black_rects(img.data(), clip.width * 4, clip, *rects);
        else black_all(img.data(), clip.width * 4, clip.width, clip.height);
      }
      const auto captured = brindlet_media::now_us();
      {
        std::lock_guard l(shared_.lock);
        if (shared_.stopped) return;
        if (shared_.latest >= 0) {
          ++shared_.replaced;
          std::swap(back, shared_.latest);
        } else {
          shared_.latest = back;
          back = shared_.spare;
          shared_.spare = -1;
        }
        shared_.latest_us = captured;
      }
      ++shared_.delivered;
      shared_.wake.notify_all();
    }
  }

  std::unique_ptr<Connection> conn_;
  Target target_;
  std::uint32_t width_, height_, fps_;
  ExcludedWindows& registry_;
  RectLookup own_rects_;
  std::shared_ptr<ExcludedWindowsListener> listener_;
  std::shared_ptr<brindlet_media::Pool<Surface>> pool_;
  std::array<std::unique_ptr<ShmImage>, 3> buffers_;
  Shared shared_;
  std::thread grabber_;
  int front_ = 2;
  Nv12Scaler scaler_;
  std::vector<std::uint8_t> canvas_;
  std::uint32_t pictures_ = 0;
  std::uint32_t frame_number_ = 0;
  std::uint64_t delivered_ = 0;
  std::uint64_t pool_empty_ = 0;
  bool cursor_drawn_ = false;
  bool xfixes_ = false;
  std::uint8_t xfixes_first_event_ = 0;
  std::uint32_t seed_ = 0;
  std::uint32_t last_seed_ = 0;
  bool seed_known_ = false;
};

std::optional<OpenError> check_request(std::uint32_t width, std::uint32_t height, bool hdr) {
  if (width < 2 || height < 2 || width % 2 || height % 2)
    return OpenError{unsupported(fmt::format("frame size {}x{} (must be even)", width, height))};
  // The X server's pixels are 8-bit: a 10-bit picture would only relabel them.
  if (hdr) return OpenError{unsupported("HDR capture (the display has 8-bit pixels)")};
  return std::nullopt;
}

OpenResult finish(std::unique_ptr<Connection> conn, Target target, std::uint32_t width, std::uint32_t height,
                  std::uint32_t fps, const OpenOptions& options, const SourceSeams& seams) {
  auto& registry = options.excluded ? *options.excluded : ExcludedWindows::process();
  auto lookup = seams.own_rects ? seams.own_rects(*conn) : rect_lookup(*conn);
  std::shared_ptr<ExcludedWindowsListener> listener;
  if (!target.is_window) {
    listener = std::make_shared<BlackingListener>();
    if (!registry.snapshot_and_listen(listener).empty()) registry.clear_last_ok();
  }
  auto source = std::make_unique<X11Source>(std::move(conn), target, width, height, fps, registry,
                                            std::move(lookup), std::move(listener));
  if (!source->buffers_ok())
    return std::unexpected(OpenError{unsupported("the X server offers no shared-memory grabs (MIT-SHM)")});
  source->start();
  return source;
}

std::unique_ptr<Connection> connect(const OpenOptions& options) {
  const char* name = options.display && !options.display->empty() ? options.display->c_str() : nullptr;
  return Connection::open(name);
}

}  // namespace

OpenResult open_display_source_with(std::optional<std::uint32_t> id, std::uint32_t width, std::uint32_t height,
                                    std::uint32_t fps, bool hdr, const OpenOptions& options,
                                    const SourceSeams& seams) {
  if (auto e = check_request(width, height, hdr)) return std::unexpected(*e);
  auto conn = connect(options);
  if (!conn) return std::unexpected(OpenError{CaptureError{CaptureError::AccessLost{}}});
  auto monitors = conn->monitors();
  const Monitor* found = nullptr;
  for (auto& m : monitors)
    if (id ? m.id == *id : m.primary) {
      found = &m;
      break;
    }
  if (!found && !id && !monitors.empty()) found = &monitors.front();
  if (!found || found->rect.width <= 0 || found->rect.height <= 0)
    return std::unexpected(OpenError{gone("display not shareable")});
  Target t;
  t.id = found->id;
  t.area = found->rect;
  return finish(std::move(conn), t, width, height, fps, options, seams);
}

OpenResult open_window_source_with(std::uint32_t number, std::uint32_t width, std::uint32_t height,
                                   std::uint32_t fps, bool hdr, const OpenOptions& options,
                                   const SourceSeams& seams) {
  if (auto e = check_request(width, height, hdr)) return std::unexpected(*e);
  auto conn = connect(options);
  if (!conn) return std::unexpected(OpenError{CaptureError{CaptureError::AccessLost{}}});
  auto [found, info] = conn->window_info(number, nullptr);
  if (found != Lookup::found) return std::unexpected(OpenError{gone("window gone")});
  if (!info.on_screen) return std::unexpected(OpenError{gone("window not on screen")});
  if (info.width < 1 || info.height < 1) return std::unexpected(OpenError{gone("window not on screen")});
  Target t;
  t.is_window = true;
  t.id = number;
  t.area = {std::int32_t(info.x), std::int32_t(info.y), std::int32_t(info.width), std::int32_t(info.height)};
  t.owner_pid = info.owner_pid;
  return finish(std::move(conn), t, width, height, fps, options, seams);
}

OpenResult open_display_source(std::optional<std::uint32_t> id, std::uint32_t width, std::uint32_t height,
                               std::uint32_t fps, bool hdr, const OpenOptions& options) {
  return open_display_source_with(id, width, height, fps, hdr, options, {});
}

OpenResult open_window_source(std::uint32_t number, std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                              bool hdr, const OpenOptions& options) {
  return open_window_source_with(number, width, height, fps, hdr, options, {});
}

}  // namespace brindlet_capture_mac::x11
