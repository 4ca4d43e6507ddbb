// The presenter: puts each decoded picture on the window. For one frame it
// acquires the window's next texture, has the picture and the interface drawn
// into it, holds the frame back under `smooth` pacing, presents it, and
// returns when each step happened. Around this it keeps the window's output in
// step with the picture (an HDR picture on an HDR-capable display switches the
// surface to a PQ format with HDR10 metadata; an SDR picture switches back),
// accounts for failed frames, and announces the first picture of the run.
//
// A presenter belongs to one presenting thread at a time (the render thread,
// or the video thread when the present choice is `lowest`); only the glass
// slots it hands out are shared, with the on-glass handler.
#pragma once

#include <brindlet_player_present/glass.hpp>
#include <brindlet_player_present/renderer.hpp>
#include <brindlet_player_present/stats_image.hpp>
#include <brindlet_player_present/surface.hpp>

#include <brindlet_player_decode/hdr.hpp>
#include <brindlet_player_decode/vt.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

struct SDL_Window;

namespace brindlet_player_present {

struct RenderShared;

/// The window's textures as the presenter takes and hands them back.
class FrameSurface {
 public:
  /// How asking for the next texture went.
  enum class Outcome : std::uint8_t { success, suboptimal, timeout, occluded, outdated, validation };
  struct Texture {
    Outcome outcome = Outcome::success;
    unsigned framebuffer = 0;  // the GL framebuffer to draw into
  };
  virtual ~FrameSurface() = default;
  /// The next texture to draw into; waits as the platform waits. Called on the
  /// presenting thread with the thread's glass request armed.
  virtual Texture acquire() = 0;
  /// Puts a drawn texture on the window (on GL: swaps the buffers).
  virtual void present(unsigned framebuffer) = 0;
};

/// The Player's window on GL: a minimised window or a zero drawable is
/// occluded; otherwise the back buffer (framebuffer 0), presented by
/// SDL_GL_SwapWindow. Use where the window's context is current.
std::unique_ptr<FrameSurface> window_frames(SDL_Window* window);

/// The presenting thread's clock: pacing sleeps on it, tests replace it.
class PresentClock {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  virtual ~PresentClock() = default;
  virtual Instant now() = 0;
  /// Sleeps until `deadline` (continuing after an interrupted sleep).
  virtual void sleep_until(Instant deadline) = 0;
  /// The steady clock of the process.
  static PresentClock& system();
};

/// What the presenter tells the run: the event lines and start-up milestones of
/// the stream run, and lines for people on standard error.
class RunReporter {
 public:
  virtual ~RunReporter() = default;
  /// The `error` event with `code` and `message`.
  virtual void error_event(std::string_view code, std::string_view message) = 0;
  /// The `first_picture` event.
  virtual void first_picture(std::uint64_t elapsed_ms, std::uint64_t unix_us, bool offscreen) = 0;
  /// A start-up milestone ("first_frame_presented").
  virtual void milestone(std::string_view name) = 0;
  /// One line on standard error, without its line feed.
  virtual void line(std::string_view text) = 0;
};

/// Whether frames go to evidence pictures instead of the window.
struct OffscreenSettings {
  bool enabled = false;
  std::string folder;
};

/// What `Renderer::draw_offscreen` remembers between captures.
struct EvidenceState {
  /// When the last capture was made; none before the first.
  std::optional<std::chrono::steady_clock::time_point> last;
  /// The item generation the last capture showed.
  std::uint64_t generation = 0;
  /// Captures made so far, failed ones included (they keep their number).
  std::uint32_t count = 0;
};

/// One acquired texture.
struct AcquiredFrame {
  std::chrono::nanoseconds acquire_wait{0};
  std::uint64_t acquire_start_us = 0;  // `brindlet_media::now_us` before
  std::uint64_t acquired_us = 0;       // and after the acquisition
  std::optional<GlassSlot> glass_slot;
  unsigned texture = 0;
  bool want_glass = false;
};

/// When each step of one present happened (`brindlet_media::now_us`).
struct PresentTimes {
  /// How long `smooth` pacing slept before presenting.
  std::chrono::nanoseconds held{0};
  /// The frame's ready time; the acquire start without a frame.
  std::uint64_t frame_us = 0;
  /// The later of the frame's ready time and the acquire start.
  std::uint64_t render_start_us = 0;
  std::uint64_t acquired_us = 0;
  std::uint64_t presented_us = 0;
  /// The frame's identifier; 0 without a frame.
  std::uint32_t frame_id = 0;
  /// Presented in HDR (PQ) output.
  bool hdr = false;
};

/// The HDR10 record an HDR frame without its own gets: BT.2020 primaries, D65
/// white, 1000 and 0.005 cd/m², no content light levels.
brindlet_player_decode::HdrMetadata default_hdr_metadata();

/// The layer's HDR metadata as the platform takes it.
struct LayerMetadata {
  /// Without a maximum luminance or without primaries: the short form.
  struct Luminance {
    double min_nits = 0;
    double max_nits = 0;
    double optical_output_scale = 203;
    bool operator==(const Luminance&) const = default;
  };
  /// The SMPTE ST 2086 display block (big-endian: G, B, R, white x/y 16 bits
  /// each, max and min luminance 32 bits each) and the content block (MaxCLL,
  /// MaxFALL, 16 bits each), none when both are 0.
  struct Blocks {
    std::array<std::uint8_t, 24> display{};
    std::optional<std::array<std::uint8_t, 4>> content;
    double optical_output_scale = 203;
    bool operator==(const Blocks&) const = default;
  };
  std::variant<Luminance, Blocks> form;
  bool operator==(const LayerMetadata&) const = default;

