// The handlers of the link, clip, rewind, settings and join commands; the dispatcher
// (dispatch.cpp) picks them by name like every other host-domain handler.
#pragma once

#include "handlers.hpp"

namespace brindlet_model::handlers {

// The handlers share one parameter list so that the dispatcher can call them all alike; one that
// needs less, such as rewind_clear, which uses only the program, still takes all four. Follow-up
// work is mostly queued in the host state's outcomes and not carried in the answer.
Answer link_copy(Program&, const Caller&, const Value&, const HostContext&);
Answer link_remove(Program&, const Caller&, const Value&, const HostContext&);
Answer rewind_set(Program&, const Caller&, const Value&, const HostContext&);
Answer rewind_clear(Program&, const Caller&, const Value&, const HostContext&);
Answer clip_record(Program&, const Caller&, const Value&, const HostContext&);
Answer clips_set(Program&, const Caller&, const Value&, const HostContext&);
Answer clip_make(Program&, const Caller&, const Value&, const HostContext&);
Answer clip_trim(Program&, const Caller&, const Value&, const HostContext&);
Answer clip_save(Program&, const Caller&, const Value&, const HostContext&);
Answer clip_delete(Program&, const Caller&, const Value&, const HostContext&);
Answer clip_hold(Program&, const Caller&, const Value&, const HostContext&);
Answer clip_file(Program&, const Caller&, const Value&, const HostContext&);
Answer clip_share(Program&, const Caller&, const Value&, const HostContext&);
// Gives the stored address of a shared clip, where clip_file asks the clip service for its own
// link.
Answer clip_copy_link(Program&, const Caller&, const Value&, const HostContext&);
Answer settings_set(Program&, const Caller&, const Value&, const HostContext&);
Answer settings_import_old(Program&, const Caller&, const Value&, const HostContext&);
// Succeeds only for a fully prepared join; a plan that needs a server is answered with no_server.
Answer session_join(Program&, const Caller&, const Value&, const HostContext&);

}  // namespace brindlet_model::handlers
