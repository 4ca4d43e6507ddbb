// What the Player's interface reads every frame: its own session view, taken from a
// session domain of one row with four pending overrides (`Replica::domain`, then
// `SessionView::from_value` through `my_session`), against a plain copy of the same
// domain value, the least any reader of a copy with overrides written in must do.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "brindlet_model/replica.hpp"
#include "brindlet_player/model.hpp"

namespace {

namespace bm = brindlet_model;
using bm::Map;
using bm::Value;

Value session_domain() {
  Map row{
      {"id", Value("p-17")},
      {"target", Value(Map{{"owner", Value("Owner of the computer")}, {"computer", Value("The shared desk")}})},
      {"phase", Value("playing")},
      {"level", Value("controller")},
      {"controls_off", Value(false)},
      {"may_ask", Value(bm::List{Value("mouse_and_keys"), Value("point_and_draw")})},
      {"point_and_draw", Value(false)},
      {"came_by", Value("friend")},
      {"route", Value("direct")},
      {"delay_ms", Value(18)},
      {"slow", Value(false)},
      {"rewind", Value(Map{{"length_s", Value(30)}, {"clips", Value(true)}})},
      {"sound", Value(true)},
      {"clipboard", Value(true)},
      {"microphone", Value(Map{{"on", Value(true)}, {"heard", Value(true)}})},
      {"source_size", Value(Map{{"width", Value(2560)}, {"height", Value(1440)}})},
  };
  bm::Rows rows;
  rows.push("p-17", Value(std::move(row)));
  return Value(Map{{"sessions", Value(std::move(rows))}});
}

void BM_PlainCopy(benchmark::State& state) {
  const Value domain = session_domain();
  for (auto _ : state) {
    Value copy = domain;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_PlainCopy);

void BM_DomainAndSessionView(benchmark::State& state) {
  bm::Replica replica;
  replica.domains["session"] = bm::ReplicaDomain{{""}, session_domain(), 7};
  const auto at = [](const char* field) { return bm::Path{"sessions", "p-17", field}; };
  replica.pending_overrides = {
      bm::PendingOverride{std::nullopt, "session", at("controls_off"), Value(true), 1},
      bm::PendingOverride{std::nullopt, "session", at("level"), Value("mouse_and_keys"), 2},
      bm::PendingOverride{std::nullopt, "session", at("point_and_draw"), Value(true), 3},
      bm::PendingOverride{9, "session", at("clipboard"), Value(false), 4},
  };
  for (auto _ : state) {
    auto view = brindlet_player::my_session(replica);
    if (!view || !view->controls_off) std::abort();
    benchmark::DoNotOptimize(view);
  }
}
BENCHMARK(BM_DomainAndSessionView);

}  // namespace
