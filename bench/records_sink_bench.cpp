// The records sink's send path beside its baseline, in one binary (items/s:
// records per second):
// - `RecordsSink::send` of 64-byte records on a reliable stream track: session
//   and track checks, the byte budget (with one, and without), the sequence,
//   framing, the push onto the track's records channel;
// - the baseline: the same framed records built and pushed onto the same
//   kind of channel bare.
// Both drain their channel every 256 records, outside the timing.
//
// With a budget the sink is given the time read once for each 256 records
// sent together, as a flush of a participant's queued records would give it
// (the reading is timed); `ClockPerRecord` lets the sink read the clock for
// every record instead.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "brindlet_media/clock.hpp"
#include "brindlet_msp/wire.hpp"
#include "brindlet_msp_quic/records_sink.hpp"

namespace {

using brindlet_msp_quic::TrySend;
using brindlet_msp_quic::session::RecordsChannel;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t payload_size = 64;
constexpr std::size_t batch = 256;

void drain(RecordsChannel::Receiver& rx, boost::asio::io_context& io) {
  while (rx.try_recv()) {
  }
  io.poll();
}

// How the sink learns the budget's time.
enum class Time { GivenPerBatch, ClockPerRecord };

// `budget`: the track has a byte budget (worked out on every record, never
// refusing); without one, records pass unmetered.
void records_sink_send(benchmark::State& state, bool budget, Time time = Time::GivenPerBatch) {
  boost::asio::io_context io;
  auto shared = std::make_shared<brindlet_msp_quic::session::SessionShared>(io.get_executor(),
                                                                            brindlet_msp_quic::DoorLimits::none());
  brindlet_msp_quic::session::LiveTrack track;
  track.name = "model.state";
  track.number = 1;
  track.track_class = brindlet_msp::TrackClass::records;
  track.reliability = brindlet_msp::Reliability::reliable_ordered;
  (void)shared->live.add(track);
  auto sender = std::make_shared<brindlet_msp_quic::session::RecordsSender>();
  sender->track = 1;
  sender->reliability = brindlet_msp::Reliability::reliable_ordered;
  // A budget far above what the loop spends, so the budget is worked out on
  // every record but never refuses.
  if (budget) brindlet_msp_quic::sink::set_budget(sender->budget, 4'000'000'000u, 1u << 24, 0);
  auto [tx, rx] = RecordsChannel::make(io.get_executor(), batch + 1);
  sender->stream = tx;
  brindlet_msp_quic::sink::RecordsSink sink(shared, sender);
  const Bytes payload(payload_size, 0x5a);
  std::uint64_t t = 0;
  for (auto _ : state) {
    state.PauseTiming();
    drain(rx, io);
    state.ResumeTiming();
    if (time == Time::ClockPerRecord) {
      for (std::size_t i = 0; i < batch; ++i) {
        auto r = sink.send(brindlet_msp_quic::sink::OutRecord{payload, 2, 1, ++t});
        benchmark::DoNotOptimize(r);
      }
    } else {
      const std::uint64_t now = brindlet_media::now_us();
      for (std::size_t i = 0; i < batch; ++i) {
        auto r = sink.send(brindlet_msp_quic::sink::OutRecord{payload, 2, 1, ++t}, now);
        benchmark::DoNotOptimize(r);
      }
    }
  }
  if (sender->dropped.load() != 0) state.SkipWithError("the budget refused records");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch));
}

void BM_RecordsSinkSend(benchmark::State& state) { records_sink_send(state, true); }
void BM_RecordsSinkSendNoBudget(benchmark::State& state) { records_sink_send(state, false); }
void BM_RecordsSinkSendClockPerRecord(benchmark::State& state) {
  records_sink_send(state, true, Time::ClockPerRecord);
}

void BM_Baseline_BareChannelPush(benchmark::State& state) {
  boost::asio::io_context io;
  auto [tx, rx] = RecordsChannel::make(io.get_executor(), batch + 1);
  const Bytes payload(payload_size, 0x5a);
  std::uint64_t t = 0;
  std::uint16_t sequence = 0;
  for (auto _ : state) {
    state.PauseTiming();
    drain(rx, io);
    state.ResumeTiming();
    for (std::size_t i = 0; i < batch; ++i) {
      Bytes framed(4 + 16 + payload.size());
      std::uint8_t* p = framed.data();
      brindlet_msp::store_u32(p, static_cast<std::uint32_t>(16 + payload.size()));
      brindlet_msp::store_u16(p + 4, 1);
      p[6] = 4;
      p[7] = 1;
      p[8] = 2;
      p[9] = 0;
      brindlet_msp::store_u16(p + 10, sequence++);
      brindlet_msp::store_u64(p + 12, ++t);
      std::memcpy(p + 20, payload.data(), payload.size());
      auto r = tx.try_send(std::move(framed));
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch));
}

BENCHMARK(BM_RecordsSinkSend);
BENCHMARK(BM_RecordsSinkSendNoBudget);
BENCHMARK(BM_RecordsSinkSendClockPerRecord);
BENCHMARK(BM_Baseline_BareChannelPush);

}  // namespace

BENCHMARK_MAIN();
