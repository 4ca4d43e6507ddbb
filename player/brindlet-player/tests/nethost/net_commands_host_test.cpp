// The main thread's commands as the host reads them: the Player's real net
// thread (join, session runner, its own track handlers) against the host's
// door and session code in this process, over QUIC on loopback. What the
// host's readers made of each command comes from the session's events, copied
// through a tee in front of the program's hooks; how a link was closed, from
// what the host's control stream reader logged when the link went.
#include <gtest/gtest.h>

#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "player_net.hpp"

#include "brindlet_media/clock.hpp"
#include "support/log_capture.hpp"
#include "support/process_figures.hpp"

namespace {

namespace loop = brindlet_player::loop;
namespace mq = brindlet_msp_quic;
namespace ts = brindlet_app_host::test_support;
using brindlet_player::NetCommand;
using brindlet_player::NetEnd;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kCommandsHostLimit = 60s;

// What the host's readers made of the Player's commands, in order, in words:
// "live video.main", "video.main from 30 s back" (the start time against the
// host's clock when the Player sent it), "video.main from 0" (the host's
// clock's start), "pause", "resume", and any other subscription, track
// control or unsubscription as it came.
struct HostReads {
  std::vector<std::string> reads;
  int sessions = 0;
  // Host-clock microseconds around the command that is on its way, for
  // reading a start time back as seconds before the host's now.
  std::uint64_t sent_from_us = 0;
};

std::string described(const mq::session::SessionEvent& e, const HostReads& reads) {
  namespace ev = mq::session::event;
  if (const auto* s = std::get_if<ev::Subscribe>(&e)) {
    if (!s->subscribe.at_us) return "live " + s->subscribe.track;
    if (*s->subscribe.at_us == 0) return s->subscribe.track + " from 0";
    // Seconds between the start time and the host's clock, taken when the
    // command was sent and now (the Player's offset estimate lies in between).
    const double back_from_sent = (static_cast<double>(reads.sent_from_us) - static_cast<double>(*s->subscribe.at_us)) / 1e6;
    const double back_now = (static_cast<double>(brindlet_media::now_us()) - static_cast<double>(*s->subscribe.at_us)) / 1e6;
    for (const double whole : {30.0, 60.0}) {
      if (back_from_sent > whole - 0.25 && back_now < whole + 0.25) {
        return s->subscribe.track + " from " + std::to_string(static_cast<int>(whole)) + " s back";
      }
    }
    return s->subscribe.track + " from " + std::to_string(back_from_sent) + ".." + std::to_string(back_now) + " s back";
  }
  if (const auto* s = std::get_if<ev::Signal>(&e)) {
    switch (s->signal.kind) {
      case mq::session::SessionSignal::Kind::Paused: return "pause";
      case mq::session::SessionSignal::Kind::Resumed: return "resume";
      case mq::session::SessionSignal::Kind::Ended: return "ended";
    }
  }
  if (const auto* c = std::get_if<ev::TrackControl>(&e)) {
    return "track control " + c->track.value_or("-") + " " + std::to_string(static_cast<int>(c->action));
  }
  if (const auto* u = std::get_if<ev::Unsubscribe>(&e)) return "unsubscribe " + u->track;
  return {};
}

// Passes the session's events on to the program through a channel of the
// test's, noting what the readers made of the Player's commands (the Hello's
// own subscriptions and the session's end are not commands).
void tee_reads(brindlet_app_host::DoorSession& session, boost::asio::io_context& io, HostReads& reads) {
  ++reads.sessions;
  auto from = session.handle.events;
  auto to = std::make_shared<mq::session::EventChannel>(io.get_executor());
  session.handle.events = to;
  boost::asio::co_spawn(
      io,
      [from, to, &reads]() -> boost::asio::awaitable<void> {
        while (auto e = co_await from->recv()) {
          const auto* s = std::get_if<mq::session::event::Subscribe>(&*e);
          const auto* signal = std::get_if<mq::session::event::Signal>(&*e);
          const bool ended = signal && signal->signal.kind == mq::session::SessionSignal::Kind::Ended;
          if (!(s && s->from_hello) && !ended) {
            if (auto words = described(*e, reads); !words.empty()) reads.reads.push_back(std::move(words));
          }
          to->try_send(std::move(*e));
        }
        to->close();
      },
      boost::asio::detached);
}

// Polls the host's runtime until `done` holds, looking before each turn: a
// caller that must keep the host from answering once `done` holds gets no
// turn past it.
bool turn_host_until(ts::NativeHost& host, const std::function<bool()>& done, Clock::duration limit) {
  const auto end = Clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (Clock::now() >= end) return false;
    host.io.restart();
    host.io.poll();
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
}

// The host in this process, admitting every join, with the tee in front of its
// sessions; and the Player's net thread with its own track handlers.
class CommandsAtTheHost : public ::testing::Test {
 protected:
  CommandsAtTheHost()
      : host_(options()), player_(host_.pin(), host_.port(), {}) {
    player_.drain_video();
  }

