// The main loop's message handling and the App's actions, driven in process
// with recording companions: what reaches the net thread's channels, the
// event lines written, and the App's state afterwards.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <thread>

#include "brindlet_media/clock.hpp"
#include "brindlet_player/app.hpp"
#include "brindlet_player/loop_channel.hpp"
#include "brindlet_player/main_loop.hpp"
#include "brindlet_player/session_key_flags.hpp"
#include "support/loop_fakes.hpp"

namespace brindlet_player {
namespace {

using testing::RecordingInput;
using testing::RecordingLauncher;
using testing::RecordingMarks;
using testing::RecordingPad;
using testing::RecordingUi;
using testing::ScriptedSound;
namespace model = brindlet_model;

// The host address appears again in the connecting line that the reconnection test expects, so the
// two change together.
StreamArgs default_args() {
  StreamArgs args;
  args.host = "198.51.100.7";
  args.msp_port = 9000;
  args.identity_dir = "/nonexistent-identity";
  args.ticket = "tk_SECRET_TICKET_0123456789";
  return args;
}

// The index is the command's position in the variant, so this array must keep the order of
// NetCommand's alternatives. A new alternative in the middle would shift every name after it.
std::string kind_name(const NetCommand& c) {
  constexpr const char* names[] = {"Subscribe", "Unsubscribe", "ClipboardRecord", "Rewind",
                                   "PauseVideo", "ResumeVideo", "Renew", "Leave"};
  return names[c.what.index()];
}

// An App wired to real channels whose receiving ends the test holds, with recorders in place of
// its companions. The App owns the recorders; the raw pointers only look into them and are valid
// as long as the App keeps those objects.
struct Rig {
  explicit Rig(StreamArgs a = default_args())
      : args(std::move(a)), app(App::with_stand_ins(args, StatsCounters::create(args))) {
    auto video = video::make_video_queue(capacity::video_queue);
    app.video_tx = std::move(video.first);
    video_rx = std::move(video.second);
    app.net_tx = channels.senders.net;
    app.model_tx = channels.senders.model;
    app.input_tx = channels.senders.input;
    app.voice_tx = channels.senders.voice;
    auto u = std::make_unique<RecordingUi>();
    ui = u.get();
    app.ui = std::move(u);
    auto i = std::make_unique<RecordingInput>();
    input = i.get();
    app.input = std::move(i);
    auto m = std::make_unique<RecordingMarks>();
    marks = m.get();
    app.marks = std::move(m);
    auto l = std::make_unique<RecordingLauncher>();
    launcher = l.get();
    app.launcher = std::move(l);
    auto s = std::make_unique<ScriptedSound>();
    sound = s.get();
    app.sound = std::move(s);
    // The App made by with_stand_ins already carries its report recorder, so it is only looked up
    // here. The cast is unchecked and relies on that type.
    reports = static_cast<RecordingReportFiler*>(app.reports.get());
    // This flag belongs to the process, not to the App, and some tests leave it set. Clearing it
    // keeps the tests independent of their order.
    session_key::session_over_flag() = false;
  }

  // Empties the net channel and returns the names. The commands themselves move to taken, where a
  // test can look at their contents; a second call sees only what was sent since.
  std::vector<std::string> net_commands() {
    std::vector<std::string> names;
    while (auto c = channels.receivers.net.try_recv()) {
      names.push_back(kind_name(*c));
      taken.push_back(std::move(*c));
    }
    return names;
  }
  // Empties the video queue without waiting and counts the redraw requests. Other video messages
  // are discarded on the way, so a second call starts from nothing.
  int redraws() {
    int n = 0;
    while (true) {
      auto m = video_rx.recv_for(std::chrono::nanoseconds::zero());
      auto* message = std::get_if<video::VideoMessage>(&m);
      if (message == nullptr) return n;
      n += std::holds_alternative<video::VideoMessage::Redraw>(message->what) ? 1 : 0;
    }
    return n;
  }
  std::vector<model::ModelRecord> model_commands() {
    std::vector<model::ModelRecord> out;
    while (auto m = channels.receivers.model.try_recv()) out.push_back(std::move(*m));
    return out;
  }

  // Makes only the connection half of a session. The connected line needs configure_video() as
  // well, and the two may come in either order. The arguments choose the input rights the host
  // grants.
  void connect(bool keyboard = true, bool mouse = true) {
    brindlet_msp::Welcome welcome;
    welcome.permissions = {.gamepad = true, .keyboard = keyboard, .mouse = mouse};
    handle(app, LoopMessage{loop::Connected{welcome, "lan"}});
  }
  // The codec goes in as H264 while the event line is expected to say h264.
  void configure_video() { handle(app, LoopMessage{loop::VideoConfigured{{1280, 720, 60, "H264"}}}); }
  void perform(std::initializer_list<UiAction> actions) { app.perform(std::vector<UiAction>(actions)); }

