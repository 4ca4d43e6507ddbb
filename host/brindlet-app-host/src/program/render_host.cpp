/*
 * Renders the host state into the value tree of the model's `host` domain and skips the work when
 * nothing has changed. HostRenderInputs::of() gathers the parts of the state that matter,
 * render_host() builds the tree from them, and refresh_host_domain() puts the tree into the model
 * and keeps a copy of the inputs with the domain's revision. Renderers should read only these
 * inputs: a value taken from elsewhere would escape the comparison, and its change would not be
 * rendered. Most optional parts are left out as keys when absent, not written as empty values.
 */
#include "brindlet_app_host/program/render_host.hpp"

#include <brindlet_model/enums.hpp>

#include <any>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace brindlet_app_host {

namespace bm = brindlet_model;

namespace {

bm::Value render_reach(const HostRenderInputs& in) {
  bm::Map reach;
  reach.emplace("mode", bm::to_value(in.reach_mode));
  // Without a verdict the key is missing, so a reader can tell "not known" from any real verdict.
  if (in.reach_verdict) reach.emplace("verdict", bm::to_value(*in.reach_verdict));
  return bm::Value(std::move(reach));
}

bm::Value render_sound(const bm::Share& share) {
  bm::Rows apps;
  apps.reserve(share.sound_apps.size());
  for (const bm::SoundApp& app : share.sound_apps) {
    // Keys in byte order, each placed at the end without a search.
    bm::Map row;
    row.emplace_hint(row.end(), "id", bm::Value(app.id));
    row.emplace_hint(row.end(), "name", bm::Value(app.name));
    row.emplace_hint(row.end(), "playing", bm::Value(app.playing));
    apps.push(app.id, bm::Value(std::move(row)));
  }
  // Placed one by one: an initializer list would copy every row.
  bm::Map sound;
  // "apps" sorts before "mode", which is what makes the end the right hint; a new key has to go in
  // at its sorted place.
  sound.emplace_hint(sound.end(), "apps", bm::Value(std::move(apps)));
  sound.emplace_hint(sound.end(), "mode", share.sound.to_value());
  return bm::Value(std::move(sound));
}

bm::Value render_sources(const bm::SourceList& sources) {
  bm::Map map;
  map.emplace("screens", bm::SourceEntry::rows(sources.screens));
  map.emplace("windows", bm::SourceEntry::rows(sources.windows));
  // The reason stands beside the two lists and does not replace them: "windows" is written even
  // when it is set.
  if (sources.windows_unavailable) map.emplace("windows_unavailable", bm::to_value(*sources.windows_unavailable));
  return bm::Value(std::move(map));
}

bm::Value render_sign(const HostRenderInputs& in) {
  // The sign shows only while someone watches, or always.
  return bm::Value(bm::Map{{"mode", bm::to_value(in.sign_mode)},
                           {"kept_out_of_picture", bm::to_value(in.sign.kept_out_of_picture)},
                           {"attached", bm::Value(in.sign.attached)}});
}

}  // namespace

bm::Value render_hosting(const bm::Hosting& hosting) {
  bm::Map map;
  map.emplace("scope", bm::to_value(hosting.scope));
  map.emplace("ended_by_itself", bm::Value(hosting.ended_by_itself));
  if (hosting.because) {
    // The kind is always the word "squad"; only the id and the name come from the cause itself.
    map.emplace("because", bm::Value(bm::Map{{"kind", bm::Value("squad")},
                                             {"id", bm::Value(hosting.because->id)},
                                             {"name", bm::Value(hosting.because->name)}}));
  }
  return bm::Value(std::move(map));
}

