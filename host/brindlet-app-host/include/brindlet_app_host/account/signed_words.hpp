// The fixed texts of every message this host signs for the service. The
// service checks signatures over the same bytes, so these never change once
// shipped: a new form gets a new context label.
#pragma once

#include <string_view>

namespace brindlet_app_host::signin::words {

/// Opens every signed message (18 ASCII bytes).
inline constexpr std::string_view context_label = "brindlet-signin-v1";
/// The purpose of a sign-in (7 lower-case letters).
inline constexpr std::string_view sign_in = "session";
/// The purpose of a step-up confirmation (7 lower-case letters).
inline constexpr std::string_view step_up = "confirm";
/// The step-up purpose that proves the device when enrolling a computer.
inline constexpr std::string_view enrolment = "enroll-computer";
/// The purpose of binding this computer to the device, signed with the host key.
inline constexpr std::string_view binding = "computer-device";

static_assert(context_label.size() == 18);
static_assert(sign_in.size() == 7 && step_up.size() == 7 && sign_in != step_up);
static_assert(enrolment.size() == 15 && binding.size() == 15 && enrolment != binding);

}  // namespace brindlet_app_host::signin::words
