// The session's datagram reader beside its baseline, in one binary: a sealed
// client datagram opened and dispatched (`handle_datagram`: open through the
// session's receiving seal and replay window, mark the peer heard, handle by
// kind), against raw OpenSSL EVP AES-256-GCM decrypting the same bytes on one
// reused context (new nonce, the 4 header bytes as associated data, decrypt,
// tag check). Items/s are datagrams per second.
//
// Receiver reports (72 bytes sealed) are the datagrams a session gets most
// and are dispatched without an allocation; voice (64-byte payload) allocates
// the event it queues.
//
// The session's reader reads the clock once for up to 32 datagrams that
// arrived together; so does the timed loop here (the reading is timed). The
// `PerDatagramClock` variants read it for every datagram, as a reader woken
// for each datagram would.
#include <utility>
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "brindlet_msp/seal.hpp"
#include "brindlet_msp/wire.hpp"
#include "brindlet_msp_quic/datagram_reader.hpp"
#include "support/quiet_link.hpp"

namespace {

namespace wire = brindlet_reach::wire;
using namespace brindlet_msp_quic;
using namespace brindlet_msp_quic::session;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t batch = 4096;  // datagrams sealed ahead, opened once each

using test_support::NullRecv;
using test_support::NullSend;

// A QUIC link that takes every datagram and receives none.
using test_support::QuietLink;

Bytes report() {
  Bytes d(48);
  brindlet_msp::store_u16(d.data(), 1);
  d[2] = 32;
  brindlet_msp::store_u16(d.data() + 4, 100);
  brindlet_msp::store_u32(d.data() + 8, 125'000);
  return d;
}

Bytes voice() {
  Bytes d(16 + 64);
  brindlet_msp::store_u16(d.data(), 3);
  d[2] = 3;
  brindlet_msp::store_u16(d.data() + 14, 64);
  return d;
}

// A sealed session with a video track (1) and a voice track (3), and the
// client's seal to make its datagrams.
struct Session {
  explicit Session(boost::asio::io_context& io) : shared(std::make_shared<SessionShared>(io.get_executor(), DoorLimits::none())) {
    std::array<std::uint8_t, 32> key{};
    key.fill(5);
    const brindlet_msp::SessionSecret secret(key);
    auto control = std::make_shared<wire::Framed>(std::make_unique<NullSend>(), std::make_unique<NullRecv>());
    control->install_seal(std::shared_ptr<brindlet_msp::SessionSeal>(brindlet_msp::SessionSeal::create(secret)));
    client = brindlet_msp::SessionSeal::create_client(secret);
    shared->sealed = true;
    shared->binding = std::make_shared<Binding>(std::make_shared<QuietLink>(), control, DatagramPrefix{}, 1200);
    LiveTrack v;
    v.name = "video";
    v.number = 1;
    (void)shared->live.add(v);
    shared->video[1] = std::make_shared<VideoTrackState>("video", 1);
    LiveTrack a;
    a.name = "voice";
    a.number = 3;
    a.track_class = brindlet_msp::TrackClass::audio;
    a.direction = brindlet_msp::Direction::client_to_host;
    (void)shared->live.add(a);
  }
  std::vector<Bytes> seal(const Bytes& plain, std::size_t n) {
    std::vector<Bytes> out(n, Bytes(plain.size() + 24));
    for (auto& d : out) (void)client->sending.seal_datagram(plain, d);
    return out;
  }
  std::shared_ptr<SessionShared> shared;
  std::unique_ptr<brindlet_msp::SessionSeal> client;
};

// Sealed datagrams stay valid for one session only (its replay window), so a
// fresh session and batch is made, outside the timing, every `batch` datagrams.
// `per_reading`: datagrams handled at one reading of the clock.
void run_reader(benchmark::State& state, const Bytes& plain, std::size_t per_reading) {
  boost::asio::io_context io;
  std::vector<std::uint8_t> scratch;
  auto session = std::make_unique<Session>(io);
  auto datagrams = session->seal(plain, batch);
  std::size_t next = 0;
  Clock::time_point now;
  for (auto _ : state) {
    if (next == batch) {
      state.PauseTiming();
      session = std::make_unique<Session>(io);
      datagrams = session->seal(plain, batch);
      next = 0;
      state.ResumeTiming();
    }
    if (next % per_reading == 0) now = Clock::now();
    handle_datagram(*session->shared, datagrams[next++], scratch, now);
    while (session->shared->events->try_recv()) {
    }
  }
  if (session->shared->counters.refused_datagrams.load() != 0) state.SkipWithError("datagrams were refused");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

constexpr std::size_t arrived_together = 32;  // the reader's datagrams per clock reading
static_assert(batch % arrived_together == 0);

void BM_DatagramReport(benchmark::State& state) { run_reader(state, report(), arrived_together); }
BENCHMARK(BM_DatagramReport);
void BM_DatagramVoice(benchmark::State& state) { run_reader(state, voice(), arrived_together); }
BENCHMARK(BM_DatagramVoice);
void BM_DatagramReportPerDatagramClock(benchmark::State& state) { run_reader(state, report(), 1); }
BENCHMARK(BM_DatagramReportPerDatagramClock);

void run_baseline(benchmark::State& state, std::size_t plain_size) {
  std::array<std::uint8_t, 32> key{};
  key.fill(5);
  const Bytes plain(plain_size - 4, 0x11);
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(enc, EVP_aes_256_gcm(), nullptr, key.data(), nullptr);
  EVP_DecryptInit_ex(dec, EVP_aes_256_gcm(), nullptr, key.data(), nullptr);
  // The same layout: header (associated data), counter, ciphertext, tag.
  std::vector<Bytes> datagrams(batch, Bytes(plain_size + 24));
  std::uint64_t counter = 0;
  for (auto& d : datagrams) {
    std::array<std::uint8_t, 12> iv{};
    brindlet_msp::store_u64(iv.data(), counter);
    brindlet_msp::store_u64(d.data() + 4, counter++);
    int len = 0;
    EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, iv.data());
    EVP_EncryptUpdate(enc, nullptr, &len, d.data(), 4);
    EVP_EncryptUpdate(enc, d.data() + 12, &len, plain.data(), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(enc, d.data() + 12 + plain.size(), &len);
    EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_GCM_GET_TAG, 16, d.data() + 12 + plain.size());
  }
  Bytes out(plain_size);
  std::size_t next = 0;
  int good = 0;
  for (auto _ : state) {
    const Bytes& d = datagrams[next];
    next = (next + 1) % batch;
    std::array<std::uint8_t, 12> iv{};
    std::copy_n(d.data() + 4, 8, iv.data());
    int len = 0;
    EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, iv.data());
    EVP_DecryptUpdate(dec, nullptr, &len, d.data(), 4);
    EVP_DecryptUpdate(dec, out.data() + 4, &len, d.data() + 12, static_cast<int>(plain.size()));
    EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_GCM_SET_TAG, 16, const_cast<std::uint8_t*>(d.data() + 12 + plain.size()));
    good += EVP_DecryptFinal_ex(dec, out.data() + 4 + plain.size(), &len);
    benchmark::DoNotOptimize(out.data());
  }
  if (good != static_cast<int>(state.iterations())) state.SkipWithError("a tag did not check");
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_Baseline_EvpOpenReport(benchmark::State& state) { run_baseline(state, 48); }
BENCHMARK(BM_Baseline_EvpOpenReport);
void BM_Baseline_EvpOpenVoice(benchmark::State& state) { run_baseline(state, 80); }
BENCHMARK(BM_Baseline_EvpOpenVoice);

}  // namespace
