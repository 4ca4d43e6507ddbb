// The host's track table (`Tracks`): the one place that knows which track families
// exist, which viewer sessions exist, which phase each session is in and which tracks
// each session subscribes.
//
// It lives from the start of the host program to its end inside one mutex shared by
// the session creator, the sessions task, the periodic pass and command executor and
// every per-session media driver. Every operation below expects the caller to hold
// that mutex; none of them waits for anything. Families and session links are called
// with it held (a session link takes its own lock inside). What happened is queued as
// `TrackEvent`s for the observers to drain; the table never removes events itself.
//
// Client input (track names) never makes an operation throw or abort: every failure
// is a `TrackError` value.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "brindlet_pipeline/family.hpp"
#include "brindlet_pipeline/gate.hpp"
#include "brindlet_pipeline/media_format.hpp"
#include "brindlet_pipeline/outlet.hpp"
#include "brindlet_pipeline/track_info.hpp"
#include "brindlet_pipeline/track_name.hpp"

namespace brindlet_pipeline {

/// The admission's guest details, defined by the session creator; the table only
/// stores them in the session entry.
struct GuestRecord;

/// A session's phase; the names are also the display names.
enum class SessionPhase : std::uint8_t { Connecting = 0, Admitted = 1, Streaming = 2, Paused = 3, Ended = 4 };
[[nodiscard]] std::string_view phase_name(SessionPhase phase) noexcept;

/// Why a session ended.
enum class EndReason : std::uint8_t {
  ClientQuit = 0,
  HostStopped = 1,
  Kicked = 2,
  TransportLost = 3,
  Timeout = 4,
  ProtocolError = 5,
  MediaFailure = 6,
  Refused = 7,
  NotHosting = 8,
  Idle = 9,
};
[[nodiscard]] std::string_view end_reason_name(EndReason reason) noexcept;

/// What moves a session between phases.
namespace session_event {
struct Admit {
  Role role = Role::viewer;
  Permissions permissions = 0;
  std::shared_ptr<const GuestRecord> guest;
};
struct Refuse {
  Refusal refusal;
};
struct FirstTrack {};
struct LastTrackGone {};
struct Pause {};
struct Resume {};
struct End {
  EndReason reason = EndReason::ClientQuit;
};
}  // namespace session_event
using SessionEvent = std::variant<session_event::Admit, session_event::Refuse, session_event::FirstTrack,
                                  session_event::LastTrackGone, session_event::Pause, session_event::Resume,
                                  session_event::End>;
/// The diagnostic form: `Pause`, `End(ClientQuit)`,
/// `Admit { role: Owner, permissions: 2, guest: None }`, `Refuse(Refusal { ... })`.
[[nodiscard]] std::string debug_text(const SessionEvent& event);

/// Why a session changed phase.
namespace transition_reason {
struct Admitted {
  Role role = Role::viewer;
  friend bool operator==(const Admitted&, const Admitted&) = default;
};
struct Refused {
  Refusal refusal;
  friend bool operator==(const Refused&, const Refused&) = default;
};
struct Subscribed {
  friend bool operator==(const Subscribed&, const Subscribed&) = default;
};
struct Unsubscribed {
  friend bool operator==(const Unsubscribed&, const Unsubscribed&) = default;
};
struct ClientPaused {
  friend bool operator==(const ClientPaused&, const ClientPaused&) = default;
};
struct ClientResumed {
  friend bool operator==(const ClientResumed&, const ClientResumed&) = default;
};
struct Ended {
  EndReason reason = EndReason::ClientQuit;
  friend bool operator==(const Ended&, const Ended&) = default;
};
}  // namespace transition_reason
using TransitionReason =
    std::variant<transition_reason::Admitted, transition_reason::Refused, transition_reason::Subscribed,
                 transition_reason::Unsubscribed, transition_reason::ClientPaused, transition_reason::ClientResumed,
                 transition_reason::Ended>;
/// `Admitted { role: Owner }`, `Refused(Refusal { ... })`, `Ended(ClientQuit)`, `Subscribed` ...
[[nodiscard]] std::string debug_text(const TransitionReason& reason);

/// One phase change of a session.
struct Transition {
  SessionPhase from = SessionPhase::Connecting;
  SessionPhase to = SessionPhase::Connecting;
  TransitionReason reason;

