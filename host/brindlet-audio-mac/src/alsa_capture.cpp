// The ALSA capture.
#include "brindlet_audio_mac/alsa_capture.hpp"

#include <alsa/asoundlib.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include <brindlet_media/clock.hpp>
#include <fmt/format.h>

namespace brindlet_audio_mac {

struct AlsaCapture::Shared {
  std::mutex lock;
  std::condition_variable changed;
  // Set by the thread once the open and its format are settled.
  bool answered = false;
  std::string error;
  std::uint32_t channels = 0;
  std::uint32_t rate = 0;
  // Handed over by `start` once the ring is made; the thread reads only then.
  std::shared_ptr<CaptureRing> ring;
  // Set under the lock, read by the reading loop without it.
  std::atomic<bool> stop{false};
};

namespace {

/// The sample formats taken, best first; bytes 0 marks floats.
struct AlsaSampleFormat {
  snd_pcm_format_t format;
  int bytes;
};
constexpr AlsaSampleFormat kAlsaFormats[] = {
    {SND_PCM_FORMAT_FLOAT, 0}, {SND_PCM_FORMAT_S32, 4}, {SND_PCM_FORMAT_S16, 2}};

/// What the open settled, for the reading loop.
struct AlsaOpened {
  snd_pcm_t* pcm = nullptr;
  int bytes = 0;
  std::uint32_t channels = 0;
  std::uint32_t rate = 0;
  snd_pcm_uframes_t period = 0;
};

std::string alsa_reason(std::string_view step, const std::string& device, int err) {
  return fmt::format("ALSA: {} {}: {}", step, device, snd_strerror(err));
}

/// Opens `device` for capture and sets its format: as near 48 kHz stereo as the
/// device goes, in periods of about 10 ms.
std::expected<void, std::string> open_alsa(const std::string& device, AlsaOpened& opened) {
  // Without the non-blocking mode an open of a device another program holds
  // waits until that program lets go.
  if (const int err = snd_pcm_open(&opened.pcm, device.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK); err < 0) {
    opened.pcm = nullptr;
    return std::unexpected(alsa_reason("open", device, err));
  }
  snd_pcm_t* pcm = opened.pcm;
  snd_pcm_hw_params_t* hw = nullptr;
  snd_pcm_hw_params_alloca(&hw);
  if (const int err = snd_pcm_hw_params_any(pcm, hw); err < 0) return std::unexpected(alsa_reason("formats of", device, err));
  if (const int err = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED); err < 0) {
    return std::unexpected(alsa_reason("interleaved access on", device, err));
  }
  const auto* format = std::ranges::find_if(
      kAlsaFormats, [&](const AlsaSampleFormat& f) { return snd_pcm_hw_params_test_format(pcm, hw, f.format) == 0; });
  if (format == std::end(kAlsaFormats)) {
    return std::unexpected(fmt::format("ALSA: {} records neither floats nor 16- or 32-bit samples", device));
  }
  unsigned channels = 2;
  unsigned rate = 48000;
  snd_pcm_uframes_t period = 480;
  snd_pcm_uframes_t buffer = 8 * period;
  if (const int err = snd_pcm_hw_params_set_format(pcm, hw, format->format); err < 0) {
    return std::unexpected(alsa_reason("sample format of", device, err));
  }
  if (const int err = snd_pcm_hw_params_set_channels_near(pcm, hw, &channels); err < 0) {
    return std::unexpected(alsa_reason("channels of", device, err));
  }
  if (const int err = snd_pcm_hw_params_set_rate_near(pcm, hw, &rate, nullptr); err < 0) {
    return std::unexpected(alsa_reason("rate of", device, err));
  }
  // Period and buffer are wishes: a device that keeps its own is read as it is.
  (void)snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, nullptr);
  (void)snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer);
  if (const int err = snd_pcm_hw_params(pcm, hw); err < 0) return std::unexpected(alsa_reason("format of", device, err));
  (void)snd_pcm_hw_params_get_channels(hw, &channels);
  (void)snd_pcm_hw_params_get_rate(hw, &rate, nullptr);
  (void)snd_pcm_hw_params_get_period_size(hw, &period, nullptr);
  if (channels == 0 || rate == 0 || period == 0) {
    return std::unexpected(fmt::format("ALSA: {} took no usable format", device));
  }
  opened.bytes = format->bytes;
  opened.channels = channels;
  opened.rate = rate;
  opened.period = period;
  return {};
}

