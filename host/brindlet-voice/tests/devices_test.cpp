// Cable recognition and the voice device thread, driven through a scripted backend.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "brindlet_voice/devices.hpp"

namespace brindlet_voice {
namespace {

using namespace std::chrono_literals;

// Serves for outputs and inputs alike. An output's recording side is the input whose id equals
// `monitor`, as with "bh.mon" below, or, in the cases that leave `monitor` empty, the input with
// the same id.
DeviceInfo out(std::string id, std::string name, std::uint32_t rate = 48000, std::string monitor = {}) {
  return DeviceInfo{std::move(id), std::move(name), rate, std::move(monitor)};
}

// The speakers are listed first on purpose, so the cable can only reach index 0 by being sorted
// there. `hears` carries the name of the recording side, not its id.
TEST(Classify, OnlyCablesWithARecordingSideLoopAndComeFirst) {
  const auto choices = classify_outputs({out("builtin", "Built-in Speakers"), out("bh", "BlackHole 2ch", 48000, "bh.mon")},
                                        {out("bh.mon", "Monitor of BlackHole 2ch"), out("mic", "Built-in Microphone")});
  ASSERT_EQ(choices.size(), 2u);
  EXPECT_EQ(choices[0].id, "bh");
  EXPECT_TRUE(choices[0].loops);
  EXPECT_EQ(choices[0].hears, "Monitor of BlackHole 2ch");
  EXPECT_FALSE(choices[1].loops);
  EXPECT_EQ(choices[1].hears, std::nullopt);
}

// Looping needs both a recognised kind and a recording side: the Steam speakers have a side but no
// kind, and the second mixer row has kind 9 but no side. The lower-case microphone name shows that
// matching ignores case. "VB-Audio Virtual Cable" gets 3 and not the mixer's 9, although both
// names contain "Virtual".
TEST(Classify, KindsAndPairing) {
  struct Case {
    std::string name;
    bool with_side;
    bool loops;
    std::optional<int> kind;
  };
  const std::vector<Case> cases{
      {"Steam Streaming Speakers", true, false, std::nullopt},
      {"My Virtual Mixer", true, true, 9},
      {"My Virtual Mixer", false, false, 9},
      {"brindlet virtual microphone", true, true, 0},
      {"VB-Audio Virtual Cable", true, true, 3},
      {"Speakers", true, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + (c.with_side ? " with side" : " alone"));
    EXPECT_EQ(cable_kind(c.name), c.kind);
    std::vector<DeviceInfo> inputs;
    // The side shares the output's id "d" and has no telling name, so pairing here rests on the id
    // alone.
    if (c.with_side) inputs.push_back(out("d", "side"));
    const auto choices = classify_outputs({out("d", c.name)}, inputs);
    ASSERT_EQ(choices.size(), 1u);
    EXPECT_EQ(choices[0].loops, c.loops);
    EXPECT_EQ(choices[0].hears.has_value(), c.loops);
  }
}

// The outputs go in as a, v, b, z and must come out reversed: cables by ascending kind, then the
// plain speakers. Only v has two known rates that disagree, 44100 against 48000.
TEST(Classify, KindOrdersCablesAndRatesDiffer) {
  const auto choices = classify_outputs(
      {out("a", "Speakers"), out("v", "Virtual Thing", 44100), out("b", "BlackHole 16ch", 48000),
       out("z", "Brindlet Virtual Microphone", 48000)},
      {out("v", "v side", 48000), out("b", "b side", 0), out("z", "z side", 48000)});
  ASSERT_EQ(choices.size(), 4u);
  EXPECT_EQ(choices[0].id, "z");
  EXPECT_EQ(choices[1].id, "b");
  EXPECT_EQ(choices[2].id, "v");
  EXPECT_EQ(choices[3].id, "a");
  EXPECT_FALSE(choices[0].rates_differ);
  EXPECT_FALSE(choices[1].rates_differ);  // an unknown rate never differs
  EXPECT_TRUE(choices[2].rates_differ);
}

// The callback turns interleaved device samples into whole frames, asks for that many mono samples
// and copies each one to both channels. Seven samples at two channels make 3 frames, so 1, 2, 3
// becomes 1, 1, 2, 2, 3, 3 and the leftover sample is zeroed.
TEST(Render, MonoIntoEveryChannelAndSilenceBeyond) {
  ClockStatus status;
  std::uint32_t asked = 0;
  auto render = DeviceRender::make(
      [&](std::span<float> mono, std::uint32_t frames, std::uint32_t nominal, std::uint64_t, double) {
        asked = frames;
        EXPECT_EQ(nominal, 44100u);
        for (std::uint32_t i = 0; i < frames; ++i) mono[i] = static_cast<float>(i + 1);
      },
      status, {}, 2, 44100);
  ASSERT_TRUE(render);
  // The 9s stand for old buffer content, so a sample that the callback leaves untouched would show
  // up in the comparison.
  std::vector<float> buffer(2 * 3 + 1, 9.0f);  // an odd sample at the end stays silent
  (*render)->callback(buffer, 1'000'000);
  EXPECT_EQ(asked, 3u);
  EXPECT_EQ(buffer, (std::vector<float>{1, 1, 2, 2, 3, 3, 0}));

  // Ten frames more than one callback renders: the request is capped at `max_frames`, the last
  // rendered frame holds that very number, and the tail must be zeroed instead of keeping its 9s.
  std::vector<float> big(2 * (DeviceRender::max_frames + 10), 9.0f);
  (*render)->callback(big, 1'010'000);
  EXPECT_EQ(asked, DeviceRender::max_frames);
  EXPECT_EQ(big[2 * DeviceRender::max_frames - 1], static_cast<float>(DeviceRender::max_frames));
  EXPECT_EQ(big.back(), 0.0f);

  // Each call has a single bad value, so the message shows which check refused it. The empty
  // render function isn't what gets reported.
  EXPECT_EQ(DeviceRender::make({}, status, {}, 0, 48000).error(), "channel count must be at least 1");
  EXPECT_EQ(DeviceRender::make({}, status, {}, 1, 0).error(), "sample rate must be at least 1 Hz");
}

// A stream whose state the test changes by hand while the voice thread owns it.
struct FakeStream final : VoiceStream {
  std::uint32_t rate_ = 48000;
  // Shared with the backend's `last_error`, so a test can make the stream fail after handing it
  // over, and the string outlives the stream.
  std::shared_ptr<std::optional<std::string>> error_ = std::make_shared<std::optional<std::string>>();
  ClockStatus clock_;
  std::uint32_t rate() const override { return rate_; }
  std::optional<std::string> error() const override { return *error_; }
  const ClockStatus& clock() const override { return clock_; }
};

// Plays the part of the sound system: it hands out scripted lists and errors, and records what was
// asked of it. `hold` with `cv` lets a test stop the voice thread in the middle of a listing. The
// render function passed to `open` is dropped, so no sound is ever pulled through this backend.
struct FakeBackend final : VoiceBackend {
  std::mutex mutex;
  std::condition_variable cv;
  DeviceLists lists;
  std::optional<std::string> list_error;
  std::optional<std::string> open_error;
  bool hold = false;  // devices() waits while set
  int listed = 0;
  std::vector<std::string> opened;
  std::shared_ptr<std::optional<std::string>> last_error;
  // Not owned: the stream belongs to whoever called `open`, so this may only be used while that
  // stream is still open.
  FakeStream* last = nullptr;
  std::function<void()> changed;

