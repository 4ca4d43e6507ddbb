#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>
#include <xcb/shape.h>
#include <xcb/shm.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "x11_internal.hpp"

namespace brindlet_app_host::platform::x11 {

namespace {

constexpr std::uint32_t catcher_events = XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                                         XCB_EVENT_MASK_POINTER_MOTION | XCB_EVENT_MASK_LEAVE_WINDOW;
// Pixels at least this opaque are shown by a shaped panel.
constexpr std::uint8_t shown_alpha = 128;
// The largest side of a panel: X positions and sizes are 16-bit, and a side past
// the positive range could not be placed anywhere.
constexpr double max_side = 32767;

struct Frame {
  std::int16_t x = 0, y = 0;
  std::uint16_t w = 0, h = 0;
  bool operator==(const Frame&) const = default;
};

void overlay_sync(Connection& conn) {
  std::free(xcb_get_input_focus_reply(conn.c, xcb_get_input_focus(conn.c), nullptr));
}

// Bytes one request may carry besides its header (BIG-REQUESTS included).
std::size_t request_room(Connection& conn) {
  return std::size_t{xcb_get_maximum_request_length(conn.c)} * 4 - 64;
}

// A 32-bit true-colour visual, when the screen has one.
std::optional<xcb_visualid_t> argb_visual(xcb_screen_t* screen) {
  for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem; xcb_depth_next(&d)) {
    if (d.data->depth != 32) continue;
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v))
      if (v.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR) return v.data->visual_id;
  }
  return std::nullopt;
}

// Whether a compositing manager holds the screen's _NET_WM_CM_S<n> selection.
bool compositing(Connection& conn) {
  int n = 0;
  for (auto it = xcb_setup_roots_iterator(xcb_get_setup(conn.c)); it.rem; xcb_screen_next(&it), ++n)
    if (it.data->root == conn.root) break;
  auto atom = conn.intern(fmt::format("_NET_WM_CM_S{}", n).c_str());
  Reply<xcb_get_selection_owner_reply_t> owner(
      xcb_get_selection_owner_reply(conn.c, xcb_get_selection_owner(conn.c, atom), nullptr));
  return owner && owner->owner != XCB_NONE;
}

void name_window(Connection& conn, xcb_window_t w, std::string_view title) {
  const auto size = static_cast<std::uint32_t>(title.size());
  xcb_change_property(conn.c, XCB_PROP_MODE_REPLACE, w, conn.atoms.net_wm_name, conn.atoms.utf8_string, 8, size,
                      title.data());
  xcb_change_property(conn.c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, conn.atoms.utf8_string, 8, size,
                      title.data());
  static constexpr char wm_class[] = "brindlet\0brindlet";
  xcb_change_property(conn.c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, sizeof wm_class,
                      wm_class);
  // Our process number keeps the panel out of the source lists and pictures.
  std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
  xcb_change_property(conn.c, XCB_PROP_MODE_REPLACE, w, conn.atoms.net_wm_pid, XCB_ATOM_CARDINAL, 32, 1, &pid);
}

std::expected<Frame, std::string> frame_of(const OverlayPlace& place) {
  const double x = std::round(place.x), y = std::round(place.y);
  const double w = std::round(place.width), h = std::round(place.height);
  const bool fits = std::isfinite(x) && std::isfinite(y) && std::isfinite(w) && std::isfinite(h) && x >= -32768 &&
                    x <= 32767 && y >= -32768 && y <= 32767 && w >= 1 && w <= max_side && h >= 1 && h <= max_side;
  if (!fits)
    return std::unexpected(fmt::format("the place does not fit an X window ({}, {}, {} x {})", place.x, place.y,
                                       place.width, place.height));
  return Frame{static_cast<std::int16_t>(x), static_cast<std::int16_t>(y), static_cast<std::uint16_t>(w),
               static_cast<std::uint16_t>(h)};
}

}  // namespace

