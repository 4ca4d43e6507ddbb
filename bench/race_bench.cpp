// The Player's door arm on loopback against the bare steps it is made of:
// connects per second to a QUIC server on its own thread, each with a fresh
// endpoint, the handshake and the first bidirectional stream. The baseline is
// `Endpoint::connect` with the door's settings, waiting for the handshake and
// `open_stream`; the arm adds resolving the door text, the Player's settings,
// the stream hub and the control channel.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "brindlet_msp_quic/race.hpp"
#include "brindlet_msp_quic/server.hpp"
#include "brindlet_msp_quic/transport.hpp"
#include "support/bench_identity.hpp"

namespace asio = boost::asio;
using namespace brindlet_msp_quic;
using asio::ip::make_address;
using asio::ip::udp;

namespace {

// A QUIC server for "msp/2" on its own thread; it forgets each connection
// when the client closes it.
struct ServerThread {
  asio::io_context io;
  Identity identity = brindlet_bench::bench_identity();
  std::shared_ptr<quic::Endpoint> endpoint;
  std::thread thread;

  ServerThread() {
    quic::ServerOptions options;
    options.chain = identity.chain;
    options.key = identity.key;
    options.alpn = {"msp/2"};
    options.client_certificates = quic::ClientCertificates::Any;
    auto fd = server::bind_udp(make_address("127.0.0.1"), 0);
    endpoint = *quic::Endpoint::serve(io, std::move(*fd), std::move(options));
    thread = std::thread([this] {
      auto guard = asio::make_work_guard(io);
      io.run();
    });
  }
  ~ServerThread() {
    asio::post(io, [this] {
      endpoint->close();
      io.stop();
    });
    thread.join();
  }
  std::uint16_t port() const { return endpoint->local_port(); }
};

void finish(asio::io_context& io, const std::shared_ptr<quic::Connection>& c) {
  c->close(0, "");
  io.restart();
  io.poll();
}

void BM_BareConnect(benchmark::State& state) {
  ServerThread server;
  asio::io_context io;
  const udp::endpoint remote(make_address("127.0.0.1"), server.port());
  for (auto _ : state) {
    auto fd = server::bind_udp(make_address("0.0.0.0"), 0, server::BufferRule::BestEffort);
    auto endpoint = *quic::Endpoint::client(io, std::move(*fd));
    quic::ClientOptions options;
    options.alpn = "msp/2";
    options.pin = server.identity.fingerprint();
    options.transport = server::transport_for(nullptr, std::nullopt);
    auto c = *endpoint->connect(remote, options);
    bool settled = false;
    quic::ConnectionHandlers h;
    h.on_handshake = [&] { settled = true; };
    h.on_close = [&](const quic::CloseInfo&) { settled = true; };
    c->set_handlers(h);
    while (!settled) {
      io.restart();
      io.run_one();
    }
    if (!c->handshake_complete() || !c->open_stream(true, 0)) state.SkipWithError("no connection");
    finish(io, c);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_DoorArm(benchmark::State& state) {
  ServerThread server;
  asio::io_context io;
  const race::Door door{"127.0.0.1", server.identity.fingerprint(), server.port()};
  for (auto _ : state) {
    std::optional<std::expected<race::RaceWinner, std::string>> arrival;
    asio::co_spawn(io, race::door_arm(door, "door", std::nullopt),
                   [&](std::exception_ptr, std::expected<race::RaceWinner, std::string> r) { arrival = std::move(r); });
    while (!arrival) {
      io.restart();
      io.run_one();
    }
    if (!*arrival) {
      state.SkipWithError((*arrival).error().c_str());
      break;
    }
    finish(io, (*arrival)->connection());
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_BareConnect)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_DoorArm)->Unit(benchmark::kMicrosecond)->UseRealTime();