  // Members are built from the top down and destroyed in reverse. The context comes first because
  // the channels use its executor, and args stands before app because app is built from it.
  boost::asio::io_context io;
  NetChannels channels = make_net_channels(io.get_executor());
  video::VideoQueueReceiver video_rx;
  StreamArgs args;
  App app;
  RecordingUi* ui = nullptr;
  RecordingInput* input = nullptr;
  RecordingMarks* marks = nullptr;
  RecordingLauncher* launcher = nullptr;
  ScriptedSound* sound = nullptr;
  RecordingReportFiler* reports = nullptr;
  std::vector<NetCommand> taken;
};

// Splits at newlines without adding an empty last line: "a\nb\n" gives a and b. A last line
// without a newline is kept too, since the npos end makes substr run to the end of the text.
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

// Runs f and returns what it wrote to standard output, line by line. The capture covers the whole
// process and googletest allows one at a time, so calls must not be nested.
template <class F>
std::vector<std::string> stdout_of(F&& f) {
  ::testing::internal::CaptureStdout();
  f();
  return lines_of(::testing::internal::GetCapturedStdout());
}

// The two lines differ only in the view at their end, so a change to the event's fields must be
// made in both.
constexpr const char* connected_fit =
    R"({"event":"connected","via":"lan","transport":"msp","width":1280,"height":720,"fps":60,"codec":"h264","view":"fit"})";
constexpr const char* connected_fill =
    R"({"event":"connected","via":"lan","transport":"msp","width":1280,"height":720,"fps":60,"codec":"h264","view":"fill"})";

TEST(MainLoopMessages, ConnectedLineOnceBothConnectionAndVideoCame) {
  // The line needs two facts that reach the loop separately, so both orders must give the same
  // single line.
  for (const bool video_first : {false, true}) {
    Rig rig;
    const auto lines = stdout_of([&] {
      if (video_first) rig.configure_video();
      rig.connect();
      if (!video_first) rig.configure_video();
      rig.configure_video();  // the same configuration again writes nothing
    });
    EXPECT_EQ(lines, std::vector<std::string>{connected_fit}) << "video first: " << video_first;
    EXPECT_TRUE(rig.app.connected);
  }
}

// The same action is tried on both sides of the connection: it subscribes each time, but with no
// connection there is no line to repeat.
TEST(MainLoopMessages, ViewBeforeConnectedSubscribesSilentlyAndAfterItRepeatsTheLine) {
  Rig rig;
  auto lines = stdout_of([&] { rig.perform({UiAction::of(UiActionKind::View, true)}); });
  EXPECT_TRUE(lines.empty());
  ASSERT_EQ(rig.net_commands(), std::vector<std::string>{"Subscribe"});
  // The net_commands() call above moved the command into taken, which is why its contents can
  // still be read.
  const auto& sub = std::get<NetCommand::Subscribe>(rig.taken.back().what).subscribe;
  EXPECT_EQ(sub.track, "video.main");
  ASSERT_TRUE(sub.video.has_value());
  EXPECT_EQ(sub.video->view, brindlet_msp::View::fill);
  EXPECT_TRUE(rig.app.shared->view_fill.load());

  Rig after;
  lines = stdout_of([&] {
    after.connect();
    after.configure_video();
    after.perform({UiAction::of(UiActionKind::View, true)});
  });
  EXPECT_EQ(lines, (std::vector<std::string>{connected_fit, connected_fill}));
  // Just one Subscribe in total shows that connecting and configuring the video send none
  // themselves.
  EXPECT_EQ(after.net_commands(), std::vector<std::string>{"Subscribe"});
}

TEST(MainLoopMessages, ReconnectingWritesConnectingAgainAndReleasesInput) {
  Rig rig;
  rig.connect();
  // Set directly, so that the release checked below can only come from the reconnection.
  rig.app.capture.captured = true;
  const auto lines = stdout_of([&] { handle(rig.app, LoopMessage{loop::Reconnecting{}}); });
  EXPECT_EQ(lines, std::vector<std::string>{R"({"event":"connecting","host":"198.51.100.7","transport":"msp"})"});
  EXPECT_FALSE(rig.app.connected);
  EXPECT_FALSE(rig.app.capture.captured);
  // At least one flush: the exact number is not part of the rule.
  EXPECT_GE(rig.input->flushes, 1);
}

TEST(MainLoopMessages, AHostThatFallsSilentShowsConnectingOverThePictureUntilItSpeaksAgain) {
  Rig rig;
  // Before any connection a silence changes nothing.
  (void)stdout_of([&] { handle(rig.app, LoopMessage{loop::HostSilence{true}}); });
  EXPECT_NE(rig.app.session_view.own_phase.kind, SessionPhase::Kind::Connecting);
  rig.connect();
  // No connecting line: the link is kept while the host is silent.
  const auto lines = stdout_of([&] { handle(rig.app, LoopMessage{loop::HostSilence{true}}); });
  // Only connecting lines are counted, so other output during the silence would not fail the test.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find(R"("event":"connecting")") != std::string::npos; }),
            0);
  EXPECT_EQ(rig.app.session_view.own_phase.kind, SessionPhase::Kind::Connecting);
  EXPECT_TRUE(rig.app.connected);
  (void)stdout_of([&] { handle(rig.app, LoopMessage{loop::HostSilence{false}}); });
  EXPECT_EQ(rig.app.session_view.own_phase.kind, SessionPhase::Kind::Playing);
  // A session that ended meanwhile keeps its end.
  rig.app.session_view.own_phase = SessionPhase{SessionPhase::Kind::Ended, "host_ended"};
  (void)stdout_of([&] { handle(rig.app, LoopMessage{loop::HostSilence{true}}); });
  (void)stdout_of([&] { handle(rig.app, LoopMessage{loop::HostSilence{false}}); });
  // Silence may only switch between playing and connecting. If it also touched an ended phase, the
  // end screen would turn back into a running session.
  EXPECT_EQ(rig.app.session_view.own_phase, (SessionPhase{SessionPhase::Kind::Ended, "host_ended"}));
}

// The host's statement of which revision the session domain has reached. A replica that has not
// received that revision can tell from it that it is behind.
model::ModelRecord revs_fact(std::int64_t rev) {
  return model::ModelRecord::Fact{"model.revs", model::Value(model::Map{{"session", model::Value(rev)}})};
}

// A first stall asks for the state again on the present link; a second one gives up on the link
// and renews it. Both are reported, and renew_link tells them apart.
TEST(MainLoopMessages, SecondStallRenewsTheLink) {
  Rig rig;
  rig.connect();  // opens the session domain
  (void)rig.model_commands();
  (void)rig.net_commands();
  std::vector<std::string> lines;
  ::testing::internal::CaptureStderr();
  lines = stdout_of([&] {
    handle(rig.app, LoopMessage{loop::ModelRecordMsg{revs_fact(5)}});
    for (int i = 0; i < 2; ++i) {
      // Moving the start back makes eight seconds seem to have passed, so the test need not sleep.
      // The next fact is what makes the loop look at the time.
      rig.app.session_view.replica.start -= std::chrono::seconds(8);  // eight seconds pass
      handle(rig.app, LoopMessage{loop::ModelRecordMsg{revs_fact(5)}});
    }
  });
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(lines, (std::vector<std::string>{R"({"event":"stalled","domain":"session","renew_link":false})",
                                             R"({"event":"stalled","domain":"session","renew_link":true})"}));
  EXPECT_NE(err.find("brindlet-player: the model's session state stopped arriving; asked for it again\n"),
            std::string::npos);
  EXPECT_NE(err.find("brindlet-player: the model's session state stopped arriving; renewing the link\n"),
            std::string::npos);
  // One Renew for two stalls: the first stayed off the net channel.
  EXPECT_EQ(rig.net_commands(), std::vector<std::string>{"Renew"});
  EXPECT_EQ(rig.app.shared->model_stalls.load(), 2U);
  // The first renewal asked for the domain afresh on the model channel.
  EXPECT_EQ(rig.model_commands().size(), 1U);
}

// One message has two results: an event line for whoever reads the output, and a notice for the
// person at the window.
TEST(MainLoopMessages, OwnWindowInputIsAMomentAndANotice) {
  Rig rig;
  const auto lines = stdout_of([&] { handle(rig.app, LoopMessage{loop::OwnWindowInput{}}); });
  EXPECT_EQ(lines, std::vector<std::string>{R"({"event":"moment","kind":"input.own_window"})"});
  ASSERT_EQ(rig.ui->notices.size(), 1U);
  EXPECT_EQ(rig.ui->notices[0].kind, UiNotice::Kind::OwnWindowInput);
}

TEST(MainLoopMessages, PadFeedbackReachesOnlyAnOpenSlotUpToThree) {
  Rig rig;
  auto pad = std::make_unique<RecordingPad>();
  auto* recorded = pad.get();
  rig.app.gamepads.slots[0] = std::move(pad);
  const auto rumble = [](std::uint8_t slot) {
    return LoopMessage{loop::Haptics{brindlet_msp::PadFeedback{slot, brindlet_msp::PadFeedback::Rumble{100, 200}}}};
  };
  // Slot 4 lies beyond the last slot and must be dropped, not used as an index.
  handle(rig.app, rumble(4));
  handle(rig.app, rumble(1));  // empty slot
  EXPECT_TRUE(recorded->calls.empty());
  handle(rig.app, rumble(0));
  // The feedback carries only 100 and 200. The 60000 is added on the way to the pad, so a change
  // there shows up here.
  EXPECT_EQ(recorded->calls, std::vector<std::string>{"rumble 100 200 60000"});
}

TEST(Gamepads, TriggerEffectGoesOnlyToAPadThatTakesThemRightTriggerFirst) {
  brindlet_msp::PadFeedback::TriggerEffect effect;
  // Each byte holds its index plus one, so a value names its source: the 12 expected at packet
  // position 10 is data[11], and the 1 at position 21 is data[0].
  for (std::size_t i = 0; i < effect.data.size(); ++i) effect.data[i] = static_cast<std::uint8_t>(i + 1);
  Gamepads pads;
  // The flag says whether the recorded pad takes trigger effects. Both pads get the same effect,
  // so only that flag can explain a difference.
  auto plain = std::make_unique<RecordingPad>(false);
  auto fancy = std::make_unique<RecordingPad>(true);
  auto* plain_rec = plain.get();
  auto* fancy_rec = fancy.get();
  pads.slots[2] = std::move(plain);
  pads.slots[3] = std::move(fancy);
  pads.apply_feedback({2, effect});
  pads.apply_feedback({3, effect});
  EXPECT_TRUE(plain_rec->calls.empty());
  ASSERT_EQ(fancy_rec->effect.size(), 47U);
  EXPECT_EQ(fancy_rec->effect[0], 0x0C);
  EXPECT_EQ(fancy_rec->effect[10], 12);  // the right trigger: the feedback's bytes 11..21
  EXPECT_EQ(fancy_rec->effect[20], 22);
  EXPECT_EQ(fancy_rec->effect[21], 1);   // the left trigger: bytes 0..10
  EXPECT_EQ(fancy_rec->effect[31], 11);
  EXPECT_EQ(fancy_rec->effect[32], 0);
  pads.apply_feedback({3, brindlet_msp::PadFeedback::Motion{2, true}});
  pads.apply_feedback({3, brindlet_msp::PadFeedback::Light{1, 2, 3}});
  EXPECT_EQ(fancy_rec->calls, (std::vector<std::string>{"effect", "sensor 2 on", "light 1 2 3"}));
  // The slots are empty after close_all, so the closing is noted in a local variable that outlives
  // the pad. fancy_rec must not be used after that call.
  bool closed = false;
  fancy_rec->closed = &closed;
  pads.close_all();
  EXPECT_TRUE(closed);
  EXPECT_EQ(pads.slots[3], nullptr);
  EXPECT_EQ(pads.slots[2], nullptr);
}

// A pointer keeps the time it was last seen apart from the time it last moved. Stamps order the
// updates, so a late one cannot pull the pointer back to an old place.
TEST(RemotePointers, StampRule) {
  std::map<std::uint8_t, RemotePointer> pointers;
  // 65535 becomes 1.0, the two tens expected below are the times seen and moved, 50 is the stamp,
  // and bit 0x2 gives the final true.
  update_pointers(pointers, {7, 0x2, 65535, 0, 50}, 10);
  ASSERT_EQ(pointers.size(), 1U);
  EXPECT_EQ(pointers[7], (RemotePointer{1.0F, 0.0F, 10, 10, 50, true}));
  update_pointers(pointers, {7, 0, 0, 0, 40}, 11);  // a lower non-zero stamp: stale
  EXPECT_EQ(pointers[7], (RemotePointer{1.0F, 0.0F, 10, 10, 50, true}));
  update_pointers(pointers, {7, 0, 65535, 0, 60}, 12);  // same place: seen, not moved
  EXPECT_EQ(pointers[7], (RemotePointer{1.0F, 0.0F, 12, 10, 60, false}));
  update_pointers(pointers, {7, 0, 0, 32768, 0}, 13);  // stamp 0 always counts
  EXPECT_EQ(pointers[7].moved, 13U);
  EXPECT_EQ(pointers[7].stamp, 0U);
  // The stored stamp is 0 by now, so stamp 1 is not stale. Bit 0x1 removes the pointer whatever
  // its position says.
  update_pointers(pointers, {7, 0x1, 0, 0, 1}, 14);
  EXPECT_TRUE(pointers.empty());
}

TEST(MainLoopMessages, PermissionsWithdrawingKeyboardAndMouseReleaseInput) {
  Rig rig;
  rig.connect();
  rig.app.capture.captured = true;
  // A key held when the right is withdrawn must be forgotten as well, or it would count as pressed
  // after the release.
  rig.app.keys_down.set(42);
  // The gamepad right stays, yet capture ends, because it depends on the keyboard and mouse rights
  // alone. The second half shows that the keyboard right by itself is enough to keep it.
  handle(rig.app, LoopMessage{loop::HostNotice{brindlet_msp::Notice{brindlet_msp::NoticePermissions{{.gamepad = true}, std::nullopt}}}});
  EXPECT_FALSE(rig.app.capture.captured);
  EXPECT_TRUE(rig.app.capture.released);
  EXPECT_TRUE(rig.app.keys_down.none());
  EXPECT_GE(rig.input->flushes, 1);

  // Keyboard still allowed: capture stays.
  Rig keep;
  keep.connect();
  keep.app.capture.captured = true;
  handle(keep.app, LoopMessage{loop::HostNotice{brindlet_msp::Notice{brindlet_msp::NoticePermissions{{.keyboard = true}, std::nullopt}}}});
  EXPECT_TRUE(keep.app.capture.captured);
}

TEST(MainLoopMessages, InputGateAndLoggedNotices) {
  Rig rig;
  rig.connect();
  // Connecting may flush by itself, so the checks below compare with this count instead of with
  // zero.
  const int flushes = rig.input->flushes;
  handle(rig.app, LoopMessage{loop::HostNotice{brindlet_msp::Notice{brindlet_msp::NoticeInputGate{false}}}});
  EXPECT_FALSE(rig.app.input_gate_closed);
  EXPECT_EQ(rig.input->flushes, flushes) << "an open gate is only stored";
  // Closing the gate flushes exactly once, in contrast to opening it.
  handle(rig.app, LoopMessage{loop::HostNotice{brindlet_msp::Notice{brindlet_msp::NoticeInputGate{true}}}});
  EXPECT_TRUE(rig.app.input_gate_closed);
  EXPECT_EQ(rig.input->flushes, flushes + 1);

  ::testing::internal::CaptureStderr();
  handle(rig.app, LoopMessage{loop::HostNotice{brindlet_msp::Notice{brindlet_msp::NoticeHostPaused{true}}}});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "brindlet-player: host notice HostPaused { paused: true }\n");
}