  /// "Transition { from: Admitted, to: Streaming, reason: Subscribed }".
  [[nodiscard]] std::string debug_text() const;
  friend bool operator==(const Transition&, const Transition&) = default;
};

/// One queued event of the table.
namespace track_event {
struct Subscribed {
  SessionId session;
  TrackName track;
  TrackMedia config;  ///< a copy of what the family answered
};
struct Session {
  SessionId session;
  Transition transition;
};
struct Unsubscribed {
  SessionId session;
  TrackName track;
  std::string cause;
};
struct RightsChanged {
  SessionId session;
  Role role = Role::viewer;
  Permissions permissions = 0;
  std::vector<TrackName> dropped;
};
struct Refused {
  SessionId session;
  std::optional<TrackName> track;
  Refusal refusal;
};
struct Track {
  FamilyEvent event;
};
}  // namespace track_event
using TrackEvent = std::variant<track_event::Subscribed, track_event::Session, track_event::Unsubscribed,
                                track_event::RightsChanged, track_event::Refused, track_event::Track>;

/// The error of every table operation.
struct TrackError {
  enum class Kind : std::uint8_t {
    NoSession,          ///< "no session SessionId(7)"
    NotValid,           ///< "session SessionId(3): Pause is not valid in state Admitted"
    NotAdmitted,        ///< "session SessionId(3) is not admitted"
    BadTrackName,       ///< "bad track name \"X\": want family[.variant], lowercase letters/digits/_"
    NoFamily,           ///< "no track family \"videos\""
    Refused,            ///< "refused: <message> (<code>)"
    Transport,          ///< "transport: <text>"
    AlreadySubscribed,  ///< "already subscribed to video.main"
    NotSubscribed,      ///< "not subscribed to video.main"
    FamilyRejected,     ///< "track family \"video\" is already registered" / "bad family name \"video.main\""
  };
  Kind kind = Kind::NoSession;
  SessionId session;                  ///< NoSession, NotValid, NotAdmitted
  std::optional<SessionEvent> event;  ///< NotValid
  SessionPhase state = SessionPhase::Connecting;  ///< NotValid
  /// The name or family text (BadTrackName, NoFamily, AlreadySubscribed,
  /// NotSubscribed, FamilyRejected), the message (Refused) or the transport's text.
  std::string text;
  std::string_view code;  ///< Refused
  bool bad_name = false;  ///< FamilyRejected

  /// The display text (see the kinds above). Quoted texts have their own double quotes
  /// and backslashes escaped by a backslash.
  [[nodiscard]] std::string display() const;
};

/// The session's own object as the table sees it; implemented by the session at the
/// doors. Its calls take the session's own lock inside, after the table's mutex.
class SessionLink {
 public:
  virtual ~SessionLink() = default;
  /// An outlet of class video for a new track of the session; `PeerGone` while closing.
  [[nodiscard]] virtual std::expected<Outlet, OutletError> video_outlet(const TrackName& track) = 0;
  /// An outlet of class audio, as above.
  [[nodiscard]] virtual std::expected<Outlet, OutletError> audio_outlet(const TrackName& track) = 0;
  /// An outlet of class records, as above.
  [[nodiscard]] virtual std::expected<Outlet, OutletError> records_outlet(const TrackName& track) = 0;
  /// The track opened (or its media description changed): the session announces the
  /// track and its configuration to its peer.
  virtual void opened(const TrackName& track, const TrackMedia& media) = 0;
  /// The session's rights changed: the session tells its peer its permissions.
  virtual void rights(Role role, Permissions permissions) = 0;
  /// The table dropped the session: the session loop learns why it ends.
  virtual void ended(EndReason reason) = 0;
};

/// One subscription of a session.
struct SubscriptionState {
  /// False only for a live subscription of a track that flows from the client
  /// (client_to_host).
  bool to_client = true;
  /// The family serving the track; families live as long as the table.
  TrackFamily* family = nullptr;
};

/// One live session of the table.
struct SessionEntry {
  std::optional<std::uint64_t> person;
  std::shared_ptr<const GuestRecord> guest;
  SessionId id;
  Permissions permissions = 0;
  std::optional<Role> role;  ///< none until admitted
  SessionPhase phase = SessionPhase::Connecting;
  std::optional<EndReason> end_reason;
  std::shared_ptr<SessionLink> link;
  /// The subscribed tracks, ordered by name.
  std::map<TrackName, SubscriptionState, std::less<>> subscriptions;
  /// How many of `subscriptions` are client-bound (kept by the table).
  std::size_t to_client_count = 0;

