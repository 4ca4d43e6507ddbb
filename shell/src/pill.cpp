// The pill's rules apart from the toolkit: the show rule, `sync` with its start
// hold and delayed hide, the snapping and layout geometry, and its remembered
// frame in the window memory.
#include "brindlet_shell/pill.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "brindlet_app_host/files.hpp"
#include "brindlet_shell/main.hpp"

namespace brindlet_shell::pill {

namespace {

using I = std::int64_t;

std::int32_t to_i32(I v) {
  return static_cast<std::int32_t>(std::clamp<I>(v, INT32_MIN, INT32_MAX));
}

bool contains(const Rect& a, I x, I y) {
  return x >= a.x && y >= a.y && x < I(a.x) + I(a.w) && y < I(a.y) + I(a.h);
}

}  // namespace

std::string_view edge_word(PillEdge edge) {
  switch (edge) {
    case PillEdge::top: return "top";
    case PillEdge::bottom: return "bottom";
    case PillEdge::left: return "left";
    case PillEdge::right: return "right";
  }
  return "top";
}

std::optional<CaptureMode> capture_mode_from(std::string_view word) {
  if (word == "shown") return CaptureMode::shown;
  if (word == "blank") return CaptureMode::blank;
  if (word == "excluded") return CaptureMode::excluded;
  return std::nullopt;
}

Snapped snap_rect(const Rect& r, std::span<const Rect> areas) {
  // Halves truncate towards zero; the sizes are unsigned, so they never go below.
  const I cx = I(r.x) + I(r.w) / 2, cy = I(r.y) + I(r.h) / 2;
  Rect area{r.x, r.y, std::max<std::uint32_t>(r.w, 1), std::max<std::uint32_t>(r.h, 1)};
  if (!areas.empty()) {
    const auto held = std::ranges::find_if(areas, [&](const Rect& a) { return contains(a, cx, cy); });
    if (held != areas.end()) {
      area = *held;
    } else {
      I best = INT64_MAX;
      for (const Rect& a : areas) {
        const I ax = I(a.x) + I(a.w) / 2, ay = I(a.y) + I(a.h) / 2;
        const I d = (ax > cx ? ax - cx : cx - ax) + (ay > cy ? ay - cy : cy - ay);
        if (d < best) {
          best = d;
          area = a;
        }
      }
    }
  }
  const I ax = area.x, ay = area.y;
  const I right = ax + I(area.w), bottom = ay + I(area.h);
  // An empty area still has one point to clamp into.
  const I mx = std::clamp(cx, ax, std::max(ax, right - 1));
  const I my = std::clamp(cy, ay, std::max(ay, bottom - 1));
  const I d_top = my - ay, d_bottom = bottom - my, d_left = mx - ax, d_right = right - mx;
  const I vertical = std::min(d_top, d_bottom);
  PillEdge edge = PillEdge::top;
  if (d_right < vertical && d_right < d_left) {
    edge = PillEdge::right;
  } else if (d_left < vertical) {
    edge = PillEdge::left;
  } else if (d_bottom < d_top) {
    edge = PillEdge::bottom;
  }
  const I w = r.w, h = r.h;
  const auto along_x = [&] { return std::clamp<I>(r.x, ax + kMargin, std::max(right - w - kMargin, ax + kMargin)); };
  const auto along_y = [&] { return std::clamp<I>(r.y, ay + kMargin, std::max(bottom - h - kMargin, ay + kMargin)); };
  I x = 0, y = 0;
  switch (edge) {
    case PillEdge::left: x = ax + kMargin, y = along_y(); break;
    case PillEdge::right: x = right - w - kMargin, y = along_y(); break;
    case PillEdge::top: x = along_x(), y = ay + kMargin; break;
    case PillEdge::bottom: x = along_x(), y = bottom - h - kMargin; break;
  }
  return {Rect{to_i32(x), to_i32(y), r.w, r.h}, edge};
}

Rect layout_rect(const Rect& frame, PillEdge edge, std::uint32_t width, std::uint32_t height) {
  const I x = frame.x, y = frame.y, w = frame.w, h = frame.h, nw = width, nh = height;
  I nx = x, ny = y;
  switch (edge) {
    case PillEdge::top: nx = x + (w - nw) / 2; break;
    case PillEdge::bottom: nx = x + (w - nw) / 2, ny = y + h - nh; break;
    case PillEdge::left: ny = y + (h - nh) / 2; break;
    case PillEdge::right: nx = x + w - nw, ny = y + (h - nh) / 2; break;
  }
  return {to_i32(nx), to_i32(ny), width, height};
}

std::pair<std::int32_t, std::int32_t> start_position(bool offscreen, const std::optional<Rect>& remembered,
                                                     std::span<const Rect> areas) {
  if (offscreen) return {kOffscreen, kOffscreen};
  if (remembered) return {remembered->x, remembered->y};
  if (areas.empty()) return {560, 8};
  const Rect& a = areas.front();
  return {to_i32(I(a.x) + (I(a.w) - I(kWidth)) / 2), to_i32(I(a.y) + kMargin)};
}

bool should_show(const std::optional<app::TrayState>& state) {
  if (!state || !state->linked || !state->sign_mode) return false;
  const std::string scope = state->scope.value_or("off");
  if (scope == "off") return false;
  return scope == "everyone" || *state->sign_mode == "always" || !state->people.empty();
}

void sync(app::ShellApp& app, app::Instant now, const Maker& make) {
  if (should_show(app.tray_state)) {
    app.pill_timer.reset();
    if (app.pill || app.pill_wait) return;
    // A pill that cannot be made is logged by the maker; the next sync tries again.
    app.pill = make(app);
    return;
  }
  if (!app.pill) {
    app.pill_timer.reset();
    return;
  }
  if (!app.pill_timer) {
    app.pill_timer = now + kHideAfter;
    return;
  }
  if (now < *app.pill_timer) return;
  app.pill_timer.reset();
  app.pill.reset();
  main::log({{"event", "pill_closed"}, {"ms", main::ms_since_start(now)}});
}

void sync(app::ShellApp& app) { sync(app, app::Clock::now(), make_panel); }

namespace {

std::optional<std::int64_t> integer(const nlohmann::json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= std::uint64_t(INT64_MAX)) return v.get<std::int64_t>();
  return std::nullopt;
}

/// A frame written as {x, y, w, h} or [x, y, w, h], each in its 32-bit range.
std::optional<Rect> frame_of(const nlohmann::json& f) {
  std::optional<std::int64_t> x, y, w, h;
  if (f.is_object()) {
    if (!f.contains("x") || !f.contains("y") || !f.contains("w") || !f.contains("h")) return std::nullopt;
    x = integer(f["x"]), y = integer(f["y"]), w = integer(f["w"]), h = integer(f["h"]);
  } else if (f.is_array() && f.size() == 4) {
    x = integer(f[0]), y = integer(f[1]), w = integer(f[2]), h = integer(f[3]);
  }
  if (!x || !y || !w || !h) return std::nullopt;
  if (*x < INT32_MIN || *x > INT32_MAX || *y < INT32_MIN || *y > INT32_MAX) return std::nullopt;
  if (*w < 0 || *w > UINT32_MAX || *h < 0 || *h > UINT32_MAX) return std::nullopt;
  return Rect{std::int32_t(*x), std::int32_t(*y), std::uint32_t(*w), std::uint32_t(*h)};
}

std::optional<nlohmann::json> parse_memory(std::string_view text) {
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  return doc;
}

std::optional<nlohmann::json> read_memory(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return parse_memory(text.str());
}

constexpr const char* kMemoryFile = "windows.json";

}  // namespace

