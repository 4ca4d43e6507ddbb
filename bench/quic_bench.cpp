// The QUIC layer on loopback, beside raw baselines in the same run:
// - stream payload from one of our endpoints to another (server on its own
//   thread), next to a raw UDP sendmmsg loop of the same datagram size with a
//   receiving thread draining it;
// - handshakes per second against the native door, next to ECDSA P-256 sign and
//   verify with OpenSSL's EVP (what `openssl speed ecdsap256` measures; a
//   handshake costs the server one signature).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "brindlet_msp_quic/server.hpp"
#include "support/bench_identity.hpp"

namespace asio = boost::asio;
using namespace brindlet_msp_quic;
using asio::ip::make_address;
using asio::ip::udp;

namespace {

constexpr std::size_t datagram_size = 1452;  // the largest packet our connections send on loopback
constexpr std::size_t chunk = 1 << 20;       // stream bytes per write

// A native door on its own thread that counts received stream bytes.
struct ServerThread {
  // Declared first so that it is destroyed last: the door and the connections work on this
  // context. The thread comes last, after the state its handlers use.
  asio::io_context io;
  Identity identity = brindlet_bench::bench_identity();
  NativeDoor door;
  // Raised on the server's thread and read from the benchmark's thread, hence atomic. The two
  // tallies order no other data, so relaxed adds are enough.
  std::atomic<std::uint64_t> received{0};
  std::atomic<std::uint64_t> handshakes{0};
  std::vector<std::shared_ptr<quic::Connection>> connections;
  std::thread thread;

  ServerThread() {
    NativeDoorParams params;
    params.bind_address = make_address("127.0.0.1");
    params.config_inputs.identity = &identity;
    // Runs on the server's thread for each joining connection. Holding the shared_ptr keeps the
    // connection alive; past 256 the oldest is let go, so a long handshake run does not pile up
    // connections here.
    params.join = [this](JoinStart start) {
      auto c = start.connection;
      quic::ConnectionHandlers h;
      h.on_stream_data = [this](std::int64_t, std::span<const std::uint8_t> d, bool) {
        received.fetch_add(d.size(), std::memory_order_relaxed);
      };
      h.on_handshake = [this] { handshakes.fetch_add(1, std::memory_order_relaxed); };
      c->set_handlers(h);
      connections.push_back(c);
      if (connections.size() > 256) connections.erase(connections.begin());
    };
    door = std::move(*server::open_native_door(io, params, 0));
    thread = std::thread([this] {
      // Without the guard, run would return as soon as the context had nothing pending; it ends
      // through the stop posted by the destructor.
      auto guard = asio::make_work_guard(io);
      io.run();
    });
  }
  ~ServerThread() {
    // The connections and the endpoint are used on the server's thread, so their closing is posted
    // there rather than done here. The join then makes sure no handler is running when the members
    // are destroyed.
    asio::post(io, [this] {
      connections.clear();
      door.endpoint->close();
      io.stop();
    });
    thread.join();
  }
  std::uint16_t port() const { return door.endpoint->local_port(); }
};

// Drives io on the caller's thread until done holds, and gives false after 30 seconds. done is
// looked at first, so a condition already met costs no run, and after that between slices of up to
// 1 ms. The restart is needed because a context that stopped for lack of work would return at once
// from the next run.
bool run_until(asio::io_context& io, const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    io.restart();
    io.run_for(std::chrono::milliseconds(1));
  }
  return true;
}

quic::ClientOptions client_options(const ServerThread& server) {
  quic::ClientOptions o;
  o.alpn = "msp/2";
  o.pin = server.identity.fingerprint();
  o.transport = server::transport_for(nullptr, std::nullopt);
  return o;
}

