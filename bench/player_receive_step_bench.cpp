// The session receive step taking sealed 1200-byte video datagrams: each one
// read ahead from the link, opened by the step and routed by the session's
// core (unit header, kind, track), against bare `SealReceiver::open_datagram`
// on the same bytes. Both sides take the same batch of 8192 datagrams; each
// batch gets a fresh receiving seal (outside the timing), as the replay window
// refuses a counter it has seen. The step's side also turns the runtime (its
// read-ahead task and the wake-ups), which is what the session pays.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <deque>
#include <memory>
#include <utility>  // before Asio: its awaitable.hpp uses std::exchange
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "brindlet_msp/seal.hpp"
#include "brindlet_player/net/receive_step.hpp"
#include "brindlet_player/net/session_core.hpp"

namespace {

namespace net = brindlet_player::net;
namespace msp = brindlet_msp;
namespace mq = brindlet_msp_quic;
namespace wire = brindlet_reach::wire;
namespace asio = boost::asio;

constexpr std::uint16_t video_track = 5;
constexpr std::size_t batch = 8192;
constexpr std::size_t sealed_size = 1200;
// Leaves room for the seal, so that a sealed datagram comes out at exactly 1200 bytes; the
// generator below aborts on any other length.
constexpr std::size_t plain_size = sealed_size - msp::seal_overhead;

// A fixed secret, so that the host's seal and the client seals work from the same bytes: byte i is
// (11 * i + 3) mod 256, giving 3, 14, 25 and so on. Sides made from different bytes could not open
// each other's datagrams.
msp::SessionSecret secret() {
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 11 + 3);
  return msp::SessionSecret(bytes);
}

// Builds the sealed batch on the first call and hands the same vector to both benchmarks after
// that. One host seal makes the 8192 datagrams in order. Callers get a const reference and must
// copy what they want to consume.
const std::vector<std::vector<std::uint8_t>>& datagrams() {
  static const auto made = [] {
    auto host = msp::SessionSeal::create(secret());
    std::vector<std::vector<std::uint8_t>> out;
    std::vector<std::uint8_t> plain(plain_size);
    for (std::size_t i = 0; i < batch; ++i) {
      // The track goes in low byte first: track 5 becomes the bytes 5 and 0.
      plain[0] = video_track & 0xff;
      plain[1] = video_track >> 8;
      plain[2] = net::datagram_kind::video_data;
      plain[3] = 0;
      for (std::size_t b = 4; b < plain.size(); ++b) plain[b] = static_cast<std::uint8_t>(b + i);
      std::vector<std::uint8_t> sealed(sealed_size);
      auto n = host->sending.seal_datagram(plain, sealed);
      if (!n || *n != sealed_size) std::abort();
      out.push_back(std::move(sealed));
    }
    return out;
  }();
  return made;
}

// A link holding one batch; it waits for nothing.
class BatchLink final : public mq::binding::Link {
 public:
  Kind kind() const override { return Kind::Quic; }
  mq::binding::Task<std::unique_ptr<mq::binding::SendStream>> open_uni() override { co_return nullptr; }
  // Parks until the link is closed, so a task waiting here stays quiet during a batch. The close
  // must come while the io_context can still run, or the coroutine is never resumed to finish.
  mq::binding::Task<std::unique_ptr<mq::binding::RecvStream>> accept_uni() override {
    co_await closed_signal.wait();
    co_return nullptr;
  }
  mq::binding::Task<void> closed() override { co_await closed_signal.wait(); }
  bool is_closed() const override { return closed_signal.raised(); }
  void close(std::uint64_t, std::string_view) override { closed_signal.raise(); }
  mq::binding::DatagramSent send_datagram(std::span<const std::uint8_t>) override {
    return mq::binding::DatagramSent::Queued;
  }
  // With datagrams queued this completes without suspending. On an empty queue it sleeps until
  // close, and the second look at the queue then gives nullopt. Adding to the queue does not wake
  // a sleeper, so a batch must be loaded before reading starts.
  mq::binding::Task<std::optional<std::vector<std::uint8_t>>> recv_datagram() override {
    if (datagrams.empty()) co_await closed_signal.wait();
    co_return try_recv_datagram();
  }
  std::optional<std::vector<std::uint8_t>> try_recv_datagram() override {
    if (datagrams.empty()) return std::nullopt;
    auto d = std::move(datagrams.front());
    datagrams.pop_front();
    return d;
  }
  std::size_t max_datagram_size() const override { return 1200; }
  mq::binding::Task<void> finish_control(std::chrono::milliseconds) override { co_return; }
  boost::asio::ip::udp::endpoint peer() const override { return {}; }
  mq::binding::LinkEnd ended() const override { return mq::binding::LinkEnd::Open; }
  void prioritize_control() override {}

  std::deque<std::vector<std::uint8_t>> datagrams;
  mq::Signal closed_signal;
};

