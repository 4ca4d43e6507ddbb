// The video send path's hot spots.
//
// 1. Packetise + parity + seal of one 100 KB frame at FEC 20 % (datagrams of
//    1200 bytes, sealed), through the video sink and its hand-off to the pacer
//    queue, against the sum of its parts run bare on the same groups: the
//    payload copies, ISA-L `ec_encode_data` with the same matrix, and EVP
//    AES-256-GCM over every packet with one reused context. Bytes per second
//    count the frame's bytes; "allocs/frame" counts operator new calls on the
//    measuring thread per frame in the timed loop (the goal is 0).
// 2. The pacer's wait against `clock_nanosleep` to the same deadlines: 1 ms
//    apart, lateness in µs as p50 / p99 / max counters.
#include <benchmark/benchmark.h>
#include <isa-l/erasure_code.h>
#include <openssl/evp.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "brindlet_msp/fec.hpp"
#include "brindlet_msp/seal.hpp"
#include "brindlet_msp_quic/pacer.hpp"
#include "brindlet_msp_quic/session.hpp"
#include "brindlet_msp_quic/sink.hpp"

#include "support/counting_alloc.hpp"

namespace {

namespace fec = brindlet_msp::fec;
namespace quic = brindlet_msp_quic;
using quic::pacer::Clock;

constexpr std::size_t frame_size = 100'000;
constexpr std::uint16_t max_datagram = 1200;
constexpr unsigned percent = 20;
// The bare run below writes its layout in literals: 4 bytes authenticated at 0, encryption from
// 12, payload from 30, a 16-byte tag after it. They need `payload_at` to be 30 and `overhead` to
// leave room for 46 bytes, so a change of the sink's layout must be followed there.
constexpr std::size_t overhead = quic::sink::sealed_overhead;
constexpr std::size_t payload_at = quic::sink::sealed_header;

// The fixed seed gives both cases the same bytes on every run.
std::vector<std::uint8_t> frame_bytes() {
  std::vector<std::uint8_t> f(frame_size);
  std::mt19937 rng(7);
  for (auto& b : f) b = static_cast<std::uint8_t>(rng());
  return f;
}

const brindlet_msp::SessionSecret& secret() {
  static const brindlet_msp::SessionSecret s(std::array<std::uint8_t, 32>{1, 2, 3, 4});
  return s;
}

void BM_SinkPacketiseParitySeal(benchmark::State& state) {
  boost::asio::io_context io;
  auto shared = std::make_shared<quic::session::SessionShared>(io.get_executor(), quic::DoorLimits::none());
  auto track = std::make_shared<quic::session::VideoTrackState>("video.main", 1);
  {
    std::lock_guard lock(track->mutex);
    track->picture.width = 1920;
    track->picture.height = 1080;
  }
  track->picture_version = 1;
  // The same percentage goes to parity_count in the bare run; the two are comparable only while
  // they agree.
  track->decision.store(8000, percent);
  auto seal = std::make_shared<brindlet_reach::wire::SealSlot<brindlet_msp::SealSender>>();
  auto host = std::shared_ptr<brindlet_msp::SessionSeal>(brindlet_msp::SessionSeal::create(secret()));
  // An aliasing pointer: it points at `sending` but shares ownership of the whole SessionSeal,
  // which therefore lives as long as the slot needs it.
  seal->seal = std::shared_ptr<brindlet_msp::SealSender>(host, &host->sending);
  auto queue = std::make_shared<quic::pacer::PacerQueue>();
  quic::sink::SinkParts parts;
  parts.session = shared;
  parts.track = track;
  parts.max_datagram = max_datagram;
  parts.seal = seal;
  parts.fec = true;
  parts.queue = queue;
  quic::sink::VideoSink sink(std::move(parts));
  const auto frame = frame_bytes();
  quic::sink::FramePiece piece;
  piece.bytes = frame;
  piece.keyframe = true;

  // Sends the whole frame as a single piece, then empties the queue on this same thread. No pacer
  // runs, so without the draining the packets would pile up from frame to frame.
  auto one = [&] {
    (void)sink.send(piece, quic::sink::frame_start | quic::sink::frame_end);
    while (auto b = queue->try_take()) benchmark::DoNotOptimize(b->bytes.data());
  };
  for (int i = 0; i < 8; ++i) one();  // warm: parity tables, seal context, vectors
  // Reset after the warm-up, so that one-time allocations are not charged to the timed frames.
  allocations = 0;
  std::uint64_t frames = 0;
  for (auto _ : state) {
    one();
    ++frames;
  }
  // The right side of the assignment is evaluated first, so the map entry made for this counter is
  // not counted.
  state.counters["allocs/frame"] = static_cast<double>(allocations) / static_cast<double>(frames);
  // Not reset after the warm-up, so it covers those eight frames as well.
  state.counters["dropped"] = static_cast<double>(track->stats.dropped.load());
  state.SetBytesProcessed(static_cast<std::int64_t>(frames * frame_size));
}

// The same work done bare: copies into a packet buffer of the sink's layout,
// ISA-L parity per group, and AES-256-GCM per packet.
void BM_Baseline_CopyParitySeal(benchmark::State& state) {
  const auto frame = frame_bytes();
  const std::uint16_t limit = max_datagram - overhead;
  // The 24 extra bytes are the extension that goes ahead of the frame, so 100,024 bytes are
  // planned into groups.
  const auto groups = fec::plan_frame(frame_size + 24, limit);
  struct Prepared {
    fec::Group g;
    unsigned m;
    std::vector<std::uint8_t> tables;
  };
  std::vector<Prepared> prepared;
  std::size_t most = 0;
  for (const auto& g : groups) {
    Prepared p{g, fec::parity_count(g.k, percent), {}};
    const auto matrix = fec::matrix(g.k);
    // ISA-L expands each matrix coefficient to 32 bytes: k = 10 with m = 2 needs 640. The tables
    // are made once per group, outside the timed loop.
    p.tables.resize(32u * g.k * p.m);
    ec_init_tables(static_cast<int>(g.k), static_cast<int>(p.m), const_cast<std::uint8_t*>(matrix.data()),
                   p.tables.data());
    // One buffer serves every group in turn, so it is sized for the largest, parity packets and
    // overhead included.
    most = std::max<std::size_t>(most, (g.k + p.m) * (overhead + g.n));
    prepared.push_back(std::move(p));
  }
  std::vector<std::uint8_t> buffer(most);
  std::array<std::uint8_t, 24> extension{};
  std::array<std::uint8_t, 32> key{};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Cipher and key are set once; later calls pass only a new nonce, which spares the key setup for
  // each packet.
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nullptr);
  std::vector<std::uint8_t*> data(fec::max_data), parity(fec::max_parity);
  std::uint64_t counter = 0;
  std::uint64_t frames = 0;
  for (auto _ : state) {
    for (const auto& p : prepared) {
      const std::size_t stride = overhead + p.g.n;
      for (unsigned j = 0; j < p.g.k; ++j) {
        std::uint8_t* dst = buffer.data() + j * stride + payload_at;
        // Position in the extension and frame taken as one run of bytes. With n = 1000, packet 0
        // takes the 24 extension bytes and frame bytes 0 to 975, and packet 1, from 1000, starts
        // at frame byte 976.
        const std::uint64_t from = p.g.offset + std::uint64_t{j} * p.g.n;
        const std::size_t len = p.g.data_len(j);
        if (from < 24) {
          const std::size_t head = std::min<std::size_t>(len, 24 - from);
          std::memcpy(dst, extension.data() + from, head);
          std::memcpy(dst + head, frame.data(), len - head);
        } else {
          std::memcpy(dst, frame.data() + (from - 24), len);
        }
        // Parity is computed over n bytes of every data packet, so a short one is padded with
        // zeros. This also clears what an earlier group or frame left in the reused buffer.
        if (len < p.g.n) std::memset(dst + len, 0, p.g.n - len);
        data[j] = dst;
      }
      // Parity slots follow the k data packets at the same stride, so ISA-L writes straight into
      // the packets to be sealed.
      for (unsigned r = 0; r < p.m; ++r) parity[r] = buffer.data() + (p.g.k + r) * stride + payload_at;
      // Must run before the sealing loop, which encrypts in place: afterwards the parity would
      // cover ciphertext.
      ec_encode_data(static_cast<int>(p.g.n), static_cast<int>(p.g.k), static_cast<int>(p.m),
                     const_cast<std::uint8_t*>(p.tables.data()), data.data(), parity.data());
      for (unsigned j = 0; j < p.g.k + p.m; ++j) {
        std::uint8_t* h = buffer.data() + j * stride;
        std::array<std::uint8_t, 12> iv{};
        // The counter fills the first 8 of the 12 nonce bytes and runs on across groups and
        // frames, since GCM must not see a nonce twice under one key.
        std::memcpy(iv.data(), &counter, 8);
        ++counter;
        int out = 0;
        EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv.data());
        // A null output makes these four bytes authenticated data: covered by the tag, but not
        // encrypted.
        EVP_EncryptUpdate(ctx, nullptr, &out, h, 4);
        EVP_EncryptUpdate(ctx, h + 12, &out, h + 12, static_cast<int>(18 + p.g.n));
        EVP_EncryptFinal_ex(ctx, h + 12 + 18 + p.g.n, &out);
        // The tag exists only after EncryptFinal, which for GCM adds no bytes of its own.
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, h + 30 + p.g.n);
      }
    }
    benchmark::DoNotOptimize(buffer.data());
    ++frames;
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<std::int64_t>(frames * frame_size));
}

