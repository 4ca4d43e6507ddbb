/*
 * Turns an interface action into a queued model command and finds the Player's own session row in
 * the replica. command_for picks the command's name and arguments, then queue files it in the
 * replica's lists under a fresh id. Actions that switch a setting of the Player's own row also
 * leave a pending override there, with the wanted value at that setting's path.
 */
#include "brindlet_player/overlay.hpp"

#include <array>
#include <string>
#include <utility>

namespace brindlet_player {

namespace bm = brindlet_model;

bm::Path session_path(std::string_view session_id) { return bm::Path{"sessions", std::string(session_id)}; }

namespace overlay {

namespace {

// A local change that goes with a command. The path is relative to the session domain, because
// queue files it under that domain.
struct Override {
  bm::Path path;
  bm::Value value;
};

// The path below my row, under my row's id (empty when the row cannot be read:
// the override then finds nothing to change, and the command still goes).
bm::Path in_my_row(const bm::Replica& replica, std::initializer_list<std::string> below) {
  const auto mine = my_session(replica);
  std::vector<std::string> segments = session_path(mine ? std::string_view(mine->id) : std::string_view()).segments();
  segments.insert(segments.end(), below);
  return bm::Path(std::move(segments));
}

// One id ties together the outbox entry, the awaited answer, the watched command and the override,
// if there is one. The caller gets the same id back.
std::uint64_t queue(bm::Replica& replica, const UiAction& action, std::string name, bm::Map args,
                    std::optional<Override> local) {
  const std::uint64_t id = replica.next_command_id++;
  replica.outbox.emplace_back(bm::ModelRecord::Command{id, std::move(name), bm::Value(std::move(args)), std::nullopt});
  bm::AwaitedAnswer awaited;
  if (local) {
    awaited.set_overrides = true;
    awaited.domain = std::string(bm::Replica::kSessionDomain);
    replica.pending_overrides.push_back(bm::PendingOverride{
        std::nullopt, std::string(bm::Replica::kSessionDomain), std::move(local->path), std::move(local->value), id});
  }
  replica.awaiting_answers.insert_or_assign(id, std::move(awaited));
  replica.watched_commands.push_back(bm::WatchedCommand{id, bm::WatchedAction{action.kind, action.on, action.value}});
  return id;
}

}  // namespace

std::optional<std::uint64_t> command_for(bm::Replica& replica, const UiAction& action) {
  const bool on = action.on != 0;
  switch (static_cast<UiActionKind>(action.kind)) {
    case UiActionKind::Interface: {
      constexpr std::array<std::string_view, 3> wants{"controller", "mouse_and_keys", "point_and_draw"};
      // Here the action's number is an index, not a switch: 0 to 2 pick a word, and 3 or more
      // returns before an id is used or anything is queued.
      if (action.on >= wants.size()) return std::nullopt;
      return queue(replica, action, "person.ask", bm::Map{{"want", bm::Value(wants[action.on])}}, std::nullopt);
    }
    case UiActionKind::ControlsOff:
      // The path is built before queue changes the replica. For a row with the id "a7" it is
      // sessions, a7, controls_off.
      return queue(replica, action, "session.set_controls", bm::Map{{"off", bm::Value(on)}},
                   Override{in_my_row(replica, {"controls_off"}), bm::Value(on)});
    case UiActionKind::Leave:
      return queue(replica, action, "session.leave", bm::Map{}, std::nullopt);
    case UiActionKind::Microphone:
      return queue(replica, action, "session.set_microphone", bm::Map{{"on", bm::Value(on)}},
                   Override{in_my_row(replica, {"microphone", "on"}), bm::Value(on)});
    case UiActionKind::DismissClip:
      return queue(replica, action, "clip.make", bm::Map{{"seconds", bm::Value(30)}}, std::nullopt);
    default:
      return std::nullopt;
  }
}

// The first row that SessionView can read wins, and rows it refuses are passed over. The result is
// empty when the domain is absent, "sessions" holds no rows or none of them can be read.
std::optional<SessionView> my_session(const bm::Replica& replica) {
  const std::optional<bm::Value> session = replica.domain(bm::Replica::kSessionDomain);
  if (!session) return std::nullopt;
  const bm::Rows* rows = session->get("sessions").if_rows();
  if (rows == nullptr) return std::nullopt;
  for (const bm::Row& row : *rows) {
    if (auto view = SessionView::from_value(row.value)) return std::move(*view);
  }
  return std::nullopt;
}

}  // namespace overlay
}  // namespace brindlet_player
