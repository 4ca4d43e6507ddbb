/*
 * Turns enumerated values into fixed words with one switch per type, and gives an end reason its
 * code, which differs from its word in a single case. The views point at string literals, so they
 * stay valid for the whole run.
 */
#include "brindlet_model/host/words.hpp"

namespace brindlet_model {

std::string_view word(Scope scope) noexcept {
    switch (scope) {
        case Scope::Off: return "off";
        case Scope::OnlyMe: return "only_me";
        case Scope::Everyone: return "everyone";
    }
    // Reached only by a value outside the listed cases, such as one cast from a number.
    return "off";
}

std::string_view word(ReachMode mode) noexcept {
    switch (mode) {
        case ReachMode::Anywhere: return "anywhere";
        case ReachMode::ThisNetwork: return "this_network";
        case ReachMode::Nowhere: return "nowhere";
    }
    return "anywhere";
}

std::string_view word(EndReason reason) noexcept {
    switch (reason) {
        case EndReason::Left: return "left";
        case EndReason::Removed: return "removed";
        case EndReason::HostingChanged: return "hosting_changed";
        case EndReason::Idle: return "idle";
        case EndReason::Lost: return "lost";
        case EndReason::HostEnded: return "host_ended";
    }
    return "left";
}

// These words equal those of the `EndReason` cases with the same names; `Lost` and `HostEnded`
// have no counterpart here.
std::string_view word(LeftWhy why) noexcept {
    switch (why) {
        case LeftWhy::Left: return "left";
        case LeftWhy::Removed: return "removed";
        case LeftWhy::HostingChanged: return "hosting_changed";
        case LeftWhy::Idle: return "idle";
    }
    return "left";
}

std::string_view end_code(EndReason reason, bool via_view_link) noexcept {
    // Both conditions must hold: `Idle` through a view link is still "idle".
    if (reason == EndReason::Removed && via_view_link) return "link_ended";
    return word(reason);
}

}  // namespace brindlet_model