  /// The rights the gate and the families see: {person, id, permissions, role}.
  [[nodiscard]] SessionRights rights() const;
};

/// The answer of a successful subscribe.
struct Subscription {
  TrackMedia media;
  std::optional<std::uint64_t> from;  ///< the starting point, for a subscription from the past
};

class Tracks {
 public:
  /// A table with no family and no session, asking `gate` before every open.
  explicit Tracks(std::shared_ptr<TrackGate> gate);

  /// The gate the table asks.
  [[nodiscard]] TrackGate& gate() const noexcept { return *gate_; }

  /// Raised after every queued event (under the table's mutex); only wakes a waiter.
  void set_wake(std::function<void()> wake) { wake_ = std::move(wake); }

  /// Registers a family under its info's name. A name that is no family name (bad
  /// grammar, or a variant) or one already registered is refused with
  /// `FamilyRejected` and the new family is dropped.
  [[nodiscard]] std::expected<void, TrackError> add_family(std::unique_ptr<TrackFamily> family);

  /// Enters a new session in phase Connecting, without role, permissions or
  /// subscriptions (the session creator, before it applies Admit or Refuse). An entry
  /// of the same number is replaced.
  void add_session(SessionId id, std::shared_ptr<SessionLink> link, std::optional<std::uint64_t> person = {});

  /// Moves a session on `event` and queues the `Session` transition; the new phase, or
  /// `NoSession`, or `NotValid` (nothing changes).
  [[nodiscard]] std::expected<SessionPhase, TrackError> apply(SessionId session, const SessionEvent& event);

  /// Subscribes a session to the track `name`, live or, with `at`, from the past at
  /// that time (microseconds). Asks the gate, gets an outlet of the family's class from
  /// the session (none for live client-to-host tracks), lets the family open, tells the
  /// session, queues `Subscribed` and, for the first client-bound track, moves the
  /// session to Streaming. Refusals are also queued as `Refused` events; when the
  /// family refuses, the outlet's withdrawal runs first (`Outlet::set_withdrawal`).
  [[nodiscard]] std::expected<Subscription, TrackError> subscribe(SessionId session, std::string_view name,
                                                                  std::optional<std::uint64_t> at = {});

  /// Ends one subscription with `cause` ("unsubscribed", "rights", a family's cause,
  /// "session ended"), closing it in its family when `tell_family`; moves a session
  /// left without client-bound tracks back to Admitted.
  [[nodiscard]] std::expected<void, TrackError> unsubscribe(SessionId session, const TrackName& track,
                                                            std::string_view cause, bool tell_family);

  /// Passes a control to the family of a track the session subscribes.
  [[nodiscard]] std::expected<void, TrackError> control(SessionId session, std::string_view name,
                                                        const MediaControl& control);

