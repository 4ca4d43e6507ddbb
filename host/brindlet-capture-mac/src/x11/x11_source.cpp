/*
 * Turns the grabber's pictures into NV12 frames of the requested size, with the cursor either
 * blended into the pixels or reported beside them. next_frame takes the newest picture, checks the
 * target now and then, leases a pool slot and only then draws and converts. The target's size is
 * fixed at opening, and a change of it ends the source. The XFIXES cursor serial links the two
 * cursor paths: frames carry it, and cursor() fetches a new image only when it has changed.
 */
#include <xcb/xfixes.h>

#include <algorithm>
#include <cstring>

#include "x11/cursor_image.hpp"
#include "x11/capture_errors.hpp"
#include "x11/grabber.hpp"
#include "x11/nv12_scaler.hpp"
#include "x11/x11_source.hpp"

namespace brindlet_capture_mac::x11 {
namespace {

using namespace std::chrono;

// The check costs round trips to the server. At 60 pictures taken a second it runs twice a second,
// so a resize can go unnoticed for up to 30 pictures.
constexpr std::uint32_t kCheckInterval = 30;  // geometry checked on one picture in 30
constexpr std::size_t kPoolSlots = 5;
constexpr std::uint8_t kColour[4] = {0, 1, 1, 1};  // BT.709

class X11Source final : public CaptureSource {
 public:
  // grabber_ takes *conn_, not the parameter, which is already moved from. This depends on conn_
  // being declared ahead of grabber_, as members are initialised in declaration order.
  X11Source(std::unique_ptr<Connection> conn, Target target, std::uint32_t width, std::uint32_t height,
            std::uint32_t fps, ExcludedWindows& registry, RectLookup own_rects,
            std::shared_ptr<ExcludedWindowsListener> listener)
      : conn_(std::move(conn)),
        target_(target),
        width_(width),
        height_(height),
        fps_(fps),
        listener_(std::move(listener)),
        grabber_(*conn_, target, fps, registry, std::move(own_rects)) {
    std::vector<Surface> surfaces;
    for (std::size_t i = 0; i < kPoolSlots; ++i) surfaces.push_back(Surface::nv12(width, height));
    pool_ = brindlet_media::Pool<Surface>::create(std::move(surfaces));
    xfixes_ = init_xfixes();
  }

  bool ok() const { return grabber_.ok(); }
  void start() { grabber_.start(); }

  std::expected<CapturedFrame, CaptureError> next_frame(microseconds timeout) override {
    auto taken = grabber_.take(steady_clock::now() + timeout);
    if (!taken) return std::unexpected(std::move(taken.error()));
    auto& [picture, capture_us] = *taken;
    // Counting before the test puts the first check on picture 30, not on the first. It comes
    // ahead of the lease, so a source that has ended takes no slot.
    if (++pictures_ % kCheckInterval == 0)
      if (auto e = check_geometry()) return std::unexpected(std::move(*e));

    auto lease = pool_->take();
    // Each frame handed out carries its lease. When no slot is free the picture just taken is
    // dropped and the caller is told, instead of waiting for a slot.
    if (!lease) {
      ++pool_empty_;
      return std::unexpected(CaptureError{CaptureError::PoolEmpty{}});
    }
    Surface* slot = lease->get_mut();
    if (!slot) return std::unexpected(CaptureError{CaptureError::Other{"a freshly taken pool slot is exclusive"}});
    auto& img = *picture;
    // The cursor must go in before the conversion, because draw_cursor works on the 4-byte pixels
    // of the grabbed picture.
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
    // Numbers only delivered frames: pictures lost to an empty pool or a failed conversion leave
    // no gap.
    frame.frame_number = frame_number_++;
    // Filled only when the cursor is not in the pixels, so a viewer does not show it twice.
    if (!cursor_drawn_) fill_cursor(frame);
    return frame;
  }