// The sound output's own failure text becomes the message of the error line unchanged, under the
// code audio.
TEST(MainLoopMessages, FailedSoundStartIsAnAudioError) {
  Rig rig;
  rig.sound->failure = "no audio output device";
  const auto lines = stdout_of([&] { handle(rig.app, LoopMessage{loop::SoundConfigured{}}); });
  EXPECT_EQ(lines, std::vector<std::string>{R"({"event":"error","code":"audio","message":"no audio output device"})"});
  EXPECT_EQ(rig.sound->stops, 1);  // any running output stopped first
}

TEST(MainLoopMessages, DecoderFailureQuitEndsWithSevenAndTheQuitReason) {
  Rig rig;
  // True marks a quit caused by the decoder. Only the exit code differs from a plain quit; the
  // reason stays quit_requested.
  handle(rig.app, LoopMessage{loop::Quit{true}});
  EXPECT_EQ(rig.app.end, (RunEnd{7, "quit_requested"}));
  Rig plain;
  handle(plain.app, LoopMessage{loop::Quit{}});
  EXPECT_EQ(plain.app.end, RunEnd::quit());
}

// The host answered and refused, so the report names the door as the failing step, where the table
// below has connect for hosts that were not reached.
TEST(MainLoopMessages, RefusedJoinIsReportedAndDenied) {
  Rig rig;
  const auto lines = stdout_of([&] {
    handle(rig.app, LoopMessage{loop::Ended{{"host_ended", "You were not let in.", "not_admitted", 5}}});
  });
  EXPECT_EQ(lines, std::vector<std::string>{R"({"event":"error","code":"host_ended","message":"You were not let in."})"});
  ASSERT_EQ(rig.reports->filed.size(), 1U);
  EXPECT_EQ(rig.reports->filed[0], (Report{"join_failed", "not_admitted", "door", "doors", std::nullopt}));
  EXPECT_EQ(rig.app.session_view.own_phase, (SessionPhase{SessionPhase::Kind::Denied, "not_admitted"}));
  // requested_end holds the result while the ended screen is up, and end is what stops the run.
  // Continuing from that screen turns the first into the second.
  EXPECT_EQ(rig.app.requested_end, (RunEnd{5, "host_ended"}));
  EXPECT_FALSE(rig.app.end.has_value());  // the ended screen stays
  EXPECT_FALSE(rig.app.leave_at.has_value());
  EXPECT_TRUE(session_key::session_over_flag().load());
}