std::optional<Rect> frame_in_memory(std::string_view text) {
  const auto doc = parse_memory(text);
  if (!doc) return std::nullopt;
  const auto frames = doc->find("frames");
  if (frames == doc->end() || !frames->is_object()) return std::nullopt;
  const auto pill = frames->find("pill");
  if (pill == frames->end()) return std::nullopt;
  return frame_of(*pill);
}

std::optional<Rect> remembered_frame(const std::filesystem::path& shell_folder) {
  std::ifstream in(shell_folder / kMemoryFile, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return frame_in_memory(text.str());
}

std::expected<void, std::string> remember_frame(const std::filesystem::path& shell_folder, const Rect& frame) {
  // The other windows' frames stay as the file has them; an unusable file is no memory.
  nlohmann::json doc = read_memory(shell_folder / kMemoryFile).value_or(nlohmann::json::object());
  if (!doc.contains("frames") || !doc["frames"].is_object()) doc["frames"] = nlohmann::json::object();
  doc["frames"]["pill"] = {{"x", frame.x}, {"y", frame.y}, {"w", frame.w}, {"h", frame.h}};
  std::error_code ec;
  std::filesystem::create_directories(shell_folder, ec);
  if (auto written = brindlet_app_host::files::write_file_atomically(shell_folder / kMemoryFile, doc.dump(2));
      !written) {
    return std::unexpected(written.error().message());
  }
  return {};
}

}  // namespace brindlet_shell::pill
