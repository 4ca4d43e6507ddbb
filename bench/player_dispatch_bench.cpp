// The Player's datagram dispatch: sealed 1200-byte video datagrams opened by the
// session's intake and routed by its core (unit header, kind, track) up to a
// reassembler stand-in that only counts, against raw OpenSSL EVP AES-256-GCM
// opening of the same datagrams (one reused context, the nonce from the
// counter, the 4-byte header as associated data, the tag checked). Both sides
// run over the same batch of 8192 datagrams; the Player's opener is made anew
// between batches (outside the timing), as its replay window refuses a counter
// seen before. Allocations made per datagram are counted (support/
// counting_new.hpp) and reported as `allocs_per_datagram`. On a busy machine
// read `BM_DispatchAgainstRawInTurn`: it times the two sides batch by batch in
// turn and reports their throughput ratio.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "brindlet_player/net/session_core.hpp"
#include "support/counting_new.hpp"

namespace {

namespace net = brindlet_player::net;
namespace msp = brindlet_msp;

constexpr std::uint16_t video_track = 5;
constexpr std::size_t batch = 8192;
constexpr std::size_t sealed_size = 1200;
constexpr std::size_t plain_size = sealed_size - msp::seal_overhead;

msp::SessionSecret secret() {
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 13 + 7);
  return msp::SessionSecret(bytes);
}

// The host's sealed video datagrams: unit header (track, kind 1, flags 0),
// then a body of unit bytes.
const std::vector<std::vector<std::uint8_t>>& datagrams() {
  static const auto made = [] {
    auto host = msp::SessionSeal::create(secret());
    std::vector<std::vector<std::uint8_t>> out;
    std::vector<std::uint8_t> plain(plain_size);
    for (std::size_t i = 0; i < batch; ++i) {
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

using ReceiverSlot = brindlet_reach::wire::SealSlot<msp::SealReceiver>;

std::shared_ptr<ReceiverSlot> fresh_receiver() {
  std::shared_ptr<msp::SessionSeal> seal = msp::SessionSeal::create_client(secret());
  auto slot = std::make_shared<ReceiverSlot>();
  slot->seal = std::shared_ptr<msp::SealReceiver>(seal, &seal->receiving);
  return slot;
}

void BM_SessionDispatch(benchmark::State& state) {
  const auto& input = datagrams();
  brindlet_player::StatsCounters shared;
  net::SessionCore core(shared, net::Clock::now());
  std::uint64_t units = 0;
  std::uint64_t bytes = 0;
  std::uint64_t allocated = 0;
  std::uint64_t dispatched = 0;
  for (auto _ : state) {
    state.PauseTiming();
    net::DatagramIntake intake(fresh_receiver());
    state.ResumeTiming();
    const std::uint64_t before = bench_support::allocations();
    for (const auto& d : input) {
      net::dispatch_datagram(intake, core, d, 1, [&](net::DatagramRoute route, std::span<const std::uint8_t> plain) {
        // The reassembler's stand-in: it counts what reaches it.
        if (route == net::DatagramRoute::Video) {
          ++units;
          bytes += plain.size();
        }
      });
    }
    allocated += bench_support::allocations() - before;
    dispatched += input.size();
    if (intake.refused() != 0) state.SkipWithError("a datagram did not open");
  }
  benchmark::DoNotOptimize(units);
  if (units != dispatched) state.SkipWithError("not every datagram reached the stand-in");
  state.SetItemsProcessed(static_cast<std::int64_t>(dispatched));
  state.SetBytesProcessed(static_cast<std::int64_t>(dispatched * sealed_size));
  state.counters["allocs_per_datagram"] =
      dispatched == 0 ? 0.0 : static_cast<double>(allocated) / static_cast<double>(dispatched);
}
BENCHMARK(BM_SessionDispatch)->Repetitions(7)->ReportAggregatesOnly(true);

// For reading the two above: the seal's own opening of the same datagrams,
// without the intake's lock and the core's routing.
void BM_SealOpenOnly(benchmark::State& state) {
  const auto& input = datagrams();
  std::vector<std::uint8_t> out(plain_size);
  std::uint64_t opened = 0;
  std::uint64_t done = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto slot = fresh_receiver();
    state.ResumeTiming();
    for (const auto& d : input) opened += slot->seal->open_datagram(d, out).has_value() ? 1 : 0;
    done += input.size();
  }
  if (opened != done) state.SkipWithError("a datagram did not open");
  state.SetItemsProcessed(static_cast<std::int64_t>(done));
  state.SetBytesProcessed(static_cast<std::int64_t>(done * sealed_size));
}
BENCHMARK(BM_SealOpenOnly)->Repetitions(7)->ReportAggregatesOnly(true);

// The datagram key as the seal derives it: HKDF-SHA-256 over the session
// secret, salt "bdlt-seal", info "track", the track (u16 LE), the direction,
// the carriage, zero-padded to 13 bytes.
std::array<std::uint8_t, 32> datagram_key() {
  constexpr std::array<std::uint8_t, 9> salt = {'b', 'd', 'l', 't', '-', 's', 'e', 'a', 'l'};
  std::array<std::uint8_t, 13> info{'t', 'r', 'a', 'c', 'k'};
  info[5] = video_track & 0xff;
  info[6] = video_track >> 8;
  info[7] = msp::host_to_client;
  info[8] = static_cast<std::uint8_t>(msp::Carriage::Datagrams);
  const auto s = secret();
  std::array<std::uint8_t, 32> key{};
  std::size_t n = key.size();
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  const bool ok = pctx != nullptr && EVP_PKEY_derive_init(pctx) > 0 &&
                  EVP_PKEY_CTX_set_hkdf_md(pctx, EVP_sha256()) > 0 &&
                  EVP_PKEY_CTX_set1_hkdf_salt(pctx, salt.data(), static_cast<int>(salt.size())) > 0 &&
                  EVP_PKEY_CTX_set1_hkdf_key(pctx, s.bytes().data(), static_cast<int>(s.bytes().size())) > 0 &&
                  EVP_PKEY_CTX_add1_hkdf_info(pctx, info.data(), static_cast<int>(info.size())) > 0 &&
                  EVP_PKEY_derive(pctx, key.data(), &n) > 0;
  EVP_PKEY_CTX_free(pctx);
  if (!ok) std::abort();
  return key;
}

// Opens every datagram with bare EVP calls on `ctx` (keyed for decryption
// once); gives how many opened.
std::uint64_t raw_open_all(EVP_CIPHER_CTX* ctx, const std::vector<std::vector<std::uint8_t>>& input,
                           std::vector<std::uint8_t>& out) {
  std::uint64_t opened = 0;
  for (const auto& d : input) {
    // header(4) counter(8) ciphertext tag(16); nonce = counter LE, then 4 zero bytes.
    std::array<std::uint8_t, 12> nonce{};
    std::memcpy(nonce.data(), d.data() + 4, 8);
    int len = 0;
    int fin = 0;
    const int text = static_cast<int>(d.size() - 4 - 8 - 16);
    const bool ok =
        EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
        EVP_DecryptUpdate(ctx, nullptr, &len, d.data(), 4) == 1 &&
        EVP_DecryptUpdate(ctx, out.data() + 4, &len, d.data() + 12, text) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<std::uint8_t*>(d.data() + d.size() - 16)) == 1 &&
        EVP_DecryptFinal_ex(ctx, out.data() + 4 + len, &fin) == 1;
    opened += ok ? 1 : 0;
  }
  return opened;
}

EVP_CIPHER_CTX* raw_context() {
  const auto key = datagram_key();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nullptr) != 1) std::abort();
  return ctx;
}