// How a session's end is translated, row by row. The two flags and the NetEnd go in; the kept
// result, the phase on screen and the report, if one is due, come out.
TEST(MainLoopMessages, SessionEndedTable) {
  struct Case {
    const char* name;
    bool connected;
    bool leaving;
    NetEnd end;
    RunEnd kept;
    SessionPhase phase;
    std::optional<Report> report;
  };
  using K = SessionPhase::Kind;
  // Before a connection, code 4 shows a time-out and reports unreachable, while code 7 shows an
  // end and reports stream_failed. A report is expected only where the join failed by itself: each
  // row that was connected or leaving has none. Leaving after a connection turns any reason into
  // quit_requested with code 0, but leaving before one keeps connection_lost.
  const Case cases[] = {
      {"unreachable", false, false, {"connection_lost", "no path", std::nullopt, 4}, {4, "connection_lost"},
       {K::TimedOut, ""}, Report{"join_failed", "unreachable", "connect", "doors", std::nullopt}},
      {"failed exchange", false, false, {"connection_lost", "bad", std::nullopt, 7}, {7, "connection_lost"},
       {K::Ended, "unreachable"}, Report{"join_failed", "stream_failed", "connect", "doors", std::nullopt}},
      {"kicked", true, false, {"kicked", std::nullopt, std::nullopt, 0}, {0, "kicked"}, {K::Removed, ""}, std::nullopt},
      {"host ended", true, false, {"host_ended", std::nullopt, std::nullopt, 0}, {0, "host_ended"},
       {K::Ended, "host_ended"}, std::nullopt},
      {"lost", true, false, {"connection_lost", "gone", std::nullopt, 8}, {8, "connection_lost"}, {K::Ended, "lost"},
       std::nullopt},
      {"left", true, true, {"connection_lost", "gone", std::nullopt, 8}, {0, "quit_requested"}, {K::Ended, "left"},
       std::nullopt},
      // The host closes a session that left with its own code: still the left screen.
      {"left, closed as removed", true, true, {"kicked", std::nullopt, std::nullopt, 0}, {0, "quit_requested"},
       {K::Ended, "left"}, std::nullopt},
      {"left, closed as ended", true, true, {"host_ended", std::nullopt, std::nullopt, 0}, {0, "quit_requested"},
       {K::Ended, "left"}, std::nullopt},
      // A renewal that never reached the host again.
      {"host silent", true, false, {"connection_lost", "no path", std::nullopt, 8, true}, {8, "connection_lost"},
       {K::Ended, "host_gone"}, std::nullopt},
      {"left before joining", false, true, {"connection_lost", "no path", std::nullopt, 4}, {0, "connection_lost"},
       {K::TimedOut, ""}, std::nullopt},
  };
  for (const auto& c : cases) {
    Rig rig;
    if (c.connected) rig.connect();
    // Set directly instead of through the Leave action, so that no command or other change of
    // state comes with it.
    rig.app.leaving = c.leaving;
    (void)stdout_of([&] { handle(rig.app, LoopMessage{loop::Ended{c.end}}); });
    // The name is printed with each failure, because all rows share these lines.
    EXPECT_EQ(rig.app.requested_end, c.kept) << c.name;
    EXPECT_EQ(rig.app.session_view.own_phase, c.phase) << c.name;
    if (c.report) {
      ASSERT_EQ(rig.reports->filed.size(), 1U) << c.name;
      EXPECT_EQ(rig.reports->filed[0], *c.report) << c.name;
    } else {
      EXPECT_TRUE(rig.reports->filed.empty()) << c.name;
    }
  }
}