  std::expected<DeviceLists, std::string> devices() override {
    std::unique_lock lock(mutex);
    ++listed;
    // Announced before waiting, so a test can see that the listing has begun while it is still
    // held. The wait below releases the mutex, which the test needs to clear `hold`.
    cv.notify_all();
    cv.wait(lock, [&] { return !hold; });
    if (list_error) return std::unexpected(*list_error);
    return lists;
  }
  std::expected<std::unique_ptr<VoiceStream>, std::string> open(const OutputChoice& choice, RenderFn,
                                                               std::function<void()>) override {
    const std::lock_guard lock(mutex);
    // Recorded before the error check, so refused attempts count in `opened` as well.
    opened.push_back(choice.id);
    if (open_error) return std::unexpected(*open_error);
    auto stream = std::make_unique<FakeStream>();
    last_error = stream->error_;
    last = stream.get();
    return stream;
  }
  // Keeps the callback for the test to fire itself. The returned int is only a non-null token.
  std::shared_ptr<void> watch(std::function<void()> callback) override {
    changed = std::move(callback);
    return std::make_shared<int>(0);
  }
};

// Runs the real voice thread against the fake backend, with a counted waker, a collected log and a
// hand-driven clock. The fixture's mutex guards what those callbacks touch, since they run on the
// voice thread. `devices` is declared last so that it is released first, while the mutex, `cv` and
// `lines` that its callbacks reach through `this` still exist.
struct Thread : ::testing::Test {
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  std::mutex mutex;
  std::condition_variable cv;
  int wakes = 0;
  std::vector<std::string> lines;
  std::chrono::steady_clock::time_point fake_now{};
  // How far the clock moves at each reading. At zero every pass seems to take no time, so no
  // slow-pass warning mixes into the other tests.
  std::chrono::milliseconds step{0};
  std::shared_ptr<VoiceDevices> devices;

