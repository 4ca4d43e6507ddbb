/*
 * Runs a thread that grabs the target once per period and hands the newest picture to one consumer
 * through three buffers whose indexes change places, so handing over copies no pixels. run fills
 * its back buffer without the lock, then swaps it in under the lock and wakes take, which gives up
 * its old front buffer for the new one. A vanished window or a lost connection ends the thread
 * with a stored error that take returns from then on. The destructor sets the stop flag and joins
 * before the buffers go.
 */
#include "x11/grabber.hpp"

#include <brindlet_reports/crash.hpp>

#include <pthread.h>

#include <brindlet_media/clock.hpp>

#include <algorithm>

namespace brindlet_capture_mac::x11 {
namespace {

using namespace std::chrono;

// The window's map state and rectangle, asked together.
struct WindowState {
  // Stays failed unless the replies prove otherwise, so an unclear error skips a period instead of
  // ending the capture.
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
    // One such error is enough, since the window may vanish between the three requests.
    out.lookup = Lookup::gone;
  }
  std::free(ae);
  std::free(ge);
  std::free(te);
  return out;
}

// The common part of two rectangles, or an empty one when they are apart or only touch, so a
// caller need test only the width.
Rect intersect(Rect a, Rect b) {
  std::int64_t x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
  std::int64_t x1 = std::min<std::int64_t>(std::int64_t(a.x) + a.width, std::int64_t(b.x) + b.width);
  std::int64_t y1 = std::min<std::int64_t>(std::int64_t(a.y) + a.height, std::int64_t(b.y) + b.height);
  if (x0 >= x1 || y0 >= y1) return {};
  return {std::int32_t(x0), std::int32_t(y0), std::int32_t(x1 - x0), std::int32_t(y1 - y0)};
}

}  // namespace

Grabber::Grabber(Connection& conn, Target target, std::uint32_t fps, ExcludedWindows& registry,
                 RectLookup own_rects)
    : conn_(conn), target_(target), fps_(fps), registry_(registry), own_rects_(std::move(own_rects)) {
  for (auto& b : buffers_)
    b = std::make_unique<ShmImage>(conn, std::uint32_t(target.area.width), std::uint32_t(target.area.height));
}

Grabber::~Grabber() {
  {
    std::lock_guard l(lock_);
    stopped_ = true;
    latest_ = -1;
  }
  stop_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool Grabber::ok() const {
  return std::all_of(buffers_.begin(), buffers_.end(), [](auto& b) { return b->ok(); });
}

void Grabber::start() {
  thread_ = std::thread([this] {
    brindlet_reports::crash::prepare_thread();
    pthread_setname_np(pthread_self(), "x11-grab");
    run();
  });
}

std::expected<std::pair<ShmImage*, std::uint64_t>, CaptureError> Grabber::take(steady_clock::time_point deadline) {
  std::unique_lock l(lock_);
  for (;;) {
    if (error_) return std::unexpected(*error_);
    if (latest_ >= 0) {
      // The old front buffer becomes the spare that run takes up next. Nothing is lost by
      // overwriting spare_: it is -1 whenever a picture is waiting.
      spare_ = front_;
      front_ = latest_;
      latest_ = -1;
      return std::pair{buffers_[std::size_t(front_)].get(), latest_us_};
    }
    // Checked after the error and the picture, so a deadline already past still returns what is
    // waiting.
    if (steady_clock::now() >= deadline) return std::unexpected(CaptureError{CaptureError::Timeout{}});
    wake_.wait_until(l, deadline);
  }
}

void Grabber::store_error(CaptureError e) {
  {
    std::lock_guard l(lock_);
    if (!error_) error_ = std::move(e);
  }
  wake_.notify_all();
}

void Grabber::run() {
  const auto period = microseconds(1'000'000 / std::max<std::uint32_t>(fps_, 1));
  auto next = steady_clock::now();
  // With spare_ 1 and front_ 2, each buffer starts with exactly one holder; the swaps keep it so.
  int back = 0;
  for (;;) {
    {
      std::unique_lock l(lock_);
      if (stop_.wait_until(l, next, [&] { return stopped_; })) return;
    }
    // A late thread drops the missed periods: at 60 fps the period is 16666 µs, yet a 100 ms stall
    // does not lead to six grabs in a row.
    next = std::max(next + period, steady_clock::now());
    if (xcb_connection_has_error(conn_.c)) {
      store_error(CaptureError{CaptureError::AccessLost{}});
      return;
    }
    // A window's picture starts at its top-left corner, a display's at the
    // monitor's; what lies off screen (or beyond a shrunk window) stays black.
    Rect want = target_.area;
    if (target_.is_window) {
      auto st = window_state(conn_, target_.id);
      if (st.lookup == Lookup::gone) {
        store_error(CaptureError{CaptureError::Gone{"window gone"}});
        return;
      }
      if (st.lookup != Lookup::found || !st.viewable) {
        ++skipped_;
        continue;
      }
      // The picture keeps its size from opening: a 400-wide window shrunk to 300 yields 300, one
      // grown to 500 still 400.
      want = intersect({st.rect.x, st.rect.y, target_.area.width, target_.area.height}, st.rect);
    }
    Rect clip = intersect(want, {0, 0, conn_.screen->width_in_pixels, conn_.screen->height_in_pixels});
    auto& img = *buffers_[std::size_t(back)];
    // A picture's time is when the server was asked for it: everything drawn
    // before then is in it. Read after the grab, a thread held up between the
    // two would date an older picture later than what was drawn meanwhile.
    const auto captured = brindlet_media::now_us();
    if (clip.width <= 0 || !img.grab(conn_.root, clip)) {
      ++skipped_;
      continue;
    }
    img.origin_x = clip.x;
    img.origin_y = clip.y;
    // Where the clipped part sits in the wanted picture: a window at x = -30 is clipped to 0, so
    // offset_x is 30.
    img.offset_x = clip.x - want.x;
    img.offset_y = clip.y - want.y;

    if (auto own = registry_.snapshot(); !own.empty()) {
      if (auto rects = own_rects_(own)) black_rects(img.data(), clip.width * 4, clip, *rects);
      else black_all(img.data(), clip.width * 4, clip.width, clip.height);
    }
    {
      std::lock_guard l(lock_);
      if (stopped_) return;
      // An untaken picture gives its buffer back to be filled next. Otherwise latest_ is -1 and
      // spare_ holds a free buffer.
      if (latest_ >= 0) {
        ++replaced_;
        std::swap(back, latest_);
      } else {
        latest_ = back;
        back = spare_;
        spare_ = -1;
      }
      latest_us_ = captured;
    }
    ++delivered_;
    wake_.notify_all();
  }
}

}  // namespace brindlet_capture_mac::x11
