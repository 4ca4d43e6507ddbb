#pragma once
// Shared capture: several video tiers showing the same display or window share one
// capture. The capture runs as a pipeline of its own (a runner named "capture{N}"
// whose worker only captures and fans frames out, unencoded); each tier's chain
// reads the newest frame through a `SharedSource` attached to it. The capture runs at
// the highest picture rate any attached tier asks for (`FramePacer`) and stops when
// the last tier lets go of it. Standard and high-dynamic-range tiers get separate
// captures.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <brindlet_capture_mac/capture_source.hpp>

#include "brindlet_pipeline/runner.hpp"
#include "brindlet_pipeline/worker_loop.hpp"

namespace brindlet_pipeline {

using brindlet_capture_mac::CaptureSource;
using brindlet_capture_mac::CapturedFrame;
using brindlet_capture_mac::SourceSpec;

/// Opens the shared capture's source (reusable: called once per capture worker).
using CaptureOpener = std::function<std::expected<std::unique_ptr<CaptureSource>, StageError>(
    const SourceSpec& spec, std::uint32_t width, std::uint32_t height, std::uint32_t fps, bool hdr)>;

/// The capture layer's `capture::open_source` as a `CaptureOpener`.
CaptureOpener capture_layer_opener(brindlet_capture_mac::OpenOptions options = {});

/// What a capture worker is built from.
struct CaptureSettings {
  SourceSpec spec;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  bool hdr = false;
  bool operator==(const CaptureSettings&) const = default;
};

/// A `CaptureSource` that delivers frames of the wrapped source no faster than a
/// shared rate target (frames per second; 0 = no pacing). `reconfigure`, `size`,
/// `format` and `cursor` pass through.
class FramePacer final : public CaptureSource {
 public:
  FramePacer(std::unique_ptr<CaptureSource> inner, std::shared_ptr<std::atomic<std::uint32_t>> rate)
      : inner_(std::move(inner)), rate_(std::move(rate)) {}
  /// Before the next frame is due (last delivery + 1 s ÷ rate): sleeps the whole
  /// timeout and answers `Timeout` when the due time is at least that far, else
  /// sleeps until due; then asks the wrapped source with the full timeout.
  std::expected<CapturedFrame, brindlet_capture_mac::CaptureError> next_frame(std::chrono::microseconds timeout) override;
  std::expected<void, brindlet_capture_mac::CaptureError> reconfigure(
      const brindlet_capture_mac::SourceSettings& settings) override {
    return inner_->reconfigure(settings);
  }
  std::pair<std::uint32_t, std::uint32_t> size() const override { return inner_->size(); }
  std::uint64_t format() const override { return inner_->format(); }
  std::optional<brindlet_capture_mac::CursorImage> cursor() override { return inner_->cursor(); }

 private:
  std::unique_ptr<CaptureSource> inner_;
  std::shared_ptr<std::atomic<std::uint32_t>> rate_;
  std::optional<std::chrono::steady_clock::time_point> last_;
};

/// The one-frame mailbox between a capture runner's subscriber thread and one tier's
/// chain: the newest frame wins; an overwritten one is released and counted.
class CaptureMailbox {
 public:
  CaptureMailbox(std::uint32_t width, std::uint32_t height, std::uint64_t format)
      : width_(width), height_(height), format_(format) {}
  /// Subscriber thread: keeps a clone of `item` as the pending frame; false (and
  /// nothing kept) once the reader has gone.
  bool deliver(const RingItem& item);
  /// Reader: takes the pending frame, waiting up to `timeout`; none on timeout.
  std::optional<RingItem> take(std::chrono::microseconds timeout);
  /// The reader has gone: later deliveries are refused; a pending frame is released.
  void close();
  /// Frames overwritten before the reader took them.
  std::uint64_t replaced() const;
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  std::uint64_t format() const { return format_; }

 private:
  mutable std::mutex lock_;
  std::condition_variable cv_;
  std::optional<RingItem> pending_;
  std::uint64_t replaced_ = 0;
  bool closed_ = false;
  std::uint32_t width_, height_;
  std::uint64_t format_;
};

/// The capture runner's sink for one mailbox: a closed mailbox answers `PeerGone`.
std::unique_ptr<SubscriberSink> mailbox_sink(std::shared_ptr<CaptureMailbox> mailbox);

/// One running shared capture, owned by the sources attached to it. Dropping the last
/// owner stops its runner (without waiting for it).
class SharedCapture {
 public:
  /// The picture description: size and packed format, once the capture has opened.
  struct Description {
    std::uint32_t width = 0, height = 0;
    std::uint64_t format = 0;
  };
  explicit SharedCapture(std::shared_ptr<Runner> runner) : runner_(std::move(runner)) {}
  ~SharedCapture();
  SharedCapture(const SharedCapture&) = delete;
  SharedCapture& operator=(const SharedCapture&) = delete;

