#pragma once
// The test pattern: a picture source that draws NV12 pictures instead of
// capturing the screen. Each picture carries its frame number as a 32-block
// binary code in its top 16 rows, a moving bar and a scrolling gradient, so a
// viewer can check order and latency; with drag on, the lower half turns to noise
// for frames 180..359 of every 360, to load the encoder.

#include <brindlet_media/pool.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brindlet_pipeline {

/// One NV12 picture: a luma plane of width x height bytes, then a chroma plane
/// of height / 2 rows of width / 2 (Cb, Cr) pairs. Rows are packed (stride = width).
struct Nv12Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> luma;
  std::vector<std::uint8_t> chroma;
};

/// Why the pattern gave no picture.
struct PatternError {
  enum class Kind : std::uint8_t { unsupported, pool_empty, timeout };
  Kind kind = Kind::unsupported;
  /// "pattern size <w>x<h>", "pattern regions", or empty.
  std::string text;
  bool operator==(const PatternError&) const = default;
};

/// The narrowest pattern: its frame code's 32 blocks stay at least 2 pixels wide.
inline constexpr std::uint32_t kPatternMinWidth = 64;

/// One drawn picture, held by a lease on its pool slot.
struct PatternFrame {
  brindlet_media::Lease<Nv12Picture> lease;
  std::uint64_t capture_us = 0;  ///< media clock after drawing; also the arrival time
  std::uint32_t frame = 0;       ///< frames delivered before this one
};

/// Draws picture number `c` into `picture` (its size already set). `noise` is the
/// generator state of drag mode, carried from picture to picture.
void draw_pattern(Nv12Picture& picture, std::uint32_t c, bool drag, std::uint64_t& noise);

/// One picture period in microseconds, rounded to the nearest (0 when rate_num is 0).
std::uint64_t pattern_interval_us(std::uint32_t rate_num, std::uint32_t rate_den);

/// The pattern source. One thread calls it at a time; frames may be dropped on any thread.
class PatternSource {
 public:
  using Clock = std::chrono::steady_clock;

  /// A source of width x height pictures (width >= kPatternMinWidth, height >= 32,
  /// both even; else unsupported "pattern size <w>x<h>") at `fps`, with four
  /// picture slots. Below 512 pixels wide the frame code fills the width, as
  /// the 512-wide pattern scaled down would.
  static std::expected<PatternSource, PatternError> create(std::uint32_t width, std::uint32_t height,
                                                           std::uint32_t fps, bool drag);

  /// The next picture, paced at the rate: sleeps until it is due; when it is not
  /// due within `timeout`, sleeps the whole timeout and fails with timeout. A late
  /// caller gets its picture at once (no backlog). All four slots held: pool_empty.
  std::expected<PatternFrame, PatternError> next_frame(std::chrono::microseconds timeout);

  /// New picture rate as a fraction; a region is unsupported ("pattern regions")
  /// and changes nothing. Size and drag stay.
  std::expected<void, PatternError> reconfigure(std::uint32_t rate_num, std::uint32_t rate_den, bool region);

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  /// The colour bytes of every picture: full-range flag 0, then BT.709 primaries,
  /// transfer and matrix (1, 1, 1).
  static constexpr std::uint8_t kColour[4] = {0, 1, 1, 1};

 private:
  PatternSource() = default;

  std::optional<Clock::time_point> deadline_;
  std::shared_ptr<brindlet_media::Pool<Nv12Picture>> pool_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::uint32_t rate_num_ = 0;
  std::uint32_t rate_den_ = 1;
  std::uint64_t noise_ = 0x9e3779b97f4a7c15ull;
  std::uint32_t counter_ = 0;
  bool drag_ = false;
};

}  // namespace brindlet_pipeline
