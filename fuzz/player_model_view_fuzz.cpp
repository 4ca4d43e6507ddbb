// The Player's model view over anything the host might send. The input is one CBOR
// value (input that does not decode gives nothing to read, as on the wire). The value
// is read as a session row, received as the "session" and the "host" domain of a
// Player's replica (its own session and the share state read from them), and handed
// to the replica as a "model.revs" report four times, 8 seconds apart.
//
// Nothing may throw or crash, and: a row that reads carries a code only in the
// phases that have one; the merged view of a row never shows a join under way, a final
// phase of the run always shows, and a final phase clears the ask; the share state read through the replica is the one its value
// reads as; every stall note is for a wanted domain, the first of its wait asks for
// the domain once more and the later ones renew the link; the stall count follows
// the notes.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <span>
#include <string>

#include "brindlet_model/cbor.hpp"
#include "brindlet_model/record.hpp"
#include "brindlet_model/replica.hpp"
#include "brindlet_player/model.hpp"
#include "brindlet_player/ui_session.hpp"

namespace {

namespace bm = brindlet_model;
using brindlet_player::SessionPhase;
using brindlet_player::SessionView;
using brindlet_player::ShareState;
using brindlet_player::UiSession;

void check_row(const SessionView& view) {
  const bool coded = view.phase.kind == SessionPhase::Kind::Denied || view.phase.kind == SessionPhase::Kind::Ended;
  if (!coded && !view.phase.code.empty()) std::abort();
}

void check_merged(const SessionView& view, bool from_row) {
  const bool under_way =
      view.phase.kind == SessionPhase::Kind::Asking || view.phase.kind == SessionPhase::Kind::Connecting;
  if (from_row && under_way) {
    std::abort();
  }
  if (view.phase.is_final() && (view.ask || !view.may_ask.empty())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto decoded = bm::cbor::decode(std::span<const std::uint8_t>(data, size));
  if (!decoded) return 0;
  const bm::Value& value = *decoded;

  if (auto row = SessionView::from_value(value)) check_row(*row);

  UiSession session = UiSession::started("computer", std::nullopt, bm::Replica::Clock::time_point{});
  session.replica.want_defaults(false);
  (void)session.replica.apply(bm::ModelRecord::Snapshot{"session", 1, bm::Shared<bm::Value>(value)}, 0);
  (void)session.replica.apply(bm::ModelRecord::Snapshot{"host", 1, bm::Shared<bm::Value>(value)}, 0);

  const auto mine = brindlet_player::my_session(session.replica);
  if (mine) check_row(*mine);
  check_merged(brindlet_player::refresh_session_view(session), mine.has_value());
  session.set_own_phase(SessionPhase{SessionPhase::Kind::Removed, {}});
  const SessionView removed = brindlet_player::refresh_session_view(session);
  check_merged(removed, mine.has_value());
  if (!removed.phase.is_final()) std::abort();

  const bm::Value* state = value.at_path(bm::Path{"share", "state"});
  const auto direct = state ? ShareState::from_value(*state) : std::nullopt;
  if (ShareState::read(session.replica) != direct) std::abort();

  bm::Replica& replica = session.replica;
  replica.outbox.clear();
  std::map<std::string, int> notes_per_domain;
  std::uint64_t notes = 0;
  for (std::uint64_t now = 0; now <= 24000; now += 8000) {
    const auto reports = replica.note_revs(value, now);
    for (const bm::RenewalNote& note : reports) {
      if (!replica.open_paths.contains(note.domain)) std::abort();
      const int seen = ++notes_per_domain[note.domain];
      if (note.again != (seen > 1)) std::abort();
      if (note.held && *note.held >= note.announced) std::abort();
    }
    notes += reports.size();
    if (replica.renewals != notes) std::abort();
  }
  if (replica.outbox.size() != notes_per_domain.size()) std::abort();
  return 0;
}
