// The window's drawing surface and its configuration: which format and present
// mode it is configured with, what is known of the display that shows it, and
// the rules that keep the configuration right while the window lives.
//
// The surface itself sits behind `Surface`, so the rules run the same on the
// window's OpenGL default framebuffer (`gl_surface`) and on a scripted surface
// in tests. Everything here runs on the thread that owns the window target.
#pragma once

#include <brindlet_player_present/present_error.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brindlet_player_present {

/// The texture formats a surface may offer. None has sRGB encoding: the shader
/// writes encoded values itself.
enum class SurfaceFormat : std::uint8_t { Bgra8Unorm, Rgba8Unorm, Rgb10a2Unorm, Rgba16Float };

/// How presented pictures reach the screen. FIFO waits for vertical sync and
/// queues; Mailbox waits for it but replaces a queued picture; Immediate does
/// not wait.
enum class SwapMode : std::uint8_t { Fifo, Immediate, Mailbox };

/// The present choice of the command line (`--present`).
enum class PresentMode : std::uint8_t { lowest, balanced, smooth };

/// What a surface offers: its formats in its own order, and its present modes.
struct SurfaceCapabilities {
  std::vector<SurfaceFormat> formats;
  std::vector<SwapMode> present_modes;
  /// The formats that offer the BT.2100 PQ colour space, in the surface's
  /// order; none on a surface without HDR output.
  std::vector<SurfaceFormat> pq_formats;
};

/// The configuration handed whole to the surface. Usage is render attachment
/// only, colour space sRGB, alpha opaque, no view formats: those never change.
struct SurfaceConfiguration {
  SurfaceFormat format = SurfaceFormat::Bgra8Unorm;
  std::uint32_t width = 1;
  std::uint32_t height = 1;
  SwapMode present_mode = SwapMode::Fifo;
  std::uint32_t desired_maximum_frame_latency = 1;

  bool operator==(const SurfaceConfiguration&) const = default;
};

/// What is known of the display that shows the window.
struct DisplayFacts {
  double sdr_white = 203.0;  // cd/m²
  double peak = 0;           // cd/m², 0 unknown
  double edr_headroom = 0;   // 1 no headroom, 0 unknown
  bool hdr_capable = false;

  bool operator==(const DisplayFacts&) const = default;
};

/// What a platform reports of a display; a value it does not report is empty.
struct DisplayReport {
  std::optional<double> sdr_white;
  std::optional<double> peak;
  std::optional<double> edr_headroom;
  std::optional<double> edr_potential;
};

/// What the stream run's start-up reads of the display and the surface:
/// whether the display reports extended dynamic range, and each format the
/// surface offers with whether it can be used.
struct HdrFacts {
  bool extended_range = false;
  std::vector<std::pair<SurfaceFormat, bool>> formats;

  /// HDR10 output is possible when the display reports extended range and one
  /// of the two HDR formats (Rgb10a2Unorm, Rgba16Float) is usable.
  bool hdr10_possible() const;
};

/// The facts from a report: SDR white 203 unless reported, then at least 80;
/// peak and headroom 0 when unknown; HDR capable when the potential EDR value
/// is finite and above 1.
DisplayFacts display_facts(const DisplayReport& report);

/// The first of Bgra8Unorm, Rgba8Unorm, Rgb10a2Unorm the surface lists (in
/// that order of preference, not the surface's), else its first format; a
/// surface without formats fails `PresentError::Surface` "the adapter cannot
/// present to this window".
std::expected<SurfaceFormat, PresentError> choose_format(const SurfaceCapabilities& capabilities);

/// The present mode for `choice`: `lowest` Immediate, else Mailbox, else FIFO;
/// `balanced` Mailbox, else Immediate in a window (FIFO in full screen), else
/// FIFO; `smooth` always FIFO, which every surface has.
SwapMode choose_present_mode(PresentMode choice, bool full_screen, const SurfaceCapabilities& capabilities);

/// Where the layer's extended-range output is switched. Nothing on X11; tests
/// record the calls.
class HdrSink {
 public:
  virtual ~HdrSink() = default;
  /// Switches the layer to PQ output with extended range (`on`) or back to
  /// SDR, dropping its HDR metadata.
  virtual void set_layer_hdr(bool on) = 0;
};