// Asking to finish does not stop the run yet: the net thread first gets the chance to leave
// properly. Its Ended message then sets end directly, with no ended screen to wait on.
TEST(MainLoopMessages, EndAfterTheRunAskedToFinishEndsAtOnce) {
  Rig rig;
  rig.connect();
  rig.app.finish_session();  // the window closed: the net thread is asked to leave
  EXPECT_EQ(rig.net_commands(), std::vector<std::string>{"Leave"});
  EXPECT_TRUE(rig.app.shared->finish.load());
  EXPECT_FALSE(rig.app.end.has_value());
  (void)stdout_of([&] { handle(rig.app, LoopMessage{loop::Ended{{"host_ended", std::nullopt, std::nullopt, 0}}}); });
  EXPECT_EQ(rig.app.end, (RunEnd{0, "host_ended"}));
}

// ---- the App's actions

TEST(AppActions, QuitTwiceSendsOneLeave) {
  Rig rig;
  rig.connect();
  // The first Quit already marks the App as leaving, so the second has nothing left to send.
  rig.perform({UiAction::of(UiActionKind::Quit), UiAction::of(UiActionKind::Quit)});
  EXPECT_EQ(rig.net_commands(), std::vector<std::string>{"Leave"});
  EXPECT_EQ(rig.app.end, RunEnd::quit());
  EXPECT_TRUE(rig.app.leaving);
}

TEST(AppActions, EndOfListStopsTheList) {
  Rig rig;
  // The kind 255 closes the list. The action before it still runs and the Quit after it does not.
  rig.perform({UiAction::of(UiActionKind::StatsOverlay), UiAction{255, 0, 0}, UiAction::of(UiActionKind::Quit)});
  EXPECT_FALSE(rig.app.end.has_value());
  EXPECT_TRUE(rig.app.shared->overlay.load());
}

// Both halves are removed with the same reason, so the reason alone does not allow a rejoin.
// Without the shared flag, Continue just closes with the kept result.
TEST(AppActions, EndedContinueRejoinsOnlyAfterKickedWithTheRejoinAllowed) {
  Rig rig;
  rig.connect();
  (void)stdout_of([&] { handle(rig.app, LoopMessage{loop::Ended{{"kicked", std::nullopt, std::nullopt, 0}}}); });
  rig.perform({UiAction::of(UiActionKind::EndedContinue)});
  EXPECT_EQ(rig.app.end, (RunEnd{0, "kicked"}));
  EXPECT_TRUE(rig.app.closing);
  EXPECT_FALSE(rig.app.shared->rejoin.load());

  Rig allowed;
  allowed.connect();
  (void)stdout_of([&] { handle(allowed.app, LoopMessage{loop::Ended{{"kicked", std::nullopt, std::nullopt, 0}}}); });
  // This flag is the only difference from the first half.
  allowed.app.shared->kicked = true;
  allowed.perform({UiAction::of(UiActionKind::EndedContinue)});
  // A rejoin must wipe the old session's result, connection and session-over flag. If any were
  // left, the new session would begin as one that had already ended.
  EXPECT_FALSE(allowed.app.end.has_value());
  EXPECT_FALSE(allowed.app.requested_end.has_value());
  EXPECT_FALSE(allowed.app.connection.has_value());
  EXPECT_TRUE(allowed.app.shared->rejoin.load());
  EXPECT_FALSE(session_key::session_over_flag().load());
}

