// The Player's typed views of its model replica: its own session row on the host
// (`SessionView`) and the host's share state (`ShareState`), and the session view the
// interface shows once the run's own knowledge is merged in (`refresh_session_view`).
//
// The replica (`brindlet_model::Replica`, inside the `UiSession`) holds what the host
// sent; everything in it came from the host and may be anything. The readers here
// never throw: a row that does not read gives a `FieldError` naming only the dotted
// path of the first bad field (never a value from the row, which holds people's
// names), and a share state that does not read gives nothing.
//
// Everything here runs on the Player's main thread, like the replica itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brindlet_model/node.hpp"
#include "brindlet_model/replica.hpp"
#include "brindlet_model/value.hpp"

namespace brindlet_player {

struct UiSession;

/// Where the Player's session stands: the host's word for it in the session row, or
/// the run's own (`UiSession::own_phase`).
struct SessionPhase {
  enum class Kind : std::uint8_t {
    Asking,      ///< the join is out, nothing reached the computer yet
    Connecting,  ///< before the computer's answer
    Playing,
    Denied,      ///< refused at the door; `code` is the admission refusal word
    TimedOut,    ///< the computer did not answer in time
    Removed,
    Ended,       ///< `code` says why
  };
  Kind kind = Kind::Asking;
  /// Only for `Denied` and `Ended`; empty otherwise.
  std::string code;

  /// `Denied`, `TimedOut`, `Removed` or `Ended`: nothing follows in this run.
  [[nodiscard]] bool is_final() const noexcept;

  friend bool operator==(const SessionPhase&, const SessionPhase&) = default;
};

/// The snake_case word of a phase kind ("asking" … "ended").
[[nodiscard]] std::string_view word(SessionPhase::Kind kind) noexcept;

/// Who I joined: the computer's name and its owner's.
struct SessionTarget {
  std::optional<std::string> owner;
  std::string computer;

  friend bool operator==(const SessionTarget&, const SessionTarget&) = default;
};

/// The host's verdict on a removed viewer: when they may join again and why.
struct Removal {
  std::int64_t rejoin_at = 0;  ///< Unix milliseconds
  bool scope_allows = false;
  bool invited = false;

  friend bool operator==(const Removal&, const Removal&) = default;
};

/// My own session row on the host, read field by field in this order; the first
/// field that fails ends the read.
struct SessionView {
  std::string id;  ///< my person id on that computer
  SessionTarget target;
  SessionPhase phase;
  std::optional<Removal> removal;
  brindlet_model::Level level = brindlet_model::Level::WatchOnly;
  bool controls_off = false;  ///< I switched my own input off; my level is unchanged
  std::vector<brindlet_model::AskFor> may_ask;
  std::optional<brindlet_model::AskFor> ask;  ///< my pending ask
  bool point_and_draw = false;
  brindlet_model::CameBy came_by = brindlet_model::CameBy::Link;
  std::optional<brindlet_model::Route> route;
  std::optional<std::int64_t> delay_ms;
  bool slow = false;  ///< the host calls the connection slow
  std::optional<brindlet_model::SessionRewind> rewind;  ///< none: the computer keeps nothing
  bool sound = false;                                    ///< the computer sends sound
  bool clipboard = false;                                ///< live clipboard exchange allowed
  std::optional<brindlet_model::Microphone> microphone;
  std::optional<brindlet_model::Size> source_size;  ///< the shared source in pixels

  /// Reads one row (a `Map`; any other case fails with "expected map"):
  /// - required: `id` (text), `target` (a map with required text `computer` and
  ///   optional text `owner`; a missing target fails on "target.computer"), `phase`
  ///   (a word, or a map whose text `kind` is the word; `denied` and `ended` need the
  ///   map form with a text `code`), `level`, `controls_off`, `point_and_draw`,
  ///   `came_by`, `slow`, `sound`, `clipboard`;
  /// - optional (absent and `Null` alike): `removal` (a map of required `rejoin_at`
  ///   Int, `scope_allows` and `invited` Bools), `may_ask` (empty when absent; a
  ///   value that is not a list fails), `ask`, `route`, `delay_ms`, `rewind`,
  ///   `microphone`, `source_size`.
  /// A failure is the `BadField` path of the first bad field ("phase.code", "slow").
  [[nodiscard]] static brindlet_model::node::Read<SessionView> from_value(const brindlet_model::Value& row);

  /// The optional Int `delay_ms`.
  [[nodiscard]] static brindlet_model::node::Read<std::optional<std::int64_t>> read_delay_ms(
      const brindlet_model::Map& row);
  /// The optional `source_size` map with Int `width` and `height`, both required.
  [[nodiscard]] static brindlet_model::node::Read<std::optional<brindlet_model::Size>> read_source_size(
      const brindlet_model::Map& row);

  /// The word the screens go by: the phase's own word, "unreachable" for
  /// `timed_out`, and the `code` of `denied` and `ended`.
  [[nodiscard]] static std::string phase_word(const SessionPhase& phase);

  friend bool operator==(const SessionView&, const SessionView&) = default;
};

/// My session as the host sees it, as the interface reads it: `replica.domain`
/// ("session") (overrides written in), its `sessions` rows, every row through
/// `SessionView::from_value`; the first row's view. None when the domain is not
/// held, `sessions` is missing, not rows or empty, or any row fails to read.
[[nodiscard]] std::optional<SessionView> my_session(const brindlet_model::Replica& replica);

/// Why a share is paused.
enum class PauseReason : std::uint8_t { AppClosed, Minimized, NotCapturable };

/// The host's share state: what people see of the shared picture.
struct ShareState {
  enum class Kind : std::uint8_t {
    Live,
    Paused,     ///< `why` says why
    Protected,  ///< a protected window: black for people
    Black,      ///< nothing captured yet
    None,       ///< not sharing
    Failed,     ///< `code` is the reason word for people, `detail` what failed in the log's words
  };
  Kind kind = Kind::None;
  PauseReason why = PauseReason::AppClosed;  ///< meaningful for `Paused` only
  std::string code;                          ///< `Failed` only
  std::string detail;                        ///< `Failed` only

  /// `share.state` of the replica's "host" domain (overrides written in) through
  /// `from_value`. Nothing (which is not `None`) when the domain is not held, the
  /// path is missing or the state does not read.
  [[nodiscard]] static std::optional<ShareState> read(const brindlet_model::Replica& replica);

  /// One state value: the kind's word, or a map whose text `kind` is the word;
  /// `paused` needs `why` (a word or a map with `kind`: "app_closed", "minimized",
  /// "not_capturable"), `failed` needs text `code` and `detail`. Anything else,
  /// including a word form of `paused` or `failed`, gives nothing.
  [[nodiscard]] static std::optional<ShareState> from_value(const brindlet_model::Value& state);

  friend bool operator==(const ShareState&, const ShareState&) = default;
};

/// The session view the interface shows, merged from my session row and what the
/// run knows itself (`App::refresh_session_view` calls it whenever the row or the
/// run's own session record changes):
/// - with a row (`my_session`): a row phase of `asking`, `connecting` or `playing`
///   becomes the run's own phase when that is final, else `playing`; the run's
///   removal, when it has one, replaces the row's; in a final phase the pending ask
///   is cleared and `may_ask` emptied;
/// - without one: a view of the run alone: empty id, the run's computer and owner,
///   its own phase and removal, level `watch_only`, `sound` on, came_by `link`,
///   every other flag off and every optional field absent.
[[nodiscard]] SessionView refresh_session_view(const UiSession& session);

}  // namespace brindlet_player