class QuietRecv final : public wire::RecvStream {
 public:
  // The signal is shared with the benchmark, which raises it at teardown. Until then a read stays
  // parked, whatever its deadline, so this stream brings no bytes into the batch.
  explicit QuietRecv(std::shared_ptr<mq::Signal> gone) : gone_(std::move(gone)) {}
  wire::Task<wire::StreamRead> read(std::span<std::uint8_t>, wire::Clock::time_point) override {
    co_await gone_->wait();
    co_return wire::StreamRead{wire::StreamRead::Status::End, 0, {}};
  }

 private:
  std::shared_ptr<mq::Signal> gone_;
};
class NoSend final : public wire::SendStream {
 public:
  wire::Task<std::expected<void, std::string>> write_all(std::span<const std::uint8_t>) override {
    co_return std::expected<void, std::string>{};
  }
};

void BM_ReceiveStepSealed(benchmark::State& state) {
  const auto& input = datagrams();
  brindlet_player::StatsCounters shared;
  net::SessionCore core(shared, net::Clock::now());
  // A set bit switches a source off. All bits are set and then the datagram one is cleared, which
  // leaves datagrams as the source the step may report.
  net::SourceMask off;
  off.set();
  off.reset(static_cast<std::size_t>(net::Source::Datagram));
  std::uint64_t routed = 0;
  std::uint64_t done = 0;
  std::uint64_t refused = 0;
  for (auto _ : state) {
    state.PauseTiming();
    asio::io_context io;
    auto link = std::make_shared<BatchLink>();
    // Copies the batch, because the link moves its datagrams out as they are read and the shared
    // input must survive for the next iteration.
    link->datagrams.assign(input.begin(), input.end());
    auto gone = std::make_shared<mq::Signal>();
    auto framed = std::make_shared<wire::Framed>(std::make_unique<NoSend>(), std::make_unique<QuietRecv>(gone));
    std::shared_ptr<msp::SessionSeal> player = msp::SessionSeal::create_client(secret());
    framed->install_seal(player);
    framed->set_sealed(true);
    auto channels = brindlet_player::make_net_channels(io.get_executor());
    auto inbox = net::NetInbox::start(io.get_executor(), std::move(channels.receivers));
    net::ReceiveStep::Parts parts;
    parts.binding = std::make_shared<mq::Binding>(link, framed, mq::DatagramPrefix{}, 1200);
    parts.inbox = inbox;
    auto step = std::make_unique<net::ReceiveStep>(io.get_executor(), std::move(parts));
    bool over = false;
    // The closure is named and kept on the stack because the coroutine reads its captures through
    // it: a temporary lambda would be gone by the first resumption. Other events, and datagram
    // events that hold no datagram, are skipped without counting, so the loop ends after exactly
    // 8192 datagrams.
    const auto loop = [&]() -> net::Task<void> {
      for (std::size_t taken = 0; taken < batch;) {
        auto event = co_await step->next(off);
        auto* d = std::get_if<net::ReceiveEvent::Datagram>(&event.what);
        if (!d || !d->datagram) continue;
        ++taken;
        if (core.on_datagram(*d->datagram, 1) == net::DatagramRoute::Video) ++routed;
      }
      over = true;
    };
    state.ResumeTiming();
    asio::co_spawn(io, loop(), asio::detached);
    while (!over) io.run_one();
    state.PauseTiming();
    refused += step->refused();
    done += batch;
    step.reset();
    link->close(0, "");
    gone->raise();
    inbox->close();
    // An io_context that ran out of work stays stopped, and poll would then run nothing. After the
    // restart, poll lets the coroutines woken by the closes above run on while the link, the
    // signal and the inbox still exist.
    io.restart();
    io.poll();
    state.ResumeTiming();
  }
  if (refused != 0 || routed != done) state.SkipWithError("a datagram did not open or was not routed");
  state.SetItemsProcessed(static_cast<std::int64_t>(done));
  state.SetBytesProcessed(static_cast<std::int64_t>(done * sealed_size));
}
BENCHMARK(BM_ReceiveStepSealed)->Repetitions(7)->ReportAggregatesOnly(true);

// The baseline: the seal's own opening of the same datagrams.
void BM_BareOpenDatagram(benchmark::State& state) {
  const auto& input = datagrams();
  // Reused for every opening and exactly the plaintext's length, so the benchmark's own code
  // allocates nothing in the timed loop.
  std::vector<std::uint8_t> out(plain_size);
  std::uint64_t opened = 0;
  std::uint64_t done = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto seal = msp::SessionSeal::create_client(secret());
    state.ResumeTiming();
    for (const auto& d : input) opened += seal->receiving.open_datagram(d, out).has_value() ? 1 : 0;
    done += input.size();
  }
  if (opened != done) state.SkipWithError("a datagram did not open");
  state.SetItemsProcessed(static_cast<std::int64_t>(done));
  state.SetBytesProcessed(static_cast<std::int64_t>(done * sealed_size));
}
BENCHMARK(BM_BareOpenDatagram)->Repetitions(7)->ReportAggregatesOnly(true);

}  // namespace
