/*
 * Opens one connection to an X server and turns plain calls into requests that draw windows, move
 * the pointer and set cursors. XCB only queues requests, so each method that changes something
 * ends with a round trip; when it returns, a capture on another connection can see the result. The
 * list of made windows ties the calls together: creating adds to it, destroying removes from it,
 * and the destructor destroys what is left. The list on the root window is not kept in step, so
 * publish it again after either.
 */
#include "support/x11_client.hpp"

#include <xcb/render.h>

#include <cstdlib>
#include <cstring>

namespace capture_test {

Client::Client(const std::string& display) {
  c = xcb_connect(display.c_str(), nullptr);
  screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
}

Client::~Client() {
  for (auto w : made) xcb_destroy_window(c, w);
  sync();
  xcb_disconnect(c);
}

// The server handles a connection's requests in order, so this reply arrives only after all
// earlier ones are done. The reply is the caller's to free.
void Client::sync() { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }

xcb_atom_t Client::atom(const char* name) {
  auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
  auto a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
  std::free(r);
  return a;
}

xcb_window_t Client::window(int x, int y, int w, int h, std::uint32_t colour, std::string_view title,
                            std::int32_t pid) {
  xcb_window_t id = xcb_generate_id(c);
  // Values must follow the order of the mask bits: background pixel, then override-redirect, which
  // keeps a window manager from moving or framing the window.
  std::uint32_t values[] = {colour, 1};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, id, screen->root, std::int16_t(x), std::int16_t(y), std::uint16_t(w),
                    std::uint16_t(h), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8,
                      std::uint32_t(title.size()), title.data());
  if (pid) {
    std::uint32_t p = std::uint32_t(pid);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &p);
  }
  // Mapped last, so the window never shows without its title and pid.
  xcb_map_window(c, id);
  made.push_back(id);
  sync();
  return id;
}

void Client::publish_client_list() {
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, screen->root, atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW, 32,
                      std::uint32_t(made.size()), made.data());
  sync();
}

void Client::resize(xcb_window_t w, int width, int height) {
  std::uint32_t v[] = {std::uint32_t(width), std::uint32_t(height)};
  xcb_configure_window(c, w, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, v);
  sync();
}

void Client::destroy(xcb_window_t w) {
  xcb_destroy_window(c, w);
  std::erase(made, w);
  sync();
}

void Client::warp(int x, int y) {
  xcb_warp_pointer(c, XCB_NONE, screen->root, 0, 0, 0, 0, std::int16_t(x), std::int16_t(y));
  sync();
}

void Client::set_cursor(xcb_window_t window, const std::vector<std::uint32_t>& argb, int w, int h, int hx, int hy) {
  // The 32-bit ARGB picture format.
  auto* formats = xcb_render_query_pict_formats_reply(c, xcb_render_query_pict_formats(c), nullptr);
  xcb_render_pictformat_t argb32 = 0;
  // The shifts pick the format whose words read 0xAARRGGBB, as the caller's pixels do.
  for (auto it = xcb_render_query_pict_formats_formats_iterator(formats); it.rem;
       xcb_render_pictforminfo_next(&it)) {
    auto& f = *it.data;
    if (f.type == XCB_RENDER_PICT_TYPE_DIRECT && f.depth == 32 && f.direct.alpha_shift == 24 &&
        f.direct.alpha_mask == 0xff && f.direct.red_shift == 16 && f.direct.blue_shift == 0)
      argb32 = f.id;
  }
  std::free(formats);
  xcb_pixmap_t pm = xcb_generate_id(c);
  xcb_create_pixmap(c, 32, pm, screen->root, std::uint16_t(w), std::uint16_t(h));
  xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, pm, 0, nullptr);
  xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pm, gc, std::uint16_t(w), std::uint16_t(h), 0, 0, 0, 32,
                std::uint32_t(argb.size() * 4), reinterpret_cast<const std::uint8_t*>(argb.data()));
  xcb_render_picture_t pic = xcb_generate_id(c);
  xcb_render_create_picture(c, pic, pm, argb32, 0, nullptr);
  xcb_cursor_t cursor = xcb_generate_id(c);
  xcb_render_create_cursor(c, cursor, pic, std::uint16_t(hx), std::uint16_t(hy));
  xcb_change_window_attributes(c, window, XCB_CW_CURSOR, &cursor);
  // The window's cursor attribute keeps the cursor alive in the server, so the ids used to build
  // it can go at once.
  xcb_render_free_picture(c, pic);
  xcb_free_gc(c, gc);
  xcb_free_pixmap(c, pm);
  xcb_free_cursor(c, cursor);
  sync();
}

}  // namespace capture_test