void BM_QuicStreamLoopback(benchmark::State& state) {
  ServerThread server;
  asio::io_context io;
  auto ep = *quic::Endpoint::client(io, std::move(*server::bind_udp(make_address("127.0.0.1"), 0)));
  auto c = *ep->connect(udp::endpoint(make_address("127.0.0.1"), server.port()), client_options(server));
  if (!run_until(io, [&] { return c->handshake_complete(); })) {
    state.SkipWithError("no handshake");
    return;
  }
  auto stream = *c->open_stream(true, 0);
  const std::vector<std::uint8_t> data(chunk, 0x5a);
  std::uint64_t sent = 0;
  for (auto _ : state) {
    // Keep at most 8 MiB unacknowledged: the kept send buffers stay bounded.
    while (c->unacked_bytes(stream) > 8 * chunk) {
      // Running the context is what takes in the acknowledgements that end this wait. The limit is
      // tested before the write, so up to 9 MiB can be outstanding after it: 8 MiB let through
      // plus the new 1 MiB.
      io.restart();
      io.run_for(std::chrono::microseconds(200));
    }
    (void)c->write(stream, data);
    sent += chunk;
    io.restart();
    io.poll();
  }
  // The loop has ended and the clock with it, so the wait for the last bytes in flight is not part
  // of the rate.
  run_until(io, [&] { return server.received.load() >= sent; });
  state.SetBytesProcessed(static_cast<std::int64_t>(sent));
  state.counters["Gbit/s"] = benchmark::Counter(static_cast<double>(sent) * 8 / 1e9, benchmark::Counter::kIsRate);
  state.counters["congestion_events"] = static_cast<double>(c->stats().congestion_events);
  ep->close();
}
BENCHMARK(BM_QuicStreamLoopback)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// Baseline: the same datagram size sent with sendmmsg (batches of 16) to a
// loopback socket drained by a thread with recvmmsg.
void BM_RawUdpSendmmsg(benchmark::State& state) {
  auto rx = *server::bind_udp(make_address("127.0.0.1"), 0);
  auto tx = *server::bind_udp(make_address("127.0.0.1"), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(*server::bound_port(rx.get()));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> received{0};
  std::thread drain([&] {
    // Sixteen slots of 2048 bytes, so a 1452-byte datagram fits whole.
    std::vector<std::uint8_t> buf(16 * 2048);
    std::array<mmsghdr, 16> msgs{};
    std::array<iovec, 16> iovs{};
    while (!stop.load()) {
      for (int i = 0; i < 16; ++i) {
        iovs[i] = {buf.data() + i * 2048, 2048};
        msgs[i].msg_hdr = {};
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      // Does not block, so the loop keeps returning to the stop flag even when nothing arrives.
      const int n = ::recvmmsg(rx.get(), msgs.data(), 16, MSG_DONTWAIT, nullptr);
      if (n > 0) {
        for (int i = 0; i < n; ++i) received.fetch_add(msgs[i].msg_len, std::memory_order_relaxed);
      } else {
        std::this_thread::yield();
      }
    }
  });
  std::vector<std::uint8_t> payload(datagram_size, 0x5a);
  std::array<mmsghdr, 16> msgs{};
  std::array<iovec, 16> iovs{};
  for (int i = 0; i < 16; ++i) {
    iovs[i] = {payload.data(), payload.size()};
    msgs[i].msg_hdr.msg_name = &to;
    msgs[i].msg_hdr.msg_namelen = sizeof to;
    msgs[i].msg_hdr.msg_iov = &iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  std::uint64_t sent = 0;
  for (auto _ : state) {
    // One iteration: 1 MiB worth of datagrams, like one stream write above.
    for (std::size_t bytes = 0; bytes < chunk;) {
      // sendmmsg may send fewer than sixteen, so progress goes by its return value; an error adds
      // nothing and the call is tried again. With full batches one iteration takes 46 calls, as 45
      // * 16 * 1452 = 1,045,440 is still under 1,048,576.
      const int n = ::sendmmsg(tx.get(), msgs.data(), 16, 0);
      if (n > 0) bytes += static_cast<std::size_t>(n) * datagram_size;
    }
    sent += chunk;
  }
  stop = true;
  drain.join();
  state.SetBytesProcessed(static_cast<std::int64_t>(sent));
  state.counters["Gbit/s"] = benchmark::Counter(static_cast<double>(sent) * 8 / 1e9, benchmark::Counter::kIsRate);
  state.counters["delivered_share"] = sent ? static_cast<double>(received.load()) / static_cast<double>(sent) : 0;
}
BENCHMARK(BM_RawUdpSendmmsg)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_QuicHandshake(benchmark::State& state) {
  ServerThread server;
  asio::io_context io;
  auto ep = *quic::Endpoint::client(io, std::move(*server::bind_udp(make_address("127.0.0.1"), 0)));
  for (auto _ : state) {
    auto c = *ep->connect(udp::endpoint(make_address("127.0.0.1"), server.port()), client_options(server));
    // The server completes a handshake after the client's final message, which goes out while io
    // runs below, so a tally read here, after connect, does not yet include this connection.
    const std::uint64_t before = server.handshakes.load();
    // The client finishes first. Waiting for the server's count too brings its share into the time
    // and keeps a late count from passing for the next connection's.
    if (!run_until(io, [&] { return c->handshake_complete() && server.handshakes.load() > before; })) {
      state.SkipWithError("no handshake");
      return;
    }
    c->close(1, "");
  }
  state.counters["handshakes/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  ep->close();
}
BENCHMARK(BM_QuicHandshake)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(3.0);

// Baselines: ECDSA P-256 over SHA-256, sign and verify (OpenSSL EVP).
struct EcKey {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  ~EcKey() { EVP_PKEY_free(key); }
};

void BM_OpensslEcdsaP256Sign(benchmark::State& state) {
  EcKey k;
  // A ready digest of SHA-256's length goes straight to the signer, so no hashing is timed.
  std::array<std::uint8_t, 32> digest{};
  std::array<std::uint8_t, 80> sig{};
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(k.key, nullptr);
  EVP_PKEY_sign_init(ctx);
  for (auto _ : state) {
    // EVP_PKEY_sign takes len as the buffer's capacity and overwrites it with the signature's
    // length. A DER signature varies in length, up to 72 bytes for P-256, so keeping a 70 from one
    // round could make the next one fail.
    std::size_t len = sig.size();
    EVP_PKEY_sign(ctx, sig.data(), &len, digest.data(), digest.size());
    benchmark::DoNotOptimize(len);
  }
  EVP_PKEY_CTX_free(ctx);
  state.counters["sign/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OpensslEcdsaP256Sign)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);

void BM_OpensslEcdsaP256Verify(benchmark::State& state) {
  EcKey k;
  std::array<std::uint8_t, 32> digest{};
  std::array<std::uint8_t, 80> sig{};
  std::size_t len = sig.size();
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(k.key, nullptr);
  EVP_PKEY_sign_init(ctx);
  // One signature is made outside the timing and verified over and over. len now holds its true
  // length, which the verification needs instead of the 80-byte capacity; the context is then
  // switched from signing to verifying.
  EVP_PKEY_sign(ctx, sig.data(), &len, digest.data(), digest.size());
  EVP_PKEY_verify_init(ctx);
  for (auto _ : state) {
    benchmark::DoNotOptimize(EVP_PKEY_verify(ctx, sig.data(), len, digest.data(), digest.size()));
  }
  EVP_PKEY_CTX_free(ctx);
  state.counters["verify/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OpensslEcdsaP256Verify)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);

}  // namespace
