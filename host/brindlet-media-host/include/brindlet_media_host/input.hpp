#pragma once
// The host's `input` track: `InputFamily`, which makes every session that
// subscribes to `input` a client of the input core, decodes the records it
// sends and queues their events for the client's injector task; and the
// session's feedback sink, which turns a virtual controller's feedback and pad
// notices into records on the session's records outlet.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "brindlet_input/feedback.hpp"
#include "brindlet_input/runtime.hpp"
#include "brindlet_input/task.hpp"
#include "brindlet_pipeline/family.hpp"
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

/// The device number of every session whose device the door verified, as the
/// session acceptor found it when the session joined; the input family keys
/// its clients by it. Every join sets or clears the entry of its session
/// number, so a number given out again never carries an earlier session's
/// device. Any thread; one short lock per call.
class SessionDevices {
 public:
  void set(std::uint64_t session, std::optional<std::uint64_t> device);
  std::optional<std::uint64_t> of(std::uint64_t session) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::uint64_t, std::uint64_t> devices_;
};

/// The `TrackFamily` of the `input` track. Its operations run under the track
/// table's lock; open, close and rights changes also take the input core's
/// lock, and records reach a client's injector task only through its queue.
///
/// Client keys: a session whose device the door verified is keyed "dev:" and
/// the device number (unless another session of the family holds that key
/// already), and its controllers are kept for `handover_grace` after the
/// session closes, for a later session of the same device to take over; every
/// other session is keyed "session:" and its number and leaves at once. A
/// device number comes only from `Parts::device`, never from anything the
/// client sends.
class InputFamily final : public brindlet_pipeline::TrackFamily {
 public:
  /// How long a device-keyed client's controllers outlive its session.
  static constexpr std::chrono::seconds handover_grace{90};

  struct Parts {
    /// The input runtime's shared state, which the family shares with the
    /// timer thread and the injector tasks.
    std::shared_ptr<brindlet_input::InputShared> input;
    /// Told the session number after every record the family accepted: the
    /// viewer of that session acted. Called under the track table's lock;
    /// must not block.
    std::function<void(std::uint64_t session)> acted;
    /// The device number the door verified for a session, if any; none: every
    /// session is keyed by its number.
    std::function<std::optional<std::uint64_t>(std::uint64_t session)> device;
  };

  explicit InputFamily(Parts parts);
  /// Closes every client still open, as `close` does, without the hand-over.
  ~InputFamily() override;

  brindlet_pipeline::TrackInfo info() const override { return brindlet_pipeline::infos::input; }
  /// Refuses a name with a variant ("unknown_track", "{track} has no
  /// variants") and an outlet that is not for records ("direction", "the input
  /// track needs a record outlet for controller feedback"); otherwise
  /// registers the client with the session's rights and starts its injector
  /// task "input-{client}".
  std::expected<brindlet_pipeline::TrackMedia, brindlet_pipeline::Refusal> open(
      const brindlet_pipeline::SessionRights& rights, const brindlet_pipeline::TrackName& track,
      brindlet_pipeline::Outlet outlet) override;
  /// Stops and joins the session's injector task and lets go of the client:
  /// a device-keyed one is kept for the hand-over grace, any other is removed.
  void close(brindlet_pipeline::SessionId session, const brindlet_pipeline::TrackName& track) override;
  /// Hands the core the session's new rights.
  void rights_changed(const brindlet_pipeline::SessionRights& rights,
                      const brindlet_pipeline::TrackName& track) override;
  /// Records of kind 1 are decoded and their events queued for the session's
  /// injector task; other kinds are taken without effect. Refuses a session
  /// without the track ("not_subscribed", "input arrived before the input
  /// track was subscribed") and a malformed record ("malformed", the decoder's
  /// text), whose events before the bad item stay queued. Every record taken
  /// is one action of the session's viewer.
  [[nodiscard]] std::expected<void, brindlet_pipeline::Refusal> accept_records(
      brindlet_pipeline::SessionId session, const brindlet_pipeline::TrackName& track,
      const brindlet_pipeline::TrackRecord& record) override;

  /// The key and client number of an open session (for tests and logs).
  std::optional<std::pair<std::string, std::uint64_t>> client_of(brindlet_pipeline::SessionId session) const;

 private:
  struct Entry {
    std::string key;
    bool device_keyed = false;
    std::uint64_t client = 0;
    std::uint8_t rights = 0;
    std::shared_ptr<brindlet_input::InjectorQueue> queue;
    std::unique_ptr<brindlet_input::InjectorTask> task;
  };
  void set_rights(Entry& entry, brindlet_pipeline::Permissions permissions);
  void stop(Entry& entry);

  Parts parts_;
  std::map<std::uint64_t, Entry> entries_;
};

}  // namespace brindlet_media_host::input
