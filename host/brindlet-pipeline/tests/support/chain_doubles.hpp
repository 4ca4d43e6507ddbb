// Doubles of a video chain's parts: a scripted picture source and an encoder that
// records what it is asked and answers with small units from its own pool.
#pragma once

#include <algorithm>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "brindlet_pipeline/video_chain.hpp"

namespace brindlet_pipeline::testing {

/// What the fake encoder saw, shared with the test (the chain owns the encoder).
struct EncoderLog {
  std::mutex lock;
  std::vector<brindlet_enc_vt::EncodeOptions> encoded;
  std::vector<const std::uint8_t*> luma;  ///< where each encoded picture's luma plane lay
  std::vector<std::uint32_t> bitrates;  ///< accepted bitrate changes
  int failed_changes = 0;
  bool fail_changes = false;            ///< reconfigure answers an error
  std::uint8_t units_per_picture = 1;
  /// The next encoded picture's units are held back (a receive times out) and
  /// come out marked late after the following picture is submitted.
  bool hold_next = false;
  int created = 0;
};

class FakeEncoder final : public brindlet_enc_vt::VideoEncoder {
 public:
  explicit FakeEncoder(std::shared_ptr<EncoderLog> log)
      : log_(std::move(log)),
        pool_(brindlet_enc_vt::OutputPool::create(std::vector<std::vector<std::uint8_t>>(8, std::vector<std::uint8_t>(64)))) {}

  std::expected<void, brindlet_enc_vt::EncoderError> encode(const brindlet_enc_vt::PictureRef& picture,
                                                            const brindlet_enc_vt::EncodeOptions& options) override {
    std::lock_guard g(log_->lock);
    log_->encoded.push_back(options);
    log_->luma.push_back(picture.luma.data());
    for (auto& late : held_) {
      late.late = true;
      queue_.push_back(std::move(late));
    }
    held_.clear();
    auto& into = std::exchange(log_->hold_next, false) ? held_ : queue_;
    for (std::uint8_t u = 0; u < log_->units_per_picture; ++u) {
      brindlet_enc_vt::EncodedFrame f;
      auto lease = pool_->take();
      if (!lease) return std::unexpected(brindlet_enc_vt::EncoderError{brindlet_enc_vt::EncoderError::PoolEmpty{}});
      f.lease = std::move(*lease);
      f.length = 10;
      f.frame = options.frame;
      f.capture_us = options.capture_us;
      f.key = options.key;
      f.completion = u + 1 == log_->units_per_picture ? 1 : 0;
      into.push_back(std::move(f));
    }
    return {};
  }
  std::expected<brindlet_enc_vt::EncodedFrame, brindlet_enc_vt::EncoderError> receive(
      brindlet_enc_vt::Timeout) override {
    if (queue_.empty()) return std::unexpected(brindlet_enc_vt::EncoderError{brindlet_enc_vt::EncoderError::Timeout{}});
    auto f = std::move(queue_.front());
    queue_.pop_front();
    return f;
  }
  std::expected<void, brindlet_enc_vt::EncoderError> reconfigure(const brindlet_enc_vt::EncoderChange& c) override {
    std::lock_guard g(log_->lock);
    if (log_->fail_changes) {
      ++log_->failed_changes;
      return std::unexpected(brindlet_enc_vt::EncoderError{brindlet_enc_vt::EncoderError::Reconfigure{"no"}});
    }
    if (c.bitrate_kbps) log_->bitrates.push_back(*c.bitrate_kbps);
    return {};
  }
  void notify(std::uint64_t) override {}
  bool struggling() const override { return false; }
  std::shared_ptr<const std::vector<std::uint8_t>> headers() const override { return nullptr; }

 private:
  std::shared_ptr<EncoderLog> log_;
  std::shared_ptr<brindlet_enc_vt::OutputPool> pool_;
  std::deque<brindlet_enc_vt::EncodedFrame> queue_;
  std::deque<brindlet_enc_vt::EncodedFrame> held_;
};

/// A picture source that gives `pictures` pictures (one per call, at once), then
/// waits out every timeout; `errors` are answered first, in order.
class FakePictures final : public PictureSource {
 public:
  FakePictures(int pictures, std::deque<CaptureError> errors = {})
      : left_(pictures),
        errors_(std::move(errors)),
        pool_(brindlet_media::Pool<Nv12Picture>::create(std::vector<Nv12Picture>(4))) {}
  std::expected<SourcePicture, CaptureError> next_picture(std::chrono::microseconds timeout, StageTiming&) override {
    if (!errors_.empty()) {
      auto e = std::move(errors_.front());
      errors_.pop_front();
      return std::unexpected(std::move(e));
    }
    if (left_ == 0) {
      std::this_thread::sleep_for(timeout);
      return std::unexpected(CaptureError{CaptureError::Timeout{}});
    }
    if (left_ > 0) --left_;
    auto lease = pool_->take();
    if (!lease) return std::unexpected(CaptureError{CaptureError::PoolEmpty{}});
    return SourcePicture{brindlet_enc_vt::picture_of(*lease), ++stamp_};
  }

 private:
  int left_;  ///< negative: no end
  std::deque<CaptureError> errors_;
  std::shared_ptr<brindlet_media::Pool<Nv12Picture>> pool_;
  std::uint64_t stamp_ = 1000;
};

/// A capture-layer source with a pool of `slots` width × height NV12 surfaces, each
/// picture filled with its frame number; it notes where each delivered picture's
/// luma plane lies. Cursor fields and a first cursor image come from the public
/// members.
class FakeCapture final : public brindlet_capture_mac::CaptureSource {
 public:
  FakeCapture(std::uint32_t width, std::uint32_t height, std::size_t slots = 3)
      : pool(brindlet_media::Pool<brindlet_capture_mac::Surface>::create(
            std::vector<brindlet_capture_mac::Surface>(slots, brindlet_capture_mac::Surface::nv12(width, height)))) {}

  std::expected<brindlet_capture_mac::CapturedFrame, CaptureError> next_frame(std::chrono::microseconds) override {
    auto lease = pool->take();
    if (!lease) return std::unexpected(CaptureError{CaptureError::PoolEmpty{}});
    auto* surface = lease->get_mut();
    std::fill(surface->luma.begin(), surface->luma.end(), static_cast<std::uint8_t>(++frames));
    delivered->push_back(surface->luma.data());
    brindlet_capture_mac::CapturedFrame f;
    f.capture_us = 1000 + frames;
    f.cursor_x = cursor_x;
    f.cursor_y = cursor_y;
    f.cursor_visible = true;
    f.picture = std::move(*lease);
    return f;
  }
  std::expected<void, CaptureError> reconfigure(const brindlet_capture_mac::SourceSettings&) override { return {}; }
  std::pair<std::uint32_t, std::uint32_t> size() const override { return {0, 0}; }
  std::uint64_t format() const override { return brindlet_capture_mac::pack_format(4, {0, 1, 1, 1}); }
  std::optional<brindlet_capture_mac::CursorImage> cursor() override { return std::exchange(image, std::nullopt); }

  std::shared_ptr<brindlet_media::Pool<brindlet_capture_mac::Surface>> pool;
  /// Shared with the test: the source itself goes to the chain.
  std::shared_ptr<std::vector<const std::uint8_t*>> delivered = std::make_shared<std::vector<const std::uint8_t*>>();
  std::int32_t cursor_x = 0, cursor_y = 0;
  std::optional<brindlet_capture_mac::CursorImage> image;
  std::uint32_t frames = 0;
};

}  // namespace brindlet_pipeline::testing
