// The Player's sound intake (read the datagram, check the duplicate table,
// push the packet into the audio output's ring) over 1,000 datagrams of three
// 160-byte payloads each, as the host sends 10 ms Opus packets with two
// redundant copies; beside the baseline, a bare memcpy of each datagram's
// new payload into a ring record and the push of that record into the same
// ring. In the steady state each datagram brings one new packet, so both
// deliver the same packets. A second baseline copies and pushes all three
// payloads of every datagram, the work the intake would do without its
// duplicate table. The rings are drained outside the timing. The goal is the
// intake at 0.6× the baseline's throughput or better.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "brindlet_msp/wire.hpp"
#include "brindlet_player/net/sound_intake.hpp"

namespace {

constexpr std::size_t datagrams = 1000;
constexpr std::size_t payload = 160;

std::vector<std::vector<std::uint8_t>> make_datagrams() {
  std::vector<std::vector<std::uint8_t>> out;
  for (std::size_t s = 0; s < datagrams; ++s) {
    std::vector<std::uint8_t> d(16);
    brindlet_msp::store_u16(d.data(), 2);
    d[2] = 3;
    d[3] = 2;
    brindlet_msp::store_u16(d.data() + 4, static_cast<std::uint16_t>(s + 2));
    brindlet_msp::store_u64(d.data() + 6, 1'000'000 + s * 10'000);
    brindlet_msp::store_u16(d.data() + 14, payload);
    d.insert(d.end(), payload, static_cast<std::uint8_t>(s));
    for (int i = 0; i < 2; ++i) {
      d.push_back(payload & 0xFF);
      d.push_back(0);
      d.insert(d.end(), payload, static_cast<std::uint8_t>(s - 1 - i));
    }
    out.push_back(std::move(d));
  }
  return out;
}

// Times `pass` (one pass over the datagrams into the ring, giving the packets
// it pushed) on a ring of `capacity`, drained between passes off the clock.
template <class Pass>
void time_passes(benchmark::State& state, std::uint64_t capacity, Pass pass) {
  const auto input = make_datagrams();
  auto ring = brindlet_player::audio::PacketRing::create(capacity);
  std::uint64_t pushed = 0;
  for (auto _ : state) {
    pushed += pass(input, ring.producer);
    state.PauseTiming();
    while (ring.consumer.pop()) {
    }
    state.ResumeTiming();
  }
  state.counters["packets"] = static_cast<double>(pushed) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * datagrams));
}

using Datagrams = std::vector<std::vector<std::uint8_t>>;
using Producer = brindlet_player::audio::PacketRing::Producer;

// One payload of datagram `d` at `at` copied into `record` and pushed.
std::uint64_t copy_and_push(brindlet_player::audio::AudioPacket& record, const std::vector<std::uint8_t>& d,
                            std::size_t at, Producer& ring) {
  record.ts_us = 1;
  record.arrived_us = 5;
  record.seq = static_cast<std::uint16_t>(d[4] | d[5] << 8);
  record.len = payload;
  std::memcpy(record.data.data(), d.data() + at, payload);
  return ring.push(record) ? 1 : 0;
}

void BM_SoundIntake(benchmark::State& state) {
  brindlet_player::net::SoundIntake intake;
  brindlet_player::StatsCounters shared;
  time_passes(state, 2 * datagrams, [&](const Datagrams& input, Producer& ring) {
    intake.reset();
    std::uint64_t n = 0;
    for (const auto& d : input) n += intake.take(d, 5, &ring, shared);
    return n;
  });
}
BENCHMARK(BM_SoundIntake);

void BM_BaselineMemcpyPush(benchmark::State& state) {
  brindlet_player::audio::AudioPacket record{};
  time_passes(state, 2 * datagrams, [&](const Datagrams& input, Producer& ring) {
    std::uint64_t n = 0;
    for (const auto& d : input) n += copy_and_push(record, d, 16, ring);
    return n;
  });
}
BENCHMARK(BM_BaselineMemcpyPush);

void BM_BaselineMemcpyAllPayloads(benchmark::State& state) {
  brindlet_player::audio::AudioPacket record{};
  time_passes(state, 4 * datagrams, [&](const Datagrams& input, Producer& ring) {
    std::uint64_t n = 0;
    for (const auto& d : input) {
      for (std::size_t i = 0; i < 3; ++i) n += copy_and_push(record, d, 16 + i * (payload + 2), ring);
    }
    return n;
  });
}
BENCHMARK(BM_BaselineMemcpyAllPayloads);

}  // namespace