  static LayerMetadata of(const brindlet_player_decode::HdrMetadata& record);
};

/// Where the layer's HDR10 metadata goes; nothing on X11, recorded by tests.
class HdrMetadataSink {
 public:
  virtual ~HdrMetadataSink() = default;
  virtual void set_metadata(const LayerMetadata& metadata) = 0;
};

/// A platform without HDR output (X11): the metadata goes nowhere.
class NoHdrMetadataSink final : public HdrMetadataSink {
 public:
  void set_metadata(const LayerMetadata&) override {}
};

/// The format and HDR state an output should have for a picture.
struct OutputChoice {
  SurfaceFormat format = SurfaceFormat::Bgra8Unorm;
  bool hdr = false;
  bool operator==(const OutputChoice&) const = default;
};

/// A PQ (16) or HLG (18) picture on an HDR-capable display gets the first
/// PQ-capable Rgb10a2Unorm or Rgba16Float the surface lists, with HDR on;
/// everything else the SDR format of `choose_format` with HDR off.
OutputChoice choose_output(std::uint8_t transfer, bool hdr_capable, const SurfaceCapabilities& capabilities);

/// `smooth` pacing: how long after the previous present a frame is held.
class SmoothPacing {
 public:
  /// The hold for a frame at `fps` on a display at `refresh_hz` whose texture
  /// took `acquire_wait`: frame period − ½ refresh period, or − 1½ refresh
  /// periods for the frame after six acquisitions in a row that each waited at
  /// least half a refresh period; never negative. The periods are fixed when
  /// the state is filled and kept until `reset`.
  std::chrono::nanoseconds hold(double fps, double refresh_hz, std::chrono::nanoseconds acquire_wait);
  /// Empties the state (the refresh rate changed).
  void reset() { state_.reset(); }
  bool empty() const { return !state_; }

 private:
  struct State {
    double frame_period = 0;
    double refresh_period = 0;
    int late = 0;
  };
  std::optional<State> state_;
};

/// What `Renderer::prepare` keeps in the presenter between frames.
struct PrepareState {
  std::optional<std::uint8_t> fill_seen;
  View view = View::Fit;
  std::optional<bool> statistics_seen;
  std::string text;
  StatsImage stats;
  std::vector<OverlayItem> items;
  PictureEffect effect;
  std::uint64_t item_generation = 0;
  /// The window size the statistics band was last placed for.
  std::uint64_t band_window = 0;
  /// The draw list last handed to the slots: the items, then the band.
  std::vector<OverlayItem> list;
  std::size_t drawn_slots = 0;
  bool draw_layers = false;
};

/// Draws one frame into a framebuffer: `Renderer::draw`, or a stand-in.
using FrameDrawer = std::function<std::expected<void, PresentError>(unsigned framebuffer, SurfaceFormat format,
                                                                      std::uint32_t width, std::uint32_t height,
                                                                      const FrameParams& params)>;
/// `renderer.draw`, for a renderer that outlives the presenter.
FrameDrawer draw_with(Renderer& renderer);

/// One frame, as the presenting thread runs it: `Renderer::prepare`;
/// `acquire` (want glass set); on an error `present::note_outcome`; else, for a
/// decoded frame and while glass times are available, enter the frame's
/// identifier and capture time in `RenderShared::glass` (without them, add
/// presented_us − capture time to the capture-to-glass figures after the
/// present); `present`; on an error `present::note_outcome`, on success
/// `FirstPicture::emit` and clearing `occluded_since`.
class Presenter {
 public:
  /// Made by `Glass::attach`.
  Presenter(WindowTarget target, FrameSurface& frames, HdrMetadataSink& metadata, FrameDrawer draw,
            RunReporter& reporter, OffscreenSettings offscreen, PresentClock::Instant run_start);