struct X11MarksOverlay::Panel {
  xcb_window_t window = 0;   ///< shows the picture
  xcb_window_t catcher = 0;  ///< input only; mapped while drawing
  xcb_colormap_t colormap = 0;
  xcb_pixmap_t pixmap = 0;  ///< the picture, the window's background
  xcb_gcontext_t gc = 0;
  Frame frame;
  Frame pixmap_size;
  std::vector<xcb_rectangle_t> shape;  ///< the bounding shape last sent
  bool shaped = false;
  std::uint8_t depth = 24;
  bool argb = false;
  bool mapped = false;
  bool drawing = false;
  /// A segment shared with the server, one frame large, when it offers MIT-SHM:
  /// pictures are converted straight into it and nothing goes through the socket.
  xcb_shm_seg_t seg = 0;
  std::uint8_t* shared = nullptr;
};

namespace {

// Attaches a fresh segment of `bytes` to the server; false when either side
// cannot (the picture then goes through the socket).
bool attach_shared(Connection& conn, X11MarksOverlay::Panel& panel, std::size_t bytes) {
  const int id = ::shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (id < 0) return false;
  void* addr = ::shmat(id, nullptr, 0);
  if (addr == reinterpret_cast<void*>(-1)) {
    ::shmctl(id, IPC_RMID, nullptr);
    return false;
  }
  const xcb_shm_seg_t seg = xcb_generate_id(conn.c);
  auto* err = xcb_request_check(conn.c, xcb_shm_attach_checked(conn.c, seg, static_cast<std::uint32_t>(id), 0));
  // Once the server holds it (or cannot), the segment goes with the last detach.
  ::shmctl(id, IPC_RMID, nullptr);
  if (err) {
    std::free(err);
    ::shmdt(addr);
    return false;
  }
  panel.seg = seg;
  panel.shared = static_cast<std::uint8_t*>(addr);
  return true;
}

void detach_shared(Connection& conn, X11MarksOverlay::Panel& panel) {
  if (!panel.shared) return;
  xcb_shm_detach(conn.c, panel.seg);
  ::shmdt(panel.shared);
  panel.seg = 0;
  panel.shared = nullptr;
}

}  // namespace

X11MarksOverlay::X11MarksOverlay(Connection& conn, MainLoop& loop, ExcludedWindows& excluded, bool test,
                                 Geometry geometry, GrabKeys grab_keys)
    : conn_(conn),
      loop_(loop),
      test_(test),
      geometry_(std::move(geometry)),
      grab_keys_(std::move(grab_keys)),
      capture_(excluded) {}

X11MarksOverlay::~X11MarksOverlay() {
  std::lock_guard serial(show_mutex_);
  if (panel_) {
    destroy(*panel_);
    xcb_flush(conn_.c);
  }
}

void X11MarksOverlay::destroy(Panel& panel) {
  catcher_.store(0);
  if (panel.catcher) xcb_destroy_window(conn_.c, panel.catcher);
  if (panel.window) {
    xcb_unmap_window(conn_.c, panel.window);
    xcb_destroy_window(conn_.c, panel.window);
  }
  if (panel.gc) xcb_free_gc(conn_.c, panel.gc);
  if (panel.pixmap) xcb_free_pixmap(conn_.c, panel.pixmap);
  if (panel.colormap) xcb_free_colormap(conn_.c, panel.colormap);
  detach_shared(conn_, panel);
  panel = Panel{};
}