/// The window's surface as the window target drives it.
class Surface {
 public:
  virtual ~Surface() = default;
  /// What the surface offers now.
  virtual SurfaceCapabilities capabilities() = 0;
  /// Applies `configuration`; the text says why it was refused.
  virtual std::expected<void, std::string> configure(const SurfaceConfiguration& configuration) = 0;
  /// What the platform reports of the window's display. Called on the thread
  /// that owns the window target; a surface that can read the display only on
  /// the main thread reports what the main thread read last.
  virtual DisplayReport display() = 0;
};

/// What the per-frame preparation reads of the window each frame.
struct WindowState {
  std::uint32_t width = 0;  // pixels; 0 while minimised
  std::uint32_t height = 0;
  std::uint64_t display_generation = 0;
  std::uint32_t refresh_millihertz = 0;  // 0 unknown
  bool full_screen = false;
};

/// The window's surface with its configuration and display facts.
class WindowTarget {
 public:
  /// Chooses the format and the present mode (the window counts as windowed),
  /// configures the surface with `width` × `height` (each at least 1) and reads
  /// the display facts. A refused configuration fails `PresentError::Surface`
  /// "the window's swap chain could not be created: {}". `surface` and `hdr`
  /// must outlive the target.
  static std::expected<WindowTarget, PresentError> configure(Surface& surface, HdrSink& hdr, std::uint32_t width,
                                                             std::uint32_t height, PresentMode choice);

  /// Reads the surface's capabilities and the display facts again.
  void refresh_display();
  /// Switches the layer's HDR output and remembers the state.
  void set_layer_hdr(bool on);
  /// Configures the surface with `format` (the colour space stays sRGB) and
  /// switches the layer's HDR output to `hdr`; the HDR metadata becomes
  /// invalid. The outcome is not examined, as with every reconfiguration.
  void set_output(SurfaceFormat format, bool hdr);
  /// Configures the surface again as it is (an outdated or lost surface),
  /// re-applying the HDR state; the HDR metadata becomes invalid.
  void configure_again() { reconfigure(); }
  void set_output_sdr_white(double nits) { output_sdr_white_ = nits; }

  /// The three keeping-current rules, applied before each frame: a new
  /// non-zero size reconfigures (a zero side keeps the configuration); a new
  /// display generation refreshes the facts and takes a new positive refresh
  /// rate (resetting the pacing); a full-screen change chooses the present
  /// mode again and reconfigures when it differs. A reconfiguration re-sends
  /// the HDR state and invalidates the HDR metadata; its outcome is not
  /// examined. Returns whether the surface was configured again.
  bool keep_current(const WindowState& window);

  const SurfaceConfiguration& configuration() const { return configuration_; }
  const SurfaceCapabilities& capabilities() const { return capabilities_; }
  const DisplayFacts& display_facts() const { return facts_; }
  /// The display's extended range and the surface's formats, every offered
  /// format being usable.
  HdrFacts hdr_facts() const;
  PresentMode present_choice() const { return choice_; }
  double refresh_rate() const { return refresh_rate_; }
  void set_refresh_rate(double hertz) { refresh_rate_ = hertz; }
  double output_sdr_white() const { return output_sdr_white_; }
  bool hdr_on() const { return hdr_on_; }
  bool hdr_metadata_valid() const { return hdr_metadata_valid_; }
  void set_hdr_metadata_valid(bool valid) { hdr_metadata_valid_ = valid; }
  /// Bumped whenever the pacing state was reset (a new refresh rate).
  std::uint64_t pacing_resets() const { return pacing_resets_; }

 private:
  WindowTarget(Surface& surface, HdrSink& hdr) : surface_(&surface), hdr_(&hdr) {}
  void reconfigure();

  Surface* surface_;
  HdrSink* hdr_;
  SurfaceConfiguration configuration_;
  SurfaceCapabilities capabilities_;
  DisplayFacts facts_;
  PresentMode choice_ = PresentMode::balanced;
  bool full_screen_applied_ = false;
  double output_sdr_white_ = 203.0;
  double refresh_rate_ = 60.0;
  bool hdr_on_ = false;
  bool hdr_metadata_valid_ = false;
  std::uint64_t pacing_resets_ = 0;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> seen_size_;
  std::optional<std::uint64_t> seen_generation_;
};

}  // namespace brindlet_player_present
