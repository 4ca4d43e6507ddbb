// Picture geometry: where the picture goes in the target (fit or fill), which
// part of the plane textures it comes from, how chroma samples line up with
// luma samples and how far the shader may sample; and the `Glass` block of a
// glass item or of the picture effect. Planned in double precision, stored as
// 32-bit floats; the shader only applies it.
#pragma once

#include <brindlet_player_present/color_plan.hpp>
#include <brindlet_player_present/shader.hpp>

#include <array>
#include <cstdint>

namespace brindlet_player_present {

/// Fit shows the whole picture, letterboxed; fill covers the whole target and
/// crops the picture's centre.
enum class View : std::uint8_t { Fit = 0, Fill = 1 };

/// What the picture geometry is planned from. Sizes are in pixels; a size of 0
/// plans as 1, so every output stays finite.
struct PictureGeometry {
  std::uint32_t target_width = 1;   // Tw
  std::uint32_t target_height = 1;  // Th
  /// The visible picture (`DecodedFrame` display size).
  std::uint32_t picture_width = 1;   // Pw
  std::uint32_t picture_height = 1;  // Ph
  /// The plane textures: plane 0 of the coded size, plane 1 the chroma plane
  /// (the same as plane 0 for the packed layouts).
  std::uint32_t plane0_width = 1;   // w0
  std::uint32_t plane0_height = 1;  // h0
  std::uint32_t plane1_width = 1;   // w1
  std::uint32_t plane1_height = 1;  // h1
  PictureLayout layout = PictureLayout::BiPlanar420;
  ChromaSiting siting = ChromaSiting::Left;
  View view = View::Fit;
};

/// The geometric half of the `Video` block, in its order.
struct GeometryFields {
  Vec4 dst{};
  Vec4 src{};
  Vec4 chroma_map{};
  Vec4 luma_clamp{};
  Vec4 chroma_clamp{};
  Vec4 misc{};

  static GeometryFields plan(const PictureGeometry& geometry);
};

/// The whole `Video` block: the 32 colour floats, then the geometry.
shader::Video video_uniform(const std::array<float, 32>& color, const GeometryFields& geometry);

}  // namespace brindlet_player_present
