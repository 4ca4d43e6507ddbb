// The marks hub: the host's one meeting point for marks. It knows the persons who
// may mark (each with a one-byte slot, a colour and a chip label), keeps the recent
// strokes so that a late viewer sees them, and keeps one peer per session that
// opened `marks` or `pointers`, with the session's two outlets and a send queue.
// What a person draws is relayed to the other peers, to the local observer (the
// host's overlay) and to the record sink (the rewind records store); each of them
// receives a person's chip before the first stroke, clear or pointer of that person.
//
// One hub exists per host process, inside one `SharedMarksHub`. Every operation of
// `MarksHub` runs with that hub's mutex held; the observer, the record sink, the
// outlets and the waker are called while it is held, so none of them may call back
// into the hub.
#pragma once

#include <bitset>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brindlet_marks/wire.hpp"
#include "brindlet_pipeline/outlet.hpp"
#include "brindlet_pipeline/track_name.hpp"

namespace brindlet_marks {

using brindlet_pipeline::SessionId;

/// The person id of the host's own user.
inline constexpr std::string_view owner_person = "owner";
/// Droppable middle pieces stop being queued to a peer past this many queued bytes.
inline constexpr std::uint64_t droppable_queue_bytes = 0x40000;
/// Nothing more is queued to a peer past this many bytes: its marks outlet fails
/// instead (a viewer that stopped reading must not grow the host without bound);
/// reopening `marks` syncs it again.
inline constexpr std::uint64_t peer_queue_bytes = 4u << 20;
/// History keeps at most this many points (beyond a single oversized stroke).
inline constexpr std::uint64_t history_point_limit = 50000;
/// Most refused stroke ids remembered per peer.
inline constexpr std::size_t refused_memory = 64;
/// The text of the failure of a marks outlet whose queue passed `peer_queue_bytes`.
inline constexpr std::string_view queue_over_bound_text = "marks queue over its bound";

/// A refilling budget. `take` refills by the time passed since `last` (never for a
/// time before it) up to `capacity`, then takes `cost` when that much is there.
struct TokenBucket {
  double tokens = 0;
  double rate = 0;  ///< per second
  double capacity = 0;
  std::uint64_t last = 0;  ///< host time of the last refill, µs