/// Converts interleaved 16- or 32-bit samples (`bytes` 2 or 4) to floats of full
/// scale ±1; floats (`bytes` 0) are copied.
void alsa_to_float(const std::vector<std::byte>& raw, std::size_t samples, int bytes, std::vector<float>& out) {
  if (bytes == 0) {
    std::memcpy(out.data(), raw.data(), samples * sizeof(float));
  } else if (bytes == 2) {
    for (std::size_t i = 0; i < samples; ++i) {
      std::int16_t v;
      std::memcpy(&v, raw.data() + 2 * i, 2);
      out[i] = static_cast<float>(v) / 32768.0f;
    }
  } else {
    for (std::size_t i = 0; i < samples; ++i) {
      std::int32_t v;
      std::memcpy(&v, raw.data() + 4 * i, 4);
      out[i] = static_cast<float>(static_cast<double>(v) / 2147483648.0);
    }
  }
}

/// Stamps chunks by counting frames from an anchor, so that consecutive chunks
/// join without the jitter of a measured time; the anchor is set again when the
/// measure strays by more than 20 ms (a stall, an overrun).
class AlsaChunkClock {
 public:
  explicit AlsaChunkClock(std::uint32_t rate) : rate_(std::max<std::uint32_t>(rate, 1)) {}
  /// The time of the first of `frames` frames just read, with `behind` frames
  /// captured since and not read yet.
  std::uint64_t stamp(std::size_t frames, std::int64_t behind) {
    const std::uint64_t held = frames + static_cast<std::uint64_t>(std::max<std::int64_t>(behind, 0));
    const std::uint64_t now = brindlet_media::now_us();
    const std::uint64_t ago = held * 1'000'000 / rate_;
    const std::uint64_t measured = now > ago ? now - ago : 1;
    const std::uint64_t counted = anchor_us_ + frames_ * 1'000'000 / rate_;
    const std::uint64_t stray = counted > measured ? counted - measured : measured - counted;
    std::uint64_t time = counted;
    if (anchor_us_ == 0 || stray > 20'000) {
      anchor_us_ = measured;
      frames_ = 0;
      time = measured;
    }
    frames_ += frames;
    return time;
  }
  /// Counts afresh from the next chunk.
  void restart() { anchor_us_ = 0; }

 private:
  std::uint64_t rate_;
  std::uint64_t anchor_us_ = 0;
  std::uint64_t frames_ = 0;
};

/// The reading loop: until stopped, or until the device fails for good, which
/// stops the ring with ALSA's reason.
void read_alsa(const AlsaOpened& opened, CaptureRing& ring, const std::atomic<bool>& stop) {
  snd_pcm_t* pcm = opened.pcm;
  const std::size_t samples = opened.period * opened.channels;
  std::vector<std::byte> raw(samples * static_cast<std::size_t>(opened.bytes == 0 ? 4 : opened.bytes));
  std::vector<float> floats(samples);
  AlsaChunkClock clock(opened.rate);
  // A capture that is only prepared never becomes ready: it is started here and
  // again after every recovery.
  int err = snd_pcm_start(pcm);
  // The longest wait before the stop flag is looked at again.
  constexpr int kWaitMs = 100;
  while (!stop.load(std::memory_order_acquire)) {
    snd_pcm_sframes_t got = err;
    if (err == 0) {
      const int ready = snd_pcm_wait(pcm, kWaitMs);
      if (ready == 0) continue;
      got = ready < 0 ? ready : snd_pcm_readi(pcm, raw.data(), opened.period);
    }
    err = 0;
    if (got == -EAGAIN || got == 0) continue;
    if (got < 0) {
      // An overrun or a suspend costs a hole; anything else ends the run.
      if (snd_pcm_recover(pcm, static_cast<int>(got), 1) < 0) {
        ring.stop(fmt::format("ALSA audio stopped: {} ({})", snd_strerror(static_cast<int>(got)), got));
        return;
      }
      clock.restart();
      err = snd_pcm_start(pcm);
      continue;
    }
    const auto frames = static_cast<std::size_t>(got);
    snd_pcm_sframes_t behind = 0;
    if (snd_pcm_delay(pcm, &behind) < 0) behind = 0;
    alsa_to_float(raw, frames * opened.channels, opened.bytes, floats);
    ring.write(std::span<const float>(floats.data(), frames * opened.channels), opened.channels,
               clock.stamp(frames, behind));
  }
}

