/*
 * Turns text into images and measures it. HarfBuzz shapes the text with faces built into the
 * program, Cairo fills the glyph outlines that FreeType reads from the same bytes, and finished
 * sprites are cached by text, style and scale. Measuring and drawing share one shaping routine, so
 * that a measured width fits what is drawn. They also share one glyph buffer, without a lock, so a
 * renderer must not be used by two threads at once.
 */
#include "brindlet_player/ui/text.hpp"

#include <cairo-ft.h>
#include <cairo.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <hb.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "canvas.hpp"

// The interface faces are stored in the program, so the interface never depends
// on what fonts a computer has installed.
#define BRINDLET_UI_FACE(name, file)          \
  __asm__(".section .rodata\n"                \
          ".balign 16\n"                      \
          ".global " #name "_begin\n"         \
          ".hidden " #name "_begin\n" #name   \
          "_begin:\n"                         \
          ".incbin \"" file "\"\n"            \
          ".global " #name "_end\n"           \
          ".hidden " #name "_end\n" #name     \
          "_end:\n"                           \
          ".previous\n");                     \
  extern "C" const unsigned char name##_begin[]; \
  extern "C" const unsigned char name##_end[]

// The second argument must be a string holding the font file's path, set by the build; the
// assembler copies the file's bytes in between the two labels. Nothing ends the data but the
// second label, so its size is end minus begin.
BRINDLET_UI_FACE(brindlet_ui_face_regular, BRINDLET_UI_FACE_REGULAR);
BRINDLET_UI_FACE(brindlet_ui_face_medium, BRINDLET_UI_FACE_MEDIUM);
BRINDLET_UI_FACE(brindlet_ui_face_semibold, BRINDLET_UI_FACE_SEMIBOLD);

namespace brindlet_player::ui {

namespace {

[[noreturn]] void text_internal_error(const char* what) {
  std::fprintf(stderr, "brindlet-player: internal error: %s\n", what);
  std::abort();
}

// One face: its HarfBuzz font for shaping (in font units) and its Cairo face for
// the outlines. Both live as long as the process: the faces are program data, and
// Cairo may keep a font face in its own caches after its last user lets go.
struct UiFace {
  hb_font_t* font = nullptr;
  cairo_font_face_t* cairo_face = nullptr;
  double upem = 1000;
  double ascent = 0;   // font units, positive
  double descent = 0;  // font units, positive
};

// The faces are parsed on the first call and then shared. The FreeType library is not released,
// since the faces made from it stay in use.
const std::array<UiFace, 3>& ui_faces() {
  static const std::array<UiFace, 3> faces = [] {
    std::array<UiFace, 3> out{};
    FT_Library library = nullptr;
    if (FT_Init_FreeType(&library) != 0) text_internal_error("interface faces parse");
    const std::array<std::pair<const unsigned char*, const unsigned char*>, 3> data{{
        {brindlet_ui_face_regular_begin, brindlet_ui_face_regular_end},
        {brindlet_ui_face_medium_begin, brindlet_ui_face_medium_end},
        {brindlet_ui_face_semibold_begin, brindlet_ui_face_semibold_end},
    }};
    for (std::size_t i = 0; i < data.size(); ++i) {
      const auto [begin, end] = data[i];
      const auto size = static_cast<unsigned>(end - begin);
      // Read-only mode lets HarfBuzz use the program's bytes in place instead of copying them.
      hb_blob_t* blob = hb_blob_create(reinterpret_cast<const char*>(begin), size, HB_MEMORY_MODE_READONLY, nullptr,
                                       nullptr);
      hb_face_t* face = hb_face_create(blob, 0);
      // Drops only this function's reference; the face holds its own. The same goes for the face
      // once the font is made.
      hb_blob_destroy(blob);
      const unsigned upem = hb_face_get_upem(face);
      FT_Face ft = nullptr;
      // HarfBuzz answers broken data with an empty face rather than null, so the glyph count is
      // what shows the failure.
      if (hb_face_get_glyph_count(face) == 0 || upem == 0 ||
          FT_New_Memory_Face(library, begin, static_cast<FT_Long>(size), 0, &ft) != 0)
        text_internal_error("interface faces parse");
      out[i].font = hb_font_create(face);
      hb_face_destroy(face);
      // With the scale equal to the units per em, positions come out in font units, and one font
      // serves every text size.
      hb_font_set_scale(out[i].font, static_cast<int>(upem), static_cast<int>(upem));
      out[i].upem = upem;
      hb_font_extents_t extents{};
      hb_font_get_h_extents(out[i].font, &extents);
      out[i].ascent = extents.ascender;
      // HarfBuzz gives the descender as negative below the baseline: −250 is stored as 250.
      out[i].descent = -static_cast<double>(extents.descender);
      // Unhinted outlines: shapes scale exactly with the size and the scale factor.
      out[i].cairo_face = cairo_ft_font_face_create_for_ft_face(ft, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP);
    }
    return out;
  }();
  return faces;
}

// An index above 2 falls back to the regular face.
const UiFace& ui_face(std::uint8_t index) { return ui_faces()[index < 3 ? index : 0]; }

// Keeps three decimals as a whole number, so 13.5 becomes 13500, and values that differ by less
// than a thousandth can share a sprite. The clamp keeps the cast within range, and a value that is
// not finite becomes 0.
std::int64_t text_key_number(double v) {
  if (!std::isfinite(v)) return 0;
  return static_cast<std::int64_t>(std::clamp(std::trunc(v * 1000.0), -9.0e15, 9.0e15));
}

}  // namespace

// Holds the glyph buffer and the sprite cache. The key must name everything that affects the
// pixels; a style property missing from it would bring back a sprite drawn for another style.
struct TextRenderer::Impl {
  using Key = std::tuple<std::string, std::uint8_t, bool, std::int64_t, std::int64_t, std::uint32_t, std::int64_t>;