  bool take(double cost, std::uint64_t now) noexcept;
};

/// The hub's part of the host settings: the keep time of marks (from `Fade`: "2s"
/// 2000, "4s" 4000, "8s" 8000, never 0) and two flags the hub only stores and hands
/// to its observer.
struct MarksSettings {
  std::uint16_t keep_ms = 0;
  std::uint8_t show_others = 1;  ///< 1 = the overlay draws other persons' marks
  std::uint8_t drawing = 0;      ///< 1 = the host user draws
  friend bool operator==(const MarksSettings&, const MarksSettings&) = default;
};

/// Who may draw.
enum class MarkRight : std::uint8_t {
  may_draw = 0,  ///< may draw
  no_point = 1,  ///< does not have Point and draw now
  squad = 2,     ///< watches from a squad and never draws
};

/// Someone who holds a slot.
struct MarkPerson {
  std::string label;  ///< the chip text; empty until `set_person`
  TokenBucket points{1000, 2000, 1000, 0};
  TokenBucket strokes{30, 30, 30, 0};
  TokenBucket pointer{60, 120, 60, 0};
  MarkRight right = MarkRight::no_point;
  std::uint8_t slot = 0;
  std::uint8_t colour = 0;
};

/// An outlet of a peer with the track name it serves (as the track table prints it).
struct PeerOutlet {
  std::unique_ptr<brindlet_pipeline::RecordsSender> sender;
  std::string track;
};

/// An encoded message waiting for a marks outlet. The body is shared: one encoding
/// of a relayed message serves every peer.
struct QueuedFrame {
  std::shared_ptr<const std::vector<std::uint8_t>> body;
  std::uint64_t time = 1;  ///< the record's stamp, at least 1
  std::uint8_t kind = 0;
};

using SlotSet = std::bitset<256>;

/// One session that opened `marks` or `pointers`.
struct MarkPeer {
  std::optional<PeerOutlet> marks_outlet;
  std::optional<PeerOutlet> pointers_outlet;
  std::deque<QueuedFrame> queue;
  std::deque<std::uint32_t> refused;  ///< the peer's own stroke ids refused lately, at most 64
  std::optional<std::string> person;
  SlotSet known;                           ///< chips already queued to this peer
  std::map<std::uint32_t, std::uint32_t> open;  ///< own stroke id → host stroke id, at most 8
  std::uint64_t queued_bytes = 0;
};

/// A stroke piece as the hub keeps it: the fields of a `Stroke` message.
using StrokePiece = Stroke;

/// One stroke of the history.
struct HistoryStroke {
  std::optional<std::uint64_t> end;  ///< when the last piece's last point was drawn
  std::vector<StrokePiece> pieces;   ///< in arrival order
  std::uint64_t points = 0;
  std::uint32_t id = 0;
  std::uint16_t keep_ms = 0;
  std::uint8_t slot = 0;
};

/// An outlet that failed, waiting for the families' poll to report it.
struct PeerFailure {
  std::string track;
  SessionId session;
  std::string error;
  friend bool operator==(const PeerFailure&, const PeerFailure&) = default;
};

/// The local overlay. Called with the hub's lock held; must not call back into the hub.
class MarksObserver {
 public:
  virtual ~MarksObserver() = default;
  /// A stroke piece, clear or chip, in the order everyone receives them.
  virtual void message(const MarkMessage& message) = 0;
  /// A relayed pointer with its two flag bits.
  virtual void pointer(std::uint64_t time, std::uint16_t x, std::uint16_t y, std::uint8_t slot, std::uint8_t flag0,
                       std::uint8_t flag1) = 0;
  /// The hub's settings changed.
  virtual void settings(const MarksSettings& settings) = 0;
};

/// Where kept marks go for rewind (the records store). Called with the hub's lock held.
class MarksRecordSink {
 public:
  virtual ~MarksRecordSink() = default;
  using Visitor = std::function<void(std::uint64_t time, std::uint8_t kind, std::span<const std::uint8_t> body)>;
  /// Keeps one record of `track` ("marks").
  virtual void record(std::string_view track, std::uint8_t kind, std::uint64_t time,
                      std::span<const std::uint8_t> body) = 0;
  /// Gives `visit` every kept record of `track` between `from` and `to`, in the order kept.
  virtual void records_between(std::string_view track, std::uint64_t from, std::uint64_t to,
                               const Visitor& visit) = 0;
};

/// Monotonic counts of what the hub saw and did.
struct MarksCounters {
  std::uint64_t points_received = 0;   ///< points in strokes from viewers
  std::uint64_t points_forwarded = 0;
  std::uint64_t refusals_sent = 0;
  std::uint64_t budget_refusals = 0;  ///< strokes refused for budget
  std::uint64_t pieces_dropped = 0;   ///< pieces dropped as refused or not allowed
  std::uint64_t queue_full_drops = 0;  ///< frames dropped because a send queue was full
  std::uint64_t pointers_received = 0;
  std::uint64_t pointers_refused = 0;
};

/// A peer's person and that person's right.
struct PeerPerson {
  std::string person;
  MarkRight right = MarkRight::no_point;
  friend bool operator==(const PeerPerson&, const PeerPerson&) = default;
};

/// The colour index of a name: h starts at 0 and becomes h × 31 + c (32-bit,
/// wrapping) for every code point c of the name (bytes that do not decode count as
/// U+FFFD); the index is h mod 5.
[[nodiscard]] std::uint32_t name_hash(std::string_view name) noexcept;
[[nodiscard]] inline std::uint8_t name_colour(std::string_view name) noexcept {
  return static_cast<std::uint8_t>(name_hash(name) % 5);
}

/// A viewer's time stamp as the host takes it: a time t with t − 1 ≥ now + 1 s
/// (wrapping, so 0 counts as ahead) becomes max(now, 1); any other is kept.
[[nodiscard]] constexpr std::uint64_t viewer_time(std::uint64_t t, std::uint64_t now) noexcept {
  return t - 1 >= now + 1'000'000 ? (now > 1 ? now : 1) : t;
}

/// The first word of a display name (Unicode white space separates words); empty when none.
[[nodiscard]] std::string_view first_word(std::string_view display_name) noexcept;

/// The hub's state and operations. Not thread-safe by itself: it lives in a
/// `SharedMarksHub`, whose lock every caller holds. The state is open to the track
/// families, which keep a peer's bookkeeping (open strokes, refused ids) themselves.
class MarksHub {
 public:
  /// `clock` is the host clock (`brindlet_media::now_us`; tests give their own).
  explicit MarksHub(MarksSettings settings = {}, brindlet_pipeline::MediaClock clock = nullptr);

  // --- state, in the order the hub keeps it ---
  std::deque<HistoryStroke> history;
  std::vector<PeerFailure> failures;
  std::map<std::string, MarkPerson, std::less<>> persons;
  std::map<std::uint8_t, std::string> slots;
  std::map<SessionId, MarkPeer> peers;
  std::map<std::uint32_t, std::uint32_t> owner_open;  ///< the host user's open strokes
  std::uint64_t history_points = 0;
  std::unique_ptr<MarksObserver> observer;
  SlotSet observer_known;
  std::shared_ptr<MarksRecordSink> record_sink;
  MarksCounters counters;
  std::function<void()> waker;  ///< called when a marks outlet's send queue is full
  MarksSettings settings;
  std::uint32_t next_stroke_id = 1;

  /// The host clock now.
  [[nodiscard]] std::uint64_t now() const;

  /// Installs the local overlay, replacing any earlier one; the new observer has
  /// received no chips yet.
  void set_observer(std::unique_ptr<MarksObserver> next);
  /// The session's peer, created empty when missing.
  MarkPeer& peer_entry(SessionId session);
  /// The next host stroke id (never 0; 0xFFFFFFFF is followed by 1).
  std::uint32_t take_stroke_id() noexcept;

  // --- persons, slots and history ---

