// The one interface through which the host serves every kind of track: `TrackFamily`,
// twelve operations in this order: info, open, open_past, close, control,
// rights_changed, has_subscriber, accept_records, accept_audio, poll, stats,
// maintain. The track table owns every family from registration to the end of the
// program and calls it only through these operations, always with the table's mutex
// held, from whichever thread holds it. Hence a family:
// - finishes every operation without waiting, and never calls back into the table;
// - reports what happened on its own threads only when polled, as `FamilyEvent`s;
// - needs a lock of its own only for state it shares with its own worker threads.
//
// Eleven families implement it: video, audio, cursor, shapes, input, voice, marks,
// pointers, model, facts and clipboard.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "brindlet_pipeline/media_format.hpp"
#include "brindlet_pipeline/outlet.hpp"
#include "brindlet_pipeline/track_info.hpp"
#include "brindlet_pipeline/track_name.hpp"

namespace brindlet_pipeline {

/// A pipeline runner's event (state transitions, subscriber removals), defined with
/// the runner; the track table passes it on without looking inside.
struct PipelineEvent;
/// One pipeline's statistics, defined with the runner; appended by a family's stats.
struct PipelineStats;

/// A session's request to one media track it subscribes to; the tag is the index.
namespace control {
struct KeyFrame {  // 0
  friend bool operator==(const KeyFrame&, const KeyFrame&) = default;
};
struct Range {  // 1
  std::uint32_t first = 0, last = 0;
  friend bool operator==(const Range&, const Range&) = default;
};
struct Bitrate {  // 2
  std::uint32_t kbps = 0;
  friend bool operator==(const Bitrate&, const Bitrate&) = default;
};
struct Fec {  // 3
  std::uint8_t percent = 0;
  friend bool operator==(const Fec&, const Fec&) = default;
};
struct Budget {  // 4
  std::uint32_t kbps = 0;
  bool limit_only = false;
  friend bool operator==(const Budget&, const Budget&) = default;
};
struct Pause {  // 5
  friend bool operator==(const Pause&, const Pause&) = default;
};
struct Resume {  // 6
  friend bool operator==(const Resume&, const Resume&) = default;
};
}  // namespace control
using MediaControl = std::variant<control::KeyFrame, control::Range, control::Bitrate, control::Fec, control::Budget,
                                  control::Pause, control::Resume>;

/// What a family appends to the list it is given in poll.
namespace family_event {
/// A pipeline event of one of the family's runners; passed on.
struct Pipeline {
  TrackName track;
  std::shared_ptr<const PipelineEvent> event;
};
/// The family lost one subscriber by itself: the table ends that subscription with the
/// cause, without calling the family back.
struct SubscriberLost {
  SessionId session;
  TrackName track;
  std::string cause;
};
/// A track failed for the listed sessions: the table drops it from each of them and
/// ends each session left without any subscription.
struct Failed {
  TrackName track;
  std::vector<SessionId> sessions;
  std::string reason;
};
/// The session's wishes hold a shared pipeline back; passed on.
struct HoldsBack {
  SessionId session;
  TrackName track;
};
}  // namespace family_event
using FamilyEvent =
    std::variant<family_event::Pipeline, family_event::SubscriberLost, family_event::Failed, family_event::HoldsBack>;

/// One change that a family's maintain reports: a track whose settings changed and,
/// when its description changed too, its new media.
struct MediaChange {
  TrackName track;
  std::optional<TrackMedia> media;
};

/// The answer of the track gate's past rule, handed unchanged to open_past.
using PastAllowance = std::optional<std::uint64_t>;

/// A successful open from the past: what the track carries and the starting point the
/// family actually took, in microseconds.
struct PastOpen {
  TrackMedia media;
  std::uint64_t from_us = 0;
};

/// The family interface. Operations other than info, open and close have defaults
/// (below) that a family keeps when it has nothing of its own to do.
class TrackFamily {
 public:
  virtual ~TrackFamily() = default;

  /// 1. The family's constant description; called at registration and at every
  /// subscription. Its name is 1 to 16 bytes of the family grammar without a dot.
  [[nodiscard]] virtual TrackInfo info() const = 0;

  /// 2. Opens `track` for a session the gate allowed: either keeps `outlet` and starts
  /// delivering into it, or drops it and refuses. After a refusal the table does not
  /// touch the outlet again. A family handed an outlet of a class it cannot use drops
  /// it and refuses.
  [[nodiscard]] virtual std::expected<TrackMedia, Refusal> open(const SessionRights& rights, const TrackName& track,
                                                                Outlet outlet) = 0;

  /// 3. Opens `track` from media the family kept, starting at `at` microseconds with
  /// the gate's `allowance`. Called only for families of class video or audio whose
  /// direction is not client_to_host. Default: drops the outlet and refuses with
  /// "this track family keeps nothing" (`nothing_kept`).
  [[nodiscard]] virtual std::expected<PastOpen, Refusal> open_past(const SessionRights& rights,
                                                                   const TrackName& track, Outlet outlet,
                                                                   std::uint64_t at, PastAllowance allowance);

  /// 4. Ends one subscription on the session's side (unsubscribe, session drop, rights
  /// withdrawn): the family delivers nothing more to that session on that track. Called
  /// once per subscription the table ends with the family's knowledge; not called after
  /// the family reported the loss itself (`SubscriberLost`). Closing what is not open
  /// does nothing.
  virtual void close(SessionId session, const TrackName& track) = 0;

  /// 5. A session's control of a track it subscribes. Default: does nothing.
  virtual void control(SessionId session, const TrackName& track, const MediaControl& control);

  /// 6. The session's rights changed while it subscribes `track` (subscriptions the new
  /// rights no longer allow are closed first). Default: does nothing.
  virtual void rights_changed(const SessionRights& rights, const TrackName& track);

  /// 7. Whether the family still delivers `track` to `session`. Default: false.
  [[nodiscard]] virtual bool has_subscriber(SessionId session, const TrackName& track) const;

  /// 8. A record the client sent on `track`. Default: refuses with "this track does not
  /// accept records from clients" (`direction`).
  [[nodiscard]] virtual std::expected<void, Refusal> accept_records(SessionId session, const TrackName& track,
                                                                    const TrackRecord& record);

  /// 9. An audio packet the client sent on `track`. Default: refuses with "this track
  /// does not accept audio from clients" (`direction`).
  [[nodiscard]] virtual std::expected<void, Refusal> accept_audio(SessionId session, const TrackName& track,
                                                                  const VoicePacket& audio);

  /// 10. Appends the events since the previous poll; never blocks. Default: nothing.
  virtual void poll(std::vector<FamilyEvent>& events);

  /// 11. Appends the family's pipeline statistics for the per-session media driver's
  /// report. Default: nothing.
  virtual void stats(std::vector<PipelineStats>& out);

  /// 12. Re-reads what the family depends on (picture tiers, source, sound settings,
  /// encoder choice), rebuilds what changed and appends one change per track whose
  /// settings changed. Default: nothing.
  virtual void maintain(std::vector<MediaChange>& changes);
};

}  // namespace brindlet_pipeline
