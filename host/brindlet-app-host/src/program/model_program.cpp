#include "brindlet_app_host/program/model_program.hpp"

namespace brindlet_app_host {

namespace bm = brindlet_model;

bm::Value HostModelProgram::render_host() {
  const bm::Domain* host = state_.model.domain("host");
  return host != nullptr ? *host->value : bm::Value(bm::Map{});
}

void HostModelProgram::end_session(std::string_view, bm::EndReason, bool, std::int64_t) {}

void HostModelProgram::forget_sources() { state_.share.sources.reset(); }

}  // namespace brindlet_app_host
