// Following my session row in the App: capture, the `--mic` wish, the `session`
// line, the microphone's silence watch; and the small rules of a run's end and
// of the host's pointer.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "brindlet_player/app.hpp"
#include "brindlet_player/host_cursor.hpp"
#include "brindlet_player/main_loop.hpp"
#include "brindlet_player/overlay.hpp"
#include "brindlet_player/run_outcome.hpp"
#include "brindlet_player/session_key_flags.hpp"
#include "hostcmds/session_rows.hpp"
#include "support/loop_fakes.hpp"

namespace brindlet_player {
namespace {

namespace bm = brindlet_model;
using testing::RecordingInput;
using testing::RecordingMarks;
using testing::RecordingUi;
using testing::session_domain;
using testing::session_row;

/// A microphone that is "sent" from the moment it is started until stopped.
class FakeVoice final : public Voice {
 public:
  void start_microphone(bool on) override {
    if (!on) {
      stop();
      return;
    }
    ++starts;
    if (!sending_) sending_ = Sending{started_us, false};
  }
  void stop() override {
    ++stops;
    sending_.reset();
  }
  std::optional<Sending> sending() const override { return sending_; }
  void hear() { sending_->heard = true; }

  std::uint64_t started_us = 1'000'000;
  int starts = 0;
  int stops = 0;