  // Reused by each call, and holds only the run shaped last.
  hb_buffer_t* buffer = hb_buffer_create();
  std::map<Key, std::shared_ptr<const Sprite>> cache;
  std::size_t rasterised = 0;

  ~Impl() { hb_buffer_destroy(buffer); }

  // Shapes `text` into the buffer; returns the run's width in logical pixels.
  double shape(std::string_view text, const TextStyle& style) {
    const UiFace& face = ui_face(style.face);
    hb_buffer_reset(buffer);
    hb_buffer_add_utf8(buffer, text.data(), static_cast<int>(text.size()), 0, static_cast<int>(text.size()));
    hb_buffer_guess_segment_properties(buffer);
    // Asks the font for digits of equal width, so that a changing number does not shift the text
    // around it.
    const hb_feature_t tabular{HB_TAG('t', 'n', 'u', 'm'), 1, HB_FEATURE_GLOBAL_START, HB_FEATURE_GLOBAL_END};
    hb_shape(face.font, buffer, style.tabular ? &tabular : nullptr, style.tabular ? 1 : 0);
    unsigned count = 0;
    const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buffer, &count);
    double units = 0;
    for (unsigned i = 0; i < count; ++i) units += pos[i].x_advance;
    // Spacing is added after every glyph, the last one included. Three glyphs of 1800 units in
    // all, at 1000 units per em, size 14 and spacing 0.5, give 25.2 + 1.5 = 26.7.
    return units * style.size / face.upem + static_cast<double>(style.letter_spacing) * count;
  }