  void SetUp() override {
    backend->lists.outputs = {out("builtin", "Built-in Speakers"), out("bh", "BlackHole 2ch", 48000, "bh.monitor")};
    backend->lists.inputs = {out("bh.monitor", "Monitor of BlackHole 2ch")};
  }
  // Kept apart from `SetUp` so that a test can change the lists, errors or `step` before the voice
  // thread first reads them.
  void start() {
    VoiceThreadOptions options;
    options.waker = [this] {
      const std::lock_guard lock(mutex);
      ++wakes;
      cv.notify_all();
    };
    options.log = [this](VoiceLogLevel level, const std::string& line) {
      const std::lock_guard lock(mutex);
      lines.push_back((level == VoiceLogLevel::warn ? "warn " : "info ") + line);
    };
    options.now = [this] {
      const std::lock_guard lock(mutex);
      fake_now += step;
      return fake_now;
    };
    devices = start_thread(backend, std::move(options));
  }
  // The session has to be open in the hub before it gets a talker. The thread opens the cable only
  // once there is one.
  void talker(std::uint64_t session, std::string person) {
    ASSERT_TRUE(devices->hub()->open(session));
    devices->hub()->set_talker(session, Talker{person, person + "'s phone"});
  }
  // Sends one request and waits for the wake that ends its pass. The wake count is read before the
  // request, so a wake that comes before the wait starts is not missed. After 5 s without one the
  // expectation fails and the test goes on with the status as it stands.
  VoiceStatus pass(VoiceRequest request) {
    int before;
    {
      const std::lock_guard lock(mutex);
      before = wakes;
    }
    devices->request(std::move(request));
    std::unique_lock lock(mutex);
    EXPECT_TRUE(cv.wait_for(lock, 5s, [&] { return wakes > before; }));
    lock.unlock();
    return devices->status().value_or(VoiceStatus{});
  }
  // Compares whole lines, including the "warn " or "info " prefix that the log callback adds.
  bool logged(const std::string& line) {
    const std::lock_guard lock(mutex);
    return std::ranges::find(lines, line) != lines.end();
  }
};

// Without a talker the pass still lists the devices and names what apps would hear, but opens
// nothing. Switching talk-through off closes the output and is not a problem to report.
TEST_F(Thread, TalkerOpensTheCableAndTalkThroughOffClosesIt) {
  start();
  auto status = pass({std::nullopt, 0, true});
  EXPECT_EQ(status.problem, std::nullopt);
  EXPECT_EQ(status.apps_hear, "Monitor of BlackHole 2ch");
  ASSERT_EQ(status.devices.size(), 2u);
  EXPECT_EQ(status.devices[0], (VoiceDeviceEntry{"bh", "BlackHole 2ch", "Monitor of BlackHole 2ch"}));
  EXPECT_FALSE(devices->playing());

  talker(1, "ann");
  status = pass({std::nullopt, 0, true});
  EXPECT_TRUE(devices->playing());
  EXPECT_EQ(backend->opened, (std::vector<std::string>{"bh"}));
  EXPECT_TRUE(logged("info playing into BlackHole 2ch at 48000 Hz; apps hear Monitor of BlackHole 2ch"));
  pass({std::nullopt, 0, true});
  EXPECT_EQ(backend->opened.size(), 1u) << "an unchanged output stays open";
  EXPECT_EQ(backend->listed, 1) << "devices are listed again only when they changed";

  status = pass({std::nullopt, 0, false});
  EXPECT_FALSE(devices->playing());
  EXPECT_EQ(status.problem, std::nullopt);
  EXPECT_TRUE(status.talking.empty());
  EXPECT_TRUE(status.heard.empty());
}

// "bh" is no part of "BlackHole 2ch", so that row matches by id. "speakers" fits only an output
// that does not loop, which gives device_gone instead of falling back to the cable. Blanks alone
// count as no choice. The rows share one thread, so the last one also shows the cable being opened
// again after the refusal.
TEST_F(Thread, PlaysIntoChoosesByWholeOrPartOfTheName) {
  start();
  talker(1, "ann");
  struct Case {
    std::optional<std::string> plays_into;
    std::optional<std::string> problem;
    bool plays;
  };
  const std::vector<Case> cases{{"blackhole 2ch", std::nullopt, true},
                                {"  BLACKHOLE 2CH ", std::nullopt, true},
                                {"hole", std::nullopt, true},
                                {"bh", std::nullopt, true},
                                {"speakers", "device_gone", false},
                                {"   ", std::nullopt, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plays_into.value_or("(none)"));
    const auto status = pass({c.plays_into, 0, true});
    EXPECT_EQ(status.problem, c.problem);
    EXPECT_EQ(devices->playing(), c.plays);
    EXPECT_EQ(status.apps_hear.has_value(), c.plays);
  }
}

// With no inputs the cable has lost its recording side. No wish was named, so the problem is
// no_device and not device_gone.
TEST_F(Thread, NoCableIsNoDevice) {
  backend->lists.inputs.clear();
  start();
  talker(1, "ann");
  const auto status = pass({std::nullopt, 0, true});
  EXPECT_EQ(status.problem, "no_device");
  EXPECT_EQ(status.apps_hear, std::nullopt);
  EXPECT_TRUE(backend->opened.empty());
}

// Only capture value 3 conflicts with playing; 0, 1 and 2 do not. `apps_hear` stays filled in
// during the conflict, so it does not imply that something is playing.
TEST_F(Thread, OwnPlaybackInTheSharedSoundWouldLoop) {
  start();
  talker(1, "ann");
  auto status = pass({std::nullopt, 3, true});
  EXPECT_EQ(status.problem, "would_loop");
  EXPECT_EQ(status.apps_hear, "Monitor of BlackHole 2ch");
  EXPECT_TRUE(backend->opened.empty());
  for (std::uint8_t capture : {0, 1, 2}) {
    status = pass({std::nullopt, capture, true});
    EXPECT_EQ(status.problem, std::nullopt);
    EXPECT_TRUE(devices->playing());
  }
  pass({std::nullopt, 3, true});
  EXPECT_FALSE(devices->playing()) << "an open output closes when it would loop";
}

// The cable plays at 48000 and its recording side runs at 44100. This problem is a warning beside
// working playback, so it must not stop the stream.
TEST_F(Thread, RatesDifferAlsoWhilePlaying) {
  backend->lists.inputs[0].rate = 44100;
  start();
  talker(1, "ann");
  const auto status = pass({std::nullopt, 0, true});
  EXPECT_EQ(status.problem, "rates_differ");
  EXPECT_TRUE(devices->playing());
  EXPECT_TRUE(status.heard.empty());
}

// Both problems apply, and the one that prevents playing wins. The status keeps only the part
// before the colon, "failed", while the log gets the whole text.
TEST_F(Thread, AFailedOpenIsNotHiddenBehindRatesDiffer) {
  backend->lists.inputs[0].rate = 44100;
  backend->open_error = "failed: no memory";
  start();
  talker(1, "ann");
  const auto status = pass({std::nullopt, 0, true});
  EXPECT_EQ(status.problem, "failed");
  EXPECT_TRUE(logged("warn BlackHole 2ch: failed: no memory"));
}

TEST_F(Thread, AStreamThatStopsIsReportedOnceAndListedAgain) {
  start();
  talker(1, "ann");
  pass({std::nullopt, 0, true});
  ASSERT_TRUE(devices->playing());
  *backend->last_error = "device_gone: No such entity";
  // Makes the attempts to reopen fail too; a successful one would have `playing()` return true
  // again.
  backend->open_error = "device_gone";
  const auto status = pass({std::nullopt, 0, true});
  EXPECT_EQ(status.problem, "device_gone");
  EXPECT_TRUE(logged("warn the device stopped: device_gone: No such entity"));
  EXPECT_FALSE(devices->playing());
  EXPECT_EQ(pass({std::nullopt, 0, true}).problem, "device_gone");
  EXPECT_EQ(backend->listed, 2) << "the pass after a stop lists the devices again";
  // One open that succeeded and two that were refused.
  EXPECT_EQ(backend->opened.size(), 3u) << "and tries to open again while wanted";
}

TEST_F(Thread, ClockOffIsAProblem) {
  start();
  talker(1, "ann");
  pass({std::nullopt, 0, true});
  backend->last->clock_.measured_hz = 51234.4;
  // The flag is set by hand, so this covers the reporting and not the measuring. The log drops the
  // fraction: 51234.4 becomes 51234.
  backend->last->clock_.off = true;
  const auto status = pass({std::nullopt, 0, true});
  EXPECT_EQ(status.problem, "clock_off");
  EXPECT_TRUE(logged("warn the device consumes 51234 samples a second at 48000 Hz: its clock is off"));
}

// The first pass is held inside the listing while two more requests arrive, and the later one
// replaces the earlier. Its capture value 3 gives would_loop; had "speakers" won, the problem
// would be device_gone.
TEST_F(Thread, TwoRequestsBeforeAWakeGiveOnePassWithTheNewer) {
  backend->hold = true;
  start();
  devices->request({std::nullopt, 0, true});
  {
    std::unique_lock lock(backend->mutex);
    ASSERT_TRUE(backend->cv.wait_for(lock, 5s, [&] { return backend->listed == 1; }));
  }
  devices->request({"speakers", 0, true});
  devices->request({"hole", 3, true});
  {
    const std::lock_guard lock(backend->mutex);
    backend->hold = false;
    backend->cv.notify_all();
  }
  std::unique_lock lock(mutex);
  ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return wakes >= 2; }));
  lock.unlock();
  // Leaves time for an unwanted third pass to show itself, since the wait above is content with
  // two or more. The lock is dropped meanwhile because the waker needs it to count.
  std::this_thread::sleep_for(50ms);
  lock.lock();
  EXPECT_EQ(wakes, 2);
  lock.unlock();
  EXPECT_EQ(devices->status()->problem, "would_loop");
}

