// Test doubles for the media families and chains: senders that collect what they are
// given, a worker launcher whose workers the test finishes by hand, and a tier
// configuration for a 1920x1080 display.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "brindlet_pipeline/outlet.hpp"
#include "brindlet_pipeline/ring.hpp"
#include "brindlet_pipeline/runner.hpp"
#include "brindlet_pipeline/tiers.hpp"

namespace brindlet_pipeline::testing {

/// What a collecting sender was given.
struct Collected {
  std::mutex lock;
  std::vector<std::uint32_t> frames;  ///< frame number of each unit
  std::vector<std::uint32_t> flags;
  std::vector<std::vector<std::uint8_t>> bytes;  ///< first bytes of each unit's buffer (up to 64)
  std::vector<std::uint32_t> lengths;            ///< each unit's length
  std::atomic<int> units{0};
  /// When set, the next send first sleeps this long, as a delivery thread held
  /// up by a busy machine (then it is cleared).
  std::atomic<int> stall_ms{0};
};

/// A video or audio sender that keeps a summary of every unit in `Collected`.
template <class Base>
class CollectingSender final : public Base {
 public:
  explicit CollectingSender(std::shared_ptr<Collected> out) : out_(std::move(out)) {}
  std::expected<void, OutletError> send(const RingItem& item, std::uint32_t flags) override {
    if (const int ms = out_->stall_ms.exchange(0); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    std::lock_guard lock(out_->lock);
    out_->frames.push_back(item.frame);
    out_->flags.push_back(flags);
    out_->lengths.push_back(item.length);
    if (item.unit) {
      const auto& b = item.unit.get();
      out_->bytes.emplace_back(b.begin(), b.begin() + std::min<std::size_t>(b.size(), 64));
    } else {
      out_->bytes.emplace_back();
    }
    out_->units.fetch_add(1);
    return {};
  }

 private:
  std::shared_ptr<Collected> out_;
};

/// A launcher that starts no thread: it keeps each worker start, and the test ends
/// workers by posting their `Done`. Its state outlives the test (supervisors may still
/// start a worker after the test is over).
struct HeldWorkers {
  struct State {
    std::mutex lock;
    std::deque<WorkerStart> starts;
  };
  std::shared_ptr<State> state = std::make_shared<State>();

  WorkerLauncher launcher() {
    return [state = state](WorkerStart start) {
      std::lock_guard g(state->lock);
      state->starts.push_back(std::move(start));
      return std::string();
    };
  }
  std::deque<WorkerStart> take() {
    std::deque<WorkerStart> taken;
    std::lock_guard g(state->lock);
    taken.swap(state->starts);
    return taken;
  }
  /// Ends every kept worker with a failure that asks for a rebuild; how many it ended.
  int fail_all() {
    auto taken = take();
    for (auto& s : taken) {
      s.runner->channel().send({WorkerMessage::Done{
          s.generation, {WorkerOutcome::Failed{Failure{"x", false, Severity::Rebuild, PipelineStage::Encode}}}}});
    }
    return static_cast<int>(taken.size());
  }
  /// How many worker starts are kept.
  std::size_t kept() {
    std::lock_guard g(state->lock);
    return state->starts.size();
  }
  /// Ends every kept worker as stopped.
  void stop_all() {
    for (auto& s : take()) s.runner->channel().send({WorkerMessage::Done{s.generation, {WorkerOutcome::Stopped{}}}});
  }
};

/// A computer encoding h264 (default) and hevc, showing a 1920x1080 display at 60 fps.
VideoTiers display_tiers(std::uint32_t w = 1920, std::uint32_t h = 1080, std::string source = "display:1");

}  // namespace brindlet_pipeline::testing
