// The renderer: the GPU context with everything drawn through it, and the
// per-frame draw that puts the decoded picture, the glass under interface
// items and the interface layers on a target in one pass. Also its planning of
// the glass and overlay blocks: the frosted glass under an interface item, the
// picture effect (fade, blur, zoom of the whole picture) and the block of one
// interface layer.
//
// A renderer is made on the main thread and then belongs to the presenting
// thread: every member function that draws runs where its context is current.
#pragma once

#include <brindlet_player_present/geometry.hpp>
#include <brindlet_player_present/gpu.hpp>
#include <brindlet_player_present/import.hpp>
#include <brindlet_player_present/overlay.hpp>
#include <brindlet_player_present/shader.hpp>
#include <brindlet_player_present/surface.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

struct SDL_Window;

namespace brindlet_player_decode {
struct DecodedFrame;
}

namespace brindlet_player_present {

class Presenter;
struct RenderShared;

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

/// The colour the target is cleared to, as bytes: the dark ground behind
/// letterboxed pictures and under the interface before the first picture.
inline constexpr std::array<std::uint8_t, 3> kClearColour = {5, 3, 8};

/// One layer as the draw takes it (`set_overlay`): premultiplied RGBA bytes,
/// rows top first.
struct DrawLayer {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

/// Where and how a `DrawLayer` is drawn.
struct DrawItem {
  std::size_t layer = 0;  // index into the layers handed with it
  /// Target pixels; none is the whole target.
  std::optional<PixelRect> placement;
  float opacity = 1;
  /// A glass item blurs the picture behind it.
  std::optional<GlassBackdrop> glass;
};

/// What one draw needs.
struct FrameParams {
  /// None before the first picture.
  const brindlet_player_decode::DecodedFrame* picture = nullptr;
  /// The picture's planes when they are packed (AYUV, Y410); none for the
  /// bi-planar layout the frame's 4:4:4 flag gives.
  std::optional<PictureLayout> packed_layout;
  double sdr_white = 203.0;
  bool pq_output = false;
  PictureEffect effect;
  View view = View::Fit;
  /// Whether the interface has items to draw.
  bool draw_layers = false;
};

/// What the draws did, for the statistics and the tests.
struct DrawCounters {
  std::uint64_t uniform_bytes_written = 0;
  std::uint64_t bundles_recorded = 0;
  std::uint64_t bundles_reused = 0;
  std::uint64_t bundles_dropped = 0;
  std::uint64_t pipelines_built = 0;
  std::uint64_t draw_calls = 0;
  /// Interface layers written into slot textures by `prepare`.
  std::uint64_t overlay_uploads = 0;
};

/// How many items the interface may hand over at once.
inline constexpr std::size_t kOverlaySlots = 12;

struct CaptureTarget;

class Renderer {
 public:
  /// GPU start on the Player's window (made with SDL_WINDOW_OPENGL): the
  /// context is current on the calling thread afterwards.
  static std::expected<Renderer, PresentError> create(SDL_Window* window);
  /// GPU start without a display, for off-screen drawing.
  static std::expected<Renderer, PresentError> create_offscreen();

  Renderer(Renderer&&) noexcept;
  Renderer& operator=(Renderer&&) noexcept;
  /// Deletes the drawing objects, then the context: drop a renderer on the
  /// thread where its context is current.
  ~Renderer();

  Gpu& gpu() { return *gpu_; }
  /// The GL_RENDERER text, for the start-up line.
  const std::string& adapter_name() const { return gpu_->adapter_name(); }

  /// Hands over the interface's layers and items (at most `kOverlaySlots`
  /// items; later ones are ignored). A slot whose layer changes size gets a new
  /// texture, which ends every recorded bundle drawn with the old set.
  void set_overlay(const std::vector<DrawLayer>& layers, const std::vector<DrawItem>& items);

  /// The start of every frame, on the presenting thread: takes what the main
  /// thread and the connection published in `shared` without ever waiting for
  /// them (a busy mutex keeps what was taken last). Applies the window's size,
  /// display and full-screen state to the presenter's window target, the fit
  /// or fill view, draws the statistics text into the presenter's band when it
  /// changed, takes a new item list and picture effect, and uploads each
  /// changed layer of the draw list (the items, then the statistics band) into
  /// the first 12 overlay slots. Nothing is uploaded when nothing changed.
  void prepare(Presenter& presenter, RenderShared& shared);

  /// Draws one frame into `framebuffer` (0 the window's) of `width` ×
  /// `height` pixels and format `format`: imports the picture, writes the
  /// uniforms whose bytes changed, then clears to `kClearColour` and replays
  /// the recorded bundle for this picture and layer set (recording it first
  /// when none matches). An import failure records and draws nothing.
  std::expected<void, PresentError> draw(unsigned framebuffer, SurfaceFormat format, std::uint32_t width,
                                         std::uint32_t height, const FrameParams& params);

  /// The evidence capture of one frame, on the presenting thread after
  /// `prepare`: nothing outside evidence runs or before the next capture is
  /// due (1 s after the last one, or 200 ms when the item generation changed;
  /// never while the clock reads earlier than the last capture). A due capture
  /// draws the current picture and the interface into an RGBA8 target of the
  /// window's configured size with SDR output at SDR white 203, waits for the
  /// GPU, announces the first picture as off-screen (once a capture shows
  /// one), and writes the PNG
  /// "frame-{count:05}-ui{generation}.png" into the evidence folder. Failures
  /// are one line each on the reporter and lose only that capture.
  void draw_offscreen(Presenter& presenter);

  /// The program for a target format and pipeline kind, built on first use
  /// and kept for the renderer's life.
  std::expected<unsigned, PresentError> pipeline(SurfaceFormat format, shader::Pipeline kind);

  const DrawCounters& counters() const;
  std::size_t bundle_count() const;
  std::size_t binding_set_count() const;
  const PictureImport& picture_import() const;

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

  struct DrawState;

 private:
  explicit Renderer(std::unique_ptr<Gpu> gpu);
  /// Slots for the first `kOverlaySlots` items of `list`; draws that many.
  void fill_slots(std::span<const OverlayItem> list);

  // Declared first, so the GL objects go before the context.
  std::unique_ptr<Gpu> gpu_;
  std::unique_ptr<DrawState> state_;
  /// The evidence capture's target, kept between captures of one size.
  std::shared_ptr<CaptureTarget> capture_;
};

}  // namespace brindlet_player_present
