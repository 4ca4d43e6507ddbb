// The control stream's hot paths beside their baselines, in one binary:
// - `ControlReader` cutting 64-byte frames out of a stream (read at most 4096
//   bytes at a time, as from a QUIC stream), against a memcpy of the same bytes
//   frame by frame (items/s: frames per second); once through `read_frame`
//   alone, once draining what is already buffered with `take_buffered`;
// - sealed control frames written through the control channel, against raw
//   OpenSSL EVP AES-256-GCM on one reused context sealing the same plain frames
//   (new nonce, the 2 header bytes as associated data, encrypt, tag).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <numeric>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "brindlet_msp/seal.hpp"
#include "brindlet_msp/wire.hpp"
#include "brindlet_msp_quic/control.hpp"

namespace {

namespace wire = brindlet_reach::wire;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t frame_size = 64;
constexpr std::size_t frames_per_round = 1024;

Bytes frames(std::size_t count, std::size_t size) {
  Bytes out(count * size, 0x5A);
  for (std::size_t i = 0; i < count; ++i) {
    brindlet_msp::store_u16(out.data() + i * size, static_cast<std::uint16_t>(size - 2));
    out[i * size + 2] = 14;
    out[i * size + 3] = 0;
  }
  return out;
}

// Hands out a fixed byte string again from its start after every `rewind`.
class BufferRecv : public wire::RecvStream {
 public:
  explicit BufferRecv(const Bytes& data) : data_(data) {}
  void rewind() { at_ = 0; }
  wire::Task<wire::StreamRead> read(std::span<std::uint8_t> out, wire::Clock::time_point) override {
    const std::size_t n = std::min(out.size(), data_.size() - at_);
    std::memcpy(out.data(), data_.data() + at_, n);
    at_ += n;
    co_return wire::StreamRead{n ? wire::StreamRead::Status::Data : wire::StreamRead::Status::End, n, {}};
  }

 private:
  const Bytes& data_;
  std::size_t at_ = 0;
};

class NullSend : public wire::SendStream {
 public:
  std::size_t bytes = 0;
  wire::Task<std::expected<void, std::string>> write_all(std::span<const std::uint8_t> b) override {
    bytes += b.size();
    co_return std::expected<void, std::string>{};
  }
};

void BM_ControlReader64(benchmark::State& state) {
  const Bytes data = frames(frames_per_round, frame_size);
  auto recv = std::make_unique<BufferRecv>(data);
  BufferRecv* source = recv.get();
  auto channel = std::make_shared<wire::Framed>(std::make_unique<NullSend>(), std::move(recv));
  brindlet_msp_quic::ControlReader reader(channel);
  boost::asio::io_context io;
  std::size_t got = 0;
  for (auto _ : state) {
    source->rewind();
    boost::asio::co_spawn(io, [&]() -> wire::Task<void> {
      for (std::size_t i = 0; i < frames_per_round; ++i) {
        auto f = co_await reader.read_frame();
        got += f && *f ? (*f)->body.size() : 0;
      }
    }, boost::asio::detached);
    io.run();
    io.restart();
  }
  benchmark::DoNotOptimize(got);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * frames_per_round));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_ControlReader64);

// The same frames drained the way a reader that keeps up does: every frame
// already buffered is taken without waiting (`take_buffered`), and only when
// none is left does the reader wait for the stream's next bytes.
void BM_ControlReaderBuffered64(benchmark::State& state) {
  const Bytes data = frames(frames_per_round, frame_size);
  auto recv = std::make_unique<BufferRecv>(data);
  BufferRecv* source = recv.get();
  auto channel = std::make_shared<wire::Framed>(std::make_unique<NullSend>(), std::move(recv));
  brindlet_msp_quic::ControlReader reader(channel);
  boost::asio::io_context io;
  std::size_t got = 0;
  for (auto _ : state) {
    source->rewind();
    boost::asio::co_spawn(io, [&]() -> wire::Task<void> {
      for (std::size_t i = 0; i < frames_per_round;) {
        auto taken = reader.take_buffered();
        if (taken && *taken) {
          got += (*taken)->body.size();
          ++i;
          continue;
        }
        auto f = co_await reader.read_frame();
        if (!f || !*f) co_return;
        got += (*f)->body.size();
        ++i;
      }
    }, boost::asio::detached);
    io.run();
    io.restart();
  }
  benchmark::DoNotOptimize(got);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * frames_per_round));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_ControlReaderBuffered64);

// The least a reader must do: move each frame's bytes out of the stream's buffer.
void BM_Baseline_Memcpy64(benchmark::State& state) {
  const Bytes data = frames(frames_per_round, frame_size);
  std::array<std::uint8_t, frame_size> frame{};
  for (auto _ : state) {
    for (std::size_t i = 0; i < frames_per_round; ++i) {
      std::memcpy(frame.data(), data.data() + i * frame_size, frame_size);
      benchmark::DoNotOptimize(frame.data());
      benchmark::ClobberMemory();
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * frames_per_round));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Baseline_Memcpy64);

brindlet_msp::SessionSecret secret() {
  std::array<std::uint8_t, 32> b;
  std::iota(b.begin(), b.end(), 1);
  return brindlet_msp::SessionSecret(b);
}

constexpr std::size_t sealed_per_round = 256;

void BM_SealedControlWrite(benchmark::State& state) {
  const std::size_t body = static_cast<std::size_t>(state.range(0));
  const Bytes payload(body, 0x33);
  auto send = std::make_unique<NullSend>();
  NullSend* sink = send.get();
  wire::Framed channel(std::move(send), std::make_unique<BufferRecv>(payload));
  channel.install_seal(brindlet_msp::SessionSeal::create(secret()));
  channel.set_sealed(true);
  boost::asio::io_context io;
  for (auto _ : state) {
    boost::asio::co_spawn(io, [&]() -> wire::Task<void> {
      for (std::size_t i = 0; i < sealed_per_round; ++i) (void)co_await wire::write_control(channel, 14, 0, payload);
    }, boost::asio::detached);
    io.run();
    io.restart();
  }
  benchmark::DoNotOptimize(sink->bytes);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * sealed_per_round));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sealed_per_round * (body + 4)));
}
BENCHMARK(BM_SealedControlWrite)->Arg(64)->Arg(1024)->Arg(16356);

// Raw AES-256-GCM on the same plain frames: the sealed layout of a control
// frame (2 length bytes, kind, flags, 8 counter bytes, ciphertext, tag).
void BM_Baseline_EvpSeal(benchmark::State& state) {
  const std::size_t body = static_cast<std::size_t>(state.range(0));
  const Bytes plain = frames(1, body + 4);
  Bytes out(plain.size() + 28);
  std::array<std::uint8_t, 32> key{};
  key.fill(9);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nullptr);
  std::uint64_t counter = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < sealed_per_round; ++i) {
      std::array<std::uint8_t, 12> iv{};
      brindlet_msp::store_u64(iv.data(), ++counter);
      int len = 0;
      EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv.data());
      EVP_EncryptUpdate(ctx, nullptr, &len, out.data(), 2);
      EVP_EncryptUpdate(ctx, out.data() + 12, &len, plain.data(), static_cast<int>(plain.size()));
      EVP_EncryptFinal_ex(ctx, out.data() + 12 + plain.size(), &len);
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + 12 + plain.size());
      brindlet_msp::store_u64(out.data() + 4, counter);
      benchmark::DoNotOptimize(out.data());
    }
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * sealed_per_round));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sealed_per_round * (body + 4)));
}
BENCHMARK(BM_Baseline_EvpSeal)->Arg(64)->Arg(1024)->Arg(16356);

}  // namespace
