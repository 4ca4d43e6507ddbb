// The renderer's planning of the glass and overlay blocks: the frosted glass
// under an interface item, the picture effect (fade, blur, zoom of the whole
// picture) and the block of one interface layer. The GPU work that uses them
// belongs to the renderer's draw.
#pragma once

#include <brindlet_player_present/shader.hpp>

#include <array>
#include <cstdint>

namespace brindlet_player_present {

/// A rectangle in target pixels, from the top-left corner.
struct PixelRect {
  float x = 0;
  float y = 0;
  float w = 0;
  float h = 0;
};

/// The glass backdrop of an interface item, in its layer's pixels.
struct GlassBackdrop {
  PixelRect rect;
  float radius = 0;
  float blur = 0;  // standard deviation, target pixels
  float saturation = 1;
};

/// How the picture itself is shown: faded, blurred and zoomed.
struct PictureEffect {
  float visibility = 1;
  float blur = 0;  // standard deviation, target pixels
  float zoom = 1;
};

/// The colour the target is cleared to, straight RGBA; the glass takes it
/// where the picture does not reach.
using Ground = std::array<float, 4>;

struct Renderer {
  /// The `Glass` block for a rounded rectangle in a target of `target_width`
  /// × `target_height` pixels: blurred with σ' = max(σ, 0.5) (a NaN σ gives
  /// 0.5) on a grid of σ'/1.5 pixels out to 4.5 steps, saturated, masked by
  /// the rectangle with `radius` and faded by `opacity`.
  static shader::Glass glass_uniform(PixelRect rect, std::uint32_t target_width, std::uint32_t target_height,
                                     float radius, float saturation, float opacity, float blur, Ground ground);

  /// A glass item: its backdrop placed into the item's rectangle `placement`
  /// (target pixels) at which its layer of `layer_width` × `layer_height` is
  /// drawn. Rectangle and radius scale with the layer; the blur does not.
  static shader::Glass glass_for_item(const GlassBackdrop& backdrop, PixelRect placement, std::uint32_t layer_width,
                                      std::uint32_t layer_height, float opacity, std::uint32_t target_width,
                                      std::uint32_t target_height, Ground ground);

  /// The picture effect: the whole target, radius 0, saturation 1, opacity
  /// min(visibility, 1), the effect's blur, then its zoom in `params.w`.
  static shader::Glass glass_for_effect(const PictureEffect& effect, std::uint32_t target_width,
                                        std::uint32_t target_height, Ground ground);

  /// The `Overlay` block of a layer drawn in `rect`: SDR output uses the
  /// layer's sRGB values as they are, a PQ output converts them with SDR white.
  static shader::Overlay overlay_uniform(PixelRect rect, std::uint32_t target_width, std::uint32_t target_height,
                                         bool pq_output, double sdr_white, float opacity);
};

}  // namespace brindlet_player_present