TEST_F(Thread, ASlowPassIsLogged) {
  step = 1200ms;  // one step between the pass's two readings of the clock
  start();
  pass({std::nullopt, 0, true});
  EXPECT_TRUE(logged("warn the device took 1200 ms to list or open (on the voice thread, not the pump)"));
}

TEST_F(Thread, TalkingNamesHeardTalkersAndADeviceWatchListsAgain) {
  start();
  talker(1, "ann");
  pass({std::nullopt, 0, true});
  devices->hub()->refresh_heard(std::nullopt);
  auto status = pass({std::nullopt, 0, true});
  EXPECT_TRUE(status.talking.empty()) << "nobody has sent a packet yet";

  ASSERT_TRUE(backend->changed);
  // Clears what the earlier passes left set, so the next true can only come from the watch
  // callback. Taking it resets it, hence the false after that.
  EXPECT_TRUE(devices->take_pass());
  backend->changed();
  EXPECT_TRUE(devices->take_pass());
  EXPECT_FALSE(devices->take_pass());
  pass({std::nullopt, 0, true});
  // The first pass and the one after the change; the pass in between reused the list.
  EXPECT_EQ(backend->listed, 2);
}

// A failed listing acts like an empty one: the status says no_device, and the cause appears only
// in the log. There is no talker here, so the problem is reported even when nobody would be
// played.
TEST_F(Thread, ListingErrorsAreLoggedAndLeaveNoDevice) {
  backend->list_error = "connection refused";
  start();
  const auto status = pass({std::nullopt, 0, true});
  EXPECT_EQ(status.problem, "no_device");
  EXPECT_TRUE(status.devices.empty());
  EXPECT_TRUE(logged("warn devices: connection refused"));
}

}  // namespace
}  // namespace brindlet_voice
