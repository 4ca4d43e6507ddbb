// The `host` domain's value rendered from the host state (`Program::render_host`).
//
// The root holds `computer`, `hosting`, `reach`, `share`, `people`,
// `recently_removed` and `links` always, and `defaults`, `rewind`, `clips`, `marks`,
// `settings`, `permissions`, `server` and `apps` each while the host state holds its
// part (the lists of programs only while someone looks). Rendering copies out of the host
// state alone: it does no I/O, calls no platform operation and changes nothing, so
// the refresh that runs after nearly every change stays cheap, and a refresh with
// nothing changed renders a value equal to the one the model holds.
#pragma once

#include <brindlet_model/host/state.hpp>
#include <brindlet_model/value.hpp>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace brindlet_app_host {

/// `hosting`: {`scope`, `ended_by_itself`, `because` {`kind` "squad", `id`, `name`}
/// while hosting was turned on for a squad}.
brindlet_model::Value render_hosting(const brindlet_model::Hosting& hosting);

/// `share`: {`source` while one is chosen, `state`, `receiving`, `sound` {`mode`,
/// `apps`}, `sources` while the list is held open, `sign` {`mode`,
/// `kept_out_of_picture`, `attached`}, `encoder` once known}.
brindlet_model::Value render_share(const brindlet_model::HostState& state);

/// Everything the `host` value is rendered from, as references into the host state.
/// The rendering reads the state only through these, so two states whose inputs are
/// equal render equal values.
struct HostRenderInputs {
  const brindlet_model::Computer& computer;
  const std::string& name;
  const brindlet_model::Update& update;
  const brindlet_model::Hosting& hosting;
  const brindlet_model::ReachMode& reach_mode;
  const std::optional<brindlet_model::ReachVerdict>& reach_verdict;
  const brindlet_model::Share& share;
  const brindlet_model::SignMode& sign_mode;
  const brindlet_model::Sign& sign;
  const std::optional<brindlet_model::SettingsRecord>& settings;
  const std::vector<brindlet_model::PersonRow>& people;
  const std::map<std::string, brindlet_model::PersonReading, std::less<>>& readings;
  const std::vector<brindlet_model::RecentlyRemoved>& recently_removed;
  const brindlet_model::ViewLink& view_link;
  const std::vector<brindlet_model::EarlierLink>& earlier_links;
  const std::optional<brindlet_model::Defaults>& defaults;
  const std::optional<brindlet_model::RewindRecord>& rewind;
  const std::optional<brindlet_model::ClipsRecord>& clips;
  const std::optional<brindlet_model::MarksSettings>& marks;
  const std::optional<std::vector<brindlet_model::PermissionItem>>& permissions;
  const std::optional<brindlet_model::ServerRecord>& server;
  const std::optional<brindlet_model::AppLists>& apps;

  [[nodiscard]] static HostRenderInputs of(const brindlet_model::HostState& state);

  [[nodiscard]] auto tie() const {
    return std::tie(computer, name, update, hosting, reach_mode, reach_verdict, share, sign_mode, sign, settings,
                    people, readings, recently_removed, view_link, earlier_links, defaults, rewind, clips, marks,
                    permissions, server, apps);
  }
};

/// The root of the `host` value.
brindlet_model::Value render_host(const HostRenderInputs& inputs);
brindlet_model::Value render_host(const brindlet_model::HostState& state);

/// Step 2 of the refresh for a host program: renders and sets the `host` domain,
/// unless the inputs equal those of the value it set last and the domain still holds
/// that value's revision. Most refreshes change nothing, and comparing the inputs
/// costs a fraction of rendering a whole tree to find it equal. What it keeps lives
/// in the host state (`host_rendered`), since the programs over it are short-lived.
void refresh_host_domain(brindlet_model::HostState& state);

}  // namespace brindlet_app_host
