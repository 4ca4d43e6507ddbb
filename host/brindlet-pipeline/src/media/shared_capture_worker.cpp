// The shared capture's worker chain: capture, keep the newest frame for refreshes,
// fan it out unencoded to the attached tiers' mailboxes.
#include <brindlet_media/clock.hpp>

#include "media/capture_failure.hpp"
#include "media/stage_timing.hpp"
#include "brindlet_pipeline/fan_out.hpp"
#include "brindlet_pipeline/shared_capture.hpp"

namespace brindlet_pipeline {
namespace {

using brindlet_capture_mac::CaptureError;
using namespace std::chrono_literals;

// Sends raw pictures through the fan-out. held_ keeps a reference to the newest one, so a refresh
// can be answered while the screen stands still.
class CaptureChain final : public Chain {
 public:
  CaptureChain(Runner& runner, WorkerToken& token, std::uint32_t generation, std::unique_ptr<CaptureSource> source)
      : runner_(runner), token_(token), fan_(runner, token, generation), source_(std::move(source)) {}

  TickResult tick(const TickRequest& request, TickTimings& timings) override {
    fan_.begin_tick();
    // Starts as a timeout only because the result must outlive the timer's block, which measures
    // the capture and nothing else.
    std::expected<CapturedFrame, CaptureError> got = std::unexpected(CaptureError{CaptureError::Timeout{}});
    {
      StageTimer t(runner_, token_, PipelineStage::Capture, at(timings, PipelineStage::Capture));
      got = source_->next_frame(100ms);
    }
    if (got) {
      // Clears every field and releases the previous picture before the new one is filled in.
      held_ = RingItem{};
      held_.capture_us = got->capture_us;
      held_.frame = request.frame;
      // An unencoded picture depends on no other, so each one counts as a key.
      held_.key = 1;
      held_.surface = std::move(got->picture);
      return publish(held_, timings);
    }
    if (!std::holds_alternative<CaptureError::Timeout>(got.error().value)) {
      return capture_failure(std::move(got.error()));
    }
    // Nothing new arrived but a refresh is wanted: the held picture goes out again with a current
    // time and this tick's frame number. Before the first capture there is nothing to repeat, and
    // the tick reports NoFrame.
    if (held_.surface && request.key) {
      RingItem again = held_.clone();
      again.capture_us = brindlet_media::now_us();
      again.frame = request.frame;
      return publish(again, timings);
    }
    return NoFrame{};
  }

 private:
  TickResult publish(const RingItem& item, TickTimings& timings) {
    // The publish time is set on a copy, so held_ stays as captured for later repeats.
    RingItem copy = item.clone();
    copy.publish_us = brindlet_media::now_us();
    // The picture is a single unit, both first and complete. Its length is 0 because it travels as
    // a surface, not as bytes.
    fan_.publish(copy, kFirstUnit | completion_bits(1), 0);
    fan_.end_published_tick();
    at(timings, PipelineStage::Packetize) = fan_.packetize();
    return Published{false, true, 0};
  }

  Runner& runner_;
  WorkerToken& token_;
  FanOut fan_;
  std::unique_ptr<CaptureSource> source_;
  RingItem held_;
};

class CaptureKind final : public ChainKind {
 public:
  CaptureKind(CaptureOpener opener, std::weak_ptr<SharedCapture> capture)
      : opener_(std::move(opener)), capture_(std::move(capture)) {}

  std::expected<std::unique_ptr<Chain>, StageError> build(const std::any& settings, BuildContext& ctx) override {
    // Throws std::bad_any_cast if the settings hold another type; attach supplies CaptureSettings.
    const auto& s = std::any_cast<const CaptureSettings&>(settings);
    // Fails once the last tier has let go. Fatal, because no later build could find the capture
    // again.
    auto capture = capture_.lock();
    if (!capture) return std::unexpected(StageError{StageError::Build{Severity::Fatal, "shared capture released"}});
    auto opened = opener_(s.spec, s.width, s.height, s.fps, s.hdr);
    if (!opened) return std::unexpected(std::move(opened.error()));
    const auto [w, h] = (*opened)->size();
    // attach waits for this description. Size and format are read here, before the source moves
    // into the pacer.
    capture->set_description({w, h, (*opened)->format()});
    // The pacer shares the rate that demand and forget update, so the tiers' wishes reach the
    // capture without a rebuild.
    auto paced = std::make_unique<FramePacer>(std::move(*opened), capture->rate_target());
    return std::make_unique<CaptureChain>(ctx.runner, ctx.token, ctx.generation, std::move(paced));
  }
  std::string_view settings_reason() const override { return "capture settings"; }

 private:
  CaptureOpener opener_;
  std::weak_ptr<SharedCapture> capture_;
};

}  // namespace

std::shared_ptr<ChainKind> capture_chain_kind(CaptureOpener opener, std::weak_ptr<SharedCapture> capture) {
  return std::make_shared<CaptureKind>(std::move(opener), std::move(capture));
}

}  // namespace brindlet_pipeline
