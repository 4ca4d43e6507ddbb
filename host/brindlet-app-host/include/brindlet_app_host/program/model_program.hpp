// The host program as the model sees it: one `brindlet_model::Program` over the host
// state, for every call that hands the model the program (`Model::run_record`,
// `Program::refresh_model`, `Program::refresh_sources`, the people operations).
//
// Made over a host state that lives elsewhere (the start's, or the model service's),
// it holds a reference and nothing else, so it is made where it is needed (under the
// model service's lock, or during the start before the service exists) and dropped
// right after. Made with `owning`, it keeps the host state itself, for a model
// service that owns the program and reaches the state only through it.
#pragma once

#include <brindlet_model/host/program.hpp>
#include <brindlet_model/host/state.hpp>
#include <brindlet_model/value.hpp>

#include <cstdint>
#include <memory>
#include <string_view>

namespace brindlet_app_host {

class HostModelProgram final : public brindlet_model::Program {
 public:
  /// The program over `state`, which must outlive it.
  explicit HostModelProgram(brindlet_model::HostState& state) : state_(state) {}

  /// A program that keeps `state` (as `build_model` gives it) for its whole life.
  [[nodiscard]] static std::unique_ptr<HostModelProgram> owning(brindlet_model::HostState state);

  brindlet_model::HostState& host_state() override { return state_; }

  /// The `host` value rendered from the host state (`render_host`).
  brindlet_model::Value render_host() override;

  /// Renders the `host` value only when something it is rendered from has changed
  /// (`refresh_host_domain`).
  void refresh_host() override;

  /// The `session` value: the connected people's live rows, then the kept entries of
  /// people not connected (`render_session` at the wall clock's time).
  brindlet_model::Value render_session() override;

  /// Keeps the entry that tells the person why the host ended the session and tells
  /// the person so (`brindlet_app_host::end_session`). The session itself is closed by
  /// the executor, which the caller's `EndSessions` outcome reaches.
  void end_session(std::string_view person, brindlet_model::EndReason reason, bool via_view_link,
                   std::int64_t now) override;

  /// Drops the open source list (`share.sources`), which nobody watches any more.
  void forget_sources() override;

 private:
  /// Set only for a program made with `owning`: the state `state_` refers to.
  std::unique_ptr<brindlet_model::HostState> owned_;
  brindlet_model::HostState& state_;
};

}  // namespace brindlet_app_host
