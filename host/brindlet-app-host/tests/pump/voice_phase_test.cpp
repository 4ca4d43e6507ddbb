// The `facts.voice` phase: the request built from the talk-through group and the
// shared sound, the voice thread's status turned into the model's values (once,
// and only while they differ), and the statistics lines with their rhythm.
#include "brindlet_app_host/pump/voice.hpp"

#include "pump/doubles.hpp"

#include <gtest/gtest.h>

namespace brindlet_app_host::pump {
namespace {

namespace bm = brindlet_model;
namespace bv = brindlet_voice;
using namespace test_doubles;
using namespace std::chrono_literals;

// The code is 0 for nothing, 1 for the whole system, 2 for listed processes without this program
// and 3 once its pid is among them. So {17, self, 99} gives 3, while {17, 99} and an empty list
// give 2.
TEST(CaptureCode, OnlyOwnPlaybackInTheSharedSoundIsThree) {
  // A fixed pid keeps the table independent of the running test process; it must differ from the
  // 17 and 99 used as other programs.
  constexpr pid_t self = 4242;
  using Kind = SoundTarget::Kind;
  struct Case {
    SoundTarget target;
    std::uint8_t code;
  };
  const Case cases[] = {
      {{Kind::nothing, {}, {}}, 0},
      {{Kind::whole_system, {}, {}}, 1},
      {{Kind::process, {self}, {}}, 3},
      {{Kind::process, {17}, {}}, 2},
      {{Kind::processes, {17, self, 99}, {}}, 3},
      {{Kind::processes, {17, 99}, {}}, 2},
      {{Kind::processes, {}, {}}, 2},
      // Two lists cannot vouch that this program is left out.
      {{Kind::two_lists, {17}, {99}}, 3},
  };
  for (const Case& c : cases) {
    // The message names only the kind, which several rows share, so the two codes in the failure
    // text are needed to tell the rows apart.
    EXPECT_EQ(capture_code(c.target, self), c.code) << static_cast<int>(c.target.kind);
  }
}

// The switch passed as the second argument clears only the list of who plays. The heard-on name,
// the problem and the devices come through unchanged in both cases.
TEST(VoiceFactsOf, MapTheStatusAndNobodyPlaysWithTalkThroughOff) {
  bv::VoiceStatus status;
  // The two lists hold different names on purpose: the facts must carry "owner" from `heard`, and
  // a mix-up with `talking` would show as "Laptop".
  status.talking = {"Laptop"};
  status.heard = {"owner"};
  status.devices = {{"cable", "brindlet virtual microphone", "Monitor of brindlet virtual microphone"},
                    {"other", "my virtual mixer", std::nullopt}};
  status.apps_hear = "Monitor of brindlet virtual microphone";
  status.problem = "rates_differ";
  // These are the same two devices in the model's own type. The second has no monitor, and that
  // absence must survive the conversion as nullopt.
  const std::vector<bm::VoiceDevice> devices{
      {"cable", "brindlet virtual microphone", "Monitor of brindlet virtual microphone"},
      {"other", "my virtual mixer", std::nullopt}};

  EXPECT_EQ(voice_facts(status, true),
            (VoiceFacts{{"owner"}, "Monitor of brindlet virtual microphone", "rates_differ", devices}));
  // A status made before the switch went off still names the owner: nobody plays.
  EXPECT_EQ(voice_facts(status, false),
            (VoiceFacts{{}, "Monitor of brindlet virtual microphone", "rates_differ", devices}));
}

// The capture code and the chosen device are passed on even with the switch off, and a missing
// choice stays nullopt instead of becoming an empty name.
TEST(VoiceRequestOf, CarriesTheSwitchTheChoiceAndTheCaptureCode) {
  EXPECT_EQ(voice_request(bm::TalkThroughSettings{true, {}, std::string("hole")}, 3),
            (bv::VoiceRequest{std::string("hole"), 3, true}));
  EXPECT_EQ(voice_request(bm::TalkThroughSettings{false, {}, std::nullopt}, 1),
            (bv::VoiceRequest{std::nullopt, 1, false}));
}

TEST(VoiceLines, StatisticsAndClockAsTheLogWritesThem) {
  bv::VoiceStats talker;
  talker.name = "Laptop";
  talker.session = 7;
  // Each counter from here to `restarts` gets its own value, 1 to 10, so two fields swapped in the
  // line would make the comparison fail.
  talker.received = 1, talker.late = 2, talker.duplicates = 3, talker.fec = 4, talker.concealed = 5, talker.held = 6;
  talker.dry = 7, talker.trimmed = 8, talker.overwritten = 9, talker.restarts = 10;
  talker.target_ms = 40;
  // The depth is written with one decimal, so 37.26 becomes 37.3, and the ratio below with five,
  // so 1.000123456 becomes 1.00012.
  talker.depth_ms = 37.26;
  talker.ratio = 1.000123456;
  EXPECT_EQ(voice_stats_line(talker),
            "Laptop (session 7): received 1, late 2, duplicates 3, fec 4, concealed 5, held 6, dry 7, trimmed 8, "
            "overwritten 9, restarts 10; target 40 ms, depth 37.3 ms, drift 1.00012");
  // Without a name the line starts with "microphone off". The fields left alone also pin the
  // defaults: counters and depth at zero, ratio at 1.
  bv::VoiceStats silent;
  silent.session = 9;
  silent.target_ms = 20;
  EXPECT_EQ(voice_stats_line(silent),
            "microphone off (session 9): received 0, late 0, duplicates 0, fec 0, concealed 0, held 0, dry 0, "
            "trimmed 0, overwritten 0, restarts 0; target 20 ms, depth 0.0 ms, drift 1.00000");

  // The measured rate has no fixed number of decimals: 47998.5 keeps its one, and 0.0 below is
  // written as a plain 0. The last field set to true adds ", off" at the end.
  EXPECT_EQ(voice_clock_line({48000, 47998.5, 0, 0, false}),
            "the device takes 47998.5 samples a second at 48000 Hz (found empty 0 times, 0 frames ahead)");
  EXPECT_EQ(voice_clock_line({44100, 0.0, 0, 0, true}),
            "the device takes 0 samples a second at 44100 Hz (found empty 0 times, 0 frames ahead, off)");
}

// The clock is told the time instead of reading it, so the test covers a minute of rhythm without
// waiting.
TEST(VoiceLogClockRhythm, EveryTenSecondsWhileOpenThenOnceAfter) {
  const Clock::time_point t0{};
  struct Step {
    std::chrono::milliseconds at;
    bool open;
    bool logs;
  };
  const Step steps[] = {
      {0ms, false, false},     // nothing open yet: nothing to say
      {1000ms, true, true},    // the first output: at once
      {10999ms, true, false},  // 9.999 s later
      {11000ms, true, true},   // 10 s later
      {12000ms, false, true},  // gone: once more
      {13000ms, false, false},
      {60000ms, false, false},
      {60500ms, true, true},  // open again: at once, whatever the last line's age
  };
  VoiceLogClock clock;
  // One clock goes through the steps in order, and each answer depends on the steps before it. At
  // 12000 ms the last line is only one second old, yet closing the output makes another one due.
  for (const Step& s : steps) EXPECT_EQ(clock.due(t0 + s.at, s.open), s.logs) << s.at.count() << " ms";
}

/// The voice thread as the phase sees it, scripted.
class FakeVoice final : public VoicePort {
 public:
  // Reading the flag also clears it, so one raise gives true to a single pass and false to the
  // next until a test sets it again.
  bool take_pass() override { return std::exchange(pass, false); }
  void request(bv::VoiceRequest r) override { requests.push_back(std::move(r)); }
  // The published status stays in place after it is read, so every pass sees it again; the phase
  // itself has to notice that nothing changed.
  std::optional<bv::VoiceStatus> status() override { return published; }
  std::optional<bv::OutputClock> output_clock() override { return clock; }
  std::vector<bv::VoiceStats> stats() override { return sessions; }

