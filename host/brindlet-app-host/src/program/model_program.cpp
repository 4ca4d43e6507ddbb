#include "brindlet_app_host/program/model_program.hpp"

namespace brindlet_app_host {

namespace bm = brindlet_model;

std::unique_ptr<HostModelProgram> HostModelProgram::owning(bm::HostState state) {
  auto kept = std::make_unique<bm::HostState>(std::move(state));
  bm::HostState& at = *kept;
  auto program = std::make_unique<HostModelProgram>(at);
  program->owned_ = std::move(kept);
  return program;
}

bm::Value HostModelProgram::render_host() {
  const bm::Domain* host = state_.model.domain("host");
  return host != nullptr ? *host->value : bm::Value(bm::Map{});
}

void HostModelProgram::end_session(std::string_view, bm::EndReason, bool, std::int64_t) {}

void HostModelProgram::forget_sources() { state_.share.sources.reset(); }

}  // namespace brindlet_app_host
