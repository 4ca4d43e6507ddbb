/*
 * Draws name chips, small rounded labels with text, into a pixmap. HarfBuzz shapes the label,
 * FreeType supplies the glyph outlines, and Cairo fills them on a tinted background. A finished
 * chip is kept as an image under its label, colour and scale, so drawing it again is a single
 * copy. The face is loaded on first use, and shaping has to come before rendering, because the
 * shaped glyphs are passed on in a buffer that all labels share.
 */
#include <cairo.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include <hb-ft.h>
#include <hb.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <tuple>

#include "brindlet_marks/paint.hpp"
#include "cairo_target.hpp"

// The chip typeface is stored in the program, so a chip looks the same on every
// computer and never depends on what fonts are installed.
__asm__(
    ".section .rodata\n"
    ".balign 16\n"
    ".global brindlet_chip_face_begin\n"
    ".hidden brindlet_chip_face_begin\n"
    "brindlet_chip_face_begin:\n"
    ".incbin \"" BRINDLET_MARKS_CHIP_FACE "\"\n"
    ".global brindlet_chip_face_end\n"
    ".hidden brindlet_chip_face_end\n"
    "brindlet_chip_face_end:\n"
    ".previous\n");
// Declared as arrays so that the name itself is the address of the label; the difference of the
// two is the length of the face. C linkage keeps the names as the assembler wrote them.
extern "C" const unsigned char brindlet_chip_face_begin[];
extern "C" const unsigned char brindlet_chip_face_end[];

namespace brindlet_marks {

using paint_detail::CairoTarget;
using paint_detail::drawable;

namespace {

constexpr double chip_base_r = 26.0 / 255.0;
constexpr double chip_base_g = 17.0 / 255.0;
constexpr double chip_base_b = 40.0 / 255.0;
constexpr std::uint32_t chip_text_colour = 0xF6EBDD;
// Distance of a cubic curve's control points, as a part of the radius, that makes it follow a
// quarter circle closely.
constexpr double chip_kappa = 0.5522848;
/// Chips larger than this on either side are not drawn (a scale no screen has).
constexpr double chip_max_side = 4096.0;

// State that FreeType hands back to the callbacks below while it walks a glyph. k turns font units
// into pixels, last_x and last_y hold the current point for quadratic curves, and open tells that
// a contour still has to be closed.
struct ChipOutline {
  cairo_t* cr;
  double pen_x;
  double baseline;
  double k;
  double last_x = 0;
  double last_y = 0;
  bool open = false;

