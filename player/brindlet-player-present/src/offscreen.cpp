// `Renderer::draw_offscreen`: one evidence capture through the shared draw.
#include <brindlet_player_present/evidence.hpp>
#include <brindlet_player_present/presenter.hpp>
#include <brindlet_player_present/renderer.hpp>

#define GL_GLEXT_PROTOTYPES 1
#include <GL/glcorearb.h>

#include <chrono>
#include <filesystem>
#include <memory>

namespace brindlet_player_present {

/// The capture's target and read-back buffer, kept from one capture to the
/// next while the window's size stays: making them anew each time had the
/// rasteriser allocate and clear two whole pictures per capture.
struct CaptureTarget {
  GLuint texture = 0;
  GLuint framebuffer = 0;
  GLuint readback = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  ~CaptureTarget() {
    if (readback != 0) glDeleteBuffers(1, &readback);
    if (framebuffer != 0) glDeleteFramebuffers(1, &framebuffer);
    if (texture != 0) glDeleteTextures(1, &texture);
  }
};

namespace {

/// A target of `width` × `height` with its read-back buffer, or null when
/// the framebuffer cannot be drawn into.
std::shared_ptr<CaptureTarget> make_capture_target(std::uint32_t width, std::uint32_t height) {
  auto target = std::make_shared<CaptureTarget>();
  target->width = width;
  target->height = height;
  glGenTextures(1, &target->texture);
  glBindTexture(GL_TEXTURE_2D, target->texture);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, static_cast<GLsizei>(width), static_cast<GLsizei>(height), 0, GL_RGBA,
               GL_UNSIGNED_BYTE, nullptr);
  glBindTexture(GL_TEXTURE_2D, 0);
  glGenFramebuffers(1, &target->framebuffer);
  glBindFramebuffer(GL_FRAMEBUFFER, target->framebuffer);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, target->texture, 0);
  const bool complete = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  if (!complete) return nullptr;
  glGenBuffers(1, &target->readback);
  glBindBuffer(GL_PIXEL_PACK_BUFFER, target->readback);
  glBufferData(GL_PIXEL_PACK_BUFFER, static_cast<GLsizeiptr>(evidence::padded_row(width) * height), nullptr,
               GL_STREAM_READ);
  glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
  return target;
}

bool capture_due(const EvidenceState& state, PresentClock::Instant now, std::uint64_t generation) {
  if (!state.last) return true;
  if (now < *state.last) return false;
  const auto since = now - *state.last;
  return since >= std::chrono::seconds(1) ||
         (since >= std::chrono::milliseconds(200) && generation != state.generation);
}

}  // namespace

void Renderer::draw_offscreen(Presenter& presenter) {
  const OffscreenSettings& settings = presenter.offscreen();
  if (!settings.enabled || settings.folder.empty()) return;
  EvidenceState& state = presenter.evidence;
  const PresentClock::Instant now = presenter.clock().now();
  const std::uint64_t generation = presenter.prepared.item_generation;
  if (!capture_due(state, now, generation)) return;
  // Taken before anything can fail: a lost capture keeps its number and time.
  state.last = now;
  state.generation = generation;
  ++state.count;
  const std::filesystem::path path =
      std::filesystem::path(settings.folder) / evidence::file_name(state.count, generation);
  RunReporter& reporter = presenter.reporter();
  const std::uint32_t width = presenter.target().configuration().width;
  const std::uint32_t height = presenter.target().configuration().height;

  if (!capture_ || capture_->width != width || capture_->height != height) {
    capture_.reset();
    capture_ = make_capture_target(width, height);
  }
  if (!capture_) {
    reporter.line("brindlet-player: evidence capture: the off-screen target cannot be drawn into");
    return;
  }
  const CaptureTarget& objects = *capture_;

  FrameParams params;
  params.picture = presenter.last_frame() ? &*presenter.last_frame() : nullptr;
  params.sdr_white = 203.0;
  params.pq_output = false;
  params.effect = presenter.prepared.effect;
  params.view = presenter.prepared.view;
  params.draw_layers = presenter.prepared.draw_layers;
  if (auto drawn = draw(objects.framebuffer, SurfaceFormat::Rgba8Unorm, width, height, params); !drawn) {
    reporter.line("brindlet-player: evidence capture: " + drawn.error().text());
    return;
  }

  const std::uint64_t padded = evidence::padded_row(width);
  glBindBuffer(GL_PIXEL_PACK_BUFFER, objects.readback);
  glPixelStorei(GL_PACK_ROW_LENGTH, static_cast<GLint>(padded / 4));
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, objects.framebuffer);
  glReadPixels(0, 0, static_cast<GLsizei>(width), static_cast<GLsizei>(height), GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  glPixelStorei(GL_PACK_ROW_LENGTH, 0);
  // Mapping waits until the GPU has finished the draw and the copy.
  const auto* mapped = static_cast<const std::uint8_t*>(
      glMapBufferRange(GL_PIXEL_PACK_BUFFER, 0, static_cast<GLsizeiptr>(padded * height), GL_MAP_READ_BIT));
  if (mapped == nullptr) {
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    reporter.line("brindlet-player: evidence capture: the read-back buffer could not be mapped");
    return;
  }

  // Only a capture that shows a picture announces the first one.
  if (params.picture != nullptr)
    FirstPicture::emit(presenter.first_picture_start, true, reporter, presenter.clock());

  // Encoded where it was read back: padded rows, the bottom one first.
  auto png = evidence::encode_png(width, height, {mapped, static_cast<std::size_t>(padded * height)}, padded, true);
  glUnmapBuffer(GL_PIXEL_PACK_BUFFER);
  glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
  if (!png) {
    reporter.line(png.error());
    return;
  }
  if (auto written = evidence::write_file(path, *png); !written) reporter.line(written.error());
}

}  // namespace brindlet_player_present
