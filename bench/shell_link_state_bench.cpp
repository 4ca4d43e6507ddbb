// The tray state rebuilt from the shell link's replica, as after every record: a host
// copy with 50 people rows and the hosting, share, clips and rewind parts, two
// overrides of the tray's own requests, and a Domains record of five commands; the
// state equals the last one posted, so nothing is posted and every iteration does the
// same work. Against cloning the same value, which the rebuild does once.
#include <benchmark/benchmark.h>

#include <string>

#include "brindlet_shell/link_state.hpp"

namespace {

namespace bm = brindlet_model;
using brindlet_shell::link::LinkState;
using brindlet_shell::link::TrayPost;
using brindlet_shell::link::TrayRequest;

bm::Value map_of(std::initializer_list<std::pair<const char*, bm::Value>> items) {
  bm::Map m;
  for (const auto& [k, v] : items) m[k] = v;
  return bm::Value(std::move(m));
}

bm::Value host_value() {
  bm::Rows people;
  for (int i = 0; i < 50; ++i) {
    const std::string id = "p" + std::to_string(1000 + i);
    people.push(id, map_of({{"id", bm::Value(id)},
                            {"name", bm::Value("Person number " + std::to_string(i))},
                            {"came_by", bm::Value("link")},
                            {"level", bm::Value("watch_only")},
                            {"controls_off", bm::Value(false)},
                            {"joined_at", bm::Value(std::int64_t{1765700000000} + i)}}));
  }
  return map_of({{"hosting", map_of({{"scope", bm::Value("everyone")},
                                     {"because", map_of({{"kind", bm::Value("app")}, {"name", bm::Value("Chess")}})}})},
                 {"people", bm::Value(std::move(people))},
                 {"share", map_of({{"state", map_of({{"kind", bm::Value("live")}})},
                                   {"sign", map_of({{"mode", bm::Value("corner")}})}})},
                 {"clips", map_of({{"held_s", bm::Value(std::int64_t{30})}, {"recording", bm::Value(true)}})},
                 {"rewind", map_of({{"on", bm::Value(true)}})}});
}

LinkState prepared() {
  LinkState s([](TrayPost) { return true; });
  s.linked = true;
  (void)s.replica.take(bm::ModelRecord::Domains{2, {bm::DomainHeader{"host", 1, {}, {},
                                                                      {"hosting.set", "hosting.step_down", "link.copy",
                                                                       "clip.make", "rewind.clear"},
                                                                      {}, {}}}},
                       0);
  (void)s.replica.take(bm::ModelRecord::Snapshot{"host", 4, bm::Shared<bm::Value>(host_value())}, 0);
  s.send_tray_request(TrayRequest{"hosting.set", map_of({{"scope", bm::Value("only_me")}}), std::nullopt,
                                  std::pair{std::string("hosting.scope"), bm::Value("only_me")}, 0});
  s.send_tray_request(TrayRequest{"hosting.set", map_of({{"scope", bm::Value("off")}}), std::nullopt,
                                  std::pair{std::string("people.p1010.level"), bm::Value("controller")}, 0});
  return s;
}

void BM_PublishTray(benchmark::State& state) {
  LinkState s = prepared();
  s.publish_tray({});
  for (auto _ : state) {
    s.publish_tray({});
    benchmark::DoNotOptimize(s.last_posted);
  }
}
BENCHMARK(BM_PublishTray);

void BM_CloneHostValue(benchmark::State& state) {
  const bm::Value value = host_value();
  for (auto _ : state) {
    bm::Value copy = value;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CloneHostValue);

}  // namespace