  [[nodiscard]] double px(FT_Pos x) const noexcept { return pen_x + static_cast<double>(x) * k; }
  // Font y grows upwards and Cairo's downwards, hence the minus.
  [[nodiscard]] double py(FT_Pos y) const noexcept { return baseline - static_cast<double>(y) * k; }
};

int chip_move_to(const FT_Vector* to, void* user) {
  auto* o = static_cast<ChipOutline*>(user);
  // FreeType does not announce the end of a contour, so the next one closes it. A glyph's last
  // contour is closed by the caller.
  if (o->open) cairo_close_path(o->cr);
  o->last_x = o->px(to->x);
  o->last_y = o->py(to->y);
  cairo_move_to(o->cr, o->last_x, o->last_y);
  o->open = true;
  // Zero lets FreeType go on; any other value would stop the walk.
  return 0;
}
int chip_line_to(const FT_Vector* to, void* user) {
  auto* o = static_cast<ChipOutline*>(user);
  o->last_x = o->px(to->x);
  o->last_y = o->py(to->y);
  cairo_line_to(o->cr, o->last_x, o->last_y);
  return 0;
}
int chip_conic_to(const FT_Vector* control, const FT_Vector* to, void* user) {
  auto* o = static_cast<ChipOutline*>(user);
  // A quadratic curve as the cubic with the same shape.
  const double cx = o->px(control->x);
  const double cy = o->py(control->y);
  const double x = o->px(to->x);
  const double y = o->py(to->y);
  // The cubic's control points lie two thirds of the way from each end to the quadratic one. From
  // 0 to 6 with control 3 they are 2 and 4.
  cairo_curve_to(o->cr, o->last_x + 2.0 / 3.0 * (cx - o->last_x), o->last_y + 2.0 / 3.0 * (cy - o->last_y),
                 x + 2.0 / 3.0 * (cx - x), y + 2.0 / 3.0 * (cy - y), x, y);
  o->last_x = x;
  o->last_y = y;
  return 0;
}
int chip_cubic_to(const FT_Vector* c1, const FT_Vector* c2, const FT_Vector* to, void* user) {
  auto* o = static_cast<ChipOutline*>(user);
  // The end point is stored for a quadratic curve that may follow. Cairo keeps its own current
  // point, so setting it before the call changes nothing here.
  o->last_x = o->px(to->x);
  o->last_y = o->py(to->y);
  cairo_curve_to(o->cr, o->px(c1->x), o->py(c1->y), o->px(c2->x), o->py(c2->y), o->last_x, o->last_y);
  return 0;
}

}  // namespace

struct ChipPainter::Impl {
  using Key = std::tuple<std::string, std::uint32_t, std::int64_t>;
  // A plain handle: copying it takes no new reference to the surface. Once in the cache, the
  // surface is released by empty().
  struct Image {
    cairo_surface_t* surface = nullptr;
    int width = 0;
    int height = 0;
  };

  FT_Library library = nullptr;
  FT_Face face = nullptr;
  hb_font_t* font = nullptr;
  hb_buffer_t* buffer = nullptr;
  // Means that loading was tried, not that it worked, so a failure is not tried again for every
  // chip.
  bool loaded = false;
  std::map<Key, Image> cache{};
  std::size_t renders = 0;

  ~Impl() {
    empty();
    if (buffer != nullptr) hb_buffer_destroy(buffer);
    // The font holds a reference to the face, and the face belongs to the library, so they are
    // released in this order.
    if (font != nullptr) hb_font_destroy(font);
    if (face != nullptr) FT_Done_Face(face);
    if (library != nullptr) FT_Done_FreeType(library);
  }

  void empty() noexcept {
    for (auto& [key, image] : cache) cairo_surface_destroy(image.surface);
    cache.clear();
  }

  // The face is parsed once, when the first chip is drawn.
  bool load() {
    if (loaded) return face != nullptr;
    loaded = true;
    if (FT_Init_FreeType(&library) != 0) return false;
    const auto size = static_cast<FT_Long>(brindlet_chip_face_end - brindlet_chip_face_begin);
    // FreeType reads from this memory for as long as the face lives and makes no copy. The bytes
    // are part of the program, so they outlast it.
    if (FT_New_Memory_Face(library, brindlet_chip_face_begin, size, 0, &face) != 0) {
      face = nullptr;
      return false;
    }
    font = hb_ft_font_create_referenced(face);
    // Shaping in font units: advances are scaled by the chip's own size afterwards.
    hb_font_set_scale(font, face->units_per_EM, face->units_per_EM);
    // HarfBuzz must read advances unscaled as well, so that they agree with the scale in font
    // units set above.
    hb_ft_font_set_load_flags(font, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING);
    buffer = hb_buffer_create();
    return true;
  }

  // Shapes `label`; returns the text width in font units.
  double shape(std::string_view label) {
    // Clears the previous label. The result stays in the buffer, and render reads the glyphs from
    // there.
    hb_buffer_reset(buffer);
    hb_buffer_add_utf8(buffer, label.data(), static_cast<int>(label.size()), 0, static_cast<int>(label.size()));
    // Script and direction are guessed from the text, so this must come after the text is added
    // and before shaping.
    hb_buffer_guess_segment_properties(buffer);
    hb_shape(font, buffer, nullptr, 0);
    unsigned count = 0;
    const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buffer, &count);
    double advance = 0;
    for (unsigned i = 0; i < count; ++i) advance += pos[i].x_advance;
    return advance;
  }