std::expected<void, std::string> X11MarksOverlay::show(const OverlayPlace& place,
                                                       std::span<const std::uint8_t> picture, std::uint32_t width,
                                                       std::uint32_t height, bool drawing) {
  if (auto bad = check_overlay_picture(picture.size(), width, height)) return std::unexpected(*bad);
  auto frame = frame_of(place);
  if (!frame) return std::unexpected(frame.error());
  std::lock_guard serial(show_mutex_);
  std::optional<std::string> failed;
  bool ran = loop_.on_main_thread([&] {
    if (!panel_) {
      auto panel = std::make_unique<Panel>();
      const auto& f = *frame;
      auto visual = compositing(conn_) ? argb_visual(conn_.screen) : std::nullopt;
      panel->window = xcb_generate_id(conn_.c);
      panel->frame = f;
      if (visual) {
        panel->argb = true;
        panel->depth = 32;
        panel->colormap = xcb_generate_id(conn_.c);
        xcb_create_colormap(conn_.c, XCB_COLORMAP_ALLOC_NONE, panel->colormap, conn_.root, *visual);
        std::uint32_t values[] = {0, 0, 1, XCB_EVENT_MASK_EXPOSURE, panel->colormap};
        xcb_create_window(conn_.c, 32, panel->window, conn_.root, f.x, f.y, f.w, f.h, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, *visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_BORDER_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK |
                              XCB_CW_COLORMAP,
                          values);
      } else {
        panel->depth = conn_.screen->root_depth;
        std::uint32_t values[] = {1, XCB_EVENT_MASK_EXPOSURE};
        xcb_create_window(conn_.c, XCB_COPY_FROM_PARENT, panel->window, conn_.root, f.x, f.y, f.w, f.h, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, conn_.screen->root_visual,
                          XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
      }
      name_window(conn_, panel->window, test_ ? marks_test_title : marks_title);
      xcb_change_property(conn_.c, XCB_PROP_MODE_REPLACE, panel->window, conn_.atoms.net_wm_state, XCB_ATOM_ATOM,
                          32, 1, &conn_.atoms.net_wm_state_above);
      // The picture window never takes the pointer; the catcher does while drawing.
      xcb_shape_rectangles(conn_.c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, XCB_CLIP_ORDERING_UNSORTED,
                           panel->window, 0, 0, 0, nullptr);
      // A shaped panel shows nothing until its first picture is in.
      if (!panel->argb)
        xcb_shape_rectangles(conn_.c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING, XCB_CLIP_ORDERING_UNSORTED,
                             panel->window, 0, 0, 0, nullptr);
      panel->catcher = xcb_generate_id(conn_.c);
      std::uint32_t catcher_values[] = {1, catcher_events};
      xcb_create_window(conn_.c, 0, panel->catcher, conn_.root, f.x, f.y, f.w, f.h, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                        XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, catcher_values);
      name_window(conn_, panel->catcher, test_ ? marks_test_title : marks_title);
      panel_ = std::move(panel);
      catcher_.store(panel_->catcher);
    } else if (panel_->frame != *frame) {
      const auto& f = *frame;
      std::uint32_t values[] = {std::uint32_t(std::int32_t(f.x)), std::uint32_t(std::int32_t(f.y)), f.w, f.h};
      const std::uint16_t mask =
          XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT;
      xcb_configure_window(conn_.c, panel_->window, mask, values);
      xcb_configure_window(conn_.c, panel_->catcher, mask, values);
      panel_->frame = f;
    }
    auto& panel = *panel_;
    if (panel.pixmap_size != panel.frame) {
      if (panel.gc) xcb_free_gc(conn_.c, panel.gc);
      if (panel.pixmap) xcb_free_pixmap(conn_.c, panel.pixmap);
      panel.gc = 0;
      panel.pixmap = xcb_generate_id(conn_.c);
      auto made = xcb_create_pixmap_checked(conn_.c, panel.depth, panel.pixmap, panel.window, panel.frame.w,
                                            panel.frame.h);
      if (auto* err = xcb_request_check(conn_.c, made)) {
        failed = fmt::format("no picture for the panel ({})", int(err->error_code));
        std::free(err);
        panel.pixmap = 0;
        panel.pixmap_size = Frame{};
        return;
      }
      panel.gc = xcb_generate_id(conn_.c);
      std::uint32_t no_exposures = 0;
      xcb_create_gc(conn_.c, panel.gc, panel.pixmap, XCB_GC_GRAPHICS_EXPOSURES, &no_exposures);
      detach_shared(conn_, panel);
      if (conn_.has_shm) attach_shared(conn_, panel, std::size_t{panel.frame.w} * panel.frame.h * 4);
      panel.pixmap_size = panel.frame;
      panel.shape.clear();
      panel.shaped = false;
    }
    // Mapped before drawing, so the picture is copied straight onto the screen;
    // a new panel's shape is still empty then, so it shows nothing before that.
    if (!panel.mapped) {
      xcb_map_window(conn_.c, panel.window);
      panel.mapped = true;
    }
    update(panel, picture, width, height);
    if (drawing != panel.drawing) {
      if (drawing) {
        xcb_map_window(conn_.c, panel.catcher);
      } else {
        xcb_unmap_window(conn_.c, panel.catcher);
        pen_down_ = false;
      }
      panel.drawing = drawing;
    }
    // Raised on every show, the catcher just above the picture.
    std::uint32_t above = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(conn_.c, panel.window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    std::uint32_t over[] = {panel.window, XCB_STACK_MODE_ABOVE};
    xcb_configure_window(conn_.c, panel.catcher, XCB_CONFIG_WINDOW_SIBLING | XCB_CONFIG_WINDOW_STACK_MODE, over);
    overlay_sync(conn_);
  });
  if (!ran) {
    // Without the main loop the panel is let go; the next show makes a new one.
    if (panel_) {
      destroy(*panel_);
      panel_.reset();
      xcb_flush(conn_.c);
    }
    capture_.hidden();
    return std::unexpected(std::string(no_main_loop_text));
  }
  if (failed) return std::unexpected(*failed);
  capture_.shown(panel_->window);
  return {};
}

void X11MarksOverlay::update(Panel& panel, std::span<const std::uint8_t> picture, std::uint32_t width,
                             std::uint32_t height) {
  const std::uint32_t w = panel.frame.w, h = panel.frame.h;
  const std::size_t stride = std::size_t{w} * 4;
  // A picture of another size is fitted to the panel, nearest pixel.
  const std::uint8_t* src = picture.data();
  if (width != w || height != h) {
    fitted_.assign(stride * h, 0);
    if (width && height)
      for (std::uint32_t y = 0; y < h; ++y) {
        const std::uint64_t sy = std::uint64_t{y} * height / h;
        for (std::uint32_t x = 0; x < w; ++x) {
          const std::uint64_t sx = std::uint64_t{x} * width / w;
          std::memcpy(&fitted_[y * stride + x * 4], &picture[(sy * width + sx) * 4], 4);
        }
      }
    src = fitted_.data();
  }
  if (panel.argb) {
    // A compositor blends premultiplied ARGB: only the channel order changes,
    // and every pixel counts.
    if (!panel.shared) pixels_.resize(stride * h);
    std::uint8_t* dst = panel.shared ? panel.shared : pixels_.data();
    for (std::size_t i = 0; i < stride * h; i += 4) {
      dst[i] = src[i + 2];
      dst[i + 1] = src[i + 1];
      dst[i + 2] = src[i];
      dst[i + 3] = src[i + 3];
    }
    put_rows(panel, 0, 0, w, h);
    xcb_copy_area(conn_.c, panel.pixmap, panel.window, panel.gc, 0, 0, 0, 0, panel.frame.w, panel.frame.h);
  } else {
    shape_rows(panel, src);
  }
}

void X11MarksOverlay::shape_rows(Panel& panel, const std::uint8_t* src) {
  const std::uint32_t w = panel.frame.w, h = panel.frame.h;
  const std::size_t stride = std::size_t{w} * 4;
  // The shown pixels as runs per row; a row with the same runs as the one above
  // grows that band instead of adding rectangles.
  shape_.clear();
  std::size_t band = 0;
  std::uint32_t left = w, right = 0, top = h, bottom = 0;
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::uint8_t* s = src + y * stride;
    const std::size_t row_begin = shape_.size();
    std::uint32_t x = 0;
    while (x < w) {
      // Eight pixels at a time while none is shown (alpha's top bit clear).
      while (x + 8 <= w) {
        std::uint64_t q[4];
        std::memcpy(q, s + std::size_t{x} * 4, sizeof q);
        if (((q[0] | q[1] | q[2] | q[3]) & 0x8000'0000'8000'0000ULL) != 0) break;
        x += 8;
      }
      while (x < w && s[x * 4 + 3] < shown_alpha) ++x;
      if (x >= w) break;
      const std::uint32_t start = x;
      while (x < w && s[x * 4 + 3] >= shown_alpha) ++x;
      shape_.push_back(xcb_rectangle_t{static_cast<std::int16_t>(start), static_cast<std::int16_t>(y),
                                       static_cast<std::uint16_t>(x - start), 1});
      left = std::min(left, start);
      right = std::max(right, x);
    }
    const std::size_t runs = shape_.size() - row_begin;
    if (runs == 0) continue;
    top = std::min(top, y);
    bottom = y + 1;
    const std::size_t above = row_begin - band;
    bool same = runs == above && std::uint32_t(shape_[band].y + shape_[band].height) == y;
    for (std::size_t i = 0; same && i < runs; ++i)
      same = shape_[band + i].x == shape_[row_begin + i].x && shape_[band + i].width == shape_[row_begin + i].width;
    if (same) {
      for (std::size_t i = 0; i < runs; ++i) ++shape_[band + i].height;
      shape_.resize(row_begin);
    } else {
      band = row_begin;
    }
  }
  // The server reworks a shaped window's clip on every change of shape, so an
  // unchanged shape is not sent again.
  auto same_rect = [](const xcb_rectangle_t& a, const xcb_rectangle_t& b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
  };
  if (!panel.shaped || !std::equal(shape_.begin(), shape_.end(), panel.shape.begin(), panel.shape.end(), same_rect)) {
    const std::size_t per = std::max<std::size_t>(1, request_room(conn_) / sizeof(xcb_rectangle_t));
    std::size_t i = 0;
    do {
      const std::size_t n = std::min(per, shape_.size() - i);
      xcb_shape_rectangles(conn_.c, i == 0 ? XCB_SHAPE_SO_SET : XCB_SHAPE_SO_UNION, XCB_SHAPE_SK_BOUNDING,
                           XCB_CLIP_ORDERING_UNSORTED, panel.window, 0, 0, static_cast<std::uint32_t>(n),
                           shape_.data() + i);
      i += n;
    } while (i < shape_.size());
    panel.shape = shape_;
    panel.shaped = true;
  }
  if (shape_.empty()) return;
  // Only shown pixels are converted and sent: whatever the panel's pixmap holds
  // outside the shape is never seen. They are drawn at full strength
  // (un-premultiplied) into the bounding box of the shape.
  // Through the socket the box is packed; a shared segment is the whole frame.
  const std::uint32_t box_w = right - left, box_h = bottom - top;
  const std::size_t box_stride = panel.shared ? stride : std::size_t{box_w} * 4;
  const std::uint32_t ox = panel.shared ? 0 : left, oy = panel.shared ? 0 : top;
  if (!panel.shared) pixels_.resize(box_stride * box_h);
  std::uint8_t* out = panel.shared ? panel.shared : pixels_.data();
  for (const auto& r : shape_)
    for (std::uint32_t y = std::uint32_t(r.y); y < std::uint32_t(r.y) + r.height; ++y) {
      const std::uint8_t* s = src + y * stride + std::size_t(r.x) * 4;
      std::uint8_t* d = out + (y - oy) * box_stride + (std::size_t(r.x) - ox) * 4;
      for (std::uint32_t k = 0; k < r.width; ++k, s += 4, d += 4) {
        const unsigned a = s[3];
        if (a == 255) {
          d[0] = s[2], d[1] = s[1], d[2] = s[0];
        } else {
          auto un = [a](unsigned c) { return static_cast<std::uint8_t>(std::min(255u, (c * 255 + a / 2) / a)); };
          d[0] = un(s[2]), d[1] = un(s[1]), d[2] = un(s[0]);
        }
        d[3] = 0;
      }
    }
  put_rows(panel, left, top, box_w, box_h);
  xcb_copy_area(conn_.c, panel.pixmap, panel.window, panel.gc, static_cast<std::int16_t>(left),
                static_cast<std::int16_t>(top), static_cast<std::int16_t>(left), static_cast<std::int16_t>(top),
                static_cast<std::uint16_t>(box_w), static_cast<std::uint16_t>(box_h));
}

void X11MarksOverlay::put_rows(Panel& panel, std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h) {
  if (panel.shared) {
    // The show's closing round trip keeps the segment unchanged until the
    // server has read it.
    xcb_shm_put_image(conn_.c, panel.pixmap, panel.gc, panel.frame.w, panel.frame.h, static_cast<std::uint16_t>(x),
                      static_cast<std::uint16_t>(y), static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h),
                      static_cast<std::int16_t>(x), static_cast<std::int16_t>(y), panel.depth,
                      XCB_IMAGE_FORMAT_Z_PIXMAP, 0, panel.seg, 0);
    return;
  }
  const std::size_t stride = std::size_t{w} * 4;
  const auto rows_per = static_cast<std::uint32_t>(std::max<std::size_t>(1, request_room(conn_) / stride));
  for (std::uint32_t row = 0; row < h; row += rows_per) {
    const std::uint32_t rows = std::min(rows_per, h - row);
    xcb_put_image(conn_.c, XCB_IMAGE_FORMAT_Z_PIXMAP, panel.pixmap, panel.gc, static_cast<std::uint16_t>(w),
                  static_cast<std::uint16_t>(rows), static_cast<std::int16_t>(x), static_cast<std::int16_t>(y + row),
                  0, panel.depth, static_cast<std::uint32_t>(stride * rows), pixels_.data() + row * stride);
  }
}

void X11MarksOverlay::hide() {
  std::lock_guard serial(show_mutex_);
  if (!panel_) return;
  // On the main thread, where events read the panel.
  auto close = [&] {
    destroy(*panel_);
    panel_.reset();
    overlay_sync(conn_);
  };
  if (!loop_.on_main_thread(close)) close();
  capture_.hidden();
}

void X11MarksOverlay::set_input(Input input) { input_.set(std::move(input)); }

std::expected<void, std::string> X11MarksOverlay::register_hot_key(HotKey callable) {
  std::expected<std::uint32_t, std::string> grabbed = std::unexpected(std::string());
  if (!loop_.on_main_thread([&] { grabbed = grab_keys_(std::move(callable)); }))
    return std::unexpected(std::string(no_main_loop_for_keys_text));
  if (!grabbed) return std::unexpected(grabbed.error());
  return {};
}

std::optional<overlay::OverlayArea> X11MarksOverlay::source_area(const std::optional<SourceInfo>& source) {
  if (!source || !geometry_) return std::nullopt;
  return overlay_area_of(geometry_(*source), 1.0F);
}

bool X11MarksOverlay::excluded_ok() { return capture_.ok(); }

bool X11MarksOverlay::handle_event(const xcb_generic_event_t* ev) {
  const xcb_window_t catcher = catcher_.load();
  if (!catcher) return false;
  if ((ev->response_type & 0x7f) == XCB_EXPOSE) {
    // Events are read on the main thread, where the panel changes: it is ours to read.
    auto* e = reinterpret_cast<const xcb_expose_event_t*>(ev);
    if (!panel_ || e->window != panel_->window) return false;
    if (panel_->pixmap)
      xcb_copy_area(conn_.c, panel_->pixmap, panel_->window, panel_->gc, std::int16_t(e->x), std::int16_t(e->y),
                    std::int16_t(e->x), std::int16_t(e->y), e->width, e->height);
    xcb_flush(conn_.c);
    return true;
  }
  auto wheel = [](std::uint8_t button) { return button >= 4 && button <= 7; };
  switch (ev->response_type & 0x7f) {
    case XCB_BUTTON_PRESS: {
      auto* e = reinterpret_cast<const xcb_button_press_event_t*>(ev);
      if (e->event != catcher) return false;
      if (wheel(e->detail)) return true;
      pen_down_ = true;
      input_.deliver({MarksPointerEvent::Down{std::nullopt, double(e->event_x), double(e->event_y)}});
      return true;
    }
    case XCB_MOTION_NOTIFY: {
      auto* e = reinterpret_cast<const xcb_motion_notify_event_t*>(ev);
      if (e->event != catcher) return false;
      input_.deliver({MarksPointerEvent::Move{std::nullopt, double(e->event_x), double(e->event_y), pen_down_}});
      return true;
    }
    case XCB_BUTTON_RELEASE: {
      auto* e = reinterpret_cast<const xcb_button_release_event_t*>(ev);
      if (e->event != catcher) return false;
      if (wheel(e->detail)) return true;
      pen_down_ = false;
      input_.deliver({MarksPointerEvent::Up{double(e->event_x), double(e->event_y)}});
      return true;
    }
    case XCB_LEAVE_NOTIFY: {
      auto* e = reinterpret_cast<const xcb_leave_notify_event_t*>(ev);
      if (e->event != catcher) return false;
      // Leaves caused by another client's grab are not the pointer leaving.
      if (e->mode == XCB_NOTIFY_MODE_NORMAL) input_.deliver({MarksPointerEvent::Exit{}});
      return true;
    }
    default:
      return false;
  }
}

}  // namespace brindlet_app_host::platform::x11