namespace {

// Builds the `share` subtree. Source, source list and encoder appear only while they are set,
// while state, receiving, sound and sign are always there. The sign is placed under `share`
// although its mode and state are separate inputs, which is why all the inputs are passed in.
bm::Value render_share(const HostRenderInputs& in) {
  const bm::Share& share = in.share;
  bm::Map map;
  if (share.source) map.emplace("source", share.source->to_value());
  map.emplace("state", share.state.to_value());
  map.emplace("receiving", bm::Value(share.receiving));
  map.emplace("sound", render_sound(share));
  if (share.sources) map.emplace("sources", render_sources(*share.sources));
  map.emplace("sign", render_sign(in));
  if (share.encoder) map.emplace("encoder", share.encoder->to_value());
  return bm::Value(std::move(map));
}

// `Rows` of records with an `id` and a `to_value`, keyed by that id, in order.
template <typename T>
bm::Value rows_by_id(const std::vector<T>& items) {
  bm::Rows rows;
  rows.reserve(items.size());
  // The id is both the key of the row and the link to its record, and the order of the items is
  // kept.
  for (const T& item : items) rows.push(item.id, item.to_value());
  return bm::Value(std::move(rows));
}

// `links`: the view link while it lives (never its address) and the old links.
bm::Value render_links(const HostRenderInputs& in) {
  bm::Map links;
  // "old" is written even when there are no earlier links, as empty rows, while "view" appears
  // only while the link exists. The two are added in sorted order to suit the hint at the end.
  links.emplace_hint(links.end(), "old", rows_by_id(in.earlier_links));
  if (in.view_link.exists()) links.emplace_hint(links.end(), "view", in.view_link.to_value());
  return bm::Value(std::move(links));
}

// The inputs as values, kept between refreshes.
using KeptInputs = decltype(std::apply(
    [](const auto&... input) { return std::tuple<std::remove_cvref_t<decltype(input)>...>(input...); },
    std::declval<HostRenderInputs>().tie()));

// What the last rendering was made from, and the revision the domain had right after it was
// stored.
struct RenderedHost {
  KeptInputs inputs;
  std::uint64_t rev = 0;
};

}  // namespace

HostRenderInputs HostRenderInputs::of(const bm::HostState& state) {
  // The values are matched to the members by position, so this order must follow the declaration.
  // An input added to the struct also has to be part of tie(), or a change to it would not cause a
  // new rendering.
  return HostRenderInputs{state.computer,      state.name,         state.update,           state.hosting,
                          state.reach_mode,    state.reach_verdict, state.share,           state.sign_mode,
                          state.sign,          state.settings,      state.people,          state.readings,
                          state.recently_removed, state.view_link,  state.earlier_links,   state.defaults,
                          state.rewind,        state.clips,         state.marks,           state.permissions,
                          state.server,        state.apps};
}

bm::Value render_share(const bm::HostState& state) { return render_share(HostRenderInputs::of(state)); }

bm::Value render_host(const HostRenderInputs& in) {
  bm::Map root;
  root.emplace("computer", in.computer.to_value(in.name, in.update));
  root.emplace("hosting", render_hosting(in.hosting));
  root.emplace("reach", render_reach(in));
  root.emplace("share", render_share(in));
  // The settings are rendered together with the people, so a change in the people can change this
  // subtree as well as the one below.
  if (in.settings) root.emplace("settings", in.settings->to_value(in.people));
  root.emplace("people", bm::PersonRow::rows(in.people, in.readings));
  root.emplace("recently_removed", rows_by_id(in.recently_removed));
  root.emplace("links", render_links(in));
  if (in.defaults) root.emplace("defaults", in.defaults->to_value());
  if (in.rewind) root.emplace("rewind", in.rewind->to_value());
  if (in.clips) root.emplace("clips", in.clips->to_value());
  if (in.marks) root.emplace("marks", in.marks->to_value());
  if (in.permissions) root.emplace("permissions", bm::PermissionItem::subtree(*in.permissions));
  if (in.server) root.emplace("server", in.server->to_value());
  if (in.apps) root.emplace("apps", in.apps->to_value());
  return bm::Value(std::move(root));
}

bm::Value render_host(const bm::HostState& state) { return render_host(HostRenderInputs::of(state)); }

// Renders the domain again unless the kept inputs and the revision both still match. Does nothing
// when the model has no `host` domain.
void refresh_host_domain(bm::HostState& state) {
  const HostRenderInputs inputs = HostRenderInputs::of(state);
  const bm::Domain* domain = state.model.domain("host");
  if (domain == nullptr) return;
  // On the first call nothing is kept, the cast gives null and the tree is rendered. Equal inputs
  // are not enough: if revision 8 was kept and the domain is now at 9, something else has touched
  // it and it is rendered again.
  if (const auto* kept = std::any_cast<RenderedHost>(&state.host_rendered);
      kept != nullptr && kept->rev == domain->rev && kept->inputs == inputs.tie()) {
    return;
  }
  state.model.set_value("host", render_host(inputs));
  // The revision is read after set_value(), so that it includes this write; the earlier one could
  // make the next comparison fail for no reason. The domain pointer from above is used again here,
  // so set_value() must leave the domain where it is.
  state.host_rendered = RenderedHost{KeptInputs(inputs.tie()), domain->rev};
}

}  // namespace brindlet_app_host
