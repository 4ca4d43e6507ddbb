// One turn of the Player's input sender with both lanes full (48 key entries
// reliable, 48 motion-sensor entries latest): `InputSender::send_pending`
// encoding two records and handing them to the input channel (the lanes are
// filled and the channel drained outside the timing). The baseline is
// the bare encoder writing the same 96 entries into two record buffers. Goal:
// at least 0.8x of the baseline's throughput.
#include <benchmark/benchmark.h>

#include <array>

#include <boost/asio/io_context.hpp>

#include "brindlet_player/input/queue.hpp"

namespace {

namespace in = brindlet_msp::input;
using brindlet_player::InputLane;

constexpr std::uint32_t first_key = 4;  // A

std::array<brindlet_player::PendingInput, InputLane::capacity> sensors() {
  std::array<brindlet_player::PendingInput, InputLane::capacity> out;
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = in::PadMotion{static_cast<std::uint8_t>(i % 4), 2, 0.5F * static_cast<float>(i), -1.0F, 9.81F};
  }
  return out;
}

void BM_SendPending(benchmark::State& state) {
  boost::asio::io_context io;
  auto [tx, rx] = brindlet_msp_quic::BoundedChannel<brindlet_player::InputPacketOut>::make(
      io.get_executor(), brindlet_player::capacity::input);
  brindlet_player::InputQueue queue;
  const auto latest = sensors();
  std::uint64_t now = 1;
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Filling the lanes and the net thread's taking of the records are not
    // the sender's work: only `send_pending` is timed.
    state.PauseTiming();
    while (auto packet = rx.try_recv()) bytes += packet->bytes.size();
    (void)io.poll();  // the channel's wake-ups, run as the net thread's runtime would
    for (std::uint32_t i = 0; i < InputLane::capacity / 2; ++i) {
      queue.key(first_key + i, true, {});
      queue.key(first_key + i, false, {});
    }
    for (const auto& entry : latest) queue.push(entry);
    state.ResumeTiming();
    brindlet_player::InputSender::send_pending(queue, tx, ++now);
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 2 * InputLane::capacity);
}
BENCHMARK(BM_SendPending);

void BM_BareEncoder(benchmark::State& state) {
  std::array<brindlet_player::PendingInput, InputLane::capacity> keys;
  for (std::uint32_t i = 0; i < InputLane::capacity / 2; ++i) {
    const auto pc = *brindlet_player::pc_key_for(first_key + i);
    keys[2 * i] = in::Key{false, 0, pc.vk, pc.scan};
    keys[2 * i + 1] = in::Key{true, 0, pc.vk, pc.scan};
  }
  const auto latest = sensors();
  brindlet_msp::InputPacket reliable;
  brindlet_msp::InputPacket lossy;
  std::uint32_t sequence = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    // The same pause as the sender's run, so that both carry its cost.
    state.PauseTiming();
    benchmark::DoNotOptimize(bytes);
    state.ResumeTiming();
    ++sequence;
    reliable.start(sequence, sequence);
    for (const auto& entry : keys) (void)brindlet_msp::wire::encode_input_record(reliable, entry);
    bytes += reliable.finish().size();
    ++sequence;
    lossy.start(sequence, sequence);
    for (const auto& entry : latest) (void)brindlet_msp::wire::encode_input_record(lossy, entry);
    bytes += lossy.finish().size();
    benchmark::DoNotOptimize(reliable.bytes.data());
    benchmark::DoNotOptimize(lossy.bytes.data());
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 2 * InputLane::capacity);
}
BENCHMARK(BM_BareEncoder);

}  // namespace