  // Chip size for a shaped label; 0 × 0 when it would be absurdly large.
  static std::pair<int, int> size_of(double advance_units, double units_per_em, double scale) {
    const double s = 11.0 * scale;
    const double text = advance_units * s / units_per_em;
    // 6 × scale of space on either side of the text. With 1000 units per em, an advance of 3000
    // and scale 1, the text is 33 wide and the chip 45 × 18.
    const double w = std::max(std::ceil(text + 12.0 * scale), 1.0);
    const double h = std::ceil(18.0 * scale);
    // Written as negated comparisons so that NaN is refused too; it also keeps the conversion to
    // int in range.
    if (!(w <= chip_max_side) || !(h <= chip_max_side) || h < 1.0) return {0, 0};
    return {static_cast<int>(w), static_cast<int>(h)};
  }

  Image render(std::string_view label, std::uint32_t colour, double scale) {
    const double upem = face->units_per_EM;
    // Shaping fills the shared buffer that the glyph loop below reads, so no other label may be
    // shaped in between.
    const auto [w, h] = size_of(shape(label), upem, scale);
    // An image without a surface means the chip is not drawn; it is not counted as a render.
    if (w == 0) return {};
    Image image{cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h), w, h};
    cairo_t* cr = cairo_create(image.surface);
    ++renders;

    // Outline: small radius at top-left and bottom-right, large at the other two.
    const double W = w;
    const double H = h;
    const double rs = std::min({2.0 * scale, W / 2.0, H / 2.0});
    // Limited to half a side so that corners cannot overlap on a narrow chip: at scale 1 a width
    // of 14 gives a radius of 7, not 8.
    const double rb = std::min({8.0 * scale, W / 2.0, H / 2.0});
    const double ks = rs * chip_kappa;
    const double kb = rb * chip_kappa;
    cairo_move_to(cr, rs, 0);
    cairo_line_to(cr, W - rb, 0);
    cairo_curve_to(cr, W - rb + kb, 0, W, rb - kb, W, rb);
    cairo_line_to(cr, W, H - rs);
    cairo_curve_to(cr, W, H - rs + ks, W - rs + ks, H, W - rs, H);
    cairo_line_to(cr, rb, H);
    cairo_curve_to(cr, rb - kb, H, 0, H - rb + kb, 0, H - rb);
    cairo_line_to(cr, 0, rs);
    cairo_curve_to(cr, 0, rs - ks, rs - ks, 0, rs, 0);
    cairo_close_path(cr);
    const auto channel = [](std::uint32_t c, int shift, double base) {
      // Folds two layers into one fill: the person's colour at 0.24 over the base at 0.62, which
      // keeps 0.62 × 0.76 = 0.4712. Together they cover 0.7112, and dividing by that is needed
      // because Cairo expects colour not yet multiplied by alpha. Full red gives about 0.405.
      return (0.24 * ((c >> shift) & 0xFF) / 255.0 + 0.4712 * base) / 0.7112;
    };
    cairo_set_source_rgba(cr, channel(colour, 16, chip_base_r), channel(colour, 8, chip_base_g),
                          channel(colour, 0, chip_base_b), 0.7112);
    cairo_fill(cr);

