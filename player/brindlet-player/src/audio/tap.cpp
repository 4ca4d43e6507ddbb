// The "audio-tap" thread: what the render callback played (before muting) into
// `audio.wav`, and its playout events into `audio-packets.csv`.
#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstring>

#include "brindlet_player/audio_output.hpp"

namespace brindlet_player::audio {
namespace {

constexpr std::size_t kWavHeaderBytes = 44;

void put_u16(std::array<std::uint8_t, kWavHeaderBytes>& h, std::size_t at, std::uint16_t v) {
  h[at] = static_cast<std::uint8_t>(v);
  h[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void put_u32(std::array<std::uint8_t, kWavHeaderBytes>& h, std::size_t at, std::uint32_t v) {
  for (std::size_t i = 0; i < 4; ++i) h[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The RIFF/WAVE header of 32-bit float samples; `data_bytes` 0 with 36 at
// offset 4 until the file is completed.
std::array<std::uint8_t, kWavHeaderBytes> wav_header(std::uint32_t rate, std::uint16_t channels,
                                                     std::uint32_t data_bytes) {
  std::array<std::uint8_t, kWavHeaderBytes> h{};
  std::memcpy(&h[0], "RIFF", 4);
  // Saturating: a file past 4 GiB keeps the largest sizes the format holds.
  put_u32(h, 4, data_bytes > 0xFFFFFFFFu - 36 ? 0xFFFFFFFFu : data_bytes + 36);
  std::memcpy(&h[8], "WAVE", 4);
  std::memcpy(&h[12], "fmt ", 4);
  put_u32(h, 16, 16);
  put_u16(h, 20, 3);  // IEEE float
  put_u16(h, 22, channels);
  put_u32(h, 24, rate);
  put_u32(h, 28, rate * channels * 4);
  put_u16(h, 32, static_cast<std::uint16_t>(channels * 4));
  put_u16(h, 34, 32);
  std::memcpy(&h[36], "data", 4);
  put_u32(h, 40, data_bytes);
  return h;
}

}  // namespace

std::string packet_log_line(const PacketLogEntry& e) {
  return fmt::format("{},{},{},{},{},{}\n", static_cast<char>(e.kind), e.seq, e.ts_us, e.arrived_us, e.now_us,
                     e.queued);
}

void wav_tap_writer(TapFiles files) {
  const auto header = wav_header(files.rate, files.channels, 0);
  (void)std::fwrite(header.data(), 1, header.size(), files.wav);
  std::uint32_t data_bytes = 0;
  while (true) {
    const bool stopping = files.stop->load(std::memory_order_acquire);
    while (const std::optional<float> s = files.samples.pop()) {
      (void)std::fwrite(&*s, sizeof(float), 1, files.wav);
      data_bytes = data_bytes > 0xFFFFFFFFu - 4 ? 0xFFFFFFFFu : data_bytes + 4;
    }
    while (const std::optional<PacketLogEntry> e = files.log.pop()) {
      const std::string line = packet_log_line(*e);
      (void)std::fwrite(line.data(), 1, line.size(), files.csv);
    }
    if (stopping) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  (void)std::fflush(files.csv);
  (void)std::fflush(files.wav);
  if (std::fseek(files.wav, 0, SEEK_SET) == 0) {
    const auto done = wav_header(files.rate, files.channels, data_bytes);
    (void)std::fwrite(done.data(), 1, done.size(), files.wav);
  }
  (void)std::fclose(files.csv);
  (void)std::fclose(files.wav);
}

AudioTap::~AudioTap() {
  stop_->store(true, std::memory_order_release);
  if (thread_.joinable()) thread_.join();
}

}  // namespace brindlet_player::audio
