#include "brindlet_app_host/program/model_program.hpp"

#include "brindlet_app_host/program/render_host.hpp"

namespace brindlet_app_host {

namespace bm = brindlet_model;

std::unique_ptr<HostModelProgram> HostModelProgram::owning(bm::HostState state) {
  auto kept = std::make_unique<bm::HostState>(std::move(state));
  bm::HostState& at = *kept;
  auto program = std::make_unique<HostModelProgram>(at);
  program->owned_ = std::move(kept);
  return program;
}

bm::Value HostModelProgram::render_host() { return brindlet_app_host::render_host(state_); }

void HostModelProgram::refresh_host() { refresh_host_domain(state_); }

void HostModelProgram::end_session(std::string_view, bm::EndReason, bool, std::int64_t) {}

void HostModelProgram::forget_sources() { state_.share.sources.reset(); }

}  // namespace brindlet_app_host