    // Text, its line box from ascender to descender centred vertically.
    const double k = 11.0 * scale / upem;
    const double ascender = face->ascender;
    const double descender = face->descender;
    // The descender is negative. With ascender 800, descender -200, k = 0.011 and H = 18, the line
    // box is 11 high and starts at 3.5, so the baseline is at 3.5 + 8.8 = 12.3.
    ChipOutline outline{cr, 6.0 * scale, H / 2.0 - (ascender - descender) * k / 2.0 + ascender * k, k};
    unsigned count = 0;
    const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buffer, &count);
    const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buffer, &count);
    const FT_Outline_Funcs funcs{chip_move_to, chip_line_to, chip_conic_to, chip_cubic_to, 0, 0};
    const double start_x = outline.pen_x;
    double advance = 0;
    for (unsigned i = 0; i < count; ++i) {
      // After shaping, codepoint holds a glyph index and no longer a character. A glyph that
      // cannot be loaded as an outline is left out, but its advance still counts.
      if (FT_Load_Glyph(face, info[i].codepoint, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) == 0 &&
          face->glyph->format == FT_GLYPH_FORMAT_OUTLINE) {
        // Offsets shift this glyph alone; they are not added to the advance, and the baseline is
        // put back afterwards.
        outline.pen_x = start_x + (advance + pos[i].x_offset) * k;
        const double baseline = outline.baseline;
        outline.baseline = baseline - pos[i].y_offset * k;
        outline.open = false;
        FT_Outline_Decompose(&face->glyph->outline, &funcs, &outline);
        if (outline.open) cairo_close_path(cr);
        outline.baseline = baseline;
      }
      advance += pos[i].x_advance;
    }
    // With the winding rule, glyphs that overlap in the one shared path stay filled instead of
    // cancelling out.
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
    paint_detail::set_rgb(cr, chip_text_colour);
    cairo_fill(cr);
    cairo_destroy(cr);
    cairo_surface_flush(image.surface);
    return image;
  }
};

ChipPainter::ChipPainter() : impl_(std::make_unique<Impl>()) {}
ChipPainter::~ChipPainter() = default;

std::size_t ChipPainter::renders() const noexcept { return impl_->renders; }
std::size_t ChipPainter::cached() const noexcept { return impl_->cache.size(); }

std::pair<std::uint32_t, std::uint32_t> ChipPainter::chip_size(std::string_view label, float scale) {
  if (label.empty() || !drawable(scale) || scale <= 0.0F || !impl_->load()) return {0, 0};
  // Shapes the label on every call and caches nothing, and uses the same size_of as render, so the
  // size matches the drawn chip.
  const auto [w, h] = Impl::size_of(impl_->shape(label), impl_->face->units_per_EM, scale);
  return {static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
}

void ChipPainter::draw(Pixmap& out, std::string_view label, std::uint32_t colour, float x, float y, float scale) {
  if (label.empty() || !drawable(x) || !drawable(y) || !drawable(scale) || scale <= 0.0F) return;
  if (!impl_->load()) return;
  // Scales are told apart in thousandths: 1.2504 and 1.2509 both give 1250 and share the image
  // made first. The top byte of the colour is masked off so that it cannot cause duplicates.
  Impl::Key key{std::string(label), colour & 0xFFFFFF, static_cast<std::int64_t>(std::floor(scale * 1000.0))};
  auto it = impl_->cache.find(key);
  if (it == impl_->cache.end()) {
    // A full cache is emptied as a whole, before the new image exists, so that image is not
    // destroyed with the others.
    if (impl_->cache.size() >= chip_cache_cap) impl_->empty();
    const Impl::Image image = impl_->render(label, colour & 0xFFFFFF, scale);
    if (image.surface == nullptr) return;
    it = impl_->cache.emplace(std::move(key), image).first;
  }
  CairoTarget target(out);
  cairo_t* cr = target.get();
  if (cr == nullptr) return;
  const double left = std::round(static_cast<double>(x));
  // y is the chip's vertical centre and x its left edge. Whole pixels keep the text sharp, as the
  // image is copied without resampling: y = 20 with height 27 gives 6.5, rounded to 7.
  const double top = std::round(static_cast<double>(y) - it->second.height / 2.0);
  cairo_set_source_surface(cr, it->second.surface, left, top);
  cairo_paint(cr);
}

}  // namespace brindlet_marks