  ts::NativeHostOptions options() {
    ts::NativeHostOptions o;
    o.gate = player_e2e::admitting_gate();
    o.on_session = [this](brindlet_app_host::DoorSession& session) { tee_reads(session, host_.io, reads_); };
    return o;
  }

  bool turn(const std::function<bool()>& done) { return turn_host_until(host_, done, kCommandsHostLimit); }

  // Brings the session to where the Player is connected and knows its video
  // track but has had no pong, and leaves the host unturned there. The first
  // ping goes out right after the session starts; a join whose ping the host
  // answered before the test could stop turning it is renewed (which forgets
  // the clock) and tried again.
  bool session_without_the_hosts_clock() {
    for (int attempt = 1; attempt <= 5; ++attempt) {
      const int configured = player_.count<loop::VideoConfigured>();
      if (!turn([&] { return player_.count<loop::Connected>() == attempt; })) return false;
      // Unturned, the host answers nothing; what it already sent lands (well
      // within the link's idle time).
      const auto until = Clock::now() + 1s;
      while (player_.count<loop::VideoConfigured>() == configured && Clock::now() < until) {
        std::this_thread::sleep_for(5ms);
      }
      std::this_thread::sleep_for(300ms);
      if (player_.count<loop::VideoConfigured>() > configured && !player_.shared->clock_known.load()) return true;
      std::cout << "attempt " << attempt << ": the host's clock or no video track yet; joining again\n";
      if (!turn([&] { return player_.count<loop::VideoConfigured>() > configured; })) return false;
      (void)player_.senders.net.try_send(NetCommand{NetCommand::Renew{}});
    }
    return false;
  }

  void send(const NetCommand& command) {
    reads_.sent_from_us = brindlet_media::now_us();
    ASSERT_EQ(player_.senders.net.try_send(command), mq::TrySend::Sent);
  }

  // Ends the run as the main loop does at quit, and waits for the host to see it go.
  void finish() {
    player_.shared->finish = true;
    (void)player_.senders.net.try_send(NetCommand{NetCommand::Leave{}});
    EXPECT_TRUE(turn([&] { return player_.last_end().has_value(); }));
    EXPECT_TRUE(turn([&] { return host_.live_sessions() == 0; }));
    player_.join();
  }