  /// Acquires the next texture; with `want_glass` and glass times available it
  /// carries a fresh glass slot, armed for the probe during the acquisition.
  /// Occluded (`PresentError::Occluded`), timed out, outdated (configured
  /// again) and validation failures are `PresentError::Surface` texts.
  std::expected<AcquiredFrame, PresentError> acquire(bool want_glass);

  /// Draws `frame` (none: the last frame and the interface) into `acquired`
  /// and presents it. With a frame the output format follows it first; a
  /// switch drops `acquired` unpresented and acquires again. A drawing failure
  /// presents nothing. `fps` is used by `smooth` pacing only.
  std::expected<PresentTimes, PresentError> present(AcquiredFrame acquired,
                                                    const brindlet_player_decode::DecodedFrame* frame, double fps);

  WindowTarget& target() { return target_; }
  const WindowTarget& target() const { return target_; }
  bool glass_times_available() const { return glass_callback_ != nullptr; }
  const std::shared_ptr<const GlassCallback>& glass_callback() const { return glass_callback_; }
  /// The render pass's clear colour, straight RGBA.
  std::array<double, 4> clear_colour() const { return clear_colour_; }
  const OffscreenSettings& offscreen() const { return offscreen_; }
  RunReporter& reporter() { return *reporter_; }
  /// The last presented frame, drawn again by redraws.
  const std::optional<brindlet_player_decode::DecodedFrame>& last_frame() const { return last_frame_; }
  /// Makes `frame` the current picture without presenting it: evidence runs
  /// never present, yet their captures show the newest picture.
  void keep_frame(brindlet_player_decode::DecodedFrame frame) { last_frame_ = std::move(frame); }
  PresentClock& clock() { return *clock_; }

  /// Set by the first occluded frame, cleared by the presenting thread after
  /// the next successful present.
  std::optional<PresentClock::Instant> occluded_since;
  /// The run's start until the first picture has been announced.
  std::optional<PresentClock::Instant> first_picture_start;
  PrepareState prepared;
  EvidenceState evidence;

  /// Replaces the clock (tests).
  void use_clock(PresentClock& clock) { clock_ = &clock; }

 private:
  friend struct Glass;
  std::expected<void, PresentError> follow_output(const brindlet_player_decode::DecodedFrame& frame,
                                                  bool& reconfigured);

  WindowTarget target_;
  FrameSurface* frames_;
  HdrMetadataSink* metadata_sink_;
  FrameDrawer draw_;
  RunReporter* reporter_;
  PresentClock* clock_;
  OffscreenSettings offscreen_;
  std::shared_ptr<const GlassCallback> glass_callback_;
  std::array<double, 4> clear_colour_{5 / 255.0, 3 / 255.0, 8 / 255.0, 1.0};
  std::optional<brindlet_player_decode::HdrMetadata> metadata_cache_;
  SmoothPacing pacing_;
  std::uint64_t pacing_resets_seen_ = 0;
  std::optional<PresentClock::Instant> previous_present_;
  std::optional<brindlet_player_decode::DecodedFrame> last_frame_;
};

namespace present {
/// Accounts one failed frame: a surface failure is dropped silently; an
/// occluded frame is counted and, once per occlusion, announced on standard
/// error; every other failure becomes an `error` event with the code "render"
/// and sets the render-error flag.
void note_outcome(Presenter& presenter, RenderShared& shared, const PresentError& error);
}  // namespace present

struct FirstPicture {
  /// Announces the first picture once per run: takes `start` (nothing when it
  /// is already taken), records the milestone and emits `first_picture`.
  static void emit(std::optional<PresentClock::Instant>& start, bool offscreen, RunReporter& reporter,
                   PresentClock& clock = PresentClock::system());
};

struct Glass {
  /// Makes `request` the calling thread's pending request, dropping any
  /// earlier one; none clears it. The presenter arms before asking for a
  /// texture and clears after.
  static void arm(std::optional<GlassRequest> request);
  /// Takes the calling thread's pending request, leaving none: what a probe
  /// does when it hands out a texture on this thread.
  static std::optional<GlassRequest> take_pending();
  /// Turns the window target into the presenter (on the main thread, once per
  /// run): sets the clear colour, makes the glass callback from `shared` and
  /// keeps it when `probe` can make the layer report on-glass times; otherwise
  /// writes `kNoGlassLine` and the run measures capture to the present call.
  static Presenter attach(WindowTarget target, FrameSurface& frames, HdrMetadataSink& metadata, FrameDrawer draw,
                          RunReporter& reporter, GlassProbe& probe, std::shared_ptr<RenderShared> shared,
                          OffscreenSettings offscreen, PresentClock::Instant run_start);
};

}  // namespace brindlet_player_present
