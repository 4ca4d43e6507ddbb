/*
 * Turns icon designs, given as shapes on a small square grid, into pixmaps and keeps the results.
 * IconCache::get looks up icon, colour, size and stroke together; on a miss it takes the design
 * from the fixed table and calls rasterise_icon, which turns path data and rounded rectangles into
 * a Path, scales it and strokes it with cairo. Path data goes through SvgReader for tokens and
 * PathBuilder for geometry, which reduces every command to absolute moves, lines, cubic curves and
 * closes. Malformed data gives no path instead of a partial one.
 */
#include "brindlet_player/ui/icons.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numbers>
#include <string>

#include "canvas.hpp"

namespace brindlet_player::ui {

using paint_detail::Canvas;

namespace {

// Handle length, as a share of the radius, with which one cubic curve closely follows a quarter
// circle. A corner of radius 2 gets handles about 1.1 long.
constexpr float icon_kappa = 0.5522847F;

// Reads SVG path data one token at a time.
class SvgReader {
 public:
  explicit SvgReader(std::string_view text) : text_(text) {}

  void skip_separators() noexcept {
    while (pos_ < text_.size() && (text_[pos_] == ',' || text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                   text_[pos_] == '\n' || text_[pos_] == '\r' || text_[pos_] == '\f'))
      ++pos_;
  }
  // Separators are skipped first, so blanks after the last command end the data cleanly and are
  // not taken for a missing number.
  [[nodiscard]] bool done() noexcept {
    skip_separators();
    return pos_ >= text_.size();
  }
  // A letter starts a command; anything else must be a number.
  [[nodiscard]] bool at_letter() noexcept {
    skip_separators();
    if (pos_ >= text_.size()) return false;
    const char c = text_[pos_];
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  }
  // Has no bounds check of its own: call it only right after at_letter has returned true, which
  // also leaves the position on the letter.
  char letter() noexcept { return text_[pos_++]; }

  // A number: a sign, digits, at most one point before any exponent, at most one
  // exponent letter; a sign ends it unless it directly follows the exponent letter.
  std::optional<float> number() noexcept {
    skip_separators();
    const std::size_t start = pos_;
    std::size_t i = pos_;
    if (i < text_.size() && (text_[i] == '+' || text_[i] == '-')) ++i;
    bool point = false;
    bool exponent = false;
    bool digits = false;
    while (i < text_.size()) {
      const char c = text_[i];
      if (c >= '0' && c <= '9') {
        digits = true;
      } else if (c == '.' && !point && !exponent) {
        // A second point falls through to the break and starts the next number, so "1.5.5" reads
        // as 1.5 and then 0.5.
        point = true;
      } else if ((c == 'e' || c == 'E') && !exponent && digits) {
        exponent = true;
        if (i + 1 < text_.size() && (text_[i + 1] == '+' || text_[i + 1] == '-')) ++i;
      } else {
        break;
      }
      ++i;
    }
    // A failed read leaves the position after the separators and before the sign, since pos_ moves
    // only on success.
    if (!digits) return std::nullopt;
    std::size_t from = start;
    if (text_[from] == '+') ++from;  // from_chars reads no plus sign
    float value = 0;
    const auto [end, ec] = std::from_chars(text_.data() + from, text_.data() + i, value);
    // The scan is looser than from_chars. For "1e" the scan takes both characters but from_chars
    // stops after the 1, so the ends differ and the number is refused; a value out of float range
    // is refused through ec.
    if (ec != std::errc() || end != text_.data() + i || !std::isfinite(value)) return std::nullopt;
    pos_ = i;
    return value;
  }