// Two separate obstacles, controls switched off and a missing mouse right, each block capture. The
// third App has neither and shows that the action works at all.
TEST(AppActions, CaptureOnlyWhenAllowed) {
  Rig rig;
  rig.connect();
  rig.app.controls_off = true;
  rig.perform({UiAction::of(UiActionKind::Capture, true)});
  EXPECT_FALSE(rig.app.capture.captured);

  Rig no_mouse;
  no_mouse.connect(true, false);
  no_mouse.perform({UiAction::of(UiActionKind::Capture, true)});
  EXPECT_FALSE(no_mouse.app.capture.captured);

  Rig ok;
  ok.connect();
  ok.app.shared->host_cursor_x = 0.5F;
  ok.app.shared->window_width = 800;
  ok.perform({UiAction::of(UiActionKind::Capture, true)});
  EXPECT_TRUE(ok.app.capture.captured);
  EXPECT_EQ(ok.app.capture.grab, (std::pair<int, int>{200, 0}));
  ok.perform({UiAction::of(UiActionKind::Capture, false)});
  EXPECT_FALSE(ok.app.capture.captured);
  // Letting go leaves released set, the same mark that withdrawn permissions leave, so it differs
  // from never having captured.
  EXPECT_TRUE(ok.app.capture.released);
}

// The App and its interface both note full screen and capture is updated, all without a window, so
// this path must not need one.
TEST(AppActions, FullScreenInAnEvidenceRunOnlySetsTheFlags) {
  StreamArgs args = default_args();
  args.evidence = "/tmp/evidence";
  Rig rig(args);
  rig.perform({UiAction::of(UiActionKind::FullScreen, true)});
  EXPECT_TRUE(rig.app.fullscreen);
  EXPECT_TRUE(rig.ui->fullscreen);
  EXPECT_EQ(rig.app.window, nullptr);
  EXPECT_GE(rig.input->capture_updates, 1);
}

TEST(AppActions, MarkPositionsAreClampedAndRounded) {
  EXPECT_EQ(mark_position(1.7F), 65535);
  EXPECT_EQ(mark_position(-0.2F), 0);
  // 0.5 times 65535 is 32767.5, which rounds up to 32768. Values outside 0 to 1 stop at the ends,
  // and a NaN, which no comparison would catch as out of range, must come out as 0.
  EXPECT_EQ(mark_position(0.5F), 32768);
  EXPECT_EQ(mark_position(std::numeric_limits<float>::quiet_NaN()), 0);

  Rig rig;
  rig.app.apply_mark_command({ControlCommand::MarkMove{{1.7F, -0.2F, std::nullopt}}});
  EXPECT_TRUE(rig.marks->moves.empty());  // not drawing
  rig.marks->drawing_ = true;
  rig.app.apply_mark_command({ControlCommand::MarkMove{{1.7F, -0.2F, std::nullopt}}});
  // Only the second move is recorded, clamped on both axes: 1.7 becomes 65535 and -0.2 becomes 0.
  EXPECT_EQ(rig.marks->moves, (std::vector<RecordingMarks::Point>{{65535, 0}}));
  EXPECT_GE(rig.ui->frames, 2);  // the interface is refreshed after each command
}

TEST(AppActions, DrawingNeedsTheRowsRight) {
  Rig rig;
  rig.perform({UiAction::of(UiActionKind::Drawing, true)});
  EXPECT_FALSE(rig.marks->drawing());  // no session row: not allowed
}

// The overlay is drawn with the picture, so a new flag value would not be seen on a still picture
// unless a redraw is requested.
TEST(AppActions, StatsOverlayTogglesTheSharedFlagAndRedrawsOnce) {
  Rig rig;
  rig.perform({UiAction::of(UiActionKind::StatsOverlay)});
  EXPECT_TRUE(rig.app.shared->overlay.load());
  EXPECT_EQ(rig.redraws(), 1);
  rig.perform({UiAction::of(UiActionKind::StatsOverlay)});
  EXPECT_FALSE(rig.app.shared->overlay.load());
}

// Opening the page also ends the player: it sends the same Leave and sets the same finish flag as
// closing the window. The recorder only notes the command, so nothing is started.
TEST(AppActions, UpdateOpensTheUpdatePageAndFinishes) {
  Rig rig;
  rig.perform({UiAction::of(UiActionKind::Update)});
  EXPECT_EQ(rig.launcher->launched, std::vector<std::string>{"xdg-open brindlet://update"});
  EXPECT_EQ(rig.net_commands(), std::vector<std::string>{"Leave"});
  EXPECT_TRUE(rig.app.shared->finish.load());
}

TEST(AppActions, LeaveGoesThroughTheModelWhenTheHostListsIt) {
  Rig rig;
  // This App has no list of host commands, so it tells the net thread to leave by itself.
  rig.perform({UiAction::of(UiActionKind::Leave)});
  EXPECT_EQ(rig.net_commands(), std::vector<std::string>{"Leave"});
  EXPECT_TRUE(rig.app.leaving);

  Rig listed;
  model::DomainHeader header;
  header.name = "session";
  // Once the host lists session.leave, the request goes to it as a model command and the net
  // channel stays empty. Sending both would leave twice.
  header.commands = {"session.leave"};
  listed.app.session_view.replica.domains_header = model::ModelRecord::Domains{1, {header}};
  listed.perform({UiAction::of(UiActionKind::Leave)});
  EXPECT_TRUE(listed.net_commands().empty());
  const auto sent = listed.model_commands();
  ASSERT_EQ(sent.size(), 1U);
  ASSERT_NE(sent[0].get_if<model::ModelRecord::Command>(), nullptr);
  EXPECT_EQ(sent[0].get_if<model::ModelRecord::Command>()->name, "session.leave");
}

