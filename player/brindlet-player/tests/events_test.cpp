// Event lines: one golden line per kind, the text and number forms, and the
// writer's behaviour with several threads and with a closed standard output.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "brindlet_player/events.hpp"

namespace brindlet_player {
namespace {

// Checks the JSON text that line() builds from an event and the way events::emit() puts that text
// on standard output. The EventLine tests compare strings in memory. The EventsEmit tests swap
// descriptor 1 through StdoutTo, because emit() is given no destination, and then look at what
// reached a file or how long the calls took. The thread test builds its expected text with line()
// itself, so it proves whole and ordered writing, while the exact format rests on the golden
// lines.
struct Golden {
  Event event;
  std::string line;
};

Event::Stats sample_stats() {
  Event::Stats s;
  s.rtt_ms = 12.5f;
  // 0.1f has no exact binary form: it must print as 0.1, where widening it to double first would
  // give 0.10000000149011612.
  s.loss_pct = 0.1f;
  s.decode_ms = 3.0f;
  // Integer fields print bare (8000), while whole floats such as fps keep their fraction (60.0).
  s.bitrate_kbps = 8000;
  s.fps = 60.0f;
  s.present_ms = 1.25f;
  s.capture_to_glass_ms = 41.0f;
  s.dropped_frames = 2;
  s.decoded_fps = 59.5f;
  s.decode_gap_max_ms = 20.0f;
  s.recoveries = 1;
  s.audio_packets = 100;
  s.audio_decoded = 99;
  s.audio_played_ms = 1980.0f;
  s.audio_underruns = 0;
  s.audio_concealed = 1;
  s.audio_trimmed_ms = 0.0f;
  s.audio_queue_ms = 40.0f;
  s.audio_target_ms = 60.0f;
  s.audio_jitter_ms = 2.5f;
  s.audio_speed_ppm = -250;
  s.voice_sent = 5;
  s.voice_unsent = 0;
  s.voice_gap_max_ms = 20.0f;
  s.occluded_frames = 0;
  s.covered = false;
  s.model_stalls = 0;
  s.model_renewals = 0;
  s.shown_hdr = false;
  s.shown_444 = true;
  return s;
}

TEST(EventLine, OneGoldenLinePerKind) {
  // The whole string is compared, so renaming or reordering a key fails here. Kinds with optional
  // fields appear both with and without them: an empty optional drops its key altogether, while an
  // empty string stays, as in "title":"". The from_us value is the largest 64-bit unsigned number,
  // which a detour through double or a signed type would change.
  const std::vector<Golden> goldens = {
      {Event::Identity{"D/client.pem"}, R"({"event":"identity","cert":"D/client.pem"})"},
      {Event::Connecting{"192.0.2.7", "quic"}, R"({"event":"connecting","host":"192.0.2.7","transport":"quic"})"},
      {Event::FirstPicture{1234, 1700000000000000, true},
       R"({"event":"first_picture","elapsed_ms":1234,"unix_us":1700000000000000,"offscreen":true})"},
      {Event::Connected{"door 192.0.2.7:48302", "quic", 1920, 1080, 60, "h264", "fit"},
       R"({"event":"connected","via":"door 192.0.2.7:48302","transport":"quic","width":1920,"height":1080,"fps":60,"codec":"h264","view":"fit"})"},
      {Event::Connected{"relay", "ws", 1, 2, 0, "hevc", std::nullopt},
       R"({"event":"connected","via":"relay","transport":"ws","width":1,"height":2,"fps":0,"codec":"hevc"})"},
      {sample_stats(),
       R"({"event":"stats","rtt_ms":12.5,"loss_pct":0.1,"decode_ms":3.0,"bitrate_kbps":8000,"fps":60.0,)"
       R"("present_ms":1.25,"capture_to_glass_ms":41.0,"dropped_frames":2,"decoded_fps":59.5,)"
       R"("decode_gap_max_ms":20.0,"recoveries":1,"audio_packets":100,"audio_decoded":99,"audio_played_ms":1980.0,)"
       R"("audio_underruns":0,"audio_concealed":1,"audio_trimmed_ms":0.0,"audio_queue_ms":40.0,)"
       R"("audio_target_ms":60.0,"audio_jitter_ms":2.5,"audio_speed_ppm":-250,"voice_sent":5,"voice_unsent":0,)"
       R"("voice_gap_max_ms":20.0,"occluded_frames":0,"covered":false,"model_stalls":0,"model_renewals":0,)"
       R"("shown_hdr":false,"shown_444":true})"},
      {Event::Error{"usage", "bad"}, R"({"event":"error","code":"usage","message":"bad"})"},
      {Event::Error{std::nullopt, "no code"}, R"({"event":"error","message":"no code"})"},
      {Event::Ended{"quit_requested"}, R"({"event":"ended","reason":"quit_requested"})"},
      {Event::Session{"live", "control", false, "control"},
       R"({"event":"session","phase":"live","level":"control","controls_off":false,"ask":"control"})"},
      {Event::Session{"live", "view", true, std::nullopt},
       R"({"event":"session","phase":"live","level":"view","controls_off":true})"},
      {Event::Moment{"input.own_window"}, R"({"event":"moment","kind":"input.own_window"})"},
      {Event::Stalled{"session", true}, R"({"event":"stalled","domain":"session","renew_link":true})"},
      {Event::ModelRenewed{false}, R"({"event":"model_renewed","commands":false})"},
      {Event::Shift{true, 18446744073709551615ull, "too_far"},
       R"({"event":"shift","behind":true,"from_us":18446744073709551615,"refused":"too_far"})"},
      {Event::Shift{false, std::nullopt, std::nullopt}, R"({"event":"shift","behind":false})"},
      {Event::Clip{"/v/brindlet 1.mp4", std::nullopt, 42},
       R"({"event":"clip","path":"/v/brindlet 1.mp4","bytes":42})"},
      {Event::Clip{std::nullopt, "the clip's address is not http", 0},
       R"({"event":"clip","error":"the clip's address is not http","bytes":0})"},
      {Event::Mark{7, "Ana", 10, 11}, R"({"event":"mark","stroke":7,"person":"Ana","picture_us":10,"seen_host_us":11})"},
      {Event::MarkRefused{"not_allowed"}, R"({"event":"mark_refused","code":"not_allowed"})"},
      {Event::Drawing{true}, R"({"event":"drawing","on":true})"},
      {Event::MarkDown{99}, R"({"event":"mark_down","host_us":99})"},
      {Event::Microphone{false, "not_allowed"}, R"({"event":"microphone","on":false,"why":"not_allowed"})"},
      {Event::Microphone{true, std::nullopt}, R"({"event":"microphone","on":true})"},
      {Event::Control{true, "relative", "controlling", false},
       R"({"event":"control","controlling":true,"pointer":"relative","system_keys":"controlling","fullscreen":false})"},
      {Event::Control{false, std::nullopt, "never", true},
       R"({"event":"control","controlling":false,"system_keys":"never","fullscreen":true})"},
      {Event::Cursor{3, 0.25f, 1.0f / 3.0f, true, false},
       R"({"event":"cursor","shape_id":3,"x":0.25,"y":0.33333334,"visible":true,"clipped":false})"},
      {Event::Screen{"ended:left", "You left", "You can join again while the link works."},
       R"({"event":"screen","phase":"ended:left","title":"You left","line":"You can join again while the link works."})"},
      {Event::Screen{"playing", "", std::nullopt}, R"({"event":"screen","phase":"playing","title":""})"},
      {Event::Notice{"No microphone on this computer", "problem"},
       R"({"event":"notice","text":"No microphone on this computer","tone":"problem"})"},
  };
  std::set<std::string> kinds;
  for (const auto& g : goldens) {
    EXPECT_EQ(g.event.line(), g.line);
    kinds.insert(std::string(g.event.name()));
  }
  // The variant's size is known at compile time, so a new kind without a golden line fails here,
  // as do two kinds sharing one name. Second examples of a kind collapse in the set and do not
  // hide a gap.
  EXPECT_EQ(kinds.size(), std::variant_size_v<Event::Kind>);
}

TEST(EventLine, TextsKeepEveryEventOnOneLine) {
  const Event e = Event::Error{"usage", std::string("a\nb\"c\\d\te\r\b\f\x01\x1f/\x7f caf\xc3\xa9 \xe2\x80\x94")};
  EXPECT_EQ(e.line(),
            "{\"event\":\"error\",\"code\":\"usage\",\"message\":\"a\\nb\\\"c\\\\d\\te\\r\\b\\f\\u0001\\u001f/\x7f "
            "caf\xc3\xa9 \xe2\x80\x94\"}");
}

TEST(EventLine, FloatsAreShortestAndNonFiniteIsNull) {
  Event::Stats s;
  s.decode_ms = std::numeric_limits<float>::quiet_NaN();
  s.rtt_ms = std::numeric_limits<float>::infinity();
  s.fps = 1e-7f;
  // The smallest 32-bit value has no positive counterpart, so code that negated it before printing
  // would overflow.
  s.audio_speed_ppm = std::numeric_limits<std::int32_t>::min();
  const std::string line = Event(s).line();
  // The comma in each searched text ends the value, so a longer number with the same beginning
  // cannot match.
  EXPECT_NE(line.find(R"("rtt_ms":null,)"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("decode_ms":null,)"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("fps":1e-07,)"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("audio_speed_ppm":-2147483648,)"), std::string::npos) << line;
  // loss_pct is not set above, so this also pins its default of zero.
  EXPECT_NE(line.find(R"("loss_pct":0.0,)"), std::string::npos) << line;
}

// Points standard output at `fd` for the life of the value.
class StdoutTo {
 public:
  // Flushing before dup2 sends text already buffered to the old destination instead of into `fd`.
  // The caller still owns `fd` and closes it.
  explicit StdoutTo(int fd) : saved_(::dup(STDOUT_FILENO)) {
    std::fflush(stdout);
    ::dup2(fd, STDOUT_FILENO);
  }
  // dup2 works even when descriptor 1 has been closed meanwhile, which the last test depends on.
  ~StdoutTo() {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }

 private:
  // Owned duplicate of the original standard output, and the only way back to it.
  int saved_;
};

TEST(EventsEmit, TwoThreadsWriteWholeLines) {
  char name[] = "/tmp/brindlet-player-events-XXXXXX";
  const int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  constexpr int per_thread = 10'000;
  {
    // The inner scope restores standard output before the file is read, so failure messages do not
    // land in it.
    StdoutTo redirect(fd);
    auto writer = [](std::string who) {
      for (int i = 0; i < per_thread; ++i) {
        events::emit(Event::Error{who, "line " + std::to_string(i) + " of a message long enough to take a while"});
      }
    };
    std::thread a(writer, "a");
    std::thread b(writer, "b");
    // Both joins must come before the redirect ends, or late lines would go to the real standard
    // output.
    a.join();
    b.join();
  }
  ::close(fd);
  std::ifstream in(name);
  std::string line;
  int count = 0;
  // The number of the line expected next from each thread. After a0, b0, a1 it holds a=2, b=1: b1
  // is then accepted, while a3 matches neither and fails, as would a torn or mixed line.
  std::map<std::string, int> next{{"a", 0}, {"b", 0}};
  while (std::getline(in, line)) {
    ++count;
    bool matched = false;
    for (auto& [who, i] : next) {
      if (line == Event(Event::Error{who, "line " + std::to_string(i) + " of a message long enough to take a while"})
                      .line()) {
        ++i;  // each thread's lines whole and in its own order
        matched = true;
        break;
      }
    }
    ASSERT_TRUE(matched) << "line " << count << ": " << line;
  }
  ::unlink(name);
  // The totals catch lines lost at the end, which leave nothing in the file to mismatch.
  EXPECT_EQ(count, 2 * per_thread);
  EXPECT_EQ(next["a"], per_thread);
  EXPECT_EQ(next["b"], per_thread);
}

// EPIPE comes back only if SIGPIPE is ignored, blocked or caught; its default action would end the
// test program at the first write.
TEST(EventsEmit, AClosedStandardOutputSlowsNothing) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ::close(pipe_fds[0]);  // nobody reads: every write fails with EPIPE
  const auto start = std::chrono::steady_clock::now();
  {
    StdoutTo redirect(pipe_fds[1]);
    for (int i = 0; i < 10'000; ++i) events::emit(Event::Moment{"lost"});
  }
  ::close(pipe_fds[1]);
  {
    const int closed = ::open("/dev/null", O_WRONLY);
    // The constructor needs a valid descriptor, so /dev/null stands in until descriptor 1 is
    // closed. Nothing may be opened during the loop, because it would take the free number 1 and
    // the writes would succeed.
    StdoutTo redirect(closed);
    ::close(STDOUT_FILENO);  // EBADF from here on
    for (int i = 0; i < 10'000; ++i) events::emit(Event::Moment{"lost"});
    ::close(closed);
  }
  // One budget covers both loops: 20,000 calls in 5 seconds, or 250 microseconds each on average.
  // It is checked after both redirects are gone, so a failure can be printed.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace brindlet_player
