// Names, diagnostic forms and error texts of the track table's records.
#include <fmt/format.h>

#include "brindlet_pipeline/track_table.hpp"
#include "brindlet_pipeline/stage.hpp"
#include "overload.hpp"

namespace brindlet_pipeline {

// The switch has no default, so a compiler can warn when a new phase lacks a name. The last return
// serves values outside the enum.
std::string_view phase_name(SessionPhase phase) noexcept {
  switch (phase) {
    case SessionPhase::Connecting: return "Connecting";
    case SessionPhase::Admitted: return "Admitted";
    case SessionPhase::Streaming: return "Streaming";
    case SessionPhase::Paused: return "Paused";
    case SessionPhase::Ended: return "Ended";
  }
  return "Unknown";
}

// These names also appear inside the End event and the Ended reason below, so changing one changes
// those texts too.
std::string_view end_reason_name(EndReason reason) noexcept {
  switch (reason) {
    case EndReason::ClientQuit: return "ClientQuit";
    case EndReason::HostStopped: return "HostStopped";
    case EndReason::Kicked: return "Kicked";
    case EndReason::TransportLost: return "TransportLost";
    case EndReason::Timeout: return "Timeout";
    case EndReason::ProtocolError: return "ProtocolError";
    case EndReason::MediaFailure: return "MediaFailure";
    case EndReason::Refused: return "Refused";
    case EndReason::NotHosting: return "NotHosting";
    case EndReason::Idle: return "Idle";
  }
  return "Unknown";
}

// std::visit needs a lambda for each event type, so adding a type to the variant without one here
// fails to compile.
std::string debug_text(const SessionEvent& event) {
  return std::visit(
      Overload{
          [](const session_event::Admit& e) {
            // Doubled braces print as single ones. The guest's record is not written out, just
            // whether there is one.
            return fmt::format("Admit {{ role: {}, permissions: {}, guest: {} }}", role_name(e.role), e.permissions,
                               e.guest ? "Some(GuestRecord)" : "None");
          },
          [](const session_event::Refuse& e) { return fmt::format("Refuse({})", e.refusal.debug_text()); },
          [](const session_event::FirstTrack&) { return std::string("FirstTrack"); },
          [](const session_event::LastTrackGone&) { return std::string("LastTrackGone"); },
          [](const session_event::Pause&) { return std::string("Pause"); },
          [](const session_event::Resume&) { return std::string("Resume"); },
          [](const session_event::End& e) { return fmt::format("End({})", end_reason_name(e.reason)); },
      },
      event);
}

// Reasons with data show it, as in Ended(Kicked) or Admitted { role: Viewer }; the others are a
// bare name.
std::string debug_text(const TransitionReason& reason) {
  return std::visit(
      Overload{
          [](const transition_reason::Admitted& r) { return fmt::format("Admitted {{ role: {} }}", role_name(r.role)); },
          [](const transition_reason::Refused& r) { return fmt::format("Refused({})", r.refusal.debug_text()); },
          [](const transition_reason::Subscribed&) { return std::string("Subscribed"); },
          [](const transition_reason::Unsubscribed&) { return std::string("Unsubscribed"); },
          [](const transition_reason::ClientPaused&) { return std::string("ClientPaused"); },
          [](const transition_reason::ClientResumed&) { return std::string("ClientResumed"); },
          [](const transition_reason::Ended& r) { return fmt::format("Ended({})", end_reason_name(r.reason)); },
      },
      reason);
}

// Gives, for example, Transition { from: Admitted, to: Streaming, reason: Subscribed }. Inside
// this member its own name hides the free functions, so the call for the reason must be qualified
// with the namespace.
std::string Transition::debug_text() const {
  return fmt::format("Transition {{ from: {}, to: {}, reason: {} }}", phase_name(from), phase_name(to),
                     brindlet_pipeline::debug_text(reason));
}

// The kind decides which fields count: session for the first three, text for the rest, with code
// added for Refused, event and state for NotValid, and bad_name for FamilyRejected. Pausing an
// admitted session 7 reads: session SessionId(7): Pause is not valid in state Admitted.
std::string TrackError::display() const {
  switch (kind) {
    case Kind::NoSession: return "no session " + debug_text(session);
    case Kind::NotValid:
      return fmt::format("session {}: {} is not valid in state {}", debug_text(session),
                         event ? debug_text(*event) : std::string("None"), phase_name(state));
    case Kind::NotAdmitted: return fmt::format("session {} is not admitted", debug_text(session));
    case Kind::BadTrackName:
      // The rejected name failed to parse and may hold quotes or backslashes, so it is escaped.
      return fmt::format("bad track name {}: want family[.variant], lowercase letters/digits/_",
                         brindlet_pipeline::quoted(text));
    case Kind::NoFamily: return "no track family " + brindlet_pipeline::quoted(text);
    // Here text is the refusal's message, giving for instance: refused: only media tracks have a
    // past (nothing_kept).
    case Kind::Refused: return fmt::format("refused: {} ({})", text, code);
    case Kind::Transport: return "transport: " + text;
    case Kind::AlreadySubscribed: return "already subscribed to " + text;
    case Kind::NotSubscribed: return "not subscribed to " + text;
    case Kind::FamilyRejected:
      // One kind covers two cases: a name that does not parse or carries a variant, and a name
      // already taken.
      return bad_name ? "bad family name " + brindlet_pipeline::quoted(text)
                      : fmt::format("track family {} is already registered", brindlet_pipeline::quoted(text));
  }
  return text;
}

}  // namespace brindlet_pipeline
