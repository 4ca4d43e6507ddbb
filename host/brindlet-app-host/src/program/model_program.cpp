/*
 * Ties the model program to the host's renderers by handing one HostState to free functions that
 * render or change it. The namespace prefix on some of those calls is needed because the member of
 * the same name would otherwise hide the free function.
 */
#include "brindlet_app_host/program/model_program.hpp"

#include "brindlet_app_host/program/render_host.hpp"
#include "brindlet_app_host/program/session_rows.hpp"

#include <chrono>

namespace brindlet_app_host {

namespace bm = brindlet_model;

// The state goes on the heap first, so the reference the program holds stays valid when the
// pointer moves into owned_.
std::unique_ptr<HostModelProgram> HostModelProgram::owning(bm::HostState state) {
  auto kept = std::make_unique<bm::HostState>(std::move(state));
  bm::HostState& at = *kept;
  auto program = std::make_unique<HostModelProgram>(at);
  program->owned_ = std::move(kept);
  return program;
}

bm::Value HostModelProgram::render_host() { return brindlet_app_host::render_host(state_); }

void HostModelProgram::refresh_host() { refresh_host_domain(state_); }

bm::Value HostModelProgram::render_session() {
  // The wall clock decides only whether an own device is still in its waiting period.
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return brindlet_app_host::render_session(state_, now.count());
}

void HostModelProgram::end_session(std::string_view person, bm::EndReason reason, bool via_view_link,
                                   std::int64_t now) {
  brindlet_app_host::end_session(state_, person, reason, via_view_link, now);
}

void HostModelProgram::forget_sources() { state_.share.sources.reset(); }

}  // namespace brindlet_app_host
