// Draws the shell's four tray pictures (brindlet-tray-<state>.png) into the
// folder given as the only argument. Not part of the build: the pictures it
// makes are kept beside it, and it is run again by hand when they change:
//
//   g++ -std=c++20 -O1 draw_tray_pictures.cpp $(pkg-config --cflags --libs cairo) -o /tmp/draw-tray
//   /tmp/draw-tray shell/brand
//
// The glyph is a small screen on a stand. Panels come light and dark, and the
// picture is shown as it is (not recoloured), so every shape is light with a
// dark rim: the light bezel stands out on a dark panel, the dark rim and face
// on a light one. What the screen shows tells the state: pause bars when
// nobody can connect, an empty ring when only the owner's devices may, a red
// dot when the screen is open to others or watched, an amber dot when someone
// asks or sharing is paused.
//
// Drawn on a 16-unit grid at three pixels a unit (48 × 48): panels scale the
// picture to their own height, and 16 and 24 pixels, the commonest, are whole
// fractions of it.
#include <cairo.h>

#include <cmath>
#include <cstdio>
#include <string>

namespace {

constexpr int kSide = 48;
constexpr double kUnit = kSide / 16.0;

struct Colour {
  double r, g, b, a = 1.0;
};

constexpr Colour kRim{0.09, 0.11, 0.14, 0.92};
constexpr Colour kFace{0.15, 0.18, 0.22};
constexpr Colour kLight{0.96, 0.97, 0.98};
constexpr Colour kRed{0.94, 0.27, 0.27};
constexpr Colour kAmber{0.98, 0.69, 0.13};

void set(cairo_t* cr, Colour c) { cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a); }

void rounded(cairo_t* cr, double x0, double y0, double x1, double y1, double r) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, x1 - r, y0 + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x1 - r, y1 - r, r, 0, M_PI / 2);
  cairo_arc(cr, x0 + r, y1 - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x0 + r, y0 + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

void screen(cairo_t* cr) {
  // The dark body: rim, face and the stand's outline in one shape.
  rounded(cr, 0.5, 1.5, 15.5, 12.5, 3.0);
  set(cr, kRim);
  cairo_fill(cr);
  rounded(cr, 4.0, 12.75, 12.0, 15.5, 1.2);
  cairo_fill(cr);
  rounded(cr, 2.75, 3.75, 13.25, 10.25, 1.0);
  set(cr, kFace);
  cairo_fill(cr);
  // The light bezel and stand.
  rounded(cr, 2.0, 3.0, 14.0, 11.0, 1.75);
  set(cr, kLight);
  cairo_set_line_width(cr, 1.5);
  cairo_stroke(cr);
  rounded(cr, 5.0, 13.5, 11.0, 14.75, 0.5);
  cairo_fill(cr);
}

void dot(cairo_t* cr, Colour c) {
  cairo_arc(cr, 8.0, 7.0, 2.0, 0, 2 * M_PI);
  set(cr, c);
  cairo_fill_preserve(cr);
  set(cr, kLight);
  cairo_set_line_width(cr, 0.5);
  cairo_stroke(cr);
}

void draw(cairo_t* cr, const std::string& state) {
  screen(cr);
  if (state == "paused") {
    set(cr, kLight);
    cairo_rectangle(cr, 6.0, 5.0, 1.25, 4.0);
    cairo_rectangle(cr, 8.75, 5.0, 1.25, 4.0);
    cairo_fill(cr);
  } else if (state == "idle") {
    cairo_arc(cr, 8.0, 7.0, 1.75, 0, 2 * M_PI);
    set(cr, kLight);
    cairo_set_line_width(cr, 1.0);
    cairo_stroke(cr);
  } else if (state == "live") {
    dot(cr, kRed);
  } else {
    dot(cr, kAmber);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  for (const std::string state : {"paused", "idle", "live", "waiting"}) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kSide, kSide);
    cairo_t* cr = cairo_create(surface);
    cairo_scale(cr, kUnit, kUnit);
    draw(cr, state);
    cairo_destroy(cr);
    const std::string file = std::string(argv[1]) + "/brindlet-tray-" + state + ".png";
    const cairo_status_t status = cairo_surface_write_to_png(surface, file.c_str());
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS) {
      std::fprintf(stderr, "%s: %s\n", file.c_str(), cairo_status_to_string(status));
      return 1;
    }
  }
  return 0;
}
