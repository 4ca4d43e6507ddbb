#pragma once
// The video chain: what a video tier's worker runs. It takes pictures from a source,
// paces them to the tier's picture rate, drives the video encoder, repeats the last
// picture while the screen is still, answers key-frame and refresh wishes, follows
// the target bitrate and fans every access unit out to the subscriber rings.
//
// Sources by the tier's source text: "synthetic" (the test stream) and
// "annexb:<file>" (file replay) produce encoded units themselves; "vt" and "vt_drag"
// are the test pattern, drawn straight into the encoder's picture type; "display",
// "display:<id>" and "window:<id>" are captured by the capture layer (through the
// shared capture when the chain handle carries a hub). A captured picture reaches the
// encoder as a share of the capture pool's own slot: no bytes are copied, and the
// slot goes back to the capture pool once the encoder and the chain's repeat hold
// have let go of it. Only a shared capture running at a larger size than the tier's
// is scaled, into a small pool of the chain's own (the Convert stage).

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <brindlet_capture_mac/capture_source.hpp>
#include <brindlet_enc_vt/encoder.hpp>

#include "brindlet_pipeline/fan_out.hpp"
#include "brindlet_pipeline/pattern.hpp"
#include "brindlet_pipeline/shared_capture.hpp"
#include "brindlet_pipeline/tiers.hpp"
#include "brindlet_pipeline/worker_loop.hpp"

namespace brindlet_pipeline {

class SharedCaptures;
class CursorState;
using brindlet_capture_mac::SourceSpec;

/// The tier source's text as a `SourceSpec`: "synthetic", "annexb:<file>", "vt",
/// "vt_drag", "display", "display:<id>", "window:<id>"; none for anything else.
std::optional<SourceSpec> parse_source(std::string_view text);

/// One picture ready for the encoder: a share of the slot it was drawn or captured
/// into (`picture.keep`). The slot returns to its pool when every share is gone.
struct SourcePicture {
  brindlet_enc_vt::PictureRef picture;
  std::uint64_t capture_us = 0;  ///< media clock, never 0
};

/// Where a capture chain's pictures come from. One thread uses it (the worker's).
class PictureSource {
 public:
  virtual ~PictureSource() = default;
  /// The next picture within `timeout`, or the capture error (`Timeout` when none came).
  /// `convert` receives the time spent scaling a captured picture, when there was one.
  virtual std::expected<SourcePicture, CaptureError> next_picture(std::chrono::microseconds timeout,
                                                                  StageTiming& convert) = 0;
};

/// The test pattern as a picture source (no copy: the encoder reads its pictures).
std::unique_ptr<PictureSource> pattern_pictures(PatternSource pattern);

/// A capture-layer source as a picture source. A captured picture of width × height
/// goes on as a share of the capture pool's slot, unchanged (the encoder checks its
/// layout). One of another size (a shared capture runs at the largest tier's size)
/// must be NV12; it is scaled into one of `slots` pooled pictures of the chain's own
/// (none free: `PoolEmpty`).
std::unique_ptr<PictureSource> captured_pictures(std::unique_ptr<brindlet_capture_mac::CaptureSource> source,
                                                 std::uint32_t width, std::uint32_t height, std::size_t slots = 4);

/// Creates the encoder of a chain.
using EncoderFactory = std::function<std::expected<std::unique_ptr<brindlet_enc_vt::VideoEncoder>,
                                                   brindlet_enc_vt::EncoderError>(const brindlet_enc_vt::EncoderConfig&)>;

/// Records one stage of a join ("encoder_open"): the program plugs the join trace in.
using JoinTraceHook = std::function<void(std::string_view stage)>;

/// What every video chain of the program gets from the host.
struct ChainHandle {
  /// The shared-capture hub: displays and windows are attached to it (optional).
  std::shared_ptr<SharedCaptures> hub;
  /// The cursor state: every source this chain opens itself (not through the hub) is
  /// wrapped in a `CursorPublisher` on it (optional).
  std::shared_ptr<CursorState> cursor;
  /// Opens a capture-layer source (every source but the test pattern, the test
  /// stream and file replay).
  CaptureOpener open_capture = capture_layer_opener();
  EncoderFactory create_encoder = brindlet_enc_vt::create_encoder;
  /// Told "encoder_open" once a chain's encoder is created (optional).
  JoinTraceHook join_trace;
};

/// The chain's durations for a picture rate and a still-picture rate (thousandths
/// of a picture per second, 0 = none). T = 1 / max(fps, 1) s.
struct ChainDurations {
  Duration capture_timeout;  ///< min(T, 100 ms)
  Duration receive_timeout;  ///< 200 ms
  Duration repeat_after;     ///< max(min(T, 100 ms), 1000 / still_mfps s) with a still rate, else 2 T
  Duration frame_interval;   ///< T
};
ChainDurations chain_durations(std::uint32_t fps, std::uint32_t still_mfps);

/// The encoder configuration of a tier: colour (0, 1, 1, 1) or with HDR (0, 9, 16, 9),
/// the even size of at least 2, fps/1, bitrate, 4:4:4, codec, 10-bit, input layout
/// (6 with 4:4:4, else 5 with HDR, else 4) and the chain's own fields.
brindlet_enc_vt::EncoderConfig encoder_config(const VideoTierConfig& tier);

/// Pacing credit: the capture may run up to 2 % faster than the picture rate on
/// average; credit grows by 1.02 per frame interval up to 1.25 pictures, a captured
/// picture costs 1, and the chain sleeps only while the credit is below 0.75.
class PaceCredit {
 public:
  using Clock = std::chrono::steady_clock;
  explicit PaceCredit(Duration frame_interval) : interval_(frame_interval) {}
  /// The credit at `now` (without spending it).
  double value(Clock::time_point now) const;
  /// How long to sleep at `now` before capturing (zero when the credit suffices).
  Duration wait(Clock::time_point now) const;
  /// A picture was captured at `now`.
  void spend(Clock::time_point now);