  mq::test_support::LogCapture session_log_{"brindlet_msp_quic::session"};
  HostReads reads_;
  ts::NativeHost host_;
  player_e2e::PlayerNet player_;
};

struct CommandCase {
  std::string name;
  /// The Player has the host's clock (a pong has come) when the commands go.
  bool clock_known;
  /// The host's clock (µs since it started, this process's media clock) has
  /// run at least this long, and less than `clock_under` (0: no bound), when
  /// the commands go.
  std::uint64_t clock_from = 0;
  std::uint64_t clock_under = 0;
  std::vector<NetCommand> commands;
  /// What the host's readers make of them, in order.
  std::vector<std::string> reads;
};

// Each case's commands, sent once the session stands as the case says, and what
// the host read of them. The first case runs before any pong has come: the
// host's runtime is not turned from the moment the Player is connected and its
// video track configured until the commands have been carried out. The host's
// clock starts with this process: a rewind of 30 s reaches back to its start
// until it has run 30 s, and the case after waits for that.
TEST_F(CommandsAtTheHost, EachCommandIsReadByTheHostAsTheHostsReadersRead) {
  const std::vector<CommandCase> cases = {
      {"Rewind(30) before the first pong, then Rewind(0)", false, 0, 0,
       {NetCommand{NetCommand::Rewind{30}}, NetCommand{NetCommand::Rewind{0}}}, {"live video.main"}},
      {"Rewind(30) while the host's clock has run less than 30 s", true, 0, 30'000'000,
       {NetCommand{NetCommand::Rewind{30}}}, {"video.main from 0"}},
      {"Rewind(30) once the host's clock has run 31 s", true, 31'000'000, 0, {NetCommand{NetCommand::Rewind{30}}},
       {"video.main from 30 s back"}},
      {"Rewind(0) with the host's clock", true, 0, 0, {NetCommand{NetCommand::Rewind{0}}}, {"live video.main"}},
      {"PauseVideo", true, 0, 0, {NetCommand{NetCommand::PauseVideo{}}}, {"pause"}},
      {"ResumeVideo", true, 0, 0, {NetCommand{NetCommand::ResumeVideo{}}}, {"resume"}},
  };
  const auto rss_before_kb = ts::resident_kb(::getpid());
  ASSERT_TRUE(session_without_the_hosts_clock());

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.clock_known) {
      ASSERT_TRUE(turn([&] { return player_.shared->clock_known.load(); }));
      ASSERT_TRUE(turn([&] { return brindlet_media::now_us() >= c.clock_from; }));
      // Only where this process's clock is young (ctest runs each test in a
      // process of its own; a repeated run in one process has it old).
      if (c.clock_under != 0 && brindlet_media::now_us() >= c.clock_under) {
        std::cout << "not run: " << c.name << " (the clock has run " << brindlet_media::now_us() / 1'000'000 << " s)\n";
        continue;
      }
    } else {
      ASSERT_FALSE(player_.shared->clock_known.load());
    }
    const std::size_t before = reads_.reads.size();
    for (const auto& command : c.commands) send(command);
    if (!c.clock_known) {
      // The Player carries the commands out while the host cannot answer.
      std::this_thread::sleep_for(500ms);
      ASSERT_FALSE(player_.shared->clock_known.load());
    }
    ASSERT_TRUE(turn([&] { return reads_.reads.size() >= before + c.reads.size(); }))
        << "the host read " << reads_.reads.size() - before << " of " << c.reads.size();
    // Anything more the commands made would come about at once.
    const auto settle = Clock::now() + 300ms;
    ASSERT_TRUE(turn([&] { return Clock::now() >= settle; }));
    const std::vector<std::string> read(reads_.reads.begin() + static_cast<std::ptrdiff_t>(before), reads_.reads.end());
    EXPECT_EQ(read, c.reads) << "the Player's offset to the host's clock: " << player_.shared->clock_offset_us.load()
                             << " us";
  }
  // The resident memory one join added to this process: the Player's side of
  // it (its pools are allocated untouched) and the host's session beside it.
  RecordProperty("join_rss_kb", std::to_string(ts::resident_kb(::getpid()) - rss_before_kb));
  finish();
  EXPECT_EQ(*player_.last_end(), (NetEnd{"quit_requested", std::nullopt, std::nullopt, 0}));
}