  // Only the drawing of the cursor can change on a running source. All refusals come before the
  // assignment, so a refused request leaves the source as it was.
  std::expected<void, CaptureError> reconfigure(const SourceSettings& s) override {
    if (s.region) return std::unexpected(unsupported("capture regions"));
    if (s.hdr) return std::unexpected(unsupported("HDR changes need a new source"));
    // A denominator of 0 counts as 1. The rate is compared after rounding: 60000/1001 is 59.94,
    // becomes 60 and is accepted by a source opened at 60.
    double d = s.rate_den < 2 ? 1.0 : double(s.rate_den);
    double r = round_half_away(double(s.rate_num) / d);
    if (r < 2) r = 1;
    if (r != double(fps_)) return std::unexpected(unsupported("frame rate changes need a new source"));
    cursor_drawn_ = s.cursor_drawn;
    return {};
  }

  std::pair<std::uint32_t, std::uint32_t> size() const override { return {width_, height_}; }

  std::uint64_t format() const override { return pack_format(kLayoutNv12, kColour); }

  // Gives an image only when there is a new one; an empty result also covers a missing XFIXES and
  // a failed request. The failure paths return before last_seed_ is set, so the next call tries
  // again.
  std::optional<CursorImage> cursor() override {
    if (!xfixes_) return std::nullopt;
    drain_events();
    // seed_known_ forces the first fetch: both serials start at 0 and could be equal before any
    // image was handed out.
    if (seed_known_ && seed_ == last_seed_) return std::nullopt;
    Reply<xcb_xfixes_get_cursor_image_reply_t> r(
        xcb_xfixes_get_cursor_image_reply(conn_->c, xcb_xfixes_get_cursor_image(conn_->c), nullptr));
    if (!r) return std::nullopt;
    // The pixel count in the reply must cover width × height, or scaling would read past its end.
    if (xcb_xfixes_get_cursor_image_cursor_image_length(r.get()) < int(r->width) * int(r->height)) return std::nullopt;
    ServerCursor c{xcb_xfixes_get_cursor_image_cursor_image(r.get()), r->width, r->height, r->xhot, r->yhot};
    auto img = scale_cursor(c, area(), width_, height_);
    if (!img) return std::nullopt;
    // The reply may be newer than the last event drained, so seed_ takes its serial too and the
    // following frames name the image just returned.
    seed_ = last_seed_ = r->cursor_serial;
    seed_known_ = true;
    return img;
  }

 private:
  Area area() const { return {double(target_.area.x), double(target_.area.y), double(target_.area.width),
                              double(target_.area.height)}; }

