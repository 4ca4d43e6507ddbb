#pragma once
// The `input` track's way back to a viewer: the session's feedback sink, which
// turns a virtual controller's feedback and pad notices into records on the
// session's records outlet.

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "brindlet_input/feedback.hpp"
#include "brindlet_pipeline/outlet.hpp"

namespace brindlet_media_host::input {

/// Log target of the sink's failed sends.
inline constexpr const char* log_target = "brindlet_media_host::input";

/// One session's feedback sink. Pads keep shared references to it, so it may
/// outlive the session; once the outlet stops taking records, sends fail and
/// are only logged ("input record {kind} not sent: {error}" at debug level),
/// never passed to the caller. Callable from any thread: a lock serialises the
/// session's sends, which leave in the order in which they take it.
class SessionFeedbackSink final : public brindlet_input::FeedbackSink {
 public:
  /// `now` stamps each record (the media clock unless a test gives its own).
  explicit SessionFeedbackSink(std::unique_ptr<brindlet_pipeline::RecordsSender> outlet,
                               brindlet_pipeline::MediaClock now = nullptr);

  /// Sends the feedback as a controller-feedback record (kind 2).
  void controller_feedback(const brindlet_input::PadFeedback& feedback) override;
  /// Sends the pad notice record (kind 3).
  void pad_notice() override;

 private:
  void send(std::uint8_t kind, std::span<const std::uint8_t> body);

  std::mutex mutex_;
  std::unique_ptr<brindlet_pipeline::RecordsSender> outlet_;
  brindlet_pipeline::MediaClock now_;
};

}  // namespace brindlet_media_host::input