// Renew closes the QUIC link with "renew" (the host's control stream reader
// sees the link closed so) and joins again: the main loop hears Reconnecting,
// then a second Connected, the host has a second session, and the commands
// go there.
TEST_F(CommandsAtTheHost, RenewClosesTheLinkWithRenewAndJoinsAgain) {
  ASSERT_TRUE(turn([&] { return player_.count<loop::Connected>() == 1 && player_.shared->clock_known.load(); }));
  send(NetCommand{NetCommand::Renew{}});
  ASSERT_TRUE(turn([&] { return player_.count<loop::Connected>() == 2; }))
      << "reconnecting " << player_.count<loop::Reconnecting>();
  EXPECT_EQ(player_.count<loop::Reconnecting>(), 1);
  EXPECT_EQ(player_.count<loop::Ended>(), 0);
  EXPECT_EQ(reads_.sessions, 2);
  EXPECT_NE(session_log_.text().find("control stream: connection closed: code 0 renew"), std::string::npos)
      << session_log_.text();
  // The new link takes commands as the first did.
  ASSERT_TRUE(turn([&] { return player_.count<loop::VideoConfigured>() >= 2; }));
  const std::size_t before = reads_.reads.size();
  send(NetCommand{NetCommand::Rewind{0}});
  ASSERT_TRUE(turn([&] { return reads_.reads.size() > before; }));
  EXPECT_EQ(reads_.reads.back(), "live video.main");
  finish();
  EXPECT_EQ(*player_.last_end(), (NetEnd{"quit_requested", std::nullopt, std::nullopt, 0}));
}

// The host falls silent for longer than the link's idle time: the Player
// joins again, and the commands go on the new link.
TEST_F(CommandsAtTheHost, CommandsGoOnTheLinkJoinedAfterTheHostFellSilent) {
  ASSERT_TRUE(turn([&] { return player_.count<loop::Connected>() == 1 && player_.shared->clock_known.load(); }));
  const int configured = player_.count<loop::VideoConfigured>();
  const auto silent_from = Clock::now();
  while (player_.count<loop::Reconnecting>() == 0 && Clock::now() - silent_from < 30s) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(player_.count<loop::Reconnecting>(), 1);
  const auto lost_at = Clock::now();
  ASSERT_TRUE(turn([&] {
    return player_.count<loop::Connected>() == 2 && player_.count<loop::VideoConfigured>() > configured &&
           player_.shared->clock_known.load();
  }));
  RecordProperty("silent_ms", std::to_string((lost_at - silent_from) / 1ms));
  RecordProperty("rejoin_ms", std::to_string((Clock::now() - lost_at) / 1ms));
  const std::size_t before = reads_.reads.size();
  send(NetCommand{NetCommand::Rewind{0}});
  send(NetCommand{NetCommand::PauseVideo{}});
  ASSERT_TRUE(turn([&] { return reads_.reads.size() >= before + 2; }))
      << "the host read " << reads_.reads.size() - before << " of 2";
  const std::vector<std::string> read(reads_.reads.begin() + static_cast<std::ptrdiff_t>(before), reads_.reads.end());
  EXPECT_EQ(read, (std::vector<std::string>{"live video.main", "pause"}));
  finish();
}

// Leave while the host has gone silent (its runtime is no longer turned, so
// nothing the Player sends is read or answered): the session still ends at
// once as quit_requested, without a reconnection.
TEST_F(CommandsAtTheHost, LeaveWithTheCarrierGoneEndsAsQuitRequested) {
  ASSERT_TRUE(turn([&] { return player_.count<loop::Connected>() == 1 && player_.shared->clock_known.load(); }));
  std::this_thread::sleep_for(200ms);
  const auto asked = Clock::now();
  send(NetCommand{NetCommand::Leave{}});
  while (!player_.last_end() && Clock::now() - asked < 10s) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(player_.last_end());
  EXPECT_LT(Clock::now() - asked, 2s) << "the leave waited for the silent host";
  EXPECT_EQ(*player_.last_end(), (NetEnd{"quit_requested", std::nullopt, std::nullopt, 0}));
  EXPECT_EQ(player_.count<loop::Reconnecting>(), 0);
  player_.join();
  // Turned again, the host reads the Player's close and lets the session go.
  EXPECT_TRUE(turn([&] { return host_.live_sessions() == 0; }));
}

}  // namespace