// Lateness (µs) of waking for deadlines 1 ms apart.
template <class Wait>
void lateness(benchmark::State& state, Wait wait) {
  constexpr int deadlines = 500;
  std::vector<double> late;
  // Room for 16 iterations; the 4 registered below give 2000 samples, so the vector does not grow
  // between waits.
  late.reserve(deadlines * 16);
  for (auto _ : state) {
    auto due = Clock::now() + std::chrono::milliseconds(1);
    for (int i = 0; i < deadlines; ++i) {
      wait(due);
      late.push_back(std::chrono::duration<double, std::micro>(Clock::now() - due).count());
      due += std::chrono::milliseconds(1);
    }
  }
  std::sort(late.begin(), late.end());
  // Takes the sample at the rounded-down rank, without interpolation: for 2000 samples p99 is
  // index 1979, from 0.99 * 1999 = 1979.01. It needs at least one sample, as size() - 1 wraps on
  // an empty vector.
  auto at = [&](double q) { return late[static_cast<std::size_t>(q * static_cast<double>(late.size() - 1))]; };
  state.counters["p50_us"] = at(0.5);
  state.counters["p99_us"] = at(0.99);
  state.counters["max_us"] = late.back();
}

void BM_PacerWait(benchmark::State& state) { lateness(state, [](Clock::time_point t) { quic::pacer::sleep_until(t); }); }

// Passes the deadline's count since the epoch as an absolute time, so Clock must share
// CLOCK_MONOTONIC's epoch. 5,250,000,000 ns becomes 5 s and 250,000,000 ns.
void BM_Baseline_ClockNanosleep(benchmark::State& state) {
  lateness(state, [](Clock::time_point t) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    // The error comes back as the return value, not in errno. Because the time is absolute,
    // repeating the call after a signal does not lengthen the wait.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
  });
}

BENCHMARK(BM_SinkPacketiseParitySeal);
BENCHMARK(BM_Baseline_CopyParitySeal);
// One iteration already lasts about half a second (500 deadlines, 1 ms apart), so the count is
// fixed at 4, which also gives both waits equally many samples.
BENCHMARK(BM_PacerWait)->Iterations(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Baseline_ClockNanosleep)->Iterations(4)->Unit(benchmark::kMillisecond);

}  // namespace

// Defines main, so no other file linked into the same binary may define one.
BENCHMARK_MAIN();
