// The shell link's stream reader cutting a host stream of 64 MiB in 1 KiB
// units into the reader channel (drained by a task as the session would),
// against a memcpy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "brindlet_shell/link.hpp"

namespace {

namespace wire = brindlet_reach::wire;
// Payload bytes only: the four opening bytes and the four-byte length before each unit come on
// top, and both cases report their rate over this figure.
constexpr std::size_t total = 64u << 20;
constexpr std::size_t unit = 1024;

// The stream's bytes, handed out as a QUIC stream would: as much as asked for.
class Memory : public wire::RecvStream {
 public:
  // Holds a reference, so the vector must outlive the reader. The static one from stream_bytes
  // does.
  explicit Memory(const std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
  // Never suspends and ignores the deadline, so no waiting for a source enters the timing. `out`
  // must not be empty, because a zero-byte read is reported as End.
  wire::Task<wire::StreamRead> read(std::span<std::uint8_t> out, wire::Clock::time_point) override {
    const std::size_t n = std::min(out.size(), bytes_.size() - at_);
    if (n == 0) co_return wire::StreamRead{wire::StreamRead::Status::End, 0, {}};
    std::memcpy(out.data(), bytes_.data() + at_, n);
    at_ += n;
    co_return wire::StreamRead{wire::StreamRead::Status::Data, n, {}};
  }

 private:
  const std::vector<std::uint8_t>& bytes_;
  std::size_t at_ = 0;
};

// Built once, on first use, before either timed loop starts. The reserve is exact: 4 + 67,108,864
// + 65,536 * 4 = 67,371,012 bytes. The literal length below must be changed together with `unit`,
// or the reader would cut in the wrong places.
const std::vector<std::uint8_t>& stream_bytes() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> b = {1, 0, 6, 0};
    b.reserve(4 + total + total / unit * 4);
    for (std::size_t i = 0; i < total / unit; ++i) {
      const std::uint8_t len[4] = {0, 4, 0, 0};  // 1024, little-endian
      b.insert(b.end(), len, len + 4);
      b.insert(b.end(), unit, static_cast<std::uint8_t>(i));
    }
    return b;
  }();
  return bytes;
}

void BM_StreamReader(benchmark::State& state) {
  const auto& bytes = stream_bytes();
  for (auto _ : state) {
    boost::asio::io_context io;
    auto [tx, rx] = brindlet_shell::link::reader_channel(io.get_executor());
    std::size_t got = 0;
    boost::asio::co_spawn(io, brindlet_shell::link::stream_reader(std::make_unique<Memory>(bytes), std::move(tx)),
                          boost::asio::detached);
    // Passed as a callable, not called here, so co_spawn keeps the closure alive while its
    // coroutine uses the captures. If an item is not a Record, std::get throws and `detached`
    // drops the exception; the byte count then falls short and the check after run() reports it.
    boost::asio::co_spawn(
        io,
        [&]() -> brindlet_shell::link::Task<void> {
          while (auto item = co_await rx.recv()) {
            got += std::get<brindlet_shell::link::ReaderItem::Record>(item->value).bytes.size();
          }
        },
        boost::asio::detached);
    io.run();
    if (got != total) state.SkipWithError("units lost");
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}
BENCHMARK(BM_StreamReader)->Unit(benchmark::kMillisecond);

void BM_MemcpyBaseline(benchmark::State& state) {
  const auto& bytes = stream_bytes();
  // Allocated and zeroed before the loop, so that the timed copies do not pay for the first touch
  // of the pages.
  std::vector<std::uint8_t> out(bytes.size());
  for (auto _ : state) {
    std::memcpy(out.data(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}
BENCHMARK(BM_MemcpyBaseline)->Unit(benchmark::kMillisecond);

}  // namespace
