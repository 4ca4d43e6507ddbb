// The door link's video sender: one pipeline unit handed to the doors' video
// sender through the adapter (the unit's bytes as a view of its pool slot,
// the flags word as it is, the errors mapped), beside the baseline of the
// same piece handed to the doors' sender directly. The doors' sender here only
// reads the piece, so the difference is the adapter's own cost.
#include <benchmark/benchmark.h>

#include "brindlet_app_host/bridge/door_link.hpp"
#include "brindlet_media/pool.hpp"

namespace {

namespace bp = brindlet_pipeline;
namespace sink = brindlet_msp_quic::sink;

// Reads what a sink would read first: the piece's size, its first byte and flags.
class ReadingSender final : public sink::VideoSender {
 public:
  std::expected<void, sink::SendError> send(const sink::FramePiece& piece, std::uint32_t flags) override {
    sum_ += piece.bytes.size() + (piece.bytes.empty() ? 0 : piece.bytes[0]) + flags + piece.frame;
    benchmark::DoNotOptimize(sum_);
    return {};
  }

 private:
  std::uint64_t sum_ = 0;
};

bp::RingItem unit_item(std::size_t bytes) {
  static auto pool = brindlet_media::Pool<bp::UnitBuffer>::create({bp::UnitBuffer(bytes, 0x5a)});
  bp::RingItem item;
  item.unit = *pool->take();
  item.length = static_cast<std::uint32_t>(bytes);
  item.capture_us = 1000;
  item.publish_us = 1500;
  item.frame = 7;
  item.first_unit = 1;
  item.completion = 1;
  return item;
}

void BM_DoorVideoSender(benchmark::State& state) {
  bp::RingItem item = unit_item(static_cast<std::size_t>(state.range(0)));
  auto sender = brindlet_app_host::bridge::video_sender(std::make_unique<ReadingSender>());
  const std::uint32_t flags = item.flags();
  for (auto _ : state) {
    auto sent = sender->send(item, flags);
    benchmark::DoNotOptimize(sent);
  }
  item.unit = {};
}

// Baseline: the doors' sender called with a piece made by hand.
void BM_DoorsSenderDirect(benchmark::State& state) {
  bp::RingItem item = unit_item(static_cast<std::size_t>(state.range(0)));
  std::unique_ptr<sink::VideoSender> door = std::make_unique<ReadingSender>();
  const std::uint32_t flags = item.flags();
  for (auto _ : state) {
    sink::FramePiece piece;
    piece.bytes = std::span<const std::uint8_t>(item.unit.get().data(), item.length);
    piece.captured_us = item.capture_us;
    piece.frame = item.frame;
    auto sent = door->send(piece, flags);
    benchmark::DoNotOptimize(sent);
  }
  item.unit = {};
}

BENCHMARK(BM_DoorsSenderDirect)->Arg(8192);
BENCHMARK(BM_DoorVideoSender)->Arg(8192);

}  // namespace