  // An arc flag: the single character 0 or 1.
  std::optional<bool> flag() noexcept {
    // Only one character is taken, so flags may be packed against what follows: in "0110" the
    // flags are 0 and 1, and 10 is left as the next coordinate.
    skip_separators();
    if (pos_ >= text_.size() || (text_[pos_] != '0' && text_[pos_] != '1')) return std::nullopt;
    return text_[pos_++] == '1';
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// Collects the steps of a path while tracking the current point and the start of the subpath. Its
// methods take absolute coordinates; parse_svg_path adds the offset for relative commands before
// calling them.
struct PathBuilder {
  Path path;
  float x = 0;
  float y = 0;
  float start_x = 0;
  float start_y = 0;
  // The previous curve's second control point, for S.
  float ctrl_x = 0;
  // Valid for S only while after_curve is set. Arcs go through curve() and overwrite this point
  // too, but the parser clears the flag after them.
  float ctrl_y = 0;
  bool after_curve = false;
  bool closed = false;
  bool started = false;

  void reopen() {
    // A drawing command right after Z, or before any M, starts a subpath at the current point.
    if (closed || !started) {
      path.steps.push_back({Path::Op::Move, {x, y}});
      closed = false;
      started = true;
    }
  }
  void move(float nx, float ny) {
    path.steps.push_back({Path::Op::Move, {nx, ny}});
    x = start_x = nx;
    y = start_y = ny;
    closed = false;
    started = true;
  }
  void line(float nx, float ny) {
    reopen();
    path.steps.push_back({Path::Op::Line, {nx, ny}});
    x = nx;
    y = ny;
  }
  void curve(float x1, float y1, float x2, float y2, float nx, float ny) {
    reopen();
    path.steps.push_back({Path::Op::Curve, {x1, y1, x2, y2, nx, ny}});
    ctrl_x = x2;
    ctrl_y = y2;
    x = nx;
    y = ny;
  }
  void close() {
    // A second Z in a row adds no step. The current point still returns to the subpath's start,
    // which is where reopen() puts the Move if drawing goes on without an M.
    if (started && !closed) path.steps.push_back({Path::Op::Close, {}});
    x = start_x;
    y = start_y;
    closed = true;
  }

  // The SVG arc from the current point, by the centre parameterisation.
  void arc(double rx, double ry, double rotation_deg, bool large, bool sweep, float ex, float ey) {
    const double x1 = x;
    const double y1 = y;
    rx = std::fabs(rx);
    ry = std::fabs(ry);
    // These cases have no usable ellipse: a zero radius would divide by zero below, and equal end
    // points do not determine a centre. A line step stands in for the arc.
    if (rx == 0.0 || ry == 0.0 || (ex == x && ey == y)) {
      line(ex, ey);
      return;
    }
    const double phi = rotation_deg * std::numbers::pi / 180.0;
    const double cos_phi = std::cos(phi);
    const double sin_phi = std::sin(phi);
    const double dx2 = (x1 - ex) / 2.0;
    const double dy2 = (y1 - ey) / 2.0;
    const double x1p = cos_phi * dx2 + sin_phi * dy2;
    const double y1p = -sin_phi * dx2 + cos_phi * dy2;
    // Above 1 the radii are too short to span the two end points, so both grow by the same factor
    // until they just reach. With radii of 1 and end points 4 apart, x1p is 2 in size, lambda is 4
    // and the radii become 2.
    const double lambda = (x1p * x1p) / (rx * rx) + (y1p * y1p) / (ry * ry);
    if (lambda > 1.0) {
      rx *= std::sqrt(lambda);
      ry *= std::sqrt(lambda);
    }
    const double num = rx * rx * ry * ry - rx * rx * y1p * y1p - ry * ry * x1p * x1p;
    const double den = rx * rx * y1p * y1p + ry * ry * x1p * x1p;
    // When the radii only just reach, num should be zero but rounding can push it below; the max
    // keeps the square root from giving NaN.
    double coef = den > 0.0 ? std::sqrt(std::max(num / den, 0.0)) : 0.0;
    // Two ellipses pass through both end points, and the sign picks the centre that fits the two
    // flags.
    if (large == sweep) coef = -coef;
    const double cxp = coef * rx * y1p / ry;
    const double cyp = -coef * ry * x1p / rx;
    const double cx = cos_phi * cxp - sin_phi * cyp + (x1 + ex) / 2.0;
    const double cy = sin_phi * cxp + cos_phi * cyp + (y1 + ey) / 2.0;
    const auto angle = [](double ux, double uy, double vx, double vy) {
      return std::atan2(ux * vy - uy * vx, ux * vx + uy * vy);
    };
    const double theta1 = angle(1.0, 0.0, (x1p - cxp) / rx, (y1p - cyp) / ry);
    double delta = angle((x1p - cxp) / rx, (y1p - cyp) / ry, (-x1p - cxp) / rx, (-y1p - cyp) / ry);
    // atan2 gives the short way round, from -π to π. The sweep flag fixes the direction, so a turn
    // of the wrong sign is replaced by the rest of the full circle: -90° with sweep set becomes
    // 270°.
    if (!sweep && delta > 0.0) delta -= 2.0 * std::numbers::pi;
    if (sweep && delta < 0.0) delta += 2.0 * std::numbers::pi;
    // Each curve covers at most a quarter turn, as a single cubic fits longer arcs poorly. The
    // small subtraction stops a rounding excess from adding a segment: a half circle gives 2, not
    // 3. The lower bound of 1 keeps the division below valid.
    const int segments = std::max(static_cast<int>(std::ceil(std::fabs(delta) / (std::numbers::pi / 2.0) - 1e-9)), 1);
    const double step = delta / segments;
    // Scales the tangent to the handle length for this step. For a quarter turn it is 4/3 ·
    // tan(22.5°), about 0.5523, which agrees with icon_kappa.
    const double handle = 4.0 / 3.0 * std::tan(step / 4.0);
    // A point of the ellipse at angle t and its derivative, in path coordinates.
    const auto point = [&](double t) {
      const double px = rx * std::cos(t);
      const double py = ry * std::sin(t);
      return std::pair{cos_phi * px - sin_phi * py + cx, sin_phi * px + cos_phi * py + cy};
    };
    const auto tangent = [&](double t) {
      const double px = -rx * std::sin(t);
      const double py = ry * std::cos(t);
      return std::pair{cos_phi * px - sin_phi * py, sin_phi * px + cos_phi * py};
    };
    double t = theta1;
    for (int i = 0; i < segments; ++i) {
      const double t2 = t + step;
      const auto [ax, ay] = point(t);
      const auto [dax, day] = tangent(t);
      auto [bx, by] = point(t2);
      const auto [dbx, dby] = tangent(t2);
      if (i == segments - 1) {
        // The next command measures from this point, so trigonometric rounding must not build up
        // from arc to arc.
        bx = ex;  // land exactly on the end point
        by = ey;
      }
      curve(static_cast<float>(ax + handle * dax), static_cast<float>(ay + handle * day),
            static_cast<float>(bx - handle * dbx), static_cast<float>(by - handle * dby), static_cast<float>(bx),
            static_cast<float>(by));
      t = t2;
    }
  }
};

// The next n numbers, or none when one is missing or malformed.
template <std::size_t N>
std::optional<std::array<float, N>> svg_numbers(SvgReader& in) {
  std::array<float, N> out{};
  for (float& f : out) {
    const auto n = in.number();
    if (!n) return std::nullopt;
    f = *n;
  }
  return out;
}

}  // namespace

// Either the whole string parses or there is no path; empty data gives a path with no steps. A
// command letter stays in force while more numbers follow, so "M4 4 8 4" is a move and then a
// line.
std::optional<Path> parse_svg_path(std::string_view data) {
  SvgReader in(data);
  PathBuilder b;
  char command = 0;
  bool first = true;
  while (!in.done()) {
    if (in.at_letter()) {
      command = in.letter();
    } else if (first) {
      command = 'M';  // data that opens with a number moves first
    } else if (command == 'M') {
      command = 'L';  // a repeated move goes on as a line
    } else if (command == 'm') {
      command = 'l';
    } else if (command == 'Z' || command == 'z' || command == 0) {
      return std::nullopt;  // numbers after Z
    }
    first = false;
    const bool rel = command >= 'a' && command <= 'z';
    // Taken once before the command draws, so all the points of a relative curve are measured from
    // where it began and not from each other.
    const float ox = rel ? b.x : 0.0F;
    const float oy = rel ? b.y : 0.0F;
    bool curve = false;
    switch (command) {
      case 'M':
      case 'm': {
        const auto v = svg_numbers<2>(in);
        if (!v) return std::nullopt;
        b.move(ox + (*v)[0], oy + (*v)[1]);
        break;
      }
      case 'L':
      case 'l': {
        const auto v = svg_numbers<2>(in);
        if (!v) return std::nullopt;
        b.line(ox + (*v)[0], oy + (*v)[1]);
        break;
      }
      case 'H':
      case 'h': {
        const auto v = svg_numbers<1>(in);
        if (!v) return std::nullopt;
        b.line(ox + (*v)[0], b.y);
        break;
      }
      case 'V':
      case 'v': {
        const auto v = svg_numbers<1>(in);
        if (!v) return std::nullopt;
        b.line(b.x, oy + (*v)[0]);
        break;
      }
      case 'C':
      case 'c': {
        const auto v = svg_numbers<6>(in);
        if (!v) return std::nullopt;
        b.curve(ox + (*v)[0], oy + (*v)[1], ox + (*v)[2], oy + (*v)[3], ox + (*v)[4], oy + (*v)[5]);
        curve = true;
        break;
      }
      case 'S':
      case 's': {
        const auto v = svg_numbers<4>(in);
        if (!v) return std::nullopt;
        // S mirrors the previous curve's second control point through the current point: at x 10
        // with that control at 8, the new one is at 12. Without a C or S just before, the current
        // point itself is used.
        const float x1 = b.after_curve ? 2.0F * b.x - b.ctrl_x : b.x;
        const float y1 = b.after_curve ? 2.0F * b.y - b.ctrl_y : b.y;
        b.curve(x1, y1, ox + (*v)[0], oy + (*v)[1], ox + (*v)[2], oy + (*v)[3]);
        curve = true;
        break;
      }
      case 'A':
      case 'a': {
        const auto radii = svg_numbers<3>(in);  // rx, ry and the x-axis rotation
        const auto large = in.flag();
        const auto sweep = in.flag();
        const auto end = svg_numbers<2>(in);
        if (!radii || !large || !sweep || !end) return std::nullopt;
        b.arc((*radii)[0], (*radii)[1], (*radii)[2], *large, *sweep, ox + (*end)[0], oy + (*end)[1]);
        break;
      }
      case 'Z':
      case 'z':
        b.close();
        break;
      default:
        return std::nullopt;  // Q, T and every other letter
    }
    // Set after each command, so anything other than C or S, an arc included, ends the mirroring
    // for a following S.
    b.after_curve = curve;
  }
  // Offsets and arcs of huge numbers can overflow: such a path is no path.
  for (const Path::Step& step : b.path.steps)
    for (const float v : step.p)
      if (!std::isfinite(v)) return std::nullopt;
  // The path is a member of b, not a local variable, so a plain return would copy it.
  return std::move(b.path);
}

// Builds the outline clockwise from the top-left corner's end on the top edge. Non-finite input or
// a negative size gives none; a zero width or height is allowed and yields a flat outline.
std::optional<Path> rounded_rect_path(float x, float y, float w, float h, float tl, float tr, float br, float bl) {
  for (const float v : {x, y, w, h, tl, tr, br, bl})
    if (!std::isfinite(v)) return std::nullopt;
  if (w < 0.0F || h < 0.0F) return std::nullopt;
  // Radii are held to half the shorter side so that neighbouring corners cannot overlap: 20 by 8
  // with radius 10 uses 4. The size check above keeps this limit from going negative, which
  // std::clamp requires.
  const float limit = std::min(w / 2.0F, h / 2.0F);
  const auto clamp = [&](float r) { return std::clamp(r, 0.0F, limit); };
  tl = clamp(tl);
  tr = clamp(tr);
  br = clamp(br);
  bl = clamp(bl);
  const float k = icon_kappa;
  Path p;
  p.steps.push_back({Path::Op::Move, {x + tl, y}});
  p.steps.push_back({Path::Op::Line, {x + w - tr, y}});
  p.steps.push_back({Path::Op::Curve, {x + w - tr + tr * k, y, x + w, y + tr - tr * k, x + w, y + tr}});
  p.steps.push_back({Path::Op::Line, {x + w, y + h - br}});
  p.steps.push_back({Path::Op::Curve, {x + w, y + h - br + br * k, x + w - br + br * k, y + h, x + w - br, y + h}});
  p.steps.push_back({Path::Op::Line, {x + bl, y + h}});
  p.steps.push_back({Path::Op::Curve, {x + bl - bl * k, y + h, x, y + h - bl + bl * k, x, y + h - bl}});
  p.steps.push_back({Path::Op::Line, {x, y + tl}});
  p.steps.push_back({Path::Op::Curve, {x, y + tl - tl * k, x + tl - tl * k, y, x + tl, y}});
  p.steps.push_back({Path::Op::Close, {}});
  return p;
}

namespace {

using K = IconShape::Kind;

IconShape icon_path(std::string_view d) { return IconShape{.kind = K::Path, .data = d}; }
IconShape icon_circle(float cx, float cy, float r) { return IconShape{.kind = K::Circle, .x = cx, .y = cy, .r = r}; }
IconShape icon_rect(float x, float y, float w, float h, float r) {
  return IconShape{.kind = K::RoundedRect, .x = x, .y = y, .w = w, .h = h, .r = r};
}

constexpr std::string_view microphone_cradle = "M5.5 11a6.5 6.5 0 0 0 13 0M12 17.5V21";

// Entries stand in the order of IconId's values, because icon_design uses the id as the index; a
// new icon must take the same place in both. The leading 20 or 24 is the side of the grid that the
// entry's coordinates are measured on.
const std::array<IconDesign, icon_count>& icon_designs() {
  static const std::array<IconDesign, icon_count> designs{{
      {20, {icon_rect(2.5F, 6, 15, 8.5F, 4.2F), icon_path("M6.2 8.8v3M4.7 10.3h3"), icon_circle(13, 9.3F, 0.95F),
            icon_circle(15, 11.3F, 0.95F)}},
      {20, {icon_rect(2, 5.5F, 16, 9, 2), icon_path("M5 8.5h.6M8 8.5h.6M11 8.5h.6M14 8.5h.6M6 11.5h8")}},
      {24, {icon_rect(9, 3, 6, 11, 3), icon_path(microphone_cradle)}},
      {24, {icon_rect(9, 3, 6, 11, 3), icon_path(microphone_cradle), icon_path("M4 4l16 16")}},
      {24, {icon_path("M11.5 6.5L5 12l6.5 5.5zM19 6.5L12.5 12l6.5 5.5z")}},
      {20, {icon_rect(3, 7, 14, 9.5F, 2), icon_path("M6.5 4h7")}},
      // Four corner brackets, each bend a quarter circle of radius 1.5.
      {20, {icon_path("M4 8V5.5A1.5 1.5 0 0 1 5.5 4H8M12 4h2.5A1.5 1.5 0 0 1 16 5.5V8"
                      "M16 12v2.5a1.5 1.5 0 0 1-1.5 1.5H12M8 16H5.5A1.5 1.5 0 0 1 4 14.5V12")}},
      {24, {IconShape{.kind = K::PathOwnWidth, .data = "M6 12h.01M12 12h.01M18 12h.01", .width = 2.8F}}},
      {20, {icon_rect(2.5F, 3.5F, 15, 10, 2), icon_path("M7 17h6M10 13.5V17")}},
      {20, {icon_path("M5.5 5.5l9 9M14.5 5.5l-9 9")}},
      {20, {icon_path("M4 16l1-4 8.5-8.5 3 3L8 15l-4 1z")}},
      // The ground line, the eraser tilted 45° with its tip on the line and its
      // rounded head up to the right, and the band across it.
      {24, {icon_path("M8.6 19.5h11"),
            icon_path("M8.5 19.5L4.6 15.6a1.6 1.6 0 0 1 0-2.3l8.6-8.6a1.6 1.6 0 0 1 2.3 0l3.7 3.7"
                      "a1.6 1.6 0 0 1 0 2.3L11.4 19.5z"),
            icon_path("M9.6 9.3l5.1 5.1")}},
      {20, {icon_path("M5 10h10")}},
      {20, {icon_rect(5.5F, 5.5F, 9, 9, 1)}},
      // The front square, and the back square's visible edges with rounded bends.
      {20, {icon_rect(5.5F, 7.5F, 7, 7, 1), icon_path("M8 7.5v-1a1 1 0 0 1 1-1h4.5a1 1 0 0 1 1 1V11a1 1 0 0 1-1 1h-1")}},
      {20, {icon_path("M10 4v12M4 10h12")}},
  }};
  return designs;
}

}  // namespace

const IconDesign& icon_design(IconId id) {
  // An id beyond the table gets the last design instead of reading past the end.
  return icon_designs()[std::min<std::size_t>(static_cast<std::size_t>(id), icon_count - 1)];
}

// Draws the design into a square with a one-pixel margin on each side for stroke edges. Size 15
// gives a 17-pixel side; on a grid of 20 the scale is 0.75, so the grid's centre (10, 10) lands at
// 8.5, the middle of the pixmap. A negative, non-finite or too large size gives a default Pixmap.
Pixmap rasterise_icon(const IconDesign& design, Rgba colour, float size, float stroke) {
  if (!std::isfinite(size) || size < 0.0F || size > static_cast<float>(paint_detail::max_side - 2)) return Pixmap{};
  const auto side = static_cast<std::uint32_t>(std::ceil(size)) + 2;
  Pixmap out = Pixmap::blank(side, side);
  Canvas canvas(out);
  cairo_t* cr = canvas.get();
  if (cr == nullptr) return out;
  const double k = size / design.grid;
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  cairo_set_miter_limit(cr, 4.0);
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_DEFAULT);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  paint_detail::set_colour(cr, colour);
  for (const IconShape& shape : design.shapes) {
    std::optional<Path> path;
    switch (shape.kind) {
      case K::Path:
      case K::PathOwnWidth:
        path = parse_svg_path(shape.data);
        break;
      case K::RoundedRect:
        path = rounded_rect_path(shape.x, shape.y, shape.w, shape.h, shape.r, shape.r, shape.r, shape.r);
        break;
      case K::Circle:
        break;
    }
    cairo_new_path(cr);
    if (shape.kind == K::Circle) {
      cairo_new_sub_path(cr);
      cairo_arc(cr, k * shape.x + 1.0, k * shape.y + 1.0, k * shape.r, 0.0, 2.0 * std::numbers::pi);
    } else if (path) {
      paint_detail::append_path(cr, *path, k, 1.0, 1.0);
    } else {
      continue;  // malformed data: this shape is left out, the others are drawn
    }
    const float width = shape.kind == K::PathOwnWidth ? shape.width : stroke;
    if (!(width > 0.0F) || !std::isfinite(width)) continue;
    // Stroke widths are in grid units and scale with the shape: 1.6 on a grid of 20 at size 15 is
    // drawn 1.2 pixels wide.
    cairo_set_line_width(cr, k * width);
    cairo_stroke(cr);
  }
  return out;
}

// The returned reference points into the table, and a later call may empty it, so use or copy the
// pixmap before asking for another icon.
const Pixmap& IconCache::get(IconId icon, Rgba colour, float size, float stroke) {
  // Each input that changes the pixels must be part of the key, or one icon would be served for
  // another. The colour takes one byte per channel, so r 1, g 2, b 3, a 4 packs to 0x01020304.
  const Key key{paint_detail::key_u32(size, 1000.0), paint_detail::key_u32(stroke, 1000.0),
                static_cast<std::uint8_t>(icon),
                std::uint32_t{colour.r} << 24 | std::uint32_t{colour.g} << 16 | std::uint32_t{colour.b} << 8 | colour.a};
  if (const auto it = entries_.find(key); it != entries_.end()) return it->second;
  // A full table is emptied whole instead of dropping single entries; icons still in use are drawn
  // again when next asked for.
  if (entries_.size() >= capacity) entries_.clear();
  ++rasterised_;
  return entries_.emplace(key, rasterise_icon(icon_design(icon), colour, size, stroke)).first->second;
}

}  // namespace brindlet_player::ui
