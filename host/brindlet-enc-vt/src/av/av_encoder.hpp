#pragma once
// The host's video encoder on this system: libavcodec (libx264, libx265) behind
// `VideoEncoder`, with an encoding thread of its own.
//
// `encode` hands the picture to the encoding thread and returns; the thread sends
// it to the library, writes the packet as an Annex B access unit into a slot of
// the output pool and queues it; `receive` takes queued results on the owner's
// thread and runs the frame-size controller on each frame that is not key, but
// for half a second after a rate cut, while the library settles to the new rate.

#include "av/frame_size_controller.hpp"
#include "av/libav_session.hpp"
#include "av/result_queue.hpp"
#include "brindlet_enc_vt/annexb.hpp"
#include "brindlet_enc_vt/encoder.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace brindlet_enc_vt::av {

/// Most pictures waiting for the encoding thread; `encode` answers Busy beyond.
inline constexpr std::size_t kMaxPending = 16;

class AvEncoder final : public VideoEncoder {
 public:
  /// See `create_encoder`.
  static std::expected<std::unique_ptr<AvEncoder>, EncoderError> create(const EncoderConfig& config);

  /// Stops the encoding thread (pictures not yet sent are dropped) and closes the
  /// library encoder. Frames handed out earlier keep their slots and the pool.
  ~AvEncoder() override;

  std::expected<void, EncoderError> encode(const PictureRef& picture, const EncodeOptions& options) override;
  std::expected<EncodedFrame, EncoderError> receive(Timeout timeout) override;
  std::expected<void, EncoderError> reconfigure(const EncoderChange& change) override;
  void notify(std::uint64_t) override {}
  bool struggling() const override { return controller_.struggling(); }
  std::shared_ptr<const std::vector<std::uint8_t>> headers() const override { return queue_->headers(); }

  /// The configuration as changed by `reconfigure`.
  const EncoderConfig& config() const { return config_; }
  /// The frame-size controller's state.
  const FrameSizeController& controller() const { return controller_; }
  /// The bitrate last asked of the library (kbps).
  std::uint32_t requested_kbps() const { return requested_kbps_; }
  /// The output pool.
  const std::shared_ptr<OutputPool>& output_pool() const { return queue_->pool(); }

 private:
  struct Job {
    PictureRef picture;
    std::uint64_t seq = 0;
    std::uint32_t frame = 0;
    bool key = false;
  };
  struct RateWish {
    std::uint32_t kbps = 0;
    bool reopen = false;  ///< a library that cannot change its rate in place opens anew
    EncoderConfig config;  ///< the configuration to open anew with
  };

  AvEncoder(const EncoderConfig& config, LibavSession session);
  void run();
  void encode_job(Job& job);
  void apply_rate(const RateWish& wish, bool& key);
  void ask_rate(std::uint32_t kbps, bool reopen);

  EncoderConfig config_;
  Codec annexb_codec_;
  FrameSizeController controller_;
  /// Frames still to pass after a rate cut before the controller sees frames again.
  std::uint32_t settling_ = 0;
  std::uint32_t requested_kbps_ = 0;
  std::shared_ptr<ResultQueue> queue_;

  // Owned by the encoding thread once it runs.
  LibavSession session_;

  std::mutex jobs_mutex_;
  std::condition_variable jobs_ready_;
  std::deque<Job> jobs_;
  std::optional<RateWish> rate_wish_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace brindlet_enc_vt::av
