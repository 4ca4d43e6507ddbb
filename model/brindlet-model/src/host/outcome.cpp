/*
 * Gives each kind of outcome a fixed text name and holds the out-of-line copy, move, destroy and
 * compare functions of Outcome. A name is found by visiting the stored variant with a function
 * object that has one overload per kind, so the kind alone decides the name and the data inside is
 * never read. The code keeps no state, and its functions need no particular order of calls.
 */
#include "brindlet_model/host/outcome.hpp"

namespace brindlet_model {

namespace {

// There is deliberately no catch-all overload: std::visit must be able to call the object for
// every alternative, so a new kind without a line here stops the build instead of getting a wrong
// name. The views point at string literals, which live as long as the program.
struct KindName {
    std::string_view operator()(const outcome::SourcesWatched&) const noexcept { return "SourcesWatched"; }
    std::string_view operator()(const outcome::EndSessions&) const noexcept { return "EndSessions"; }
    std::string_view operator()(const outcome::PersonRights&) const noexcept { return "PersonRights"; }
    std::string_view operator()(const outcome::ViewLinkRetired&) const noexcept { return "ViewLinkRetired"; }
    std::string_view operator()(const outcome::ScopeChanged&) const noexcept { return "ScopeChanged"; }
    std::string_view operator()(const outcome::InviteBack&) const noexcept { return "InviteBack"; }
    std::string_view operator()(const outcome::ShareSource&) const noexcept { return "ShareSource"; }
    std::string_view operator()(const outcome::RetryShare&) const noexcept { return "RetryShare"; }
    std::string_view operator()(const outcome::ShareSound&) const noexcept { return "ShareSound"; }
    std::string_view operator()(const outcome::SettingApplied&) const noexcept { return "SettingApplied"; }
    std::string_view operator()(const outcome::SignSurfaces&) const noexcept { return "SignSurfaces"; }
    std::string_view operator()(const outcome::AskPermission&) const noexcept { return "AskPermission"; }
    std::string_view operator()(const outcome::Restart&) const noexcept { return "Restart"; }
    std::string_view operator()(const outcome::MarksSettings&) const noexcept { return "MarksSettings"; }
    std::string_view operator()(const outcome::ClearMarks&) const noexcept { return "ClearMarks"; }
    std::string_view operator()(const outcome::MicrophoneSwitch&) const noexcept { return "MicrophoneSwitch"; }
    std::string_view operator()(const outcome::CheckUpdates&) const noexcept { return "CheckUpdates"; }
    std::string_view operator()(const outcome::OldLinkRemoved&) const noexcept { return "OldLinkRemoved"; }
    std::string_view operator()(const outcome::ImportDone&) const noexcept { return "ImportDone"; }
    std::string_view operator()(const outcome::RewindCleared&) const noexcept { return "RewindCleared"; }
    std::string_view operator()(const outcome::ClipsFolder&) const noexcept { return "ClipsFolder"; }
    std::string_view operator()(const outcome::ShareClip&) const noexcept { return "ShareClip"; }
    std::string_view operator()(const outcome::ClipGone&) const noexcept { return "ClipGone"; }
    std::string_view operator()(const outcome::RewindSettings&) const noexcept { return "RewindSettings"; }
    std::string_view operator()(const outcome::RewindFirstOnTold&) const noexcept { return "RewindFirstOnTold"; }
    std::string_view operator()(const outcome::ApplyUpdate&) const noexcept { return "ApplyUpdate"; }
};

}  // namespace

// The returned view does not depend on this object and stays valid after the outcome has been
// moved or destroyed.
std::string_view Outcome::name() const noexcept { return std::visit(KindName{}, kind_); }

// Defaulting these here and not in the class keeps the code for copying and destroying all the
// kinds in one translation unit, and users of the header just call it.
Outcome::Outcome(const Outcome&) = default;
Outcome::Outcome(Outcome&&) noexcept = default;
Outcome& Outcome::operator=(const Outcome&) = default;
Outcome& Outcome::operator=(Outcome&&) noexcept = default;
Outcome::~Outcome() = default;
// Compares member by member, so the kinds held must be comparable themselves; outcomes of
// different kinds are unequal.
bool operator==(const Outcome&, const Outcome&) = default;

}  // namespace brindlet_model
