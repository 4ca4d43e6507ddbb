// The host program as the model sees it: one `brindlet_model::Program` over the host
// state, for every call that hands the model the program (`Model::run_record`,
// `Program::refresh_model`, `Program::refresh_sources`, the people operations).
//
// It holds a reference to the host state and nothing else, so it is made where it is
// needed (under the model service's lock, or during the start before the service
// exists) and dropped right after.
#pragma once

#include <brindlet_model/host/program.hpp>
#include <brindlet_model/host/state.hpp>
#include <brindlet_model/value.hpp>

#include <cstdint>
#include <string_view>

namespace brindlet_app_host {

class HostModelProgram final : public brindlet_model::Program {
 public:
  /// The program over `state`, which must outlive it.
  explicit HostModelProgram(brindlet_model::HostState& state) : state_(state) {}

  brindlet_model::HostState& host_state() override { return state_; }

  /// The `host` value as the model holds it (an empty Map before the domain is
  /// registered). This program renders no part of the tree from its state yet, so a
  /// refresh publishes no change of its own; what the commands and tasks change in the
  /// host state reaches participants once the tree is rendered here.
  brindlet_model::Value render_host() override;

  /// Does nothing yet: each session ends its own connection, and the moments that tell
  /// a person why the session ended are not sent from here.
  void end_session(std::string_view person, brindlet_model::EndReason reason, bool via_view_link,
                   std::int64_t now) override;

  /// Drops the open source list (`share.sources`), which nobody watches any more.
  void forget_sources() override;

 private:
  brindlet_model::HostState& state_;
};

}  // namespace brindlet_app_host