void BM_RawEvpOpen(benchmark::State& state) {
  const auto& input = datagrams();
  EVP_CIPHER_CTX* ctx = raw_context();
  std::vector<std::uint8_t> out(plain_size);
  std::uint64_t opened = 0;
  std::uint64_t done = 0;
  for (auto _ : state) {
    opened += raw_open_all(ctx, input, out);
    done += input.size();
  }
  EVP_CIPHER_CTX_free(ctx);
  if (opened != done) state.SkipWithError("the raw opening refused a datagram");
  state.SetItemsProcessed(static_cast<std::int64_t>(done));
  state.SetBytesProcessed(static_cast<std::int64_t>(done * sealed_size));
}
BENCHMARK(BM_RawEvpOpen)->Repetitions(7)->ReportAggregatesOnly(true);

// The two sides batch by batch in turn, each batch timed on its own, so that
// the machine's changing load falls on both alike; `ratio` is the dispatch's
// throughput over the raw opening's (the goal is 0.85 or more).
void BM_DispatchAgainstRawInTurn(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const auto& input = datagrams();
  EVP_CIPHER_CTX* ctx = raw_context();
  std::vector<std::uint8_t> out(plain_size);
  brindlet_player::StatsCounters shared;
  net::SessionCore core(shared, net::Clock::now());
  Clock::duration raw{};
  Clock::duration dispatch{};
  std::uint64_t units = 0;
  std::uint64_t opened = 0;
  std::uint64_t done = 0;
  for (auto _ : state) {
    net::DatagramIntake intake(fresh_receiver());
    const auto t0 = Clock::now();
    opened += raw_open_all(ctx, input, out);
    const auto t1 = Clock::now();
    for (const auto& d : input) {
      net::dispatch_datagram(intake, core, d, 1, [&](net::DatagramRoute route, std::span<const std::uint8_t>) {
        units += route == net::DatagramRoute::Video ? 1 : 0;
      });
    }
    const auto t2 = Clock::now();
    raw += t1 - t0;
    dispatch += t2 - t1;
    done += input.size();
  }
  EVP_CIPHER_CTX_free(ctx);
  if (opened != done || units != done) state.SkipWithError("a datagram did not open or did not arrive");
  const double n = static_cast<double>(done);
  state.counters["raw_ns"] = std::chrono::duration<double, std::nano>(raw).count() / n;
  state.counters["dispatch_ns"] = std::chrono::duration<double, std::nano>(dispatch).count() / n;
  state.counters["ratio"] = std::chrono::duration<double>(raw).count() / std::chrono::duration<double>(dispatch).count();
}
BENCHMARK(BM_DispatchAgainstRawInTurn)->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace
