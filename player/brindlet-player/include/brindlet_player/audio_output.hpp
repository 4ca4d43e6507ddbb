// Sound output set-up and the sound evidence tap.
//
// `audio::start_output` turns an announced audio track into running sound: it
// checks the track's Opus layout, makes the playout with its decoder and every
// buffer, chooses the device's format, starts the evidence tap when an
// evidence folder is given, and starts the output stream whose render callback
// is `AudioPlayout::render`. The run keeps the returned `AudioOutput` while the
// track plays; dropping it stops the sound and completes the evidence files.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "brindlet_msp/track_config.hpp"
#include "brindlet_player/audio.hpp"
#include "brindlet_player/audio_device.hpp"

namespace brindlet_player::audio {

/// What the "audio-tap" thread owns: both evidence files (opened, each behind
/// an 8192-byte buffer, the CSV header already buffered), the consumer ends of
/// the sample ring and the packet-log ring, the stop flag and the device format.
struct TapFiles {
  std::FILE* wav = nullptr;
  std::FILE* csv = nullptr;
  SampleRing::Consumer samples;
  LogRing::Consumer log;
  std::shared_ptr<std::atomic<bool>> stop;
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
};

/// The body of the "audio-tap" thread: writes the WAV header, then drains
/// both rings into the files every 20 ms until the stop flag was set before a
/// round began, then completes the WAV sizes and closes both files. Write
/// errors are ignored (the files may then be short).
void wav_tap_writer(TapFiles files);

/// One CSV line of `audio-packets.csv` for `entry`, with its line feed.
std::string packet_log_line(const PacketLogEntry& entry);

/// The running evidence tap. Destroying it sets the stop flag and waits for
/// the thread, so the files are complete once it is gone.
class AudioTap {
 public:
  AudioTap(std::thread thread, std::shared_ptr<std::atomic<bool>> stop)
      : thread_(std::move(thread)), stop_(std::move(stop)) {}
  ~AudioTap();
  AudioTap(const AudioTap&) = delete;
  AudioTap& operator=(const AudioTap&) = delete;

 private:
  std::thread thread_;
  std::shared_ptr<std::atomic<bool>> stop_;
};

/// The running sound output. Members are released stream first (the render
/// callback runs no more), then the tap (its files completed), then the playout.
struct AudioOutput {
  std::shared_ptr<AudioShared> shared;
  std::unique_ptr<AudioPlayout> playout;
  std::unique_ptr<AudioTap> tap;
  std::unique_ptr<OutputStream> stream;
  std::uint32_t device_rate = 0;
  std::uint16_t device_channels = 0;
  std::uint32_t period_frames = 0;
  std::uint32_t buffer_frames = 0;  ///< what the device holds ahead, when known
};

/// Starts sound for the audio track described by `config`, fed by `packets`,
/// on the default device of `devices`; evidence files in `evidence` when
/// given. Failures, with nothing left running: "unusable audio layout {config
/// dump}", "no audio output device", "opus multistream decoder {layout dump}
/// ({code})", "audio output: {device text}". An evidence folder that cannot be
/// used only prints "audio evidence: {why}" on standard error. Main thread.
std::expected<AudioOutput, std::string> start_output(const brindlet_msp::AudioConfig& config,
                                                     PacketRing::Consumer packets, std::shared_ptr<AudioShared> shared,
                                                     const std::optional<std::filesystem::path>& evidence,
                                                     AudioDevices& devices);

/// The output stream's error callback: "audio: {text}" and a line feed on
/// standard error; playback goes on.
void stream_error(std::string_view text);

}  // namespace brindlet_player::audio
