/*
 * Uploads plane textures and uniform blocks, clears an off-screen target, draws a strip into it
 * and reads the result back as floats. What the setup calls bind stays bound to its unit or
 * binding point, so a later draw finds it without being told. The target has to be made before a
 * draw or a read, because it sets the framebuffer, the viewport and the size and format the
 * read-back goes by. Object names are collected along the way and deleted in the destructor, which
 * therefore still needs the context current.
 */
#include "support/gl_draw.hpp"

#define GL_GLEXT_PROTOTYPES 1
#include <GL/glcorearb.h>

#include <algorithm>

namespace brindlet_player_present::testing {

GlScene::GlScene() {
  glGenVertexArrays(1, &vertex_array_);
  // Rows are tightly packed. With GL's default alignment of 4, a one-byte plane 3 pixels wide
  // would be read with 4 bytes a row and skew from the second row on.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
}

GlScene::~GlScene() {
  if (!textures_.empty()) glDeleteTextures(static_cast<GLsizei>(textures_.size()), textures_.data());
  if (!buffers_.empty()) glDeleteBuffers(static_cast<GLsizei>(buffers_.size()), buffers_.data());
  for (const unsigned program : programs_) glDeleteProgram(program);
  if (framebuffer_ != 0) glDeleteFramebuffers(1, &framebuffer_);
  glDeleteVertexArrays(1, &vertex_array_);
}

void GlScene::texture(int unit, unsigned internal_format, int width, int height, unsigned format, unsigned type,
                      const void* pixels, bool integer) {
  GLuint name = 0;
  glGenTextures(1, &name);
  textures_.push_back(name);
  glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(unit));
  glBindTexture(GL_TEXTURE_2D, name);
  glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(internal_format), width, height, 0, format, type, pixels);
  // GL treats an integer texture with linear filtering as incomplete, so its texels could not be
  // read.
  const GLint filter = integer ? GL_NEAREST : GL_LINEAR;
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
}

void GlScene::uniform_block(unsigned binding, std::span<const std::byte> bytes) {
  GLuint name = 0;
  glGenBuffers(1, &name);
  buffers_.push_back(name);
  glBindBuffer(GL_UNIFORM_BUFFER, name);
  glBufferData(GL_UNIFORM_BUFFER, static_cast<GLsizeiptr>(bytes.size()), bytes.data(), GL_STATIC_DRAW);
  glBindBufferBase(GL_UNIFORM_BUFFER, binding, name);
}

void GlScene::target(TargetFormat format, int width, int height, const float clear[4]) {
  format_ = format;
  width_ = width;
  height_ = height;
  GLuint colour = 0;
  glGenTextures(1, &colour);
  textures_.push_back(colour);
  // Unit 7 is used by no program, so making the target unbinds no plane.
  glActiveTexture(GL_TEXTURE7);
  glBindTexture(GL_TEXTURE_2D, colour);
  const bool wide = format == TargetFormat::Rgba32f;
  glTexImage2D(GL_TEXTURE_2D, 0, wide ? GL_RGBA32F : GL_RGBA8, width, height, 0, GL_RGBA,
               wide ? GL_FLOAT : GL_UNSIGNED_BYTE, nullptr);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  // A second call reuses the framebuffer and swaps in the new texture; the earlier one stays in
  // `textures_` until the scene goes.
  if (framebuffer_ == 0) glGenFramebuffers(1, &framebuffer_);
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, colour, 0);
  glViewport(0, 0, width, height);
  glClearColor(clear[0], clear[1], clear[2], clear[3]);
  glClear(GL_COLOR_BUFFER_BIT);
}

void GlScene::draw(unsigned program) {
  glDisable(GL_BLEND);
  glUseProgram(program);
  // A core profile refuses to draw without a vertex array bound, even an empty one. With no
  // attributes set up, the program has to derive its four corners itself, for instance from
  // gl_VertexID.
  glBindVertexArray(vertex_array_);
  glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  glBindVertexArray(0);
  glUseProgram(0);
}

// Reads from the framebuffer that is bound at the time, which is the one target() left bound
// unless other code has bound another since.
std::vector<float> GlScene::read() const {
  const auto count = static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_) * 4;
  std::vector<float> rows(count);
  if (format_ == TargetFormat::Rgba32f) {
    glReadPixels(0, 0, width_, height_, GL_RGBA, GL_FLOAT, rows.data());
  } else {
    std::vector<std::uint8_t> bytes(count);
    glReadPixels(0, 0, width_, height_, GL_RGBA, GL_UNSIGNED_BYTE, bytes.data());
    std::transform(bytes.begin(), bytes.end(), rows.begin(), [](std::uint8_t b) { return b / 255.0f; });
  }
  // OpenGL reads from the bottom row up; the picture's rows count from the top.
  std::vector<float> top_down(count);
  const auto row = static_cast<std::size_t>(width_) * 4;
  // With a height of 3, output row 0 comes from GL row 2 and output row 2 from GL row 0.
  for (int y = 0; y < height_; ++y)
    std::copy_n(rows.begin() + static_cast<std::ptrdiff_t>(row * static_cast<std::size_t>(height_ - 1 - y)), row,
                top_down.begin() + static_cast<std::ptrdiff_t>(row * static_cast<std::size_t>(y)));
  return top_down;
}

bool GlScene::no_error() {
  // GL can hold several error flags and glGetError clears one per call, so the loop drains them
  // and leaves none for the next check.
  bool clean = true;
  while (glGetError() != GL_NO_ERROR) clean = false;
  return clean;
}

}  // namespace brindlet_player_present::testing
