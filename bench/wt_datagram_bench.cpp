// Datagrams per second from the host's doors to a receiver on loopback, both in
// one run so that the machine's load is shared:
// - the WebTransport door to headless Chromium: the door check page in its
//   counting mode (protocol/brindlet-msp-quic/tests/data/chromium), driven over
//   the browser's debugging protocol by `node --experimental-websocket`;
// - the native door to a client of our own QUIC layer (the baseline).
//
// In both the host sends datagrams of the same size for a fixed time, as fast as
// its send queue takes them (a full queue is retried after 100 µs), starting when
// the receiver's "go" datagram arrives. The receiver counts what arrives from the
// first datagram to the last (it stops after 500 ms of silence); the rate is
// received datagrams over that span. `delivered` is received over sent: what the
// receiver (or the path to it) dropped.
//
// Each benchmark is one iteration with manual time (the receiver's span); run
// with --benchmark_repetitions=N for medians. The browser run needs the Debian
// packages chromium and nodejs; without them it is skipped with an error.
//   scripts/bench bench-wt-datagrams --benchmark_repetitions=5
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "brindlet_msp_quic/server.hpp"
#include "brindlet_msp_quic/wt_door.hpp"
#include "certgen.hpp"

namespace asio = boost::asio;
using namespace brindlet_msp_quic;
using asio::ip::make_address;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

