// The microphone's switch and its two sources: "voice-mic" on the audio device
// layer and "voice-tone", a synthetic tone paced on the monotonic clock.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <future>
#include <iostream>
#include <numbers>

#include <pthread.h>

#include "brindlet_media/clock.hpp"
#include "brindlet_player/events.hpp"
#include "brindlet_player/voice.hpp"

namespace brindlet_player::voice {

// Runs one microphone source at a time on a thread of its own and reports how its start went.
// Starting pairs fresh shared state with a stop signal, then picks the tone or the device; both
// push their samples through send() to the same packet sink. The device path blocks the caller
// until the thread answers, while the tone path returns as soon as its thread exists. Stopping
// closes the signal, joins the thread and then asks the network to close the "voice" track.
// Failures travel as MicError values to fail().
std::string MicError::text() const {
  struct Texts {
    std::string operator()(const NotAllowed&) const { return "the OS does not allow this app the microphone"; }
    std::string operator()(const CannotAsk& c) const {
      return "a test build (" + c.reason + ") never asks the OS for the microphone";
    }
    std::string operator()(const NoMicrophone&) const { return "no microphone"; }
    std::string operator()(const Other& o) const { return "microphone: " + o.text; }
  };
  return std::visit(Texts{}, what);
}

std::string_view MicError::why() const {
  // The order follows the alternatives of `what`, since index() picks the word. An alternative
  // added or moved there needs the same change here, or the lookup gives the wrong word or runs
  // past the array.
  static constexpr std::string_view words[] = {"not_allowed", "not_asked", "no_microphone", "failed"};
  return words[what.index()];
}

// Gives the reason not to ask the OS, or nothing when asking is allowed. The evidence flag wins
// over any path. "/Applications/X.app/Contents/MacOS/x" passes, while "/usr/bin/x" falls through
// to the last line because its folder is not "MacOS".
std::optional<std::string> ask_refusal(bool evidence, const std::optional<std::filesystem::path>& executable) {
  if (evidence) return "--evidence";
  if (executable && executable->has_parent_path()) {
    // <bundle>.app/Contents/MacOS/<program>, the bundle not a translocated copy.
    const std::filesystem::path macos = executable->parent_path();
    const std::filesystem::path contents = macos.parent_path();
    const std::filesystem::path bundle = contents.parent_path();
    const std::string name = bundle.filename().string();
    // The length test demands something before the suffix, so a folder named just ".app" does not
    // count as a bundle.
    if (macos.filename() == "MacOS" && contents.filename() == "Contents" && name != ".." && name.size() > 4 &&
        name.ends_with(".app") && bundle.string().find("/AppTranslocation/") == std::string::npos) {
      return std::nullopt;
    }
  }
  return "not an installed brindlet";
}

// The flag is set under the mutex so that a waiter which has just seen it false cannot miss the
// notification before it sleeps. Closing twice does no harm.
void StopSignal::close() {
  {
    const std::lock_guard lock(mutex_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool StopSignal::closed() const {
  const std::lock_guard lock(mutex_);
  return closed_;
}

// True means closed, false means the time came first. The predicate hides spurious wake-ups and
// returns at once if the signal was closed before the call.
bool StopSignal::wait_until(std::chrono::steady_clock::time_point when) {
  std::unique_lock lock(mutex_);
  return cv_.wait_until(lock, when, [&] { return closed_; });
}

void StopSignal::wait() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return closed_; });
}

// `u` is the sample's microsecond within its wall-clock second, and only the first 200,000 sound.
// Started at 900,000, sample 4800 lies 100,000 later, so `u` is 0 and a burst begins. The phase is
// reduced in integers, so it keeps its precision however large `s` grows: 1000 Hz at sample 12 is
// a quarter turn, which gives the peak of 0.1.
float tone_sample(std::uint32_t hz, std::uint64_t start_wall_us, std::uint64_t s) {
  const std::uint64_t u = (start_wall_us + s * 1'000'000 / 48'000) % 1'000'000;
  if (u >= 200'000) return 0.0F;
  const double turn = static_cast<double>((std::uint64_t{hz} * s) % 48'000) / 48'000.0;
  return static_cast<float>(0.1 * std::sin(2.0 * std::numbers::pi * turn));
}

void tone_loop(VoiceEncoder encoder, std::uint32_t hz, VoiceShared& shared, StopSignal& stop, PacketSink sink) {
  using namespace std::chrono;
  // The bursts are placed by the wall clock and the packets dated by the media
  // clock: the two are read as one moment, or a preemption between them would
  // move every burst off its UTC second by a time slice.
  const auto [wall, process] = brindlet_media::wall_and_now_us();
  // The steady-clock moment that matches `process`: the time spent since that reading is taken off
  // again, so a delay between the two lines does not shift the schedule.
  const auto mono = steady_clock::now() - microseconds(brindlet_media::now_us() - process);
  std::array<float, kFrameSamples> samples{};
  for (std::uint64_t s = 0;; s += kFrameSamples) {
    bool any = false;
    for (std::size_t i = 0; i < kFrameSamples; ++i) {
      samples[i] = tone_sample(hz, wall, s + i);
      any = any || samples[i] != 0.0F;
    }
    // A frame is due when its last sample would have been captured, as with a real device. The
    // time is computed from `s` and not from the previous wake-up, so a late frame does not delay
    // those after it.
    const auto due = mono + duration_cast<steady_clock::duration>(
                                duration<double>(static_cast<double>(s + kFrameSamples) / 48'000.0));
    // Waiting on the signal instead of sleeping lets a stop cut the pause short; the frame in hand
    // is then dropped.
    if (stop.wait_until(due)) return;
    if (any && !shared.heard.load(std::memory_order_relaxed)) shared.heard.store(true, std::memory_order_relaxed);
    send(encoder, samples, process + s * 1'000'000 / 48'000, sink);
  }
}

// Dates a device buffer by taking its end as now and going back by its length. One non-zero sample
// is enough to mark the source as heard, and the mark is not cleared here.
void CaptureSender::capture_callback(std::span<const float> buffer) {
  if (!shared_.heard.load(std::memory_order_relaxed) &&
      std::any_of(buffer.begin(), buffer.end(), [](float v) { return v != 0.0F; })) {
    shared_.heard.store(true, std::memory_order_relaxed);
  }
  // The floors of 1 keep the divisions below from dividing by zero.
  const std::uint64_t channels = std::max<std::uint16_t>(encoder_.channels, 1);
  const std::uint64_t rate = std::max<std::uint32_t>(encoder_.rate, 1);
  // The buffer counts interleaved samples: 960 of them in 2 channels at 48,000 Hz are 480 frames,
  // or 10,000 µs.
  const std::uint64_t span_us = buffer.size() / channels * 1'000'000 / rate;
  const std::uint64_t now = brindlet_media::now_us();
  // The subtraction is unsigned and would wrap to a huge time if the buffer were longer than the
  // clock's reading, hence the 0.
  send(encoder_, buffer, now > span_us ? now - span_us : 0, sink_);
}

void input_error(std::string_view text) {
  // One write, so that the line does not interleave with other threads' text.
  std::cerr << ("brindlet-player: microphone: " + std::string(text) + "\n") << std::flush;
}

namespace {

class LinuxMicPermission final : public MicPermission {
 public:
  // start_source goes straight on to the device with 3, so it does not call `request` on this
  // class.
  int status() override { return 3; }
  std::optional<bool> request(std::chrono::seconds) override { return true; }
};

// The "voice-mic" thread: opens the default input, answers `started` on every
// path, then keeps the stream until the stop signal closes.
void mic_thread(audio::AudioDevices* devices, std::shared_ptr<VoiceShared> shared, std::shared_ptr<StopSignal> stop,
                PacketSink sink, std::promise<std::optional<MicError>> started) {
  auto device = devices->default_input();
  if (device == nullptr) {
    started.set_value(MicError{MicError::NoMicrophone{}});
    return;
  }
  const audio::StreamSpec spec = device->default_config();
  auto encoder = opus_encoder_new(spec.rate, spec.channels);
  if (!encoder) {
    started.set_value(MicError{MicError::Other{encoder.error()}});
    return;
  }
  // Declared before the stream, so that the early return after a failed start also destroys the
  // stream first.
  CaptureSender sender(std::move(*encoder), *shared, sink);
  audio::StreamSpec want = spec;
  want.channels = std::max<std::uint16_t>(spec.channels, 1);
  auto stream = device->build_input(want, sender, input_error);
  if (!stream) {
    started.set_value(MicError{MicError::Other{stream.error()}});
    return;
  }
  if (auto ran = (*stream)->start(); !ran) {
    started.set_value(MicError{MicError::Other{ran.error()}});
    return;
  }
  // Frees the caller waiting in start_source. It comes only after the stream has started, so an
  // empty answer means a running source.
  started.set_value(std::nullopt);
  stop->wait();
  stream->reset();  // closes the stream before `sender` goes
}

}  // namespace

std::unique_ptr<MicPermission> system_mic_permission() { return std::make_unique<LinuxMicPermission>(); }

// Keeps the three objects and lends the setup raw pointers to them, replacing any it came with.
// The pointers stay good because moving a unique_ptr does not move its object.
RunMicVoice::RunMicVoice(MicSetup setup, std::unique_ptr<audio::AudioDevices> devices,
                         std::unique_ptr<MicPermission> permission, std::unique_ptr<MicSurroundings> surroundings)
    : devices_(std::move(devices)), permission_(std::move(permission)), surroundings_(std::move(surroundings)) {
  setup.devices = devices_.get();
  setup.permission = permission_.get();
  setup.surroundings = surroundings_.get();
  mic_ = std::make_unique<MicVoice>(std::move(setup));
}

// The thread holds its own references to `shared` and `stop`. It must be joined before a Source is
// destroyed, as destroying a joinable std::thread ends the program.
struct MicVoice::Source {
  std::shared_ptr<VoiceShared> shared;
  std::shared_ptr<StopSignal> stop;
  std::thread thread;
};

MicVoice::MicVoice(MicSetup setup) : setup_(std::move(setup)) {
  if (setup_.err == nullptr) setup_.err = &std::cerr;
}

// Joins because the thread's sink points into `setup_`. Unlike stop(), it sends no CloseTrack.
MicVoice::~MicVoice() {
  if (source_ != nullptr) {
    source_->stop->close();
    if (source_->thread.joinable()) source_->thread.join();
  }
}

std::shared_ptr<VoiceShared> MicVoice::shared() const { return source_ ? source_->shared : nullptr; }

std::optional<Voice::Sending> MicVoice::sending() const {
  if (source_ == nullptr) return std::nullopt;
  return Sending{source_->shared->started_us, source_->shared->heard.load(std::memory_order_relaxed)};
}

void MicVoice::stop() {
  if (source_ == nullptr) return;
  // The signal must close before the join, or the join would wait for a thread that is itself
  // waiting. CloseTrack follows the join, when the source can push no more packets.
  source_->stop->close();
  if (source_->thread.joinable()) source_->thread.join();
  source_.reset();
  (void)setup_.net.try_send(NetCommand{NetCommand::CloseTrack{"voice"}});
}

void MicVoice::announce() {
  if (setup_.surroundings != nullptr) setup_.surroundings->set_microphone(true);
  (void)setup_.net.try_send(NetCommand{NetCommand::OpenTrack{"voice"}});
}

void MicVoice::fail(const MicError& error) {
  *setup_.err << ("brindlet-player: " + error.text() + "\n") << std::flush;
  if (setup_.surroundings != nullptr) setup_.surroundings->set_mic_why(error.why());
  events::emit(Event::Microphone{false, std::string(error.why())});
  if (setup_.surroundings != nullptr) setup_.surroundings->build_frame();
}

// Switching on twice keeps the running source and only announces it again. After a failure
// `source_` stays empty, so the next call tries afresh.
void MicVoice::start_microphone(bool on) {
  if (!on) {
    if (setup_.surroundings != nullptr) setup_.surroundings->set_microphone(false);
    stop();
    return;
  }
  if (source_ == nullptr) {
    auto started = start_source();
    if (!started) {
      fail(started.error());
      return;
    }
    source_ = std::move(*started);
  }
  announce();
}

std::expected<std::unique_ptr<MicVoice::Source>, MicError> MicVoice::start_source() {
  auto source = std::make_unique<Source>();
  source->shared = std::make_shared<VoiceShared>();
  // Taken before permission is asked and the device opened, so it dates the start of the attempt
  // and not the first sample.
  source->shared->started_us = brindlet_media::now_us();
  source->stop = std::make_shared<StopSignal>();
  // The sink's context lives in the setup, which outlives every source.
  const PacketSink sink{push_packet, &setup_.outlet};

  try {
    if (setup_.mic_tone) {
      auto encoder = opus_encoder_new(48000, 1);
      if (!encoder) return std::unexpected(MicError{MicError::Other{encoder.error()}});
      *setup_.err << ("brindlet-player: microphone: a synthetic tone, " + std::to_string(*setup_.mic_tone) +
                      " Hz in 200 ms bursts at every whole second (UTC), \u221220 dBFS\n")
                  << std::flush;
      source->thread = std::thread([encoder = std::move(*encoder), hz = *setup_.mic_tone, shared = source->shared,
                                    stop = source->stop, sink]() mutable {
        pthread_setname_np(pthread_self(), "voice-tone");
        tone_loop(std::move(encoder), hz, *shared, *stop, sink);
      });
      return source;
    }

    // Only consulted at status 0 below: a refused build whose status is already 3 still opens the
    // device.
    const std::optional<std::string> refusal = ask_refusal(setup_.evidence, setup_.executable);
    const int status = setup_.permission != nullptr ? setup_.permission->status() : 3;
    if (status == 0) {
      if (refusal) return std::unexpected(MicError{MicError::CannotAsk{*refusal}});
      const std::optional<bool> granted = setup_.permission->request(std::chrono::seconds(120));
      // No answer counts as a denial.
      if (!granted.value_or(false)) return std::unexpected(MicError{MicError::NotAllowed{}});
    } else if (status != 3) {
      return std::unexpected(MicError{MicError::NotAllowed{}});
    }
    if (setup_.devices == nullptr) return std::unexpected(MicError{MicError::NoMicrophone{}});

    std::promise<std::optional<MicError>> started;
    auto answer = started.get_future();
    source->thread = std::thread([devices = setup_.devices, shared = source->shared, stop = source->stop, sink,
                                  started = std::move(started)]() mutable {
      pthread_setname_np(pthread_self(), "voice-mic");
      mic_thread(devices, std::move(shared), std::move(stop), sink, std::move(started));
      // By now mic_thread has returned and its stream, sender and device handle are gone. This
      // runs after a failed start too.
      devices->thread_done();
    });
    // Every path of the thread answers (a thread that ends without answering
    // breaks the promise), so this wait always ends.
    std::optional<MicError> failed;
    try {
      failed = answer.get();
    } catch (const std::future_error&) {
      failed = MicError{MicError::Other{"no answer"}};
    }
    if (failed) {
      // The thread has given its answer and is on its way out; it has to be joined before `source`
      // is destroyed by the return.
      source->thread.join();
      return std::unexpected(*failed);
    }
    return source;
  } catch (const std::system_error& e) {
    // std::thread throws this when the system cannot create a thread.
    return std::unexpected(MicError{MicError::Other{e.code().message()}});
  }
}

}  // namespace brindlet_player::voice