 private:
  Duration interval_;
  double credit_ = 1.25;
  std::optional<Clock::time_point> last_;
};

/// A capture chain: picture source + encoder. Built by `video_chain_kind`; exposed
/// for tests that drive ticks by hand.
class VideoChain final : public Chain {
 public:
  VideoChain(Runner& runner, WorkerToken& token, std::uint32_t generation, const VideoTierConfig& tier,
             std::unique_ptr<PictureSource> source, std::unique_ptr<brindlet_enc_vt::VideoEncoder> encoder);
  TickResult tick(const TickRequest& request, TickTimings& timings) override;
  /// The bitrate the encoder runs at.
  std::uint32_t current_kbps() const { return current_kbps_; }
  const ChainDurations& durations() const { return durations_; }

 private:
  TickResult encode_and_publish(const TickRequest& request, TickTimings& timings,
                                const brindlet_enc_vt::PictureRef& picture, std::uint64_t capture_us,
                                bool repeat);

  Runner& runner_;
  WorkerToken& token_;
  FanOut fan_;
  ChainDurations durations_;
  PaceCredit credit_;
  std::unique_ptr<PictureSource> source_;
  std::unique_ptr<brindlet_enc_vt::VideoEncoder> encoder_;
  brindlet_enc_vt::PictureRef held_;  ///< the last encoded picture, kept for repeats
  std::optional<std::chrono::steady_clock::time_point> last_encode_;
  std::uint32_t current_kbps_;
};

/// The chain kind of the video tiers: builds the test stream, the file replay or a
/// capture chain from a `VideoTierConfig`; new settings give the reason "video settings".
std::shared_ptr<ChainKind> video_chain_kind(ChainHandle handle = {});

}  // namespace brindlet_pipeline