  /// Passes a control to every client-bound subscription of the session, in name order,
  /// whose family is of `track_class` (any class when none). Reports nothing.
  void control_class(SessionId session, const MediaControl& control, std::optional<TrackClass> track_class);

  /// Ends the session with `reason` (unless it has ended already), then drops it.
  [[nodiscard]] std::expected<void, TrackError> end_session(SessionId session, EndReason reason);

  /// Removes the session: closes each subscription in name order, queuing
  /// `Unsubscribed` with cause "session ended", then tells the link `ended`. A session
  /// that is not there is no error.
  void drop_session(SessionId session, EndReason reason);

  /// Polls every family in name order and acts on what they report; each report is
  /// then queued as a `Track` event.
  void poll();

  /// Lets the family `family` re-read what it depends on; for every change with a new
  /// media description, tells each session subscribed to exactly that track (in
  /// session order) that it opened with the new media.
  void maintain(std::string_view family);

  /// The registered families, in name order.
  [[nodiscard]] const std::map<std::string, std::unique_ptr<TrackFamily>, TextLess>& families() const noexcept {
    return families_;
  }

  /// The session's entry, or nullptr.
  [[nodiscard]] const SessionEntry* session(SessionId session) const;

  /// Whether the family still delivers `name` to the session; false for a bad name, a
  /// missing session, family or subscription.
  [[nodiscard]] bool has_subscriber(SessionId session, std::string_view name) const;

  /// The sessions of `sessions`, in order, that exist and subscribe `video.picture`.
  [[nodiscard]] std::vector<SessionId> picture_subscribers(const std::set<SessionId>& sessions) const;

  /// The track-table part of a rights change: sets the session's permissions to
  /// `permissions`, closes (cause "rights") every subscription the gate no longer
  /// allows, tells the remaining subscriptions' families and the session, queues
  /// `RightsChanged` and, when input has become allowed and `input_core` (the host
  /// can post input), subscribes `input` by itself. Failures are dropped.
  void apply_rights(SessionId session, Permissions permissions, bool input_core);

  /// The queued events, oldest first.
  [[nodiscard]] const std::vector<TrackEvent>& events() const noexcept { return events_; }
  /// Takes every queued event out of the table in one step.
  [[nodiscard]] std::vector<TrackEvent> drain_events() noexcept;
  /// The same into the caller's list, whose earlier content is dropped: the table keeps
  /// that list's storage for the next events, so a reader that drains often into the
  /// same list causes no allocation.
  void drain_events(std::vector<TrackEvent>& into) noexcept;

 private:
  template <typename Event>
  void push_event(Event&& event) {
    events_.emplace_back(std::forward<Event>(event));
    if (wake_) wake_();
  }
  // As push_event, building the event in its place in the queue from its fields.
  template <typename Event, typename... Fields>
  void emplace_event(Fields&&... fields) {
    events_.emplace_back(std::in_place_type<Event>, std::forward<Fields>(fields)...);
    if (wake_) wake_();
  }
  // apply, for a session already found.
  std::expected<SessionPhase, TrackError> advance(SessionEntry& entry, const SessionEvent& event);
  std::unexpected<TrackError> refuse(SessionId session, const TrackName& track, Refusal refusal);
  TrackFamily* find_family(std::string_view family) const;
  // The family serving `track`, by the index below.
  TrackFamily* find_family(const TrackName& track) const;

  std::vector<TrackEvent> events_;
  std::function<void()> wake_;
  std::vector<FamilyEvent> family_events_;
  std::shared_ptr<TrackGate> gate_;
  std::map<std::string, std::unique_ptr<TrackFamily>, TextLess> families_;
  // The same families by family key, sorted by key: subscribe finds its family by two
  // word comparisons per step instead of comparing texts.
  using FamilyIndexEntry = std::pair<TrackName::FamilyKey, TrackFamily*>;
  std::vector<FamilyIndexEntry> family_index_;
  std::map<SessionId, SessionEntry> sessions_;
};

}  // namespace brindlet_pipeline