namespace {

// The datagram payload sent by both doors (the WebTransport door's one-byte
// session prefix included): the size of a media datagram the join offers, or
// less when the path takes less at the start (the MTU is probed upwards later).
constexpr std::size_t datagram_size = 1200;

Identity bench_identity() {
  auto made = certgen::make_self_signed({"bench", "bench", 0, 4'000'000'000});
  return Identity{{made->cert_der}, {made->key_pkcs8, KeyEncoding::Pkcs8}};
}

// What one run gives.
struct Tally {
  std::size_t size = 0;  // bytes per datagram
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  double span_s = 0;
  std::string error;
  quic::ConnectionStats stats;  // the host's connection when it stopped sending
};

void report(benchmark::State& state, const Tally& t) {
  if (!t.error.empty() || t.received < 2 || t.span_s <= 0) {
    const std::string why = t.error.empty() ? "nothing arrived (sent " + std::to_string(t.sent) + ", received " + std::to_string(t.received) + ")" : t.error;
    state.SkipWithError(why.c_str());
    return;
  }
  state.SetIterationTime(t.span_s);
  state.counters["datagrams/s"] = static_cast<double>(t.received) / t.span_s;
  state.counters["Mbit/s"] = static_cast<double>(t.received * t.size) * 8 / t.span_s / 1e6;
  state.counters["bytes"] = static_cast<double>(t.size);
  state.counters["received"] = static_cast<double>(t.received);
  state.counters["srtt_ms"] = std::chrono::duration<double, std::milli>(t.stats.smoothed_rtt).count();
  state.counters["cwnd_kB"] = static_cast<double>(t.stats.congestion_window) / 1000;
  state.counters["congestion_events"] = static_cast<double>(t.stats.congestion_events);
  state.counters["delivered"] = t.sent ? static_cast<double>(t.received) / static_cast<double>(t.sent) : 0;
}

// Sends `datagram` through `send` for `duration`; a full queue is retried after
// 100 µs, and every 32 datagrams the runtime gets a turn to write them out.
// Gives the number queued.
template <class Send>
asio::awaitable<std::uint64_t> send_for(Send send, Bytes datagram, std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto end = Clock::now() + duration;
  std::uint64_t sent = 0;
  unsigned since_turn = 0;
  while (Clock::now() < end) {
    switch (send(datagram)) {
      case quic::DatagramSend::Queued:
        ++sent;
        if (++since_turn == 32) {
          since_turn = 0;
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        }
        break;
      case quic::DatagramSend::QueueFull:
        timer.expires_after(std::chrono::microseconds(100));
        co_await timer.async_wait(asio::use_awaitable);
        break;
      default: co_return sent;
    }
  }
  co_return sent;
}

// A door's runtime on its own thread.
struct DoorThread {
  asio::io_context io;
  std::thread thread;
  std::function<void()> close;

  void start() {
    thread = std::thread([this] {
      auto guard = asio::make_work_guard(io);
      io.run();
    });
  }
  ~DoorThread() {
    if (!thread.joinable()) return;
    asio::post(io, [this] {
      if (close) close();
      io.stop();
    });
    thread.join();
  }
};

// ---- WebTransport door to Chromium ------------------------------------------

std::string quoted(const std::string& s) { return "'" + s + "'"; }

std::string hex(std::span<const std::uint8_t> b) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (auto c : b) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

bool on_path(const char* program) {
  return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs node with the page and gives its stdout (the page's JSON result).
std::expected<std::string, std::string> run_page(std::uint16_t port, const std::string& fingerprint,
                                                  std::chrono::milliseconds count) {
  const std::string dir = BRINDLET_CHROMIUM_PAGE_DIR;
  const Bytes frame{2, 0, 0x01, 0};  // an empty control frame: the page's first write
  const std::string cmd = "node --experimental-websocket --no-warnings " + quoted(dir + "/driver.mjs") + " " +
                          quoted(dir + "/page.html") + " " + std::to_string(port) + " " + fingerprint + " " +
                          hex(frame) + " 90000 " + std::to_string(count.count()) + " 2>/dev/null";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (pipe == nullptr) return std::unexpected("popen failed");
  std::string out;
  std::array<char, 4096> buf;
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
  const int status = ::pclose(pipe);
  if (status != 0) return std::unexpected("the page driver failed: " + out);
  return out;
}

void BM_WtDatagramsToChromium(benchmark::State& state) {
  if (!on_path("chromium") || !on_path("node")) {
    state.SkipWithError("needs chromium and node (Debian packages chromium, nodejs)");
    return;
  }
  const std::chrono::milliseconds duration(state.range(0));
  for (auto _ : state) {
    Identity identity = bench_identity();
    std::atomic<std::uint64_t> sent{0};
    std::atomic<std::size_t> size{0};
    quic::ConnectionStats stats;  // written before sending_done
    std::atomic<bool> sending_done{false};
    DoorThread door_thread;  // stops before what its handlers use is destroyed
    WtDoorParams params;
    params.bind_address = make_address("127.0.0.1");
    params.config_inputs.bind_address = params.bind_address;
    params.config_inputs.identity = &identity;
    params.config_inputs.host_name = "bench";
    // Answer the page's control frame, wait for its "go", then send.
    params.join = [&](wt::JoinStart start) -> asio::awaitable<wt::JoinResult> {
      auto binding = start.binding;
      const Bytes answer{'{', '}'};
      (void)co_await brindlet_reach::wire::write_control(*binding->control(), 0x02, 0, answer);
      while (auto d = co_await binding->link()->recv_datagram()) {
        if (d->size() == 2 && (*d)[0] == 'g' && (*d)[1] == 'o') break;
      }
      auto link = binding->link();
      Bytes datagram(std::min(datagram_size, link->max_datagram_size()), 0x5a);
      binding->datagram_prefix().write_to(datagram);
      size = datagram.size();
      const auto n = co_await send_for(
          [&](std::span<const std::uint8_t> d) {
            switch (link->send_datagram(d)) {
              case binding::DatagramSent::Queued: return quic::DatagramSend::Queued;
              case binding::DatagramSent::QueueFull: return quic::DatagramSend::QueueFull;
              default: return quic::DatagramSend::Closed;
            }
          },
          std::move(datagram), duration);
      sent = n;
      stats = start.connection->stats();
      sending_done.store(true, std::memory_order_release);
      co_return wt::JoinResult{wt::JoinResult::Kind::Session, {}, {}};
    };
    auto door = wt::open_webtransport_door(door_thread.io, params);
    if (!door) {
      state.SkipWithError(door.error().c_str());
      return;
    }
    const auto offer = door->offer.current();
    door_thread.close = [endpoint = door->endpoint] { endpoint->close(); };
    door_thread.start();

    Tally t;
    auto page = run_page(offer.port, offer.fingerprint, duration);
    if (!page) {
      t.error = page.error();
    } else {
      auto result = nlohmann::json::parse(*page, nullptr, false);
      if (result.is_discarded() || !result.contains("count")) {
        t.error = "the page gave no count: " + *page;
      } else {
        t.received = result.value("count", std::uint64_t{0});
        t.span_s = result.value("span_ms", 0.0) / 1000.0;
      }
    }
    t.sent = sent.load();
    t.size = size.load();
    if (!sending_done.load(std::memory_order_acquire)) {
      if (t.error.empty()) t.error = "the door did not finish sending";
    } else {
      t.stats = stats;
    }
    report(state, t);
  }
}
BENCHMARK(BM_WtDatagramsToChromium)->Arg(2000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- Native door to our own client (the baseline) ---------------------------

void BM_Baseline_NativeDoorDatagrams(benchmark::State& state) {
  const std::chrono::milliseconds duration(state.range(0));
  for (auto _ : state) {
    Identity identity = bench_identity();
    std::atomic<std::uint64_t> sent{0};
    std::atomic<std::size_t> size{0};
    quic::ConnectionStats stats;  // written before sending_done
    std::atomic<bool> sending_done{false};
    std::vector<std::shared_ptr<quic::Connection>> connections;  // the door thread's
    // After what the door's handlers and its close use: it stops (and runs
    // its close) before any of them is destroyed.
    DoorThread door_thread;
    NativeDoorParams params;
    params.bind_address = make_address("127.0.0.1");
    params.config_inputs.bind_address = params.bind_address;
    params.config_inputs.identity = &identity;
    params.join = [&](JoinStart start) {
      auto c = start.connection;
      connections.push_back(c);
      quic::ConnectionHandlers h;
      h.on_datagram = [&, weak = std::weak_ptr<quic::Connection>(c)] {
        auto c = weak.lock();
        if (!c) return;
        while (auto d = c->take_datagram()) {
          if (d->size() != 2 || (*d)[0] != 'g' || (*d)[1] != 'o') continue;
          size = std::min(datagram_size, c->max_datagram_payload());
          asio::co_spawn(
              door_thread.io,
              [&, c]() -> asio::awaitable<void> {
                sent = co_await send_for([&](std::span<const std::uint8_t> d) { return c->send_datagram(d); },
                                         Bytes(size.load(), 0x5a), duration);
                stats = c->stats();
                sending_done.store(true, std::memory_order_release);
              },
              asio::detached);
        }
      };
      c->set_handlers(h);
    };
    auto door = server::open_native_door(door_thread.io, params, 0);
    if (!door) {
      state.SkipWithError("the native door did not open");
      return;
    }
    door_thread.close = [&, endpoint = door->endpoint] {
      connections.clear();
      endpoint->close();
    };
    door_thread.start();

    asio::io_context io;
    auto ep = *quic::Endpoint::client(io, std::move(*server::bind_udp(make_address("127.0.0.1"), 0)));
    quic::ClientOptions options;
    options.alpn = "msp/2";
    options.pin = door->fingerprint;
    options.transport = server::transport_for(nullptr, std::nullopt);
    auto c = *ep->connect(udp::endpoint(make_address("127.0.0.1"), door->endpoint->local_port()), options);

    Tally t;
    std::optional<Clock::time_point> first;
    Clock::time_point last;
    quic::ConnectionHandlers h;
    h.on_datagram = [&] {
      while (c->take_datagram()) {
        last = Clock::now();
        if (!first) first = last;
        ++t.received;
      }
    };
    c->set_handlers(h);
    auto spin = [&](const std::function<bool()>& done, Clock::time_point until) {
      while (!done() && Clock::now() < until) {
        io.restart();
        io.run_for(std::chrono::milliseconds(5));
      }
      return done();
    };
    if (!spin([&] { return c->handshake_complete(); }, Clock::now() + std::chrono::seconds(30))) {
      state.SkipWithError("no handshake");
      ep->close();
      return;
    }
    // The same stop rule as the page: 500 ms of silence after the first datagram.
    const Bytes go{'g', 'o'};
    (void)c->send_datagram(go);
    const auto stop = Clock::now() + duration + std::chrono::seconds(3);
    spin([&] { return first && Clock::now() - last > std::chrono::milliseconds(500); }, stop);
    if (first) t.span_s = std::chrono::duration<double>(last - *first).count();
    t.sent = sent.load();
    t.size = size.load();
    if (sending_done.load(std::memory_order_acquire)) t.stats = stats;
    else t.error = "the door did not finish sending";
    c->close(0, "");
    ep->close();
    report(state, t);
  }
}
BENCHMARK(BM_Baseline_NativeDoorDatagrams)
    ->Arg(2000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
