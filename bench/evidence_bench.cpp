// Decoded-picture evidence of one 1080p 10-bit 4:2:0 picture: DecodedEvidence::write
// (read-back copy, sample conversion, the file made, written and closed, the
// line appended) beside a plain fopen / fwrite / fclose of the same bytes in
// the same folder. Each file is removed outside the timed part.
#include <brindlet_player_decode/evidence.hpp>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace {

namespace fs = std::filesystem;
namespace decode = brindlet_player_decode;

// Measures how fast one synthetic 10-bit picture reaches disk through the evidence writer and
// through stdio. Both benchmarks take the same samples from picture() and a folder of their own
// from bench_dir, and delete each file while the clock is paused, so the disk does not fill. A
// failed open or write aborts the process, so no figure comes from a partial run.
constexpr std::uint32_t kWidth = 1920, kHeight = 1080;

decode::DecodedFrame picture() {
  auto p = std::make_shared<decode::MemoryPicture>();
  p->width = kWidth;
  p->height = kHeight;
  p->bit_depth = 10;
  p->y.resize(std::size_t{kWidth} * kHeight);
  p->cb.resize(std::size_t{kWidth / 2} * (kHeight / 2));
  p->cr.resize(p->cb.size());
  // Luma cycles through the whole 10-bit range, 0 to 1023; chroma below stays within 512 to 575.
  for (std::size_t i = 0; i < p->y.size(); ++i) p->y[i] = static_cast<std::uint16_t>(i % 1024);
  for (std::size_t i = 0; i < p->cb.size(); ++i) p->cb[i] = p->cr[i] = static_cast<std::uint16_t>(512 + i % 64);
  decode::DecodedFrame f;
  f.image.memory = std::move(p);
  f.display_width = kWidth;
  f.display_height = kHeight;
  f.ten_bit = true;
  return f;
}

// Clears what an earlier process with the same id may have left, but does not create the folder;
// BM_PlainFwrite does that itself.
fs::path bench_dir(const char* name) {
  auto dir = fs::temp_directory_path() / fmt::format("brindlet-evidence-bench-{}-{}", name, ::getpid());
  fs::remove_all(dir);
  return dir;
}

void BM_EvidenceWrite(benchmark::State& state) {
  const auto frame = picture();
  const auto dir = bench_dir("evidence");
  auto evidence = decode::DecodedEvidence::open(dir, UINT32_MAX);
  if (!evidence) std::abort();
  for (auto _ : state) {
    // The name has to be built before write, from the index as it stands then. fs::remove does not
    // throw for a missing file, so a wrong name would silently leave pictures behind.
    const auto name = dir / "decoded" / fmt::format("{:06}.yuv", evidence->index());
    if (!evidence->write(frame, {1, 1, true}, 1000)) std::abort();
    state.PauseTiming();
    fs::remove(name);
    state.ResumeTiming();
  }
  // 4:2:0 holds 1.5 samples per pixel at 2 bytes each, hence 3 bytes: 1920 × 1080 × 3 = 6,220,800
  // per picture.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kWidth * kHeight * 3);
  fs::remove_all(dir);
}
// Wall-clock time is used because CPU time would miss the waits on the disk.
BENCHMARK(BM_EvidenceWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainFwrite(benchmark::State& state) {
  const auto frame = picture();
  const auto& p = *frame.image.memory;
  std::vector<std::uint16_t> bytes(p.y);
  bytes.insert(bytes.end(), p.cb.begin(), p.cb.end());
  bytes.insert(bytes.end(), p.cr.begin(), p.cr.end());
  const auto dir = bench_dir("fwrite");
  fs::create_directories(dir);
  std::uint32_t index = 0;
  for (auto _ : state) {
    const auto name = dir / fmt::format("{:06}.yuv", index++);
    std::FILE* f = std::fopen(name.c_str(), "wb");
    // fwrite counts 2-byte elements, so its result is compared with the number of samples. fclose
    // is checked too, since it flushes buffered data and can be the first to report a failed
    // write.
    if (f == nullptr || std::fwrite(bytes.data(), 2, bytes.size(), f) != bytes.size() || std::fclose(f) != 0)
      std::abort();
    state.PauseTiming();
    fs::remove(name);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kWidth * kHeight * 3);
  fs::remove_all(dir);
}
BENCHMARK(BM_PlainFwrite)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
