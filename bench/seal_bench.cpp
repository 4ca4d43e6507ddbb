// Sealing and opening 1200-byte datagrams: our seal path against raw OpenSSL EVP
// AES-256-GCM on one reused context (the baseline: new nonce, 4 bytes of
// associated data, encrypt, tag), in the same binary.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <numeric>
#include <vector>

#include "brindlet_msp/seal.hpp"
#include "brindlet_msp/wire.hpp"

namespace {

using namespace brindlet_msp;
// Plaintext bytes per datagram. Both sides of a comparison count these as bytes processed, not the
// longer sealed form.
constexpr std::size_t size = 1200;
// Units are sealed ahead in batches so that every open sees a fresh counter.
constexpr std::size_t batch = 4096;

// Gives the same bytes, 1 to 32, on every call, so a client and a host built separately can open
// each other's datagrams.
SessionSecret secret() {
  std::array<std::uint8_t, 32> b;
  std::iota(b.begin(), b.end(), 1);
  return SessionSecret(b);
}

// The first four bytes matter most here: the raw path authenticates them but leaves them readable,
// and encrypts the other 1196.
std::vector<std::uint8_t> plain_datagram() {
  std::vector<std::uint8_t> d(size, 0x42);
  store_u16(d.data(), 3);
  d[2] = unit_kind::media_data;
  return d;
}

// One context per direction, keyed once in the constructor so that each datagram only sets a new
// nonce. It owns `ctx` and frees it on destruction, so it must not be copied.
struct RawGcm {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::array<std::uint8_t, 32> key{};
  RawGcm(bool encrypt) {
    key.fill(9);
    if (encrypt) {
      EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nullptr);
    } else {
      EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nullptr);
    }
  }
  ~RawGcm() { EVP_CIPHER_CTX_free(ctx); }

  // The sealed datagram layout: header, counter, ciphertext, tag.
  void seal(std::uint64_t counter, const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
    std::array<std::uint8_t, 12> iv{};
    // The counter fills the first 8 of the 12 nonce bytes and the rest stay zero, so a counter
    // must not repeat under this key.
    store_u64(iv.data(), counter);
    int len = 0;
    // Null cipher and key keep the ones already set; only the nonce changes.
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv.data());
    // A null output pointer makes these 4 bytes associated data: covered by the tag, not
    // encrypted.
    EVP_EncryptUpdate(ctx, nullptr, &len, in, 4);
    EVP_EncryptUpdate(ctx, out + 12, &len, in + 4, static_cast<int>(n - 4));
    EVP_EncryptFinal_ex(ctx, out + 12 + n - 4, &len);
    // The tag exists only after the final call. For n = 1200 the ciphertext fills bytes 12 to 1207
    // and the tag 1208 to 1223, so `out` needs n + 24 bytes.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out + 8 + n);
    std::memcpy(out, in, 4);
    store_u64(out + 4, counter);
  }

  // Here `n` is the sealed length, and the tag is found from the end, so it must be exact: 1224
  // gives 1196 bytes of ciphertext and 1200 of output. Plaintext is written before the tag is
  // checked, so `out` counts only when this returns true.
  bool open(const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
    std::array<std::uint8_t, 12> iv{};
    // Copied as stored, which rebuilds the nonce of `seal` without decoding the counter.
    std::memcpy(iv.data(), in + 4, 8);
    int len = 0;
    EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, iv.data());
    EVP_DecryptUpdate(ctx, nullptr, &len, in, 4);
    EVP_DecryptUpdate(ctx, out + 4, &len, in + 12, static_cast<int>(n - 28));
    // The expected tag must be set before the final call, which compares it.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<std::uint8_t*>(in + n - 16));
    const bool ok = EVP_DecryptFinal_ex(ctx, out + n - 24, &len) == 1;
    std::memcpy(out, in, 4);
    return ok;
  }
};

void BM_SealOurs(benchmark::State& state) {
  auto seal = SessionSeal::create(secret());
  auto plain = plain_datagram();
  std::vector<std::uint8_t> out(size + seal_overhead);
  for (auto _ : state) {
    auto n = seal->sending.seal_datagram(plain, out);
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_SealRawEvp(benchmark::State& state) {
  RawGcm gcm(true);
  auto plain = plain_datagram();
  std::vector<std::uint8_t> out(size + seal_overhead);
  std::uint64_t counter = 0;
  for (auto _ : state) {
    gcm.seal(counter++, plain.data(), plain.size(), out.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_OpenOurs(benchmark::State& state) {
  auto client = SessionSeal::create_client(secret());
  std::unique_ptr<SessionSeal> host;
  auto plain = plain_datagram();
  std::vector<std::vector<std::uint8_t>> sealed(batch, std::vector<std::uint8_t>(size + seal_overhead));
  std::vector<std::uint8_t> out(size + seal_overhead);
  // Starting at the end of a batch makes the first iteration fill it.
  std::size_t next = batch;
  for (auto _ : state) {
    if (next == batch) {
      state.PauseTiming();
      // Both ends are renewed together from the same secret, so their counters start over in step
      // for the reused buffers.
      host = SessionSeal::create(secret());
      client = SessionSeal::create_client(secret());
      for (auto& s : sealed) (void)client->sending.seal_datagram(plain, s);
      next = 0;
      state.ResumeTiming();
    }
    auto n = host->receiving.open_datagram(sealed[next++], out);
    if (!n) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_OpenRawEvp(benchmark::State& state) {
  RawGcm enc(true), dec(false);
  auto plain = plain_datagram();
  std::vector<std::vector<std::uint8_t>> sealed(batch, std::vector<std::uint8_t>(size + seal_overhead));
  std::vector<std::uint8_t> out(size + seal_overhead);
  // Runs on across batches, since `enc` keeps its key and each nonce must be new.
  std::uint64_t counter = 0;
  std::size_t next = batch;
  for (auto _ : state) {
    // The same batch walk as ours, sealing ahead with the timer paused.
    if (next == batch) {
      state.PauseTiming();
      for (auto& s : sealed) enc.seal(counter++, plain.data(), plain.size(), s.data());
      next = 0;
      state.ResumeTiming();
    }
    if (!dec.open(sealed[next].data(), sealed[next].size(), out.data())) state.SkipWithError("open failed");
    ++next;
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

BENCHMARK(BM_SealOurs);
BENCHMARK(BM_SealRawEvp);
BENCHMARK(BM_OpenOurs);
BENCHMARK(BM_OpenRawEvp);

}  // namespace
