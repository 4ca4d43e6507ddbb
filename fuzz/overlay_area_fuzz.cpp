// The overlay's area file over arbitrary bytes: five finite numbers or nothing,
// never a crash; an area it gives sizes a frame and a snapshot text that reads
// back as one JSON line.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "brindlet_app_host/overlay/evidence.hpp"
#include "brindlet_app_host/overlay/geometry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ov = brindlet_app_host::overlay;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto area = ov::parse_area(text);
  if (!area) return 0;
  for (float v : {area->x, area->y, area->w, area->h, area->scale}) {
    if (!std::isfinite(v)) std::abort();
  }
  const ov::OverlayFrame frame = ov::frame_geometry(*area, 1920.0F, 1080.0F);
  if (frame.width < 1 || frame.height < 1) std::abort();
  const std::string snapshot = ov::shown_snapshot(*area, true, frame.rect, 1920.0F, 1080.0F);
  if (snapshot.empty() || snapshot.back() != '\n' || snapshot.find('\n') != snapshot.size() - 1) std::abort();
  const auto json = nlohmann::json::parse(snapshot, nullptr, false);
  if (json.is_discarded() || json.at("shown") != true) std::abort();
  return 0;
}
