// The command executor: carries out the requests that the host model's commands
// and operations leave in the one outcome queue (`brindlet_model::ProgramCommand`),
// against the running host as the `Context` reaches it.
//
// It runs on the host's thread, one command at a time and each to its end. It
// never answers the person who asked (that answer was given when the command was
// queued): what it cannot do goes to the log or the host model. It takes the
// host's locks one at a time, for short stretches, and never waits for a task.
#pragma once

#include "brindlet_app_host/executor/context.hpp"

#include <brindlet_model/host/outcome.hpp>

#include <string>
#include <vector>

namespace brindlet_app_host::executor {

/// Carries out one command completely; nothing is retried and nothing reported
/// back. The rewind settings (`RewindSettings`) go to `Context::update_rewind`
/// (the rewind updater, rewind.hpp).
void execute(Context& context, brindlet_model::ProgramCommand command);

/// Ends these people's sessions. `way` is why (the model's `EndReason`): the
/// sessions end `NotHosting` for hosting_changed, `Idle` for idle and `Kicked`
/// otherwise. For a removal (`Removed`), the gate also keeps the person out
/// (`Gate::remove_person`) and the sessions joined under their admissions end
/// `Kicked`, whether or not the person had a session.
void end_people(Context& context, const std::vector<std::string>& ids, brindlet_model::EndReason way);

/// Hosting now lets in `scope`, with everything that follows from it: the view
/// link is forgotten unless `everyone`; the gate takes out the admissions it no
/// longer allows and their sessions end `NotHosting`; the track gate's hosting
/// flags follow; with `off` every "video.picture" subscription is closed (cause
/// "unsubscribed" in the table, "not_hosting" to the live session); the scope is
/// saved; unless `off`, the capture permission is checked. The sign's Stop runs
/// this same path.
void set_scope(Context& context, Scope scope);

/// The link id of a shared clip: 16 random bytes as 32 lowercase hex digits.
std::string make_link_id(brindlet_admission::RandomSource& random);

/// Whether `address` may be contacted to take a clip's link off: an absolute
/// http(s) address with a path whose scheme, host and port are those of the clip
/// server `server` this host is configured with.
bool is_clip_server_address(std::string_view address, std::string_view server);

}  // namespace brindlet_app_host::executor
