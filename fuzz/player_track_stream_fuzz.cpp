// The Player's reader of one incoming track stream over arbitrary bytes: the
// header, units of any length, and records of every class. Byte 0 picks the
// carriage (bit 0), whether video streams are taken (bit 1) and the chunk
// size of the stream's reads (bits 2..7, plus 1); the rest is the stream.
// Tracks 1..6 are published as model.state, model.commands, marks, shapes,
// input and clipboard; track 7 is the video track. Afterwards every stream
// buffer must be back in the pool.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <span>
#include <utility>  // before Asio: its awaitable.hpp uses std::exchange
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "brindlet_player/net/track_streams.hpp"

namespace {

namespace net = brindlet_player::net;
namespace mq = brindlet_msp_quic;
namespace wire = brindlet_reach::wire;

class ChunkedRecv final : public mq::binding::RecvStream {
 public:
  ChunkedRecv(std::span<const std::uint8_t> bytes, std::size_t chunk) : bytes_(bytes), chunk_(chunk) {}
  wire::Task<wire::StreamRead> read(std::span<std::uint8_t> out, wire::Clock::time_point) override {
    if (at_ >= bytes_.size()) co_return wire::StreamRead{wire::StreamRead::Status::End, 0, {}};
    const std::size_t n = std::min({out.size(), chunk_, bytes_.size() - at_});
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(at_), n, out.begin());
    at_ += n;
    co_return wire::StreamRead{wire::StreamRead::Status::Data, n, {}};
  }
  void stop(std::uint64_t) override {}

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t chunk_;
  std::size_t at_ = 0;
};

net::Task<void> no_wait(std::chrono::milliseconds) { co_return; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const auto pool = brindlet_msp::reassembly::make_stream_pool();
  const std::uint8_t mode = data[0];
  const std::span<const std::uint8_t> stream(data + 1, size - 1);

  boost::asio::io_context io;
  auto stats = brindlet_player::StatsCounters::create(brindlet_player::StreamArgs{});
  stats->track_model_state = 1;
  stats->track_model_commands = 2;
  stats->track_marks = 3;
  stats->track_shapes = 4;
  stats->track_input = 5;
  stats->track_clipboard = 6;
  stats->track_video = 7;
  auto [units, units_rx] = brindlet_player::video::make_video_queue(8);
  // Room for every record the input could hold, so that the reader never waits.
  auto [records, records_rx] = mq::BoundedChannel<brindlet_player::LoopMessage>::make(io.get_executor(), size / 20 + 1);
  auto parts = std::make_shared<net::StreamReaderParts>();
  parts->pool = pool;
  parts->units = units;
  parts->lost = std::make_shared<brindlet_msp::reassembly::LostRange>();
  parts->stats = stats;
  parts->records = records;
  parts->sleep = no_wait;
  parts->error_line = [](std::string_view) {};
  parts->clock = [] { return std::uint64_t{1}; };

  const auto carriage = (mode & 1) != 0 ? wire::StreamCarriage::Carrier : wire::StreamCarriage::Quic;
  const net::VideoStreams video{7, (mode & 2) != 0};
  const std::size_t chunk = (mode >> 2) + 1u;
  bool done = false;
  boost::asio::co_spawn(
      io,
      net::read_track_stream(wire::TrackStreamReader(std::make_unique<ChunkedRecv>(stream, chunk), carriage, nullptr),
                             video, parts),
      [&done](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
        done = true;
      });
  io.run();
  if (!done) __builtin_trap();  // a reader over a finite stream always ends

  // Units handed on are dropped here; then every buffer is free again.
  for (;;) {
    auto got = units_rx.recv_for(std::chrono::nanoseconds(0));
    if (!std::holds_alternative<brindlet_player::video::VideoMessage>(got)) break;
  }
  parts.reset();
  if (pool->free_count() != pool->size()) __builtin_trap();
  return 0;
}
