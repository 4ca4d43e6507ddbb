#include "brindlet_app_host/program/render_host.hpp"

#include <brindlet_model/enums.hpp>

#include <utility>

namespace brindlet_app_host {

namespace bm = brindlet_model;

namespace {

bm::Value render_reach(const bm::HostState& state) {
  bm::Map reach;
  reach.emplace("mode", bm::to_value(state.reach_mode));
  if (state.reach_verdict) reach.emplace("verdict", bm::to_value(*state.reach_verdict));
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
  return bm::Value(bm::Map{{"mode", share.sound.to_value()}, {"apps", bm::Value(std::move(apps))}});
}

bm::Value render_sources(const bm::SourceList& sources) {
  bm::Map map;
  map.emplace("screens", bm::SourceEntry::rows(sources.screens));
  map.emplace("windows", bm::SourceEntry::rows(sources.windows));
  if (sources.windows_unavailable) map.emplace("windows_unavailable", bm::to_value(*sources.windows_unavailable));
  return bm::Value(std::move(map));
}

bm::Value render_sign(const bm::HostState& state) {
  // The sign shows only while someone watches, or always.
  return bm::Value(bm::Map{{"mode", bm::to_value(state.sign_mode)},
                           {"kept_out_of_picture", bm::to_value(state.sign.kept_out_of_picture)},
                           {"attached", bm::Value(state.sign.attached)}});
}

}  // namespace

bm::Value render_hosting(const bm::Hosting& hosting) {
  bm::Map map;
  map.emplace("scope", bm::to_value(hosting.scope));
  map.emplace("ended_by_itself", bm::Value(hosting.ended_by_itself));
  if (hosting.because) {
    map.emplace("because", bm::Value(bm::Map{{"kind", bm::Value("squad")},
                                             {"id", bm::Value(hosting.because->id)},
                                             {"name", bm::Value(hosting.because->name)}}));
  }
  return bm::Value(std::move(map));
}

bm::Value render_share(const bm::HostState& state) {
  const bm::Share& share = state.share;
  bm::Map map;
  if (share.source) map.emplace("source", share.source->to_value());
  map.emplace("state", share.state.to_value());
  map.emplace("receiving", bm::Value(share.receiving));
  map.emplace("sound", render_sound(share));
  if (share.sources) map.emplace("sources", render_sources(*share.sources));
  map.emplace("sign", render_sign(state));
  if (share.encoder) map.emplace("encoder", share.encoder->to_value());
  return bm::Value(std::move(map));
}

bm::Value render_host(const bm::HostState& state) {
  bm::Map root;
  root.emplace("computer", state.computer.to_value(state.name, state.update));
  root.emplace("hosting", render_hosting(state.hosting));
  root.emplace("reach", render_reach(state));
  root.emplace("share", render_share(state));
  if (state.settings) root.emplace("settings", state.settings->to_value(state.people));
  return bm::Value(std::move(root));
}

}  // namespace brindlet_app_host