// While the picture is behind live the host clock's reading follows the replayed
// picture from the time its move began, so the lag behind live stays what the
// trip took (the interface shows Back to live from it); back at live the reading
// follows the clock offset again.
TEST(AppActions, AMoveIntoThePastAnchorsTheHostClockUntilLive) {
  Rig rig;
  StatsCounters& shared = *rig.app.shared;
  shared.clock_offset_us.store(20'000'000);
  shared.clock_known.store(true);
  const auto live_at = [&](std::uint64_t local) { return local + 20'000'000; };
  EXPECT_EQ(host_now_us(shared, 2'000'000), live_at(2'000'000)) << "no anchor: the offset";

  // Ties local time 2 s to host time 12 s, where live would be 22 s. At local 62 s the reading is
  // 72 s and live is 82 s, so the lag is still ten seconds.
  anchor_shift(shared, 12'000'000, 2'000'000);  // ten seconds back
  for (const std::uint64_t local : {2'000'000ULL, 3'000'000ULL, 62'000'000ULL}) {
    EXPECT_EQ(host_now_us(shared, local), 12'000'000 + (local - 2'000'000)) << local;
    EXPECT_EQ(live_at(local) - host_now_us(shared, local), 10'000'000U) << "behind live by the trip, " << local;
  }
  EXPECT_EQ(host_now_us(shared, 1'000'000), 12'000'000U) << "a local time before the anchor counts as the anchor";

  anchor_shift(shared, std::nullopt, 70'000'000);
  EXPECT_EQ(host_now_us(shared, 70'000'000), live_at(70'000'000)) << "live: the offset again";
  // Zero is how the shared counters say that no anchor is set, so a start of 0 cannot be told from
  // being live.
  anchor_shift(shared, 0, 71'000'000);
  EXPECT_EQ(host_now_us(shared, 71'000'000), live_at(71'000'000)) << "a start of 0 is no anchor";
}

TEST(AppActions, RewindAndClipDownload) {
  Rig rig;
  // A value other than zero, so that the reset on returning to live can be seen.
  rig.ui->behind_live_seconds = 9;
  // The last argument is the distance back: 30 goes behind live and 0 returns. Both are sent to
  // the host as Rewind.
  rig.perform({UiAction::of(UiActionKind::Rewind, false, 30)});
  EXPECT_TRUE(rig.app.behind_live);
  rig.perform({UiAction::of(UiActionKind::Rewind, false, 0)});
  EXPECT_FALSE(rig.app.behind_live);
  EXPECT_EQ(rig.ui->behind_live_seconds, 0U);
  EXPECT_EQ(rig.net_commands(), (std::vector<std::string>{"Rewind", "Rewind"}));

  // The offer has no address, so the first download fails with the error line and uses up the
  // offer. The second finds none and only remembers the wish, hence the single line.
  rig.app.offered_clip = OfferedClip{"c1", std::nullopt};
  const auto lines = stdout_of([&] {
    rig.perform({UiAction::of(UiActionKind::DownloadClip)});
    rig.perform({UiAction::of(UiActionKind::DownloadClip)});
  });
  EXPECT_EQ(lines, std::vector<std::string>{R"({"event":"clip","error":"the clip has no address","bytes":0})"});
  EXPECT_TRUE(rig.app.clip_wanted);  // the second waits for the next offer
}

// A stopped or vanished net thread must not block or break the main loop, so a send that cannot be
// taken is given up.
TEST(AppActions, SendsToAStoppedNetThreadAreDropped) {
  Rig rig;
  // A net thread that stopped reading: the command channel fills and stays full.
  for (int i = 0; i < 20; ++i) rig.perform({UiAction::of(UiActionKind::Rewind, false, 1)});
  // Exactly the capacity arrives, so 20 sends must be at least that many. If the channel grows
  // beyond 20, the loops have to grow with it.
  EXPECT_EQ(rig.net_commands().size(), capacity::net_commands);
  for (int i = 0; i < 20; ++i) rig.perform({UiAction::of(UiActionKind::Rewind, false, 1)});
  // A net thread that is gone: every send is a no-op.
  rig.channels.receivers.net.close();
  rig.channels.receivers.model.close();
  // A model command still waiting when the channel is closed. It must be thrown away, or it would
  // sit in the list for good.
  rig.app.commands.emplace_back(model::ModelRecord::Command{});
  rig.perform({UiAction::of(UiActionKind::Quit)});
  EXPECT_EQ(rig.app.end, RunEnd::quit());
  EXPECT_TRUE(rig.app.commands.empty());
}

TEST(AppActions, WindowCommandsReachTheInterfaceAsEvents) {
  Rig rig;
  rig.app.apply_window_command({WindowCommand::Focus{false}});
  rig.app.apply_window_command({WindowCommand::Key{4, true, 1}});
  rig.app.apply_window_command({WindowCommand::HostCursor{false}});
  // Focus and Key turn into ordinary SDL events, so the interface treats them like real ones.
  // HostCursor has no such event and changes only the App's flag, hence two entries for three
  // commands.
  EXPECT_EQ(rig.ui->window_events, (std::vector<std::uint32_t>{SDL_WINDOWEVENT, SDL_KEYDOWN}));
  EXPECT_TRUE(rig.app.host_cursor_hidden);
}

