// The grant the program derives from an admission. The grant builders themselves
// (owner, social additions, own device, guest) are the data model's
// (`brindlet_model::host`); this adds the one that reads the admission gate's record.
#pragma once

#include "brindlet_admission/admission.hpp"
#include "brindlet_model/grant.hpp"

namespace brindlet_host {

/// The grant of an admitted session, by the admission's grant standing and kind:
///
/// | standing   | kind                          | grant                                   |
/// |------------|-------------------------------|-----------------------------------------|
/// | full       | a person's, or the shell's    | the owner's, may widen                  |
/// | full_after | a person's, or the shell's    | the owner's, widening at `widens_at`    |
/// | full       | an own device (ready/waiting) | `device_grant` (person id, may widen)   |
/// | full_after | an own device                 | `device_grant` (person id, `widens_at`) |
/// | guest      | any                           | `guest_grant` (person id)               |
///
/// The shell's kind makes no people row; an own device is one whose device standing is
/// ready or waiting. A view link's visitor, and an admission that names no person but
/// is not the shell's, always get the guest's grant: only the shell stands for the
/// owner without a person. The program adds the social part (`add_social_grant`) unless
/// the standing is guest.
[[nodiscard]] brindlet_model::Grant grant_for_auth(const brindlet_admission::Admission& admission);

}  // namespace brindlet_host