  const std::shared_ptr<Runner>& runner() const { return runner_; }
  /// The rate target the capture is paced at: the largest rate asked for.
  std::uint32_t rate() const { return rate_->load(); }
  const std::shared_ptr<std::atomic<std::uint32_t>>& rate_target() const { return rate_; }

  std::optional<Description> description() const;
  void set_description(Description d);
  /// Records a subscriber's rate and recomputes the target.
  void demand(std::uint64_t subscriber, std::uint32_t fps);
  /// Forgets a subscriber's rate and recomputes the target (0 when none remain).
  void forget(std::uint64_t subscriber);
  std::uint64_t next_subscriber() { return subscribers_.fetch_add(1); }

 private:
  std::shared_ptr<Runner> runner_;
  mutable std::mutex description_lock_;
  std::optional<Description> description_;
  std::mutex demand_lock_;
  std::map<std::uint64_t, std::uint32_t> demand_;
  std::shared_ptr<std::atomic<std::uint32_t>> rate_ = std::make_shared<std::atomic<std::uint32_t>>(0);
  std::atomic<std::uint64_t> subscribers_{0};
};

/// The `CaptureSource` a tier's chain gets from a shared capture. Dropping it
/// detaches it.
class SharedSource final : public CaptureSource {
 public:
  SharedSource(std::shared_ptr<CaptureMailbox> mailbox, std::shared_ptr<SharedCapture> capture,
               std::uint64_t subscriber)
      : mailbox_(std::move(mailbox)), capture_(std::move(capture)), subscriber_(subscriber) {}
  ~SharedSource() override;
  /// The newest frame, numbered by this source from 1, or `Timeout`.
  std::expected<CapturedFrame, brindlet_capture_mac::CaptureError> next_frame(std::chrono::microseconds timeout) override;
  /// Always `Unsupported` "a shared capture is configured through its own pipeline".
  std::expected<void, brindlet_capture_mac::CaptureError> reconfigure(
      const brindlet_capture_mac::SourceSettings& settings) override;
  std::pair<std::uint32_t, std::uint32_t> size() const override { return {mailbox_->width(), mailbox_->height()}; }
  std::uint64_t format() const override { return mailbox_->format(); }
  std::optional<brindlet_capture_mac::CursorImage> cursor() override { return std::nullopt; }

  const std::shared_ptr<SharedCapture>& capture() const { return capture_; }
  const std::shared_ptr<CaptureMailbox>& mailbox() const { return mailbox_; }

 private:
  std::shared_ptr<CaptureMailbox> mailbox_;
  std::shared_ptr<SharedCapture> capture_;
  std::uint64_t subscriber_;
  std::uint32_t frames_ = 0;
};

/// The hub of the program's shared captures.
class SharedCaptures {
 public:
  /// `config` is copied into every capture runner (its `build_stall_after` also
  /// bounds the wait for a capture's picture description).
  SharedCaptures(RunnerConfig config, CaptureOpener opener, std::uint32_t width, std::uint32_t height,
                 std::uint32_t rate);

  /// The size and rate the next new capture opens its source with.
  void set_capture_settings(std::uint32_t width, std::uint32_t height, std::uint32_t rate);

  /// Attaches a tier at `fps` to the capture of `spec` in the given dynamic range,
  /// creating it when none runs; waits until the capture has described its pictures.
  /// Errors (`Build`): "capture pipeline thread: {}" (fatal), "shared capture
  /// stopped", "shared capture did not start in time", "shared capture: {}" with the
  /// attach answer (rebuild).
  std::expected<std::unique_ptr<SharedSource>, StageError> attach(const SourceSpec& spec, std::uint32_t fps, bool hdr);

  /// Captures still alive (for tests).
  std::size_t live_captures();

 private:
  struct Entry {
    SourceSpec spec;
    bool hdr = false;
    std::weak_ptr<SharedCapture> capture;
  };
  RunnerConfig config_;
  CaptureOpener opener_;
  std::mutex settings_lock_;
  std::uint32_t width_, height_, rate_;
  std::mutex captures_lock_;
  std::vector<Entry> captures_;
  std::mutex previous_lock_;
  /// The last capture runner of each (source, dynamic range): a new capture of the
  /// same kind waits for it to end. Standard and HDR captures of one source may run
  /// side by side, so they do not wait for each other.
  std::vector<std::pair<std::pair<SourceSpec, bool>, std::shared_ptr<ExitGate>>> previous_;
  std::atomic<std::uint64_t> counter_{0};
};

/// The capture worker's chain kind for one shared capture (settings
/// `CaptureSettings`, reason "capture settings"): opens the source, publishes its
/// description, paces it by the capture's rate target and fans every frame out
/// unencoded. Holds the capture weakly (the capture owns the runner that runs it).
std::shared_ptr<ChainKind> capture_chain_kind(CaptureOpener opener, std::weak_ptr<SharedCapture> capture);

}  // namespace brindlet_pipeline
