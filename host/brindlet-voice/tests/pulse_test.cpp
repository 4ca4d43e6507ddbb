// The PulseAudio voice backend against a private daemon: listing and pairing, the
// offer at start, playing viewers' voices into the cable (and never into the default
// sink), and a cable that vanishes while it plays. Skipped when no daemon can start.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "brindlet_media/clock.hpp"
#include "brindlet_voice/devices.hpp"
#include "brindlet_voice/pulse.hpp"
#include "support/pulse_daemon.hpp"
#include "support/tone.hpp"

namespace brindlet_voice {
namespace {

using namespace std::chrono_literals;

// Runs the voice output against a real PulseAudio server, started anew for each test with one null
// sink, speakers. A test adds the cable with load_sink and, where the cable has to vanish, passes
// the returned module index to unload-module. Callbacks arrive on other threads, so counters are
// atomic, log lines sit behind a mutex and waits are bounded polls. GTEST_SKIP in SetUp keeps the
// test body from running when start gives a reason.
struct Pulse : ::testing::Test {
  testing::PulseDaemon daemon;
  void SetUp() override {
    if (const std::string why = daemon.start(); !why.empty()) GTEST_SKIP() << "no private PulseAudio daemon: " << why;
  }
};

TEST_F(Pulse, OffersTheBackendOnlyWithACableAndPairsItsMonitor) {
  EXPECT_EQ(pulse_voice_output(), nullptr) << "only the speakers: no voice";
  ASSERT_GE(daemon.load_sink("cable", "brindlet virtual microphone"), 0);
  auto all = pulse_list_devices();
  ASSERT_TRUE(all) << all.error();
  const auto choices = classify_outputs(all->outputs, all->inputs);
  // Both sinks are null sinks with a monitor, yet only the cable may count as looping, and it has
  // to be listed first.
  ASSERT_EQ(choices.size(), 2u);
  EXPECT_EQ(choices[0].id, "cable");
  EXPECT_EQ(choices[0].name, "brindlet virtual microphone");
  EXPECT_EQ(choices[0].rate, 48000u);
  EXPECT_EQ(choices[0].hears, "Monitor of brindlet virtual microphone");
  EXPECT_TRUE(choices[0].loops);
  EXPECT_FALSE(choices[1].loops);

  auto backend = pulse_voice_output();
  ASSERT_NE(backend, nullptr);
  auto offered = backend->devices();
  ASSERT_TRUE(offered);
  ASSERT_EQ(offered->outputs.size(), 1u) << "the speakers are never offered";
  EXPECT_EQ(offered->outputs[0].id, "cable");
}

TEST_F(Pulse, WatchSeesSinksComeAndGo) {
  PulseVoice backend;
  std::atomic<int> changes{0};
  // Locals are destroyed in reverse order, so the guard goes before the counter that its callback
  // captures by reference.
  auto guard = backend.watch([&] { ++changes; });
  ASSERT_NE(guard, nullptr);
  const int module = daemon.load_sink("cable", "brindlet virtual microphone");
  ASSERT_GE(module, 0);
  // Polls for at most about 2 s (100 × 20 ms) and stops at the first call; how many calls one new
  // sink causes is left open.
  for (int i = 0; i < 100 && changes == 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_GT(changes.load(), 0);
}

TEST_F(Pulse, OpeningAVanishedSinkIsDeviceGone) {
  PulseVoice backend;
  auto opened = backend.open(OutputChoice{"nothing", "no such sink", 48000, "x", false, true}, {}, {});
  ASSERT_FALSE(opened);
  // A failed open gives the bare code, while a running stream that loses its device gives the code
  // followed by a colon and a detail.
  EXPECT_EQ(opened.error(), "device_gone");
}

TEST_F(Pulse, AVanishingCableStoresOneErrorAndWakesOnce) {
  const int module = daemon.load_sink("cable", "brindlet virtual microphone");
  ASSERT_GE(module, 0);
  PulseVoice backend;
  std::atomic<int> wakes{0};
  std::atomic<int> renders{0};
  auto opened = backend.open(OutputChoice{"cable", "brindlet virtual microphone", 48000, "m", false, true},
                             [&](std::span<float>, std::uint32_t, std::uint32_t, std::uint64_t, double) { ++renders; },
                             [&] { ++wakes; });
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ((*opened)->rate(), 48000u);
  // The stream has to be rendering before the sink is unloaded, or the test would not cover a loss
  // during playback.
  for (int i = 0; i < 250 && renders == 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_GT(renders.load(), 0);
  EXPECT_EQ((*opened)->error(), std::nullopt);
  ASSERT_TRUE(daemon.pactl("unload-module " + std::to_string(module)));
  for (int i = 0; i < 250 && !(*opened)->error(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE((*opened)->error());
  EXPECT_TRUE((*opened)->error()->starts_with("device_gone: ")) << *(*opened)->error();
  // Leaves time for a second wake to arrive; counting at once could miss a duplicate.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(wakes.load(), 1);
}


TEST_F(Pulse, VoicesPlayIntoTheCableAndNeverTheSpeakers) {
  const int module = daemon.load_sink("cable", "brindlet virtual microphone");
  ASSERT_GE(module, 0);
  auto backend = pulse_voice_output();
  ASSERT_NE(backend, nullptr);

  // The mutex, the lines and the counter are declared before devices, so they outlive it: the
  // waker and the log callback hold references to them.
  std::mutex mutex;
  std::vector<std::string> lines;
  std::atomic<int> wakes{0};
  VoiceThreadOptions options;
  options.waker = [&] { ++wakes; };
  options.log = [&](VoiceLogLevel, const std::string& line) {
    const std::lock_guard lock(mutex);
    lines.push_back(line);
  };
  auto devices = start_thread(backend, options);
  auto hub = devices->hub();
  ASSERT_TRUE(hub->open(5));
  hub->set_talker(5, Talker{"owner", "Ann's laptop"});

  auto pass = [&](VoiceRequest request) {
    // The counter is read before the request goes out. Read afterwards, a quick wake would already
    // be included and the loop would wait its full 5 s.
    const int before = wakes;
    devices->request(request);
    for (int i = 0; i < 250 && wakes == before; ++i) std::this_thread::sleep_for(20ms);
    return devices->status().value_or(VoiceStatus{});
  };
  auto status = pass({std::nullopt, 0, true});
  EXPECT_EQ(status.problem, std::nullopt);
  EXPECT_EQ(status.apps_hear, "Monitor of brindlet virtual microphone");
  ASSERT_TRUE(devices->playing());
  {
    const std::lock_guard lock(mutex);
    EXPECT_NE(std::ranges::find(lines, "playing into brindlet virtual microphone at 48000 Hz; apps hear Monitor of "
                                       "brindlet virtual microphone"),
              lines.end());
  }

  auto cable = daemon.record("cable.monitor");
  auto speakers = daemon.record("speakers.monitor");
  // Both recorders must be writing before the first packet, otherwise silence from the speakers
  // could just mean that nothing was recorded.
  ASSERT_TRUE(cable.wait_started(10s));
  ASSERT_TRUE(speakers.wait_started(10s));
  testing::ToneEncoder tone(1000.0, 0.5f);
  const auto start = std::chrono::steady_clock::now();
  for (std::uint16_t seq = 0; seq < 200; ++seq) {
    // Each packet is due at a fixed offset from start, so delays do not add up: packet 150 is due
    // at 1500 ms even when packet 149 was late.
    std::this_thread::sleep_until(start + seq * 10ms);
    const auto bytes = tone.next();
    hub->accept(5, brindlet_pipeline::VoicePacket{bytes, seq * 10'000ull, brindlet_media::now_us(), seq});
  }
  // Asked straight after the last packet, while the voice still counts as talking.
  status = pass({std::nullopt, 0, true});
  EXPECT_EQ(status.talking, (std::vector<std::string>{"Ann's laptop"}));
  EXPECT_EQ(status.heard, (std::vector<std::string>{"owner"}));
  const auto in_cable = cable.stop();
  const auto in_speakers = speakers.stop();
  EXPECT_GT(testing::best_1khz_share(in_cable), 0.5) << in_cable.size() << " samples recorded";
  EXPECT_GT(testing::peak(in_cable), 0.1f);
  EXPECT_LT(testing::peak(in_speakers), 1e-4f) << "voices must never reach the default sink";

  // The cable goes while it plays: one stop, then no device. Other wakes (the voice
  // going quiet) may come first, so passes repeat until the loss shows.
  ASSERT_TRUE(daemon.pactl("unload-module " + std::to_string(module)));
  for (int i = 0; i < 50 && !status.problem; ++i) {
    std::this_thread::sleep_for(50ms);
    status = pass({std::nullopt, 0, true});
  }
  // Which of the two codes shows depends on whether the pass saw the loss itself or the listing
  // after it; one more pass must settle on no_device.
  EXPECT_TRUE(status.problem == "device_gone" || status.problem == "no_device") << status.problem.value_or("none");
  status = pass({std::nullopt, 0, true});
  EXPECT_EQ(status.problem, "no_device") << "the devices are listed again";
  {
    const std::lock_guard lock(mutex);
    // The passes above may have run many times after the loss, but the stop may be logged only
    // once.
    const auto stops = std::ranges::count_if(lines, [](const std::string& l) {
      return l.starts_with("the device stopped: device_gone: ");
    });
    EXPECT_EQ(stops, 1);
  }
  EXPECT_FALSE(devices->playing());
}

}  // namespace
}  // namespace brindlet_voice
