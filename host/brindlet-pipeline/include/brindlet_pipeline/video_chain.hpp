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
// shared capture when the chain handle carries a hub). Captured pictures are copied
// once into the encoder's picture pool in the Convert stage: the capture layer's
// surfaces and the encoder's pictures are different types.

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
#include "brindlet_pipeline/tiers.hpp"
#include "brindlet_pipeline/worker_loop.hpp"

namespace brindlet_pipeline {

class SharedCaptures;
using brindlet_capture_mac::SourceSpec;

/// The tier source's text as a `SourceSpec`: "synthetic", "annexb:<file>", "vt",
/// "vt_drag", "display", "display:<id>", "window:<id>"; none for anything else.
std::optional<SourceSpec> parse_source(std::string_view text);

/// One picture ready for the encoder.
struct SourcePicture {
  brindlet_media::Lease<Nv12Picture> picture;
  std::uint64_t capture_us = 0;  ///< media clock, never 0
};

/// Where a capture chain's pictures come from. One thread uses it (the worker's).
class PictureSource {
 public:
  virtual ~PictureSource() = default;
  /// The next picture within `timeout`, or the capture error (`Timeout` when none came).
  /// `convert` receives the time spent copying a captured picture, when there was one.
  virtual std::expected<SourcePicture, CaptureError> next_picture(std::chrono::microseconds timeout,
                                                                  StageTiming& convert) = 0;
};

/// The test pattern as a picture source (no copy: it draws the encoder's pictures).
std::unique_ptr<PictureSource> pattern_pictures(PatternSource pattern);

/// A capture-layer source as a picture source: each captured NV12 surface is copied
/// into one of `slots` pooled width × height pictures (none free: `PoolEmpty`), and
/// scaled on the way when it is of another size (a shared capture runs at the largest
/// tier's size).
std::unique_ptr<PictureSource> captured_pictures(std::unique_ptr<brindlet_capture_mac::CaptureSource> source,
                                                 std::uint32_t width, std::uint32_t height, std::size_t slots = 4);

/// Opens a picture source for a spec at w × h and fps.
using PictureOpener = std::function<std::expected<std::unique_ptr<PictureSource>, StageError>(
    const SourceSpec& spec, std::uint32_t width, std::uint32_t height, std::uint32_t fps, bool hdr)>;

/// The default opener: the test pattern for `Vt`/`VtDrag`, the capture layer for the
/// rest (its open errors become `Capture` or `Build` stage errors).
PictureOpener default_picture_opener(brindlet_capture_mac::OpenOptions options = {});

/// Creates the encoder of a chain.
using EncoderFactory = std::function<std::expected<std::unique_ptr<brindlet_enc_vt::VideoEncoder>,
                                                   brindlet_enc_vt::EncoderError>(const brindlet_enc_vt::EncoderConfig&)>;

/// What every video chain of the program gets from the host: the shared-capture hub
/// (optional), how sources and encoders are opened.
struct ChainHandle {
  std::shared_ptr<SharedCaptures> hub;
  PictureOpener open_pictures = default_picture_opener();
  EncoderFactory create_encoder = brindlet_enc_vt::create_encoder;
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
                                const brindlet_media::Lease<Nv12Picture>& picture, std::uint64_t capture_us,
                                bool repeat);

  Runner& runner_;
  WorkerToken& token_;
  FanOut fan_;
  ChainDurations durations_;
  PaceCredit credit_;
  std::unique_ptr<PictureSource> source_;
  std::unique_ptr<brindlet_enc_vt::VideoEncoder> encoder_;
  brindlet_media::Lease<Nv12Picture> held_;
  std::optional<std::chrono::steady_clock::time_point> last_encode_;
  std::uint32_t current_kbps_;
};

/// The chain kind of the video tiers: builds the test stream, the file replay or a
/// capture chain from a `VideoTierConfig`; new settings give the reason "video settings".
std::shared_ptr<ChainKind> video_chain_kind(ChainHandle handle = {});

}  // namespace brindlet_pipeline