void run_alsa(const std::shared_ptr<AlsaCapture::Shared>& shared, const std::string& device) {
  pthread_setname_np(pthread_self(), "brindlet-alsa");
  AlsaOpened opened;
  auto settled = open_alsa(device, opened);
  {
    std::lock_guard lock(shared->lock);
    shared->answered = true;
    if (settled) {
      shared->channels = opened.channels;
      shared->rate = opened.rate;
    } else {
      shared->error = std::move(settled.error());
    }
  }
  shared->changed.notify_all();
  std::shared_ptr<CaptureRing> ring;
  if (settled) {
    std::unique_lock lock(shared->lock);
    shared->changed.wait(lock, [&] { return shared->ring || shared->stop.load(); });
    ring = shared->ring;
  }
  if (ring) read_alsa(opened, *ring, shared->stop);
  if (opened.pcm != nullptr) snd_pcm_close(opened.pcm);
}

std::string alsa_limit_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("{} s", limit.count() / 1000);
  return fmt::format("{} ms", limit.count());
}

}  // namespace

std::expected<std::unique_ptr<CaptureHandle>, std::string> AlsaCapture::start(const RingMaker& make_ring,
                                                                              const AlsaCaptureOptions& options) {
  auto shared = std::make_shared<Shared>();
  std::thread thread([shared, device = options.device] { run_alsa(shared, device); });
  const auto end = [&] {
    {
      std::lock_guard lock(shared->lock);
      shared->stop.store(true, std::memory_order_release);
    }
    shared->changed.notify_all();
  };
  std::uint32_t channels = 0;
  std::uint32_t rate = 0;
  {
    std::unique_lock lock(shared->lock);
    if (!shared->changed.wait_for(lock, options.open_limit, [&] { return shared->answered; })) {
      lock.unlock();
      // The open may never come back (a sound server that accepts and never
      // answers): the thread is left to close whatever it opens late.
      end();
      thread.detach();
      return std::unexpected(
          fmt::format("ALSA: {} did not open within {}", options.device, alsa_limit_text(options.open_limit)));
    }
    if (!shared->error.empty()) {
      std::string error = std::move(shared->error);
      lock.unlock();
      thread.join();
      return std::unexpected(std::move(error));
    }
    channels = shared->channels;
    rate = shared->rate;
  }
  auto ring = make_ring(std::min(channels, CaptureRing::kMaxChannels), rate);
  if (!ring) {
    end();
    thread.join();
    return std::unexpected(std::string("ALSA: no capture ring"));
  }
  {
    std::lock_guard lock(shared->lock);
    shared->ring = std::move(ring);
  }
  shared->changed.notify_all();
  return std::unique_ptr<CaptureHandle>(new AlsaCapture(std::move(shared), std::move(thread)));
}

AlsaCapture::~AlsaCapture() {
  {
    std::lock_guard lock(shared_->lock);
    shared_->stop.store(true, std::memory_order_release);
  }
  shared_->changed.notify_all();
  if (thread_.joinable()) thread_.join();
}

}  // namespace brindlet_audio_mac
