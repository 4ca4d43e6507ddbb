#pragma once
// CaptureSource: a running picture source, and the factory that opens one.
//
// A video pipeline asks its source for the next frame; the source waits a bounded
// time and hands back the newest captured picture held in a frame-pool slot,
// with its capture time, its colour description and where the mouse cursor was.
// Pictures that arrive faster than the pipeline asks replace each other (the
// newest wins); nothing queues up.

#include <brindlet_media/pool.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brindlet_capture_mac/capture_error.hpp"
#include "brindlet_capture_mac/source_spec.hpp"
#include "brindlet_capture_mac/surface.hpp"

namespace brindlet_capture_mac {

class ExcludedWindows;

/// One captured picture as `next_frame` returns it.
struct CapturedFrame {
  /// When the picture was taken, media clock (`brindlet_media::now_us`); never 0.
  std::uint64_t capture_us = 0;
  /// Where the cursor's hot spot falls in the picture, in picture pixels; 0, 0
  /// when not known.
  std::int32_t cursor_x = 0;
  std::int32_t cursor_y = 0;
  /// The cursor-shape counter at capture time (changes whenever the cursor image
  /// changes); 0 when not known.
  std::uint32_t cursor_seed = 0;
  /// The cursor is shown and its position was mapped.
  bool cursor_visible = false;
  /// The cursor lies outside the captured area (its position may then lie outside
  /// the picture).
  bool cursor_outside = false;
  /// One slot of the source's frame pool.
  brindlet_media::Lease<Surface> picture;
  /// The capture time again (what arrival means for a screen capture).
  std::uint64_t arrival_us = 0;
  /// First byte 0, then colour primaries, transfer and matrix (ITU-T H.273).
  std::uint8_t colour[4] = {0, 1, 1, 1};
  /// Frames this source delivered before this one.
  std::uint32_t frame_number = 0;
};

/// The cursor image a source answers when the cursor's shape changed: width ×
/// height × 4 bytes, rows top to bottom, no padding, each pixel blue, green, red,
/// alpha with straight (not premultiplied) alpha. Width and height are at least 1,
/// the larger at most 128; the hot spot is in image pixels.
struct CursorImage {
  std::shared_ptr<const std::vector<std::uint8_t>> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t hot_x = 0;
  std::int32_t hot_y = 0;
};

/// A rectangle of a source, in source pixels.
struct Region {
  std::int32_t x = 0, y = 0, width = 0, height = 0;
};

/// What `reconfigure` asks of a running source.
struct SourceSettings {
  std::optional<Region> region;  ///< a part of the source; no source here captures a part
  std::uint32_t rate_num = 30;   ///< the picture rate as a fraction
  std::uint32_t rate_den = 1;
  bool cursor_drawn = false;  ///< draw the cursor into the picture
  bool hdr = false;           ///< 10-bit high-dynamic-range capture
};

/// A running picture source. It belongs to one thread at a time (it may move to
/// another thread, never be called from two at once). Dropping it stops its
/// capture and releases everything it holds; frames already handed out stay valid
/// until their leases are dropped.
class CaptureSource {
 public:
  virtual ~CaptureSource() = default;

  /// Waits at most `timeout` for the next picture. `Timeout` when nothing came in
  /// time (passing); `PoolEmpty` when every slot is still held downstream (the
  /// picture is dropped; passing); `Gone` when the window or display is no longer
  /// what was opened, `AccessLost` when the display connection failed (lasting:
  /// open a new source); `Unsupported` for a configuration the source cannot keep.
  virtual std::expected<CapturedFrame, CaptureError> next_frame(std::chrono::microseconds timeout) = 0;

  /// Applies changed settings without rebuilding, or refuses with a capture error
  /// whose text says why a new source is needed. The pipelines never call it: a
  /// change of settings rebuilds their stages with a new source.
  virtual std::expected<void, CaptureError> reconfigure(const SourceSettings& settings) = 0;

  /// The width and height in pixels of the pictures `next_frame` delivers.
  virtual std::pair<std::uint32_t, std::uint32_t> size() const = 0;

  /// The pixel-layout code in the low byte and the four colour bytes above it
  /// (low to high): 4, 0, 1, 1, 1 for standard NV12 pictures.
  virtual std::uint64_t format() const = 0;

  /// The cursor image, present only when the shape differs from the one last
  /// returned by this source (or on the first call); none from sources that do not
  /// report the cursor.
  virtual std::optional<CursorImage> cursor() = 0;
};

/// Packs a layout code and four colour bytes as `CaptureSource::format` answers.
constexpr std::uint64_t pack_format(std::uint8_t layout, const std::uint8_t (&colour)[4]) {
  return std::uint64_t(layout) | std::uint64_t(colour[0]) << 8 | std::uint64_t(colour[1]) << 16 |
         std::uint64_t(colour[2]) << 24 | std::uint64_t(colour[3]) << 32;
}

using OpenResult = std::expected<std::unique_ptr<CaptureSource>, OpenError>;

/// What `capture::open_source` needs besides the choice of source.
struct OpenOptions {
  /// The X display to capture ("" or absent: $DISPLAY).
  std::optional<std::string> display;
  /// The registry of the host's own windows kept out of every capture (absent:
  /// the process-wide one).
  ExcludedWindows* excluded = nullptr;
  /// Builds the test pattern for `Vt` (drag false) and `VtDrag` (drag true) at
  /// width, height and fps. The pattern lives above this layer; without an opener
  /// those two fail as not available.
  std::function<OpenResult(bool drag, std::uint32_t width, std::uint32_t height, std::uint32_t fps)> pattern;
};

namespace capture {

/// Opens a running source for `spec` at width × height pictures and `fps`; `hdr`
/// asks for 10-bit pictures. Runs on the pipeline's worker thread and may block
/// it while the capture is set up.
///  - `Display`, `Window`: X11 capture through XShm, converted to NV12 at the size.
///    Width and height must be at least 2 and even ("frame size {w}x{h} (must be
///    even)", before any X call); a window that no longer exists gives `Gone`
///    "window gone", one that is not mapped `Gone` "window not on screen";
///    a display that cannot be reached `AccessLost`.
///  - `Vt`, `VtDrag`: the test pattern through `options.pattern`.
///  - Every other variant: `Build`, fatal, "source {} is not available on Linux
///    (synthetic, annexb:<file>, vt, display[:ID] or window:ID)" with {} the
///    spec's debug text.
OpenResult open_source(const SourceSpec& spec, std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                       bool hdr, const OpenOptions& options = {});

}  // namespace capture
}  // namespace brindlet_capture_mac
