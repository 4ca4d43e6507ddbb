/*
 * Reads session and share state from the replicated model into typed views, and merges the session
 * row with what the running connection knows. The field readers give a value or a FieldError, and
 * SessionView::from_value chains them so that the first bad field ends the read. my_session and
 * ShareState::read sit above them and turn absent and malformed data alike into an empty optional.
 * refresh_session_view starts from the row when there is one, and otherwise builds a view from the
 * UiSession alone.
 */
#include "brindlet_player/model.hpp"

#include <array>
#include <cstddef>
#include <expected>
#include <span>
#include <utility>

#include "brindlet_player/ui_session.hpp"

namespace brindlet_player {

namespace bm = brindlet_model;
using bm::FieldError;
using bm::Map;
using bm::Value;
namespace node = bm::node;
using node::field_of;

namespace {

// The order has to match SessionPhase::Kind: read_phase casts an index into this list to the enum,
// and word indexes the list by the enum. Reordering one without the other would silently swap
// phases.
constexpr std::array<std::string_view, 7> phase_words{"asking",  "connecting", "playing", "denied",
                                                      "timed_out", "removed",  "ended"};
// Tied by position to ShareState::Kind in the same way, through the cast in
// ShareState::from_value.
constexpr std::array<std::string_view, 6> share_words{"live", "paused", "protected", "black", "none", "failed"};
// Tied by position to PauseReason.
constexpr std::array<std::string_view, 3> pause_words{"app_closed", "minimized", "not_capturable"};

// Moves a successful read into `place`, or keeps its error; false on an error, so that
// a chain of `take`s joined by || stops at the first bad field.
template <typename T, typename U>
bool take(node::Read<T> got, U& place, std::optional<FieldError>& error) {
  // On failure place keeps its old value and error receives the reason, so a caller may read error
  // only after a false.
  if (!got) {
    error = std::move(got.error());
    return false;
  }
  place = std::move(*got);
  return true;
}

// The owner may be absent but the computer may not. Errors from inside the map are tagged with the
// outer field as well, so a report points to the target.
node::Read<SessionTarget> read_target(const Map& row) {
  constexpr std::string_view field = "target";
  const Value& v = field_of(&row, field);
  const Map* target = v.if_map();
  // A missing target is read as an empty one, so that it fails on its computer.
  if (target == nullptr && !v.is_null()) return std::unexpected(FieldError::expected("map").in_field(field));
  SessionTarget out;
  auto owner = node::read_opt_text(target, "owner");
  if (!owner) return std::unexpected(owner.error().in_field(field));
  auto computer = node::read_text(target, "computer");
  if (!computer) return std::unexpected(computer.error().in_field(field));
  out.owner = std::move(*owner);
  out.computer = std::move(*computer);
  return out;
}

node::Read<SessionPhase> read_phase(const Map& row) {
  constexpr std::string_view field = "phase";
  const Value& v = field_of(&row, field);
  auto index = node::read_word(v, phase_words);
  if (!index) return std::unexpected(index.error().in_field(field));
  SessionPhase phase{static_cast<SessionPhase::Kind>(*index), {}};
  // Only these two kinds carry a code, and for them it is required; the others leave it empty.
  if (phase.kind == SessionPhase::Kind::Denied || phase.kind == SessionPhase::Kind::Ended) {
    // The word form has nowhere to carry the code: it fails here.
    auto code = node::read_text(v.if_map(), "code");
    if (!code) return std::unexpected(code.error().in_field(field));
    phase.code = std::move(*code);
  }
  return phase;
}

// A null field is a successful read of no removal, which callers can tell apart from an error. Any
// other value that is not a map fails.
node::Read<std::optional<Removal>> read_removal(const Map& row) {
  constexpr std::string_view field = "removal";
  const Value& v = field_of(&row, field);
  if (v.is_null()) return std::optional<Removal>{};
  const Map* removal = v.if_map();
  if (removal == nullptr) return std::unexpected(FieldError::expected("map").in_field(field));
  Removal out;
  std::optional<FieldError> error;
  // The chain stops at the first take that returns false, and that take has filled error, so error
  // always holds a value inside this branch.
  if (!take(node::read_int(removal, "rejoin_at"), out.rejoin_at, error) ||
      !take(node::read_bool(removal, "scope_allows"), out.scope_allows, error) ||
      !take(node::read_bool(removal, "invited"), out.invited, error)) {
    return std::unexpected(error->in_field(field));
  }
  return std::optional<Removal>(out);
}

}  // namespace

bool SessionPhase::is_final() const noexcept {
  return kind == Kind::Denied || kind == Kind::TimedOut || kind == Kind::Removed || kind == Kind::Ended;
}

// The index is not checked, so kind has to be one of the values that phase_words lists.
std::string_view word(SessionPhase::Kind kind) noexcept { return phase_words[static_cast<std::size_t>(kind)]; }

// Gives the word to show, which can differ from the one in the model: Denied and Ended yield their
// own code, and TimedOut yields "unreachable" instead of "timed_out".
std::string SessionView::phase_word(const SessionPhase& phase) {
  switch (phase.kind) {
    case SessionPhase::Kind::Denied:
    case SessionPhase::Kind::Ended:
      return phase.code;
    case SessionPhase::Kind::TimedOut:
      return "unreachable";
    default:
      return std::string(word(phase.kind));
  }
}

node::Read<std::optional<std::int64_t>> SessionView::read_delay_ms(const Map& row) {
  return node::read_opt_int(&row, "delay_ms");
}

node::Read<std::optional<bm::Size>> SessionView::read_source_size(const Map& row) {
  return node::read_size(&row, "source_size");
}

node::Read<SessionView> SessionView::from_value(const Value& value) {
  const Map* row = value.if_map();
  if (row == nullptr) return std::unexpected(FieldError::expected("map"));
  SessionView view;
  std::optional<FieldError> error;
  // Each && stops at the first failed take, so later fields are not read and error keeps the first
  // reason. The half-filled view is then discarded, never returned. A new field needs its own take
  // in this chain, or it keeps its default unnoticed.
  const bool read = take(node::read_text(row, "id"), view.id, error) &&
                    take(read_target(*row), view.target, error) && take(read_phase(*row), view.phase, error) &&
                    take(read_removal(*row), view.removal, error) &&
                    take(node::read_level(row, "level"), view.level, error) &&
                    take(node::read_bool(row, "controls_off"), view.controls_off, error) &&
                    take(node::read_may_ask(row), view.may_ask, error) &&
                    take(node::read_ask(row), view.ask, error) &&
                    take(node::read_bool(row, "point_and_draw"), view.point_and_draw, error) &&
                    take(node::read_came_by(row), view.came_by, error) &&
                    take(node::read_route(row), view.route, error) &&
                    take(read_delay_ms(*row), view.delay_ms, error) &&
                    take(node::read_bool(row, "slow"), view.slow, error) &&
                    take(node::read_rewind(row), view.rewind, error) &&
                    take(node::read_bool(row, "sound"), view.sound, error) &&
                    take(node::read_bool(row, "clipboard"), view.clipboard, error) &&
                    take(node::read_microphone(row), view.microphone, error) &&
                    take(read_source_size(*row), view.source_size, error);
  if (!read) return std::unexpected(std::move(*error));
  return view;
}

std::optional<SessionView> my_session(const bm::Replica& replica) {
  const std::optional<Value> session = replica.domain(bm::Replica::kSessionDomain);
  if (!session) return std::nullopt;
  const bm::Rows* rows = session->get("sessions").if_rows();
  // No rows and a value that is not a list of rows look the same to the caller: there is no
  // session.
  if (rows == nullptr || rows->empty()) return std::nullopt;
  std::optional<SessionView> first;
  // The first row is the result, but the loop still reads the rest: one malformed row, even the
  // last, makes the whole answer empty.
  for (const bm::Row& row : *rows) {
    auto view = SessionView::from_value(row.value);
    if (!view) return std::nullopt;
    if (!first) first = std::move(*view);
  }
  return first;
}

std::optional<ShareState> ShareState::read(const bm::Replica& replica) {
  const std::optional<Value> host = replica.domain(bm::Replica::kHostDomain);
  if (!host) return std::nullopt;
  const Value* state = host->at_path(bm::Path{"share", "state"});
  // A replica without the host domain and one without share/state both read as unknown, not as a
  // share of kind "none".
  if (state == nullptr) return std::nullopt;
  return from_value(*state);
}

// Most kinds need only their word. Paused must also have a known reason and Failed both a code and
// a detail; without them the whole state reads as unknown instead of half filled.
std::optional<ShareState> ShareState::from_value(const Value& state) {
  auto index = node::read_word(state, share_words);
  if (!index) return std::nullopt;
  ShareState out;
  out.kind = static_cast<Kind>(*index);
  // Null when the state is not a map; only the Paused and Failed branches look into it.
  const Map* form = state.if_map();
  if (out.kind == Kind::Paused) {
    auto why = node::read_word(field_of(form, "why"), pause_words);
    if (!why) return std::nullopt;
    out.why = static_cast<PauseReason>(*why);
  } else if (out.kind == Kind::Failed) {
    auto code = node::read_text(form, "code");
    auto detail = node::read_text(form, "detail");
    if (!code || !detail) return std::nullopt;
    out.code = std::move(*code);
    out.detail = std::move(*detail);
  }
  return out;
}

// Decides which source wins, field by field, each time the view is rebuilt.
SessionView refresh_session_view(const UiSession& session) {
  const SessionPhase& own = session.own_phase;
  if (std::optional<SessionView> row = my_session(session.replica)) {
    SessionView view = std::move(*row);
    // A row that is already final keeps its phase whatever the run says. Otherwise a row at
    // "asking" with the run at Playing becomes Playing, and a row at "playing" with the run at
    // TimedOut becomes TimedOut.
    if (!view.phase.is_final()) {
      // The row cannot know how the run ended: the run's final phase wins, and a
      // join the row still shows under way is, as far as the run knows, playing.
      // Nor can it know that the link is being made again: the run's connecting
      // phase wins too.
      view.phase = own.is_final() || own.kind == SessionPhase::Kind::Connecting
                       ? own
                       : SessionPhase{SessionPhase::Kind::Playing, {}};
    }
    // The run's removal replaces the row's only when the run has one, so the row's own stays
    // otherwise.
    if (session.removal) view.removal = session.removal;
    // Tested again because the merge above may have just made the phase final. An ended session
    // has nothing left to ask for, so a pending ask and the list of possible asks are dropped.
    if (view.phase.is_final()) {
      view.ask.reset();
      view.may_ask.clear();
    }
    return view;
  }
  // Without a usable row the view is made from the session's own names and phase plus fixed
  // starting values, so there is something to show before the first row arrives or when a row does
  // not read.
  SessionView view;
  view.target = SessionTarget{session.owner, session.computer};
  view.phase = own;
  view.removal = session.removal;
  view.level = bm::Level::WatchOnly;
  view.sound = true;
  view.came_by = bm::CameBy::Link;
  return view;
}

}  // namespace brindlet_player