  bool pass = false;
  std::vector<bv::VoiceRequest> requests;
  std::optional<bv::VoiceStatus> published;
  std::optional<bv::OutputClock> clock;
  std::vector<bv::VoiceStats> sessions;
};

// The voice is shared with the context, so a test can go on scripting it while a Pass runs. The
// sound cell is lent as a bare pointer and therefore lives in the fixture, which outlives the Pass
// made in a test.
struct VoicePhase : ::testing::Test {
  Bench bench;
  std::shared_ptr<FakeVoice> voice = std::make_shared<FakeVoice>();
  SoundCell sound;
  static constexpr pid_t kSelf = 4242;

  // Talk-through starts switched on with no device chosen; tests that need another state change
  // the model before running a pass.
  VoicePhase() { bench.model.talk = bm::TalkThroughSettings{true, {}, std::nullopt}; }
  // Each call builds a new Pass. Tests about "once" or "only when changed" keep a single one and
  // run it repeatedly.
  Pass pass() {
    PumpContext c = bench.context();
    c.voice = voice;
    c.sound = &sound;
    c.self = kSelf;
    return Pass(std::move(c));
  }
};

TEST_F(VoicePhase, ARaisedFlagAsksOnceWithTheSettingsAndTheSharedSound) {
  bench.model.talk->device = "hole";
  (void)sound.replace(SoundTarget{SoundTarget::Kind::processes, {17, kSelf}, {}});
  Pass p = pass();
  p.run_pass();
  EXPECT_TRUE(voice->requests.empty()) << "no flag, no request";

  voice->pass = true;
  // The first of these two passes takes the flag and the second finds it down, so one raise leads
  // to one request.
  p.run_pass();
  p.run_pass();
  ASSERT_EQ(voice->requests.size(), 1u);
  EXPECT_EQ(voice->requests[0], (bv::VoiceRequest{std::string("hole"), 3, true}));

  // The owner switches talk-through off and the sound to the whole system.
  bench.model.talk->on = false;
  (void)sound.replace(SoundTarget{SoundTarget::Kind::whole_system, {}, {}});
  // The earlier raise was used up, so the flag goes up again. The second request must show the new
  // switch and code 1, which proves both are read when asking and not kept from the first time.
  voice->pass = true;
  p.run_pass();
  ASSERT_EQ(voice->requests.size(), 2u);
  EXPECT_EQ(voice->requests[1], (bv::VoiceRequest{std::string("hole"), 1, false}));
}

TEST_F(VoicePhase, WithoutATalkThroughGroupTheFlagIsTakenAndNothingAsked) {
  // The flag is up and a status is waiting, yet without the group there is nothing to build a
  // request from and nowhere to write the facts. The flag is still cleared.
  bench.model.talk.reset();
  voice->pass = true;
  voice->published = bv::VoiceStatus{{}, {}, {}, std::nullopt, std::string("no_device")};
  pass().run_pass();
  EXPECT_FALSE(voice->pass);
  EXPECT_TRUE(voice->requests.empty());
  EXPECT_EQ(bench.model.refreshes, 0);
}

TEST_F(VoicePhase, TheStatusIsWrittenOnceAndAgainOnlyWhenItChanges) {
  Pass p = pass();
  p.run_pass();
  EXPECT_EQ(bench.model.refreshes, 0) << "no status before the thread's first pass";

  bv::VoiceStatus status;
  status.devices = {{"cable", "brindlet virtual microphone", "Monitor of brindlet virtual microphone"}};
  status.apps_hear = "Monitor of brindlet virtual microphone";
  // This status differs from the model in its devices and its heard-on name, which together cost
  // one refresh, not one per value.
  voice->published = status;
  p.run_pass();
  ASSERT_EQ(bench.model.refreshes, 1);
  p.run_pass();
  EXPECT_EQ(bench.model.refreshes, 1) << "an unchanged status writes nothing";

  status.talking = {"owner"};
  status.heard = {"owner"};
  voice->published = status;
  p.run_pass();
  EXPECT_EQ(bench.model.refreshes, 2);
  EXPECT_EQ(bench.model.talk->playing, (std::vector<std::string>{"owner"}));
  EXPECT_EQ(bench.model.talk->heard_on, "Monitor of brindlet virtual microphone");
  EXPECT_EQ(bench.model.talk->devices,
            (std::vector<bm::VoiceDevice>{
                {"cable", "brindlet virtual microphone", "Monitor of brindlet virtual microphone"}}));
  EXPECT_FALSE(bench.model.talk->problem);

  // The cable went: the thread reports it.
  status = bv::VoiceStatus{{}, {}, {}, std::nullopt, std::string("device_gone")};
  // A status replaces the earlier facts as a whole: its empty lists and missing name must clear
  // what the model held, not leave the old values standing.
  voice->published = status;
  p.run_pass();
  EXPECT_EQ(bench.model.refreshes, 3);
  EXPECT_TRUE(bench.model.talk->playing.empty());
  EXPECT_TRUE(bench.model.talk->devices.empty());
  EXPECT_FALSE(bench.model.talk->heard_on);
  EXPECT_EQ(bench.model.talk->problem, "device_gone");
}

TEST_F(VoicePhase, TheStatisticsAreLoggedWhileAnOutputIsOpenAndOnceAfter) {
  LogCapture log("voice");
  bv::VoiceStats stats;
  stats.name = "owner";
  stats.session = 1;
  stats.target_ms = 20;
  // The session is there from the first pass, so the silence before the clock is set shows that
  // the open output decides about logging, not the presence of streams.
  voice->sessions = {stats};
  Pass p = pass();
  p.run_pass();
  EXPECT_TRUE(log.lines().empty()) << "nothing open: nothing logged";

  voice->clock = bv::OutputClock{48000, 48000.0, 0, 0, false};
  p.run_pass();
  p.run_pass();
  EXPECT_EQ(log.count("the device takes 48000 samples a second at 48000 Hz"), 1u);
  EXPECT_EQ(log.count("owner (session 1): received 0"), 1u);

  voice->clock.reset();
  p.run_pass();
  p.run_pass();
  // Counts run over the whole capture. The device line stays at the one from the open output,
  // while the stream line reaches two: one while open and one on closing.
  EXPECT_EQ(log.count("the device takes"), 1u) << "no device line once it is gone";
  EXPECT_EQ(log.count("owner (session 1)"), 2u) << "the streams once more, then nothing";
}

TEST_F(VoicePhase, AHostWithoutAVoiceOutputLeavesTheModelAlone) {
  voice->pass = true;
  voice->published = bv::VoiceStatus{{}, {}, {}, std::nullopt, std::string("no_device")};
  // The context is used as the bench makes it, without the fixture's pass(), so the scripted voice
  // is never attached. Its flag must stay up and its problem must not reach the model.
  PumpContext c = bench.context();
  Pass(std::move(c)).run_pass();
  EXPECT_TRUE(voice->pass) << "the flag is nobody's to take";
  EXPECT_EQ(bench.model.talk->problem, std::nullopt);
}

}  // namespace
}  // namespace brindlet_app_host::pump
