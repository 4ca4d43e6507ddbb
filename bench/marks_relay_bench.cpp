// The marks hub relaying one stroke piece beside its baseline, in one binary
// (items/s: pieces relayed per second):
// - `MarksHub::accept_stroke` of a 512-point piece (first and last) from one
//   session to 20 peers whose outlets copy each record they take: history upkeep
//   (the 50,000-point trim runs all along), one encoding, the queue of each peer
//   and the send into its outlet;
// - the baseline: `MarkMessage::encode` of the same piece and 20 copies of the body;
// - `MarksFamily::accept_records` of the same piece as a viewer's record: decoding,
//   the rights and budget checks, renumbering and the hub's relay as above. The
//   drawer's budgets are made unlimited, so that every piece is relayed.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "brindlet_marks/families.hpp"
#include "brindlet_marks/hub.hpp"

namespace {

using namespace brindlet_marks;

constexpr std::size_t peer_count = 20;

/// An outlet that copies every record into a buffer of its own, as a transport would.
class CopyingSender final : public brindlet_pipeline::RecordsSender {
 public:
  CopyingSender() { buffer_.reserve(4096); }
  std::expected<void, brindlet_pipeline::OutletError> send(const brindlet_pipeline::TrackRecord& r) override {
    buffer_.assign(r.body.begin(), r.body.end());
    benchmark::DoNotOptimize(buffer_.data());
    return {};
  }

 private:
  std::vector<std::uint8_t> buffer_;
};

Stroke make_piece() {
  Stroke s;
  for (std::uint16_t i = 0; i < max_piece_points; ++i) {
    s.points.push_back(StrokePoint{static_cast<std::uint16_t>(i * 97), static_cast<std::uint16_t>(i * 31), 128, 8});
  }
  s.start = 1'000'000;
  s.first = true;
  s.last = true;
  return s;
}

void hub_relay(benchmark::State& state) {
  MarksHub hub;
  hub.set_person("drawer", "drawer", "Drawer");
  hub.persons.at("drawer").right = MarkRight::may_draw;
  const SessionId sender{1000};
  hub.peer_entry(sender).person = "drawer";
  for (std::uint64_t i = 0; i < peer_count; ++i) {
    hub.peer_entry(SessionId{i}).marks_outlet = PeerOutlet{std::make_unique<CopyingSender>(), "marks"};
  }
  Stroke piece = make_piece();
  piece.slot = hub.persons.at("drawer").slot;
  std::uint32_t id = 1;
  for (auto _ : state) {
    piece.id = id++;
    hub.accept_stroke(piece, sender);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * (stroke_head_bytes + point_bytes * max_piece_points) * peer_count);
}

void encode_and_copy(benchmark::State& state) {
  Stroke piece = make_piece();
  std::vector<std::vector<std::uint8_t>> copies(peer_count, std::vector<std::uint8_t>(4096));
  std::uint32_t id = 1;
  for (auto _ : state) {
    piece.id = id++;
    const std::vector<std::uint8_t> body = MarkMessage(piece).encode();
    for (auto& copy : copies) {
      std::memcpy(copy.data(), body.data(), body.size());
      benchmark::DoNotOptimize(copy.data());
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * (stroke_head_bytes + point_bytes * max_piece_points) * peer_count);
}

void family_accept(benchmark::State& state) {
  auto shared = std::make_shared<SharedMarksHub>();
  MarksFamily family(shared);
  const SessionId sender{1000};
  shared->with([&](MarksHub& hub) {
    hub.set_person("drawer", "drawer", "Drawer");
    MarkPerson& drawer = hub.persons.at("drawer");
    drawer.right = MarkRight::may_draw;
    drawer.points = TokenBucket{1e18, 0, 1e18, 0};
    drawer.strokes = TokenBucket{1e18, 0, 1e18, 0};
    hub.peer_entry(sender).person = "drawer";
    for (std::uint64_t i = 0; i < peer_count; ++i) {
      hub.peer_entry(SessionId{i}).marks_outlet = PeerOutlet{std::make_unique<CopyingSender>(), "marks"};
    }
  });
  const auto track = *brindlet_pipeline::TrackName::parse("marks");
  Stroke piece = make_piece();
  std::vector<std::uint8_t> body = MarkMessage(piece).encode();
  std::uint32_t id = 1;
  for (auto _ : state) {
    // The viewer's own stroke id, as a viewer numbers its strokes.
    const std::uint32_t own = id++;
    std::memcpy(body.data(), &own, sizeof own);
    benchmark::DoNotOptimize(family.accept_records(sender, track, {body, 1, 1, 0}));
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * (stroke_head_bytes + point_bytes * max_piece_points) * peer_count);
}

}  // namespace

BENCHMARK(hub_relay);
BENCHMARK(encode_and_copy);
BENCHMARK(family_accept);