  bool init_xfixes() {
    auto* ext = xcb_get_extension_data(conn_->c, &xcb_xfixes_id);
    if (!ext || !ext->present) return false;
    // XFIXES wants the version negotiated before a client sends its other requests, so this
    // precedes the selection of events.
    Reply<xcb_xfixes_query_version_reply_t> v(
        xcb_xfixes_query_version_reply(conn_->c, xcb_xfixes_query_version(conn_->c, 4, 0), nullptr));
    if (!v || v->major_version < 2) return false;
    // The server assigns extension event numbers at run time; drain_events needs this base to
    // recognise cursor events.
    xfixes_first_event_ = ext->first_event;
    xcb_xfixes_select_cursor_input(conn_->c, conn_->root, XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
    // Events report only changes, so the serial of the cursor already showing has to be asked for
    // once.
    Reply<xcb_xfixes_get_cursor_image_reply_t> r(
        xcb_xfixes_get_cursor_image_reply(conn_->c, xcb_xfixes_get_cursor_image(conn_->c), nullptr));
    if (r) seed_ = r->cursor_serial;
    return true;
  }

  // Cursor changes arrive as events on this source's own connection; nothing
  // else is selected, and stray errors are dropped.
  void drain_events() {
    while (auto* ev = xcb_poll_for_event(conn_->c)) {
      // The mask removes the bit that marks events sent by another client. Errors have type 0 and
      // cannot match. With several events queued the last serial stays.
      if ((ev->response_type & 0x7f) == xfixes_first_event_ + XCB_XFIXES_CURSOR_NOTIFY)
        seed_ = reinterpret_cast<xcb_xfixes_cursor_notify_event_t*>(ev)->cursor_serial;
      std::free(ev);
    }
  }

  void fill_cursor(CapturedFrame& frame) {
    Reply<xcb_query_pointer_reply_t> p(
        xcb_query_pointer_reply(conn_->c, xcb_query_pointer(conn_->c, conn_->root), nullptr));
    // Without an answer, or when the area cannot be mapped, the frame keeps its default cursor
    // fields.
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
    // The reply gives the hot spot's place on the root window. With x 500, xhot 4 and a picture
    // that starts at 100, the cursor's left column is 396.
    std::int32_t left = r->x - r->xhot - img.origin_x, top = r->y - r->yhot - img.origin_y;
    for (std::int32_t y = 0; y < r->height; ++y) {
      std::int32_t dy = top + y;
      if (dy < 0 || dy >= img.content_height) continue;
      for (std::int32_t x = 0; x < r->width; ++x) {
        std::int32_t dx = left + x;
        if (dx < 0 || dx >= img.content_width) continue;
        // The pixels come with colour already multiplied by alpha, so only the background is
        // weighted. Red 64 at alpha 128 over 200 gives 64 + (200 × 127 + 127) / 255 = 164; the 127
        // rounds to nearest.
        std::uint32_t p = argb[std::size_t(y) * r->width + x], a = p >> 24;
        auto* d = img.data() + (std::size_t(dy) * img.content_width + dx) * 4;
        for (int ch = 0; ch < 3; ++ch)
          d[ch] = static_cast<std::uint8_t>(((p >> (8 * ch)) & 0xff) + (d[ch] * (255 - a) + 127) / 255);
      }
    }
  }

  // A picture of the target's full size is converted in place; any other is first laid onto a
  // canvas of that size, so the scale stays the same.
  bool convert(const ShmImage& img, Surface& slot) {
    const auto nw = target_.area.width, nh = target_.area.height;
    if (img.content_width == nw && img.content_height == nh)
      return scaler_.convert(img.data(), nw, nh, nw * 4, slot);
    // Part of the window lies off screen or the window shrank: the rest is black.
    canvas_.assign(std::size_t(nw) * nh * 4, 0);
    for (std::int32_t y = 0; y < img.content_height; ++y) {
      auto dy = y + img.offset_y;
      if (dy < 0 || dy >= nh) continue;
      // Clips each row to the canvas. For a target 800 wide with content of 700 at offset 100, w
      // is min(700, 700) and the first 100 columns stay black.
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
      // A failed request does not prove that the window is gone, so capture goes on until the next
      // check.
      if (found == Lookup::failed) return std::nullopt;
      // X reuses window ids, so the owner must still match. A pid that can no longer be read
      // becomes -1 and counts as gone; the test is skipped when the owner was unknown at opening.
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

  // The connection outlives the grabber, which uses it until its thread is joined.
  std::unique_ptr<Connection> conn_;
  Target target_;
  std::uint32_t width_, height_, fps_;
  std::shared_ptr<ExcludedWindowsListener> listener_;
  Grabber grabber_;
  std::shared_ptr<brindlet_media::Pool<Surface>> pool_;
  Nv12Scaler scaler_;
  std::vector<std::uint8_t> canvas_;
  std::uint32_t pictures_ = 0;
  std::uint32_t frame_number_ = 0;
  std::uint64_t delivered_ = 0;
  std::uint64_t pool_empty_ = 0;
  bool cursor_drawn_ = false;
  bool xfixes_ = false;
  std::uint8_t xfixes_first_event_ = 0;
  // Serial of the newest cursor known; last_seed_ is that of the image cursor() last returned.
  std::uint32_t seed_ = 0;
  std::uint32_t last_seed_ = 0;
  bool seed_known_ = false;
};

}  // namespace

OpenResult make_x11_source(std::unique_ptr<Connection> conn, const Target& target, std::uint32_t width,
                           std::uint32_t height, std::uint32_t fps, ExcludedWindows& registry, RectLookup own_rects,
                           std::shared_ptr<ExcludedWindowsListener> listener) {
  auto source = std::make_unique<X11Source>(std::move(conn), target, width, height, fps, registry,
                                            std::move(own_rects), std::move(listener));
  // Tested before start, so a server without shared memory never gets a running grabber.
  if (!source->ok())
    return std::unexpected(OpenError{unsupported("the X server offers no shared-memory grabs (MIT-SHM)")});
  source->start();
  return source;
}

}  // namespace brindlet_capture_mac::x11
