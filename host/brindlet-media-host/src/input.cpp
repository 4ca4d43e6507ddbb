#include "brindlet_media_host/input.hpp"

#include "brindlet_input/log.hpp"
#include "brindlet_input/records.hpp"
#include "brindlet_media/clock.hpp"

namespace brindlet_media_host::input {

SessionFeedbackSink::SessionFeedbackSink(std::unique_ptr<brindlet_pipeline::RecordsSender> outlet,
                                         brindlet_pipeline::MediaClock now)
    : outlet_(std::move(outlet)), now_(now != nullptr ? now : &brindlet_media::now_us) {}

void SessionFeedbackSink::controller_feedback(const brindlet_input::PadFeedback& feedback) {
  const auto body = brindlet_input::feedback_payload(feedback);
  send(brindlet_input::record_kind::feedback, body);
}

void SessionFeedbackSink::pad_notice() {
  send(brindlet_input::record_kind::pad_notice, brindlet_input::pad_notice_payload);
}

void SessionFeedbackSink::send(std::uint8_t kind, std::span<const std::uint8_t> body) {
  std::lock_guard lock(mutex_);
  const std::uint64_t stamp = now_();
  brindlet_pipeline::TrackRecord record{body, stamp != 0 ? stamp : 1, kind, 0};
  const auto sent = outlet_ ? outlet_->send(record)
                            : std::expected<void, brindlet_pipeline::OutletError>(
                                  std::unexpected(brindlet_pipeline::OutletError::peer_gone()));
  if (!sent) brindlet_input::log::to(log_target)->debug("input record {} not sent: {}", kind, sent.error().display());
}

}  // namespace brindlet_media_host::input
