// Small OpenGL helpers for the shader tests: plane textures, uniform blocks,
// an off-screen target read back from the top row down, and one 4-vertex
// strip drawn without vertex buffers. Every object is deleted with the
// `GlScene` that made it. Only for tests, on a current 3.3 core context.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace brindlet_player_present::testing {

enum class TargetFormat { Rgba8, Rgba32f };

class GlScene {
 public:
  GlScene();
  ~GlScene();
  GlScene(const GlScene&) = delete;
  GlScene& operator=(const GlScene&) = delete;

  /// A 2-D texture of `internal_format`, filtered linearly (or taken texel
  /// by texel for integer formats), clamped to its edges, bound to `unit`.
  void texture(int unit, unsigned internal_format, int width, int height, unsigned format, unsigned type,
               const void* pixels, bool integer = false);
  /// A uniform buffer holding `bytes`, bound to `binding`.
  void uniform_block(unsigned binding, std::span<const std::byte> bytes);
  /// Makes the off-screen target and clears it to (r, g, b, a).
  void target(TargetFormat format, int width, int height, const float clear[4]);
  /// Deletes `program` with the scene.
  void keep_program(unsigned program) { programs_.push_back(program); }
  /// Draws the strip with `program`, without blending.
  void draw(unsigned program);
  /// The target's pixels, RGBA, top row first: bytes for RGBA8 as 0..1 floats.
  std::vector<float> read() const;
  /// Whether the GL reported no error since the last call.
  static bool no_error();

  int width() const { return width_; }
  int height() const { return height_; }

 private:
  std::vector<unsigned> textures_;
  std::vector<unsigned> buffers_;
  std::vector<unsigned> programs_;
  unsigned framebuffer_ = 0;
  unsigned vertex_array_ = 0;
  TargetFormat format_ = TargetFormat::Rgba8;
  int width_ = 0;
  int height_ = 0;
};

}  // namespace brindlet_player_present::testing