TEST(AppWindowEvents, CloseFinishesWakeUpsAreDroppedSizesArePublishedInPixels) {
  Rig rig;
  rig.app.pixel_density = 2.0F;
  SDL_Event event{};
  event.type = SDL_WINDOWEVENT;
  event.window.event = SDL_WINDOWEVENT_SIZE_CHANGED;
  event.window.data1 = 640;
  // A height of 0 is published as 1, so readers of the size do not meet a zero. The width is
  // scaled by the density: 640 times 2 is 1280.
  event.window.data2 = 0;
  rig.app.on_window_event(event);
  EXPECT_EQ(rig.app.shared->window_width.load(), 1280U);
  EXPECT_EQ(rig.app.shared->window_height.load(), 1U);
  SDL_Event wake{};
  // The wake-up exists only to interrupt the loop's waiting. The list below still has just the
  // size event, so the interface did not see it.
  wake.type = wake_event_type();
  rig.app.on_window_event(wake);
  EXPECT_EQ(rig.ui->window_events, std::vector<std::uint32_t>{SDL_WINDOWEVENT});
  SDL_Event close{};
  close.type = SDL_WINDOWEVENT;
  close.window.event = SDL_WINDOWEVENT_CLOSE;
  rig.app.on_window_event(close);
  EXPECT_EQ(rig.net_commands(), std::vector<std::string>{"Leave"});
  EXPECT_TRUE(rig.app.shared->finish.load());
}

TEST(MainLoopTurn, BehindLiveSecondsFollowTheHostClockCappedAt150) {
  ASSERT_EQ(SDL_Init(SDL_INIT_EVENTS), 0) << SDL_GetError();
  struct Case {
    std::uint64_t behind_s;
    std::uint32_t shown;
  };
  for (const Case c : {Case{30, 30}, Case{400, 150}}) {
    Rig rig;
    auto [tx, rx] = make_loop_channel();
    rig.app.behind_live = true;
    // An offset of 5000 s leaves room for the 400 s taken off below; these are unsigned numbers,
    // and a result below zero would wrap around.
    rig.app.shared->clock_offset_us = 5'000'000'000;
    rig.app.shared->clock_known = true;
    const std::uint64_t local = brindlet_media::now_us();
    // The picture shown is `behind_s` behind the host's present.
    rig.app.shared->anchor_local_us = local;
    // The host's present is local plus the offset. Taking behind_s off that sets the lag, and
    // since the anchored reading advances with local time, the time turn() takes does not change
    // it.
    rig.app.shared->anchor_host_us = local + 5'000'000'000 - c.behind_s * 1'000'000;
    turn(rig.app, rx);
    EXPECT_EQ(rig.ui->behind_live_seconds, c.shown);
    EXPECT_EQ(rig.ui->frames, 1);
    ASSERT_TRUE(rig.app.first_clock_ms.has_value());
    EXPECT_FALSE(rig.app.end.has_value());
  }
  SDL_Quit();
}

// The line carries the moment's kind only; its id m-1 does not appear.
TEST(MainLoopMessages, ModelMomentsAreMomentLines) {
  Rig rig;
  rig.connect();
  const auto lines = stdout_of([&] {
    handle(rig.app, LoopMessage{loop::ModelRecordMsg{model::ModelRecord::Moment{
                        "m-1", "person.joined", 0, model::Value(model::Map{}), false}}});
  });
  EXPECT_EQ(lines, std::vector<std::string>{R"({"event":"moment","kind":"person.joined"})"});
}

TEST(MainLoopMessages, ASecondConnectionFlushesInputAndAnnouncesGamepadsAgain) {
  Rig rig;
  rig.connect();
  // Gamepads are not announced again on the first connection. Only a later one, whose host has to
  // learn about them anew, counts an arrival.
  EXPECT_EQ(rig.input->arrivals, 0);
  const int flushes = rig.input->flushes;
  (void)stdout_of([&] { handle(rig.app, LoopMessage{loop::Reconnecting{}}); });
  rig.connect();
  EXPECT_EQ(rig.input->arrivals, 1);
  EXPECT_GE(rig.input->flushes, flushes + 2);  // the reconnection's and the new connection's
  EXPECT_EQ(rig.app.session_view.own_phase.kind, SessionPhase::Kind::Playing);
}

TEST(MainLoopMessages, PressRunsTheItemsActions) {
  Rig rig;
  // The list the recorder returns for a pressed item. It runs like a list given to perform(): the
  // overlay turns on first and then the Quit ends the run.
  rig.ui->pressed = {UiAction::of(UiActionKind::StatsOverlay), UiAction::of(UiActionKind::Quit)};
  handle(rig.app, LoopMessage{loop::Control{ControlCommand{PressItem{PressItem::Kind::More, 0}}}});
  EXPECT_TRUE(rig.app.shared->overlay.load());
  EXPECT_EQ(rig.app.end, RunEnd::quit());
}

// Keeps free text out of reports: a word with other characters, an empty one or one that is too
// long becomes "other". The limit is 64, so 64 letters pass and 65 do not.
TEST(ReportWord, OnlyShortPlainWords) {
  EXPECT_EQ(report_word("not_admitted"), "not_admitted");
  EXPECT_EQ(report_word("a.b+c-d_9"), "a.b+c-d_9");
  EXPECT_EQ(report_word(""), "other");
  EXPECT_EQ(report_word("Upper"), "other");
  EXPECT_EQ(report_word(std::string(65, 'a')), "other");
  EXPECT_EQ(report_word(std::string(64, 'a')), std::string(64, 'a'));
}

}  // namespace
}  // namespace brindlet_player

namespace brindlet_player {
namespace {

TEST(SpawnLauncher, StartsWithoutWaitingAndKeepsTheChildOffStandardOutput) {
  SpawnLauncher launcher;
  ::testing::internal::CaptureStdout();
  // An array instead of a pointer to a literal, because mkdtemp writes the chosen name over the X
  // characters.
  char dir[] = "/tmp/brindlet-launch-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string marker = std::string(dir) + "/ran";
  // The shell creates the marker after the echo, so once the file exists the echo has run, and an
  // empty capture shows its output went elsewhere.
  EXPECT_TRUE(launcher.launch("sh", {"-c", "echo into-the-void; touch " + marker}));
  // launch() does not wait for the child, so the test looks for the marker up to 200 times, 10 ms
  // apart, about two seconds in all.
  for (int i = 0; i < 200 && !std::filesystem::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(std::filesystem::exists(marker));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  // A program that cannot be started is reported as false, although launch() does not wait for the
  // ones that do start.
  EXPECT_FALSE(launcher.launch("/nonexistent/brindlet-opener", {}));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace brindlet_player
