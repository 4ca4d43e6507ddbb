// Sealed units of 64 KiB on a track stream, both ways, beside the bare seal:
//   reading: `wire::read_unit` over a stream that hands out 8 KiB reads (as a
//       QUIC stream does), against `SealReceiver::open_stream_unit` on the
//       same units plus one copy of each (the copy a stream read makes);
//   writing: `wire::write_unit` to a stream that takes the bytes at once,
//       against `SealSender::seal_stream_record` into a buffer kept between units.
// A batch is 64 units in one coroutine (one spawn per batch); records streams
// open in strict order, so each batch starts with a fresh receiving half.
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <memory>
#include <span>
#include <utility>  // before Asio: its awaitable.hpp uses std::exchange
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "brindlet_msp/seal.hpp"
#include "brindlet_msp/wire.hpp"
#include "brindlet_reach/track_stream.hpp"

namespace {

namespace wire = brindlet_reach::wire;
namespace msp = brindlet_msp;

constexpr std::size_t unit_body = 64 * 1024;
constexpr int batch = 64;
constexpr std::array<std::uint8_t, 4> header = {9, 0, 6, 0};

msp::SessionSecret bench_secret() {
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 13 + 5);
  return msp::SessionSecret(bytes);
}

// The host's side of a stream of `batch` sealed units after the header.
std::vector<std::uint8_t> sealed_stream() {
  auto host = msp::SessionSeal::create(bench_secret());
  std::vector<std::uint8_t> out(header.begin(), header.end());
  const std::vector<std::uint8_t> body(unit_body, 0x5c);
  std::vector<std::uint8_t> unit(unit_body + 28);
  for (int i = 0; i < batch; ++i) {
    auto n = host->sending.seal_stream_record(header, body, unit);
    if (!n) std::abort();
    out.insert(out.end(), unit.begin(), unit.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  return out;
}

// Hands out the bytes in reads of at most 8 KiB.
class MemoryRecv final : public wire::RecvStream {
 public:
  explicit MemoryRecv(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  wire::Task<wire::StreamRead> read(std::span<std::uint8_t> out, wire::Clock::time_point) override {
    if (at_ >= bytes_.size()) co_return wire::StreamRead{wire::StreamRead::Status::End, 0, {}};
    const std::size_t n = std::min(out.size(), bytes_.size() - at_);
    std::memcpy(out.data(), bytes_.data() + at_, n);
    at_ += n;
    co_return wire::StreamRead{wire::StreamRead::Status::Data, n, {}};
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

class NullSend final : public wire::SendStream {
 public:
  wire::Task<std::expected<void, std::string>> write_all(std::span<const std::uint8_t> bytes) override {
    benchmark::DoNotOptimize(bytes.data());
    co_return std::expected<void, std::string>{};
  }
};

std::shared_ptr<wire::SealSlot<msp::SealReceiver>> fresh_receiver() {
  std::shared_ptr<msp::SessionSeal> player = msp::SessionSeal::create_client(bench_secret());
  auto slot = std::make_shared<wire::SealSlot<msp::SealReceiver>>();
  slot->seal = std::shared_ptr<msp::SealReceiver>(player, &player->receiving);
  return slot;
}

wire::Task<void> read_batch(wire::TrackStreamReader& reader, std::vector<std::uint8_t>& body) {
  auto head = co_await reader.read_header();
  if (!head) std::abort();
  for (int i = 0; i < batch; ++i) {
    auto got = co_await wire::read_unit(reader, 0, unit_body, {}, body);
    if (!got || *got != wire::UnitRead::Unit || body.size() != unit_body) std::abort();
  }
}

void BM_ReadUnitSealed(benchmark::State& state) {
  const auto stream = sealed_stream();
  boost::asio::io_context io;
  std::vector<std::uint8_t> body;
  for (auto _ : state) {
    state.PauseTiming();
    wire::TrackStreamReader reader(std::make_unique<MemoryRecv>(stream), wire::StreamCarriage::Quic, fresh_receiver());
    state.ResumeTiming();
    boost::asio::co_spawn(io, read_batch(reader, body), boost::asio::detached);
    io.restart();
    io.run();
  }
  state.SetBytesProcessed(state.iterations() * batch * static_cast<std::int64_t>(unit_body));
}
BENCHMARK(BM_ReadUnitSealed)->Unit(benchmark::kMicrosecond);

void BM_BareOpenStreamUnitAndCopy(benchmark::State& state) {
  const auto stream = sealed_stream();
  std::vector<std::uint8_t> copy(unit_body + 28);
  std::vector<std::uint8_t> body(unit_body);
  for (auto _ : state) {
    state.PauseTiming();
    auto slot = fresh_receiver();
    state.ResumeTiming();
    std::size_t at = header.size();
    for (int i = 0; i < batch; ++i) {
      const std::size_t len = msp::load_u32(stream.data() + at);
      std::memcpy(copy.data(), stream.data() + at + 4, len);
      auto n = slot->seal->open_stream_unit(header, std::span(copy).first(len), body);
      if (!n) std::abort();
      benchmark::DoNotOptimize(body.data());
      at += 4 + len;
    }
  }
  state.SetBytesProcessed(state.iterations() * batch * static_cast<std::int64_t>(unit_body));
}
BENCHMARK(BM_BareOpenStreamUnitAndCopy)->Unit(benchmark::kMicrosecond);

wire::Task<void> write_batch(wire::TrackStreamWriter& writer, const std::vector<std::uint8_t>& body) {
  for (int i = 0; i < batch; ++i) {
    auto done = co_await wire::write_unit(writer, {}, body);
    if (!done) std::abort();
  }
}

void BM_WriteUnitSealed(benchmark::State& state) {
  std::shared_ptr<msp::SessionSeal> player = msp::SessionSeal::create_client(bench_secret());
  auto slot = std::make_shared<wire::SealSlot<msp::SealSender>>();
  slot->seal = std::shared_ptr<msp::SealSender>(player, &player->sending);
  wire::TrackStreamWriter writer(std::make_unique<NullSend>(), header, slot);
  const std::vector<std::uint8_t> body(unit_body, 0x3a);
  boost::asio::io_context io;
  for (auto _ : state) {
    boost::asio::co_spawn(io, write_batch(writer, body), boost::asio::detached);
    io.restart();
    io.run();
  }
  state.SetBytesProcessed(state.iterations() * batch * static_cast<std::int64_t>(unit_body));
}
BENCHMARK(BM_WriteUnitSealed)->Unit(benchmark::kMicrosecond);

void BM_BareSealStreamRecord(benchmark::State& state) {
  auto player = msp::SessionSeal::create_client(bench_secret());
  const std::vector<std::uint8_t> body(unit_body, 0x3a);
  std::vector<std::uint8_t> out(unit_body + 28);
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) {
      auto n = player->sending.seal_stream_record(header, body, out);
      if (!n) std::abort();
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(state.iterations() * batch * static_cast<std::int64_t>(unit_body));
}
BENCHMARK(BM_BareSealStreamRecord)->Unit(benchmark::kMicrosecond);

}  // namespace
