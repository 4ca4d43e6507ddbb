// The video shader: its three uniform blocks as the CPU writes them, the GLSL
// text of its eight entry points, and the builder that compiles two of them
// into a program on the current OpenGL 3.3 core context.
//
// Every block is std140 and made only of vec4, so the C++ structs below are
// byte for byte what the shader reads. Lanes that carry a small unsigned
// number (a transfer or a layout) hold its bit pattern, which the shader reads
// back with `floatBitsToUint`; such lanes must be copied as bytes, never
// through float arithmetic.
#pragma once

#include <brindlet_player_present/present_error.hpp>

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace brindlet_player_present {

using Vec4 = std::array<float, 4>;

namespace shader {

/// A float lane holding the bits of `value`.
constexpr float lane_bits(std::uint32_t value) { return std::bit_cast<float>(value); }
/// The unsigned number a lane carries.
constexpr std::uint32_t lane_value(float lane) { return std::bit_cast<std::uint32_t>(lane); }

/// The picture's uniform block (224 bytes). The first eight vectors are the
/// colour plan (`ColorPlan::uniform`), the last six the picture geometry
/// (`GeometryFields`).
struct Video {
  Vec4 scale;         // xyz sample → (Y', Cb, Cr) scale; w decode transfer (bits)
  Vec4 offset;        // xyz offsets; w encode transfer (bits)
  Vec4 m0, m1, m2;    // rows (Y', Cb, Cr) → R'G'B'; w: source peak, target peak, SDR white
  Vec4 g0, g1, g2;    // linear gamut rows; g0.w HLG nominal peak
  Vec4 dst;           // destination rectangle, normalised device coordinates
  Vec4 src;           // source rectangle, plane-0 texture coordinates
  Vec4 chroma_map;    // plane-1 coordinates = plane-0 coordinates × xy + zw
  Vec4 luma_clamp;    // range of plane-0 sample centres
  Vec4 chroma_clamp;  // range of plane-1 sample centres
  Vec4 misc;          // x layout (bits): 0 bi-planar, 1 AYUV, 2 Y410

  std::span<const std::byte, 224> bytes() const { return std::span<const std::byte, 224>(
      reinterpret_cast<const std::byte*>(this), 224); }
};
static_assert(sizeof(Video) == 224);

/// One interface layer's uniform block (80 bytes).
struct Overlay {
  Vec4 dst;         // the layer's rectangle, normalised device coordinates
  Vec4 mode;        // x 0 SDR output / 1 PQ output, y SDR white, z opacity
  Vec4 g0, g1, g2;  // linear BT.709 → BT.2020 rows (used on a PQ output)

  std::span<const std::byte, 80> bytes() const { return std::span<const std::byte, 80>(
      reinterpret_cast<const std::byte*>(this), 80); }
};
static_assert(sizeof(Overlay) == 80);

/// The frosted glass under a layer, or the picture effect (96 bytes).
struct Glass {
  Vec4 dst;     // the drawn rectangle, normalised device coordinates
  Vec4 rect;    // the rounded rectangle in target pixels: x, y, w, h
  Vec4 params;  // x corner radius, y saturation, z opacity, w zoom (0 none)
  Vec4 size;    // xy target size in pixels
  Vec4 blur;    // x grid step, y standard deviation (target pixels), z grid half-width in steps
  Vec4 ground;  // rgb the colour the target is cleared to, a 1

  std::span<const std::byte, 96> bytes() const { return std::span<const std::byte, 96>(
      reinterpret_cast<const std::byte*>(this), 96); }
};
static_assert(sizeof(Glass) == 96);

/// The uniform-block binding points and texture units every program uses.
inline constexpr unsigned kVideoBinding = 0;
inline constexpr unsigned kGlassBinding = 1;
inline constexpr unsigned kOverlayBinding = 2;
/// `plane0`, `plane_u` (Y410) and `overlay_tex` read unit 0; `plane1` unit 1.
inline constexpr int kPlane0Unit = 0;
inline constexpr int kPlane1Unit = 1;

/// The eight entry points of the module.
enum class EntryPoint : std::uint8_t { vs_main, fs_main, fs_y410, vs_overlay, fs_overlay, vs_glass, fs_glass, fs_glass_y410 };

/// The entry point's name, "vs_main" and the like.
std::string_view entry_name(EntryPoint entry);

/// The whole module text, as compiled into the library.
std::string_view module_text();

/// The text one stage compiles: the version line, the define that selects the
/// entry point, then the module.
std::string stage_source(EntryPoint entry);

/// The five programs the renderer draws with: the picture, the Y410 picture,
/// an interface layer, and the glass over a bi-planar/AYUV or a Y410 picture.
enum class Pipeline : std::uint8_t { Picture, PictureY410, Overlay, Glass, GlassY410 };

/// Compiles the pipeline's two entry points on the current OpenGL context and
/// links them, binds `Video`, `Glass` and `Overlay` to their binding points and
/// the samplers to their units, and returns the program name. A compile or
/// link failure writes "brindlet-player: " and the log to standard error and
/// fails `PresentError::Gpu` with the log; nothing is left behind. Without a
/// current context it fails the same way. Leaves no program in use.
std::expected<unsigned, PresentError> build_program(Pipeline pipeline);

}  // namespace shader
}  // namespace brindlet_player_present