  std::shared_ptr<const Sprite> render(std::string_view text, const TextStyle& style, float s) {
    const UiFace& face = ui_face(style.face);
    if (!std::isfinite(style.size) || !(style.size > 0.0F) || !std::isfinite(s) || !(s > 0.0F) ||
        !std::isfinite(style.letter_spacing))
      text_internal_error("sprite size");
    // Also fills the buffer that the glyph loop below reads, so nothing may shape another text in
    // between.
    const double run = shape(text, style);
    const double line = (face.ascent + face.descent) * style.size / face.upem;
    // The 4 extra pixels leave room for edges that reach past the advance, 2 of them on the left.
    // A run of 26.7 at scale 1.5 needs 44.05 pixels and gets 45.
    const double want_w = std::max(std::ceil(s * run + 4.0), 1.0);
    const double want_h = std::max(std::ceil(s * line + 4.0), 1.0);
    // Written as a negation so that NaN fails as well. Unlike the width, an impossible height is
    // not cut.
    if (!(want_h < 536870912.0)) text_internal_error("sprite size");
    // A text wider than any window is cut rather than stopping the Player.
    const auto w = static_cast<std::uint32_t>(std::min(want_w, static_cast<double>(max_sprite_width)));
    const auto h = static_cast<std::uint32_t>(want_h);
    auto sprite = std::make_shared<Sprite>();
    sprite->pixmap = Pixmap::blank(w, h);
    sprite->bx = 2.0F;
    // A whole-pixel baseline: a line placed at a whole device row stays crisp.
    sprite->by = static_cast<float>(std::ceil(2.0 + s * face.ascent * style.size / face.upem));
    ++rasterised;

    unsigned count = 0;
    const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buffer, &count);
    const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buffer, &count);
    // Empty text gives a blank sprite of the normal line height, 4 pixels wide.
    if (count == 0) return sprite;
    paint_detail::Canvas canvas(sprite->pixmap);
    cairo_t* cr = canvas.get();
    if (cr == nullptr) return sprite;
    const double k = s * style.size / face.upem;  // device pixels per font unit
    std::vector<cairo_glyph_t> glyphs;
    glyphs.reserve(count);
    double pen = sprite->bx;
    for (unsigned i = 0; i < count; ++i) {
      // After shaping, `codepoint` holds a glyph number, not a character. HarfBuzz counts y
      // upwards and Cairo downwards, hence the minus.
      glyphs.push_back(cairo_glyph_t{info[i].codepoint, pen + pos[i].x_offset * k, sprite->by - pos[i].y_offset * k});
      // Must add up in the same way as the width in shape, or text would run past its measured
      // end.
      pen += pos[i].x_advance * k + static_cast<double>(style.letter_spacing) * s;
      if (pen > w + 64.0) break;  // the rest lies beyond the cut
    }
    cairo_set_font_face(cr, face.cairo_face);
    cairo_set_font_size(cr, s * style.size);
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
    cairo_set_font_options(cr, options);
    cairo_font_options_destroy(options);
    // All glyphs go into one path and are filled once, so a translucent colour does not darken
    // where they overlap; the winding rule keeps overlapping outlines solid.
    cairo_glyph_path(cr, glyphs.data(), static_cast<int>(glyphs.size()));
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
    paint_detail::set_colour(cr, style.colour);
    cairo_fill(cr);
    return sprite;
  }
};

// Loads the faces at once, so that unusable font data stops the program here and not at the first
// text drawn.
TextRenderer::TextRenderer() : impl_(std::make_unique<Impl>()) { (void)ui_faces(); }
TextRenderer::~TextRenderer() = default;

// The result is in logical pixels, before any display scale. Nothing is cached, so each call
// shapes the text again.
float TextRenderer::measure(std::string_view text, const TextStyle& style) {
  return static_cast<float>(impl_->shape(text, style));
}

LineMetrics TextRenderer::line_metrics(const TextStyle& style) const {
  const UiFace& face = ui_face(style.face);
  return LineMetrics{static_cast<float>(face.ascent * style.size / face.upem),
                     static_cast<float>(face.descent * style.size / face.upem)};
}

// Returns a shared sprite, drawn only when the cache lacks it. Holders keep theirs when the cache
// is emptied. The colour is packed with red in the top byte and alpha in the lowest, so opaque
// 255, 128, 0 becomes 0xFF8000FF.
std::shared_ptr<const Sprite> TextRenderer::sprite(std::string_view text, const TextStyle& style, float s) {
  const std::uint32_t colour = std::uint32_t{style.colour.r} << 24 | std::uint32_t{style.colour.g} << 16 |
                               std::uint32_t{style.colour.b} << 8 | style.colour.a;
  Impl::Key key{std::string(text), style.face, style.tabular, text_key_number(style.size),
                text_key_number(style.letter_spacing), colour, text_key_number(s)};
  if (const auto it = impl_->cache.find(key); it != impl_->cache.end()) return it->second;
  if (impl_->cache.size() >= capacity) impl_->cache.clear();
  auto sprite = impl_->render(text, style, s);
  impl_->cache.emplace(std::move(key), sprite);
  return sprite;
}

std::size_t TextRenderer::rasterised() const noexcept { return impl_->rasterised; }
std::size_t TextRenderer::cached() const noexcept { return impl_->cache.size(); }

}  // namespace brindlet_player::ui