 private:
  std::optional<Sending> sending_;
};

StreamArgs args_with(bool mic) {
  StreamArgs args;
  args.host = "198.51.100.7";
  args.identity_dir = "/nonexistent-identity";
  args.mic = mic;
  return args;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

template <class F>
std::vector<std::string> stdout_of(F&& f) {
  ::testing::internal::CaptureStdout();
  f();
  return lines_of(::testing::internal::GetCapturedStdout());
}

struct Rig {
  explicit Rig(bool mic = false) : args(args_with(mic)), app(App::with_stand_ins(args, StatsCounters::create(args))) {
    app.net_tx = channels.senders.net;
    app.model_tx = channels.senders.model;
    auto u = std::make_unique<RecordingUi>();
    ui = u.get();
    app.ui = std::move(u);
    auto i = std::make_unique<RecordingInput>();
    input = i.get();
    app.input = std::move(i);
    auto m = std::make_unique<RecordingMarks>();
    marks = m.get();
    app.marks = std::move(m);
    auto v = std::make_unique<FakeVoice>();
    voice = v.get();
    app.voice = std::move(v);
    session_key::session_over_flag() = false;
  }

  /// My row as the host's snapshot at the next revision, through the main loop;
  /// the lines it wrote.
  std::vector<std::string> host_sends(bm::Map row) {
    ::testing::internal::CaptureStdout();
    handle(app, LoopMessage{loop::ModelRecordMsg{
                    bm::ModelRecord::Snapshot{"session", ++rev, bm::Shared<bm::Value>(session_domain({std::move(row)}))}}});
    return lines_of(::testing::internal::GetCapturedStdout());
  }
  std::vector<bm::ModelRecord::Command> sent_commands() {
    std::vector<bm::ModelRecord::Command> out;
    while (auto m = channels.receivers.model.try_recv()) {
      if (const auto* c = m->get_if<bm::ModelRecord::Command>()) out.push_back(*c);
    }
    return out;
  }

  boost::asio::io_context io;
  NetChannels channels = make_net_channels(io.get_executor());
  StreamArgs args;
  App app;
  RecordingUi* ui = nullptr;
  RecordingInput* input = nullptr;
  RecordingMarks* marks = nullptr;
  FakeVoice* voice = nullptr;
  std::uint64_t rev = 0;
};

bm::Value mic_record(bool on, bool heard = false) {
  return bm::Value(bm::Map{{"on", bm::Value(on)}, {"heard", bm::Value(heard)}});
}

TEST(SessionView, MyControlsTurnedOffWhileCapturedEndCapture) {
  Rig rig;
  rig.app.permissions = {.gamepad = false, .keyboard = true, .mouse = true};
  rig.app.capture.captured = true;
  rig.app.keys_down.set(4);
  bm::Map row = session_row();
  ASSERT_EQ(rig.host_sends(row).size(), 1U);
  EXPECT_TRUE(rig.app.capture.captured);  // still allowed
  const int flushes = rig.input->flushes;

  row["controls_off"] = bm::Value(true);
  const auto lines = rig.host_sends(row);
  EXPECT_EQ(lines, std::vector<std::string>{
                       R"({"event":"session","phase":"playing","level":"watch_only","controls_off":true})"});
  EXPECT_TRUE(rig.app.controls_off);
  EXPECT_FALSE(rig.app.capture.captured);
  EXPECT_TRUE(rig.app.capture.released);
  EXPECT_EQ(rig.input->flushes, flushes + 1);  // the releases of everything held go out
  EXPECT_TRUE(rig.app.keys_down.none());
  ASSERT_FALSE(rig.ui->sessions.empty());
  EXPECT_TRUE(rig.ui->sessions.back().controls_off);
}

TEST(SessionView, TheSessionLine) {
  const auto phase = [](const char* kind, const char* code) {
    return bm::Value(bm::Map{{"kind", bm::Value(kind)}, {"code", bm::Value(code)}});
  };
  struct Case {
    bm::Value phase;
    const char* level;
    std::optional<const char*> ask;
    bool controls_off;
    std::string line;
  };
  const Case cases[] = {
      {phase("ended", "host_full"), "watch_only", std::nullopt, false,
       R"({"event":"session","phase":"ended:host_full","level":"watch_only","controls_off":false})"},
      {phase("denied", "not_admitted"), "watch_only", std::nullopt, true,
       R"({"event":"session","phase":"denied:not_admitted","level":"watch_only","controls_off":false})"},
      {bm::Value("playing"), "controller", "mouse_and_keys", false,
       R"({"event":"session","phase":"playing","level":"controller","controls_off":false,"ask":"mouse_and_keys"})"},
      {bm::Value("removed"), "mouse_and_keys", std::nullopt, false,
       R"({"event":"session","phase":"removed","level":"mouse_and_keys","controls_off":false})"},
  };
  for (const Case& c : cases) {
    Rig rig;
    bm::Map row = session_row("p-1", c.phase);
    row["level"] = bm::Value(c.level);
    row["controls_off"] = bm::Value(c.controls_off);
    if (c.ask) row["ask"] = bm::Value(*c.ask);
    EXPECT_EQ(rig.host_sends(row), std::vector<std::string>{c.line});
    // A phase after playing marks the session over for the session key.
    EXPECT_EQ(session_key::session_over_flag().load(), c.line.find("playing") == std::string::npos) << c.line;
  }
}

TEST(SessionView, TheMicWishIsUsedOnceAndTheHostsOffIsFinal) {
  Rig rig(true);
  bm::Map row = session_row();
  row["microphone"] = mic_record(false);
  rig.host_sends(row);
  EXPECT_EQ(rig.voice->starts, 1);
  EXPECT_TRUE(rig.app.mic_wanted);
  // The microphone's start tells the host (through the voice's own surroundings
  // in the run); here the row says on, as the host answers.
  row["microphone"] = mic_record(true);
  rig.host_sends(row);
  EXPECT_EQ(rig.voice->stops, 0);
  ASSERT_TRUE(rig.voice->sending());

  row["microphone"] = mic_record(false);
  rig.host_sends(row);
  EXPECT_EQ(rig.voice->stops, 1);
  EXPECT_FALSE(rig.voice->sending());
  rig.host_sends(row);
  EXPECT_EQ(rig.voice->starts, 1);  // never again

  // Without the wish, a row with the microphone off starts nothing; a row
  // without a microphone record stops one that runs.
  Rig plain;
  plain.host_sends(row);
  EXPECT_EQ(plain.voice->starts, 0);
  plain.voice->start_microphone(true);
  plain.host_sends(session_row());
  EXPECT_FALSE(plain.voice->sending());
}

TEST(SessionView, TheWishWaitsForAPlayingSession) {
  Rig rig(true);
  bm::Map ended = session_row("p-1", bm::Value(bm::Map{{"kind", bm::Value("ended")}, {"code", bm::Value("x")}}));
  ended["microphone"] = mic_record(false);
  rig.host_sends(ended);
  EXPECT_EQ(rig.voice->starts, 0);
  EXPECT_TRUE(rig.app.mic_wish);
}

TEST(MicSilence, TwoSilentSecondsTurnAFreshMicrophoneOffOnce) {
  Rig rig;
  bm::Map row = session_row();
  row["microphone"] = mic_record(true);
  rig.host_sends(row);
  rig.app.perform(std::vector{UiAction::of(UiActionKind::Microphone, true)});
  (void)rig.sent_commands();
  const std::uint64_t t0 = rig.voice->started_us;

  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  rig.app.check_mic_silence(t0 + 1'999'999);
  EXPECT_TRUE(rig.voice->sending());
  rig.app.check_mic_silence(t0 + 2'000'000);
  rig.app.check_mic_silence(t0 + 9'000'000);
  const std::string err = ::testing::internal::GetCapturedStderr();
  const auto out = lines_of(::testing::internal::GetCapturedStdout());

  EXPECT_EQ(err, "brindlet-player: the microphone gave only silence for 2s: off\n");
  EXPECT_FALSE(rig.voice->sending());
  EXPECT_EQ(rig.app.mic_why, "silent");
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), R"({"event":"microphone","on":false,"why":"silent"})");
  EXPECT_EQ(std::ranges::count(out, std::string(R"({"event":"microphone","on":false,"why":"silent"})")), 1);
  const auto commands = rig.sent_commands();
  ASSERT_EQ(commands.size(), 1U);
  EXPECT_EQ(commands[0].name, "session.set_microphone");
  EXPECT_EQ(commands[0].args, bm::Value(bm::Map{{"on", bm::Value(false)}}));
}

TEST(MicSilence, AHeardMicrophoneStaysOnAndLinesComeOnlyWithChanges) {
  Rig rig;
  bm::Map row = session_row();
  row["microphone"] = mic_record(true);
  rig.host_sends(row);
  rig.app.perform(std::vector{UiAction::of(UiActionKind::Microphone, true)});
  const std::uint64_t t0 = rig.voice->started_us;

  ::testing::internal::CaptureStderr();
  std::vector<std::string> out = stdout_of([&] {
    rig.app.check_mic_silence(t0 + 500'000);  // started, the host has not heard it yet
    rig.app.check_mic_silence(t0 + 600'000);  // the same: no line
    rig.voice->hear();
  });
  const auto add = [&out](const std::vector<std::string>& more) { out.insert(out.end(), more.begin(), more.end()); };
  const int dirty = rig.ui->dirty;
  add(stdout_of([&] { rig.app.check_mic_silence(t0 + 700'000); }));
  EXPECT_GT(rig.ui->dirty, dirty);  // the interface learns it is heard
  row["microphone"] = mic_record(true, true);
  add(rig.host_sends(row));
  add(stdout_of([&] {
    rig.app.check_mic_silence(t0 + 60'000'000);  // long after: heard, never off for silence
    rig.app.check_mic_silence(t0 + 61'000'000);
  }));
  const std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(err, "");
  EXPECT_TRUE(rig.voice->sending());
  std::vector<std::string> mic_lines;
  for (const auto& line : out) {
    if (line.find(R"("event":"microphone")") != std::string::npos) mic_lines.push_back(line);
  }
  EXPECT_EQ(mic_lines, (std::vector<std::string>{R"({"event":"microphone","on":false,"why":"waiting"})",
                                                 R"({"event":"microphone","on":true})"}));
}

TEST(MicStatusRule, FromTheRowTheWishAndTheStart) {
  SessionView with_mic;
  with_mic.microphone = bm::Microphone{true, std::nullopt, true};
  SessionView problem = with_mic;
  problem.microphone->problem = "no_device";
  SessionView not_heard = with_mic;
  not_heard.microphone->heard = false;
  struct Case {
    std::optional<SessionView> view;
    bool wanted;
    bool started;
    MicStatus status;
  };
  const Case cases[] = {
      {std::nullopt, true, true, {}},
      {SessionView{}, true, true, {}},
      {with_mic, false, true, {}},
      {with_mic, true, false, {false, "starting"}},
      {with_mic, true, true, {true, std::nullopt}},
      {not_heard, true, true, {false, "waiting"}},
      {problem, true, true, {false, "no_device"}},
  };
  for (const Case& c : cases) EXPECT_EQ(mic_status(c.view, c.wanted, c.started), c.status);
}

TEST(RunOutcome, WordsOfTheFailureKinds) {
  const std::pair<std::uint8_t, std::optional<std::string_view>> cases[] = {
      {0, "refused"},     {1, std::nullopt},   {2, "usage"}, {3, "identity"}, {4, "unreachable"},
      {5, "refused"},     {6, "not_hosting"},  {7, "stream_failed"},          {8, "lost"},
      {9, "busy"},        {10, std::nullopt},  {255, std::nullopt},
  };
  for (const auto& [kind, word] : cases) EXPECT_EQ(RunOutcome::word(kind), word) << int(kind);
}

TEST(RunOutcome, DecideForEachEnd) {
  using K = RunOutcome::Kind;
  struct Case {
    std::uint8_t failure;
    const char* reason;
    std::optional<std::string> error;
    bool connected;
    RunOutcome outcome;
  };
  const Case cases[] = {
      {7, "lost", std::string("the decoder failed"), true, {K::Failed, "the decoder failed"}},
      {4, "", std::string("no route"), false, {K::Failed, "no route"}},
      {8, "kicked", std::nullopt, true, {K::Kicked, "kicked"}},
      {0, "host_ended", std::nullopt, true, {K::Ended, "host_ended"}},
      {0, "quit_requested", std::nullopt, true, {K::Ended, "left"}},
      {8, "lost", std::nullopt, true, {K::Ended, "lost"}},
      {8, "anything", std::nullopt, true, {K::Ended, "lost"}},
      {4, "lost", std::nullopt, false, {K::Unreachable, "unreachable"}},
      {5, "refused", std::nullopt, false, {K::Ended, "unreachable"}},
      {0, "kicked", std::nullopt, false, {K::Ended, "unreachable"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RunOutcome::decide(c.failure, c.reason, c.error, c.connected), c.outcome) << c.reason;
  }
}

TEST(ErrorEvent, CarriesTheCodeAndMessage) {
  const Event::Error e = App::error_event("stdin", "a bad line");
  EXPECT_EQ(e.code, "stdin");
  EXPECT_EQ(e.message, "a bad line");
}

TEST(HostPointer, ShownOnlyInsideThePictureAndAsTheFlagsSay) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::uint8_t flags;
    float x;
    float y;
    bool shown;
  };
  const Case cases[] = {
      {0x0, 0.5F, 0.5F, true},    // bit 0 clear: shown, bit 1 not looked at
      {0x2, 0.5F, 0.5F, true},
      {0x1, 0.5F, 0.5F, false},   // bit 0 set: bit 1's value
      {0x3, 0.5F, 0.5F, true},
      {0x4, 0.5F, 0.5F, false},   // bit 2 wins over everything
      {0x7, 0.5F, 0.5F, false},
      {0x0, 0.0F, 0.0F, true},    // 0.0 is inside
      {0x0, 1.0F, 0.5F, false},   // 1.0 is outside
      {0x0, 0.5F, 1.0F, false},
      {0x0, -0.001F, 0.5F, false},
      {0x3, nan, 0.5F, false},
      {0x0, 0.5F, nan, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(host_pointer_shown(loop::Cursor{c.flags, 99, c.x, c.y}), c.shown)
        << int(c.flags) << " " << c.x << " " << c.y;
  }
}

}  // namespace
}  // namespace brindlet_player