  /// Finds or creates the person `person` (colour from `name`) and returns it.
  MarkPerson& slot_for(std::string_view person, std::string_view name);
  /// Puts a piece into history, then expires and trims history.
  void add_stroke(StrokePiece piece);
  /// The chip of `slot` with `mine` false; none when the slot is free.
  [[nodiscard]] std::optional<Chip> chip_for(std::uint8_t slot) const;
  /// The session's person and right; none when the peer or its person is missing.
  [[nodiscard]] std::optional<PeerPerson> peer_person(SessionId session) const;

  // --- delivery ---

  /// Creates the person if needed and sets its label (the first word of
  /// `display_name`); when the label changed, re-queues the chip to every peer that
  /// has it (with `mine` for the person's own peers) and gives it to the observer.
  void set_person(std::string_view person, std::string_view name, std::string_view display_name);
  /// Writes new settings. Only when they differ from the current ones the observer
  /// receives them; when keep_ms changed, every peer's own chip (`mine`) and the
  /// host user's chip to the observer go out again, as chips carry the keep time.
  void set_settings(const MarksSettings& next);
  /// Writes new settings and, only when they differ from the current ones, gives
  /// them to the observer; answers whether they differed. No chip goes out.
  bool write_settings(const MarksSettings& next);
  /// Sends every peer its own chip (`mine`) again and the host user's chip to the
  /// observer: chips carry the keep time, so a new keep time goes out this way.
  void resend_own_chips();
  /// Some peer with a marks outlet has a frame queued.
  [[nodiscard]] bool frames_waiting() const noexcept;
  /// Adds a viewer's piece to history and publishes it to everyone but `sender`.
  void accept_stroke(StrokePiece piece, SessionId sender);
  /// Queues `message` to every peer (but `sender` when `skip_sender`), sends, and
  /// tells the observer and the record sink.
  void publish(const MarkMessage& message, bool skip_sender, SessionId sender);
  /// Queues one message, after its slot's chip when the peer lacks it.
  void queue_to(SessionId session, const MarkMessage& message);
  /// Drains the peer's queue into its marks outlet until the outlet is full.
  void send_to(SessionId session);
  /// `send_to` for every peer.
  void send_all();
  /// Queues the peer's own chip (`mine`) and, with `with_history`, every kept piece.
  void sync_peer(SessionId session, bool with_history);
  /// Remembers a refused stroke id and sends `Refused`.
  void refuse(SessionId session, std::uint32_t stroke_id, std::string_view code);
  /// Removes the person's strokes (every stroke when `all`) and publishes a `Clear`.
  void clear(std::string_view person, bool all, std::uint64_t time, bool skip_sender, SessionId sender);
  /// Checks a pointer against the right and budget and fans it out.
  void relay_pointer(bool from_viewer, SessionId session, const PointerMessage& pointer, std::uint64_t now);
  /// Ends every open stroke of the person's peers with an empty last piece at `time`.
  void end_open_strokes(std::string_view person, std::uint64_t time);
  /// Sends the session the marks kept between `from` and `to`; nothing without a sink.
  void replay_rewind(SessionId session, std::uint64_t from, std::uint64_t to);
  /// The watcher is live again: nothing changes.
  void back_to_live() noexcept {}
  /// The session ended: its open strokes end at `time` as `end_open_strokes` ends
  /// them, then its peer entry (outlets, queue, bookkeeping) goes.
  void remove_peer(SessionId session, std::uint64_t time);

 private:
  [[nodiscard]] bool expired(const HistoryStroke& stroke, std::uint64_t now) const noexcept;
  void recount_history() noexcept;
  /// Appends a frame, or fails the marks outlet when the queue would pass its bound.
  bool push_frame(SessionId key, MarkPeer& peer, QueuedFrame frame);
  bool push_message(SessionId key, MarkPeer& peer, const MarkMessage& message, std::uint64_t time);
  void queue_encoded(SessionId key, MarkPeer& peer, const MarkMessage& message,
                     const std::shared_ptr<const std::vector<std::uint8_t>>& body);
  void fail_marks(SessionId key, MarkPeer& peer, std::string text);
  void tell_observer_chip(std::uint8_t slot);
  void end_peer_strokes(SessionId key, MarkPeer& peer, std::uint64_t time);

  brindlet_pipeline::MediaClock clock_;
};

/// The one hub of a process behind its one mutex, shared by the track families,
/// the overlay thread and the host program.
class SharedMarksHub {
 public:
  explicit SharedMarksHub(MarksSettings settings = {}, brindlet_pipeline::MediaClock clock = nullptr)
      : hub_(settings, clock) {}

  /// Runs `f` with the hub, holding the lock for its whole run.
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(hub_);
  }

  /// The hub's one mutex, for a caller that must hold it across calls of its own
  /// (the sending task); such a caller reaches the hub through `locked`.
  std::mutex& mutex() noexcept { return mutex_; }
  /// The hub, for a caller that holds `mutex()`.
  MarksHub& locked() noexcept { return hub_; }

 private:
  std::mutex mutex_;
  MarksHub hub_;
};

}  // namespace brindlet_marks
