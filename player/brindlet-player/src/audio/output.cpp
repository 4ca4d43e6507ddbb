// Sound output set-up: layout, device format, playout, evidence tap, stream.
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "brindlet_player/audio_output.hpp"

namespace brindlet_player::audio {
namespace {

constexpr std::size_t kFileBuffer = 8192;

// Opens `path` for writing (created or truncated, 0666 before the umask)
// behind an 8192-byte buffer; why not, on failure.
std::expected<std::FILE*, std::string> open_evidence(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(path.string() + ": " + std::strerror(errno));
  std::FILE* f = ::fdopen(fd, "wb");
  if (f == nullptr) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(path.string() + ": " + std::strerror(error));
  }
  std::setvbuf(f, nullptr, _IOFBF, kFileBuffer);
  return f;
}

void evidence_failed(const std::string& why) { std::fprintf(stderr, "audio evidence: %s\n", why.c_str()); }

// Opens both files, makes both rings and starts "audio-tap"; on success the
// playout holds the producer ends. Any failure leaves no file handle open and
// no thread running.
std::unique_ptr<AudioTap> start_tap(const std::filesystem::path& folder, AudioPlayout& playout) {
  auto wav = open_evidence(folder / "audio.wav");
  if (!wav) {
    evidence_failed(wav.error());
    return nullptr;
  }
  auto csv = open_evidence(folder / "audio-packets.csv");
  if (!csv) {
    std::fclose(*wav);
    evidence_failed(csv.error());
    return nullptr;
  }
  std::fputs("kind,seq,ts_us,arrived_us,now_us,queued\n", *csv);
  const std::uint32_t rate = playout.device_rate();
  const std::uint16_t channels = playout.device_channels();
  auto samples = SampleRing::create(std::uint64_t{2} * channels * rate);
  auto log = LogRing::create(kLogRingRecords);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  TapFiles files{*wav, *csv, std::move(samples.consumer), std::move(log.consumer), stop, rate, channels};
  try {
    std::thread thread([files = std::move(files)]() mutable {
      ::pthread_setname_np(::pthread_self(), "audio-tap");
      wav_tap_writer(std::move(files));
    });
    playout.attach_evidence(std::move(log.producer), std::move(samples.producer));
    return std::make_unique<AudioTap>(std::move(thread), std::move(stop));
  } catch (const std::system_error& e) {
    // The lambda that owned the files was never run: close them here.
    std::fclose(*wav);
    std::fclose(*csv);
    evidence_failed(e.what());
    return nullptr;
  }
}

// The rate and period to ask for: 48 kHz when the device takes 32-bit float at
// 48 kHz on its default channel count, else its default rate; 5 ms periods when
// its period range allows, else its default period. The device is asked to hold
// 20 ms (at least a period): a buffer of one 5 ms period runs dry whenever the
// callback's thread waits that long on a busy machine, while 20 ms is the least
// the playout itself keeps queued, so the sound's delay stays within twice that.
StreamSpec choose_format(const OutputDevice& device) {
  const StreamSpec fallback = device.default_config();
  StreamSpec spec = fallback;
  for (const SupportedConfig& s : device.supported_configs()) {
    if (s.channels == fallback.channels && s.float32 && s.min_rate <= kDecodeRate && kDecodeRate <= s.max_rate) {
      spec.rate = kDecodeRate;
      break;
    }
  }
  const std::uint32_t wanted = spec.rate / 200;
  if (const auto range = device.period_range(); range && range->min_frames <= wanted && wanted <= range->max_frames) {
    spec.period_frames = wanted;
  }
  spec.buffer_frames = std::max(spec.rate * kDeviceBufferMs / 1000, spec.period_frames);
  return spec;
}

}  // namespace

void stream_error(std::string_view text) {
  std::fprintf(stderr, "audio: %.*s\n", static_cast<int>(text.size()), text.data());
}

std::expected<AudioOutput, std::string> start_output(const brindlet_msp::AudioConfig& config,
                                                     PacketRing::Consumer packets, std::shared_ptr<AudioShared> shared,
                                                     const std::optional<std::filesystem::path>& evidence,
                                                     AudioDevices& devices) {
  const auto layout = opus_layout(config);
  if (!layout) return std::unexpected(layout.error());
  std::unique_ptr<OutputDevice> device = devices.default_output();
  if (!device) return std::unexpected(std::string("no audio output device"));
  const StreamSpec spec = choose_format(*device);

  AudioOutput out;
  out.shared = shared;
  auto playout = AudioPlayout::create(*layout, spec.channels, spec.rate,
                                      AudioPlayout::Links{std::move(packets), std::move(shared), {}, {}});
  if (!playout) return std::unexpected(playout.error());
  out.playout = std::move(*playout);

  // The stream is built before the tap so that the tap's files carry the rate
  // the device really took; it renders only once started.
  auto stream = device->build_stream(spec, *out.playout, stream_error);
  if (!stream) return std::unexpected("audio output: " + stream.error());
  out.playout->set_device_rate((*stream)->rate());
  out.playout->set_device_buffer((*stream)->buffer_frames());
  if (evidence) out.tap = start_tap(*evidence, *out.playout);
  out.stream = std::move(*stream);
  if (auto started = out.stream->start(); !started) return std::unexpected("audio output: " + started.error());
  out.device_rate = out.stream->rate();
  out.device_channels = spec.channels;
  out.period_frames = out.stream->period_frames();
  out.buffer_frames = out.stream->buffer_frames();
  return out;
}

}  // namespace brindlet_player::audio
