// The main thread's commands as the host reads them: the Player's whole
// session (runner and track handlers) over a scripted carrier whose control
// stream is kept, each frame read back with the host's own readers; and the
// rewind's start time against the host's clock.
#include "brindlet_player/net/net_commands.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "brindlet_media/clock.hpp"
#include "brindlet_msp_quic/control_bodies.hpp"
#include "brindlet_player/net/tracks_handlers.hpp"
#include "brindlet_player/stream_args.hpp"

namespace brindlet_player::net {
namespace {

namespace asio = boost::asio;
namespace msp = brindlet_msp;
namespace mq = brindlet_msp_quic;
namespace wire = brindlet_reach::wire;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Most tests here run SessionRunner with the handlers from track_handlers over a carrier held in
// memory. nc_session scripts two track configurations for NcRecv to hand over, NcSend keeps all
// that is written on the control stream, and NcLink supplies little more than the closed state.
// Once the video configuration has reached the loop, the test's callback runs a single time to
// queue commands or set shared counters. The io_context is then driven until the runner exits, and
// nc_frames splits the kept bytes for the checks. RewindStartTimes goes without a session and
// calls carry_out directly.
Task<void> nc_nap(Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// The length is 16 bits, low byte first, and counts the kind and the zero byte after it as well as
// the body. A body of 300 bytes gives n = 302 = 0x012E, written as 2E 01. A body above 65,533
// bytes would not fit the cast.
Bytes nc_frame(std::uint8_t kind, const std::string& body) {
  const auto n = static_cast<std::uint16_t>(body.size() + 2);
  Bytes out = {static_cast<std::uint8_t>(n & 0xff), static_cast<std::uint8_t>(n >> 8), kind, 0};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The host's side of the control stream: `bytes` once, then silence.
class NcRecv final : public wire::RecvStream {
 public:
  explicit NcRecv(Bytes bytes) : bytes_(std::move(bytes)) {}
  // A read returns at most out.size() bytes and at_ remembers the rest, so one frame may arrive
  // over several reads. Once the script is used up, the call naps until its deadline.
  Task<wire::StreamRead> read(std::span<std::uint8_t> out, Clock::time_point deadline) override {
    if (at_ < bytes_.size()) {
      const std::size_t n = std::min(out.size(), bytes_.size() - at_);
      std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(at_), n, out.begin());
      at_ += n;
      co_return wire::StreamRead{wire::StreamRead::Status::Data, n, {}};
    }
    while (Clock::now() < deadline) co_await nc_nap(1ms);
    // Reporting a timeout instead of an end of stream keeps the host merely quiet, so the session
    // stays up until a test ends it.
    co_return wire::StreamRead{wire::StreamRead::Status::TimedOut, 0, {}};
  }

 private:
  Bytes bytes_;
  std::size_t at_ = 0;
};

// The buffer is shared with nc_session because the control stream owns this object, while the
// bytes are read after the session has ended. Every write succeeds at once and is appended, so
// frames stay in the order they were written.
class NcSend final : public wire::SendStream {
 public:
  explicit NcSend(std::shared_ptr<Bytes> kept) : kept_(std::move(kept)) {}
  Task<std::expected<void, std::string>> write_all(std::span<const std::uint8_t> bytes) override {
    kept_->insert(kept_->end(), bytes.begin(), bytes.end());
    co_return std::expected<void, std::string>{};
  }

 private:
  std::shared_ptr<Bytes> kept_;
};

// A carrier without media. Waiting for a stream or a datagram polls closed_ every millisecond and
// yields nothing after the close, so those coroutines can finish instead of hanging. Nothing the
// Player sends here is kept; only the control stream reaches the tests.
class NcLink final : public mq::binding::Link {
 public:
  Kind kind() const override { return Kind::Quic; }
  mq::binding::Task<std::unique_ptr<mq::binding::SendStream>> open_uni() override { co_return nullptr; }
  mq::binding::Task<std::unique_ptr<mq::binding::RecvStream>> accept_uni() override {
    while (!closed_) co_await nc_nap(1ms);
    co_return nullptr;
  }
  mq::binding::Task<void> closed() override {
    while (!closed_) co_await nc_nap(1ms);
  }
  bool is_closed() const override { return closed_; }
  // Only the first close sets the reason; later ones leave it alone. A test that closes the link
  // itself therefore keeps its own text even if the session closes the link again while it ends.
  void close(std::uint64_t, std::string_view reason) override {
    if (!closed_) close_reason = std::string(reason);
    closed_ = true;
  }
  // The bytes are dropped, yet the sender is told they were queued, so the session sees a working
  // carrier until the close.
  mq::binding::DatagramSent send_datagram(std::span<const std::uint8_t>) override {
    return closed_ ? mq::binding::DatagramSent::Closed : mq::binding::DatagramSent::Queued;
  }
  mq::binding::Task<std::optional<Bytes>> recv_datagram() override {
    while (!closed_) co_await nc_nap(1ms);
    co_return std::nullopt;
  }
  std::size_t max_datagram_size() const override { return 1200; }
  mq::binding::Task<void> finish_control(std::chrono::milliseconds) override { co_return; }
  boost::asio::ip::udp::endpoint peer() const override { return {}; }
  // Any close counts as one made by the application, whether the session or the test called it.
  mq::binding::LinkEnd ended() const override {
    return closed_ ? mq::binding::LinkEnd::Application : mq::binding::LinkEnd::Open;
  }
  void prioritize_control() override {}
  std::optional<std::string> close_reason;

 private:
  bool closed_ = false;
};

// One control frame the Player wrote.
struct NcWritten {
  std::uint8_t kind = 0;
  std::string body;
};

// Reverses nc_frame over the whole kept stream. The 18-byte body {"action":"pause"} has n = 20:
// the body runs from at + 4 to at + 22, where the next frame starts.
std::vector<NcWritten> nc_frames(const Bytes& bytes) {
  std::vector<NcWritten> out;
  std::size_t at = 0;
  while (at + 4 <= bytes.size()) {
    // The shift binds tighter than the or, so the bytes 2E 01 give 0x2E | 0x100 = 302.
    const std::size_t n = bytes[at] | bytes[at + 1] << 8;
    // With n below 2 the body would end before it begins. A frame cut off at the end of the buffer
    // also stops the loop, and the frames before it are still returned.
    if (n < 2 || at + 2 + n > bytes.size()) break;
    out.push_back({bytes[at + 2], std::string(bytes.begin() + static_cast<std::ptrdiff_t>(at + 4),
                                              bytes.begin() + static_cast<std::ptrdiff_t>(at + 2 + n))});
    at += 2 + n;
  }
  return out;
}

struct NcOutcome {
  SessionExit exit;
  std::vector<NcWritten> written;
  std::optional<std::string> close_reason;
};

// One session with the Player's own handlers; the host configures video.main
// as track 1 and audio as track 2. `during(senders, link)` runs once the
// session is up.
NcOutcome nc_session(const std::function<void(NetSenders&, NcLink&, StatsCounters&)>& during) {
  asio::io_context io;
  auto written = std::make_shared<Bytes>();
  msp::TrackConfig video;
  video.track = "video.main";
  video.id = 1;
  video.track_class = msp::TrackClass::video;
  video.video = msp::VideoConfig{};
  video.video->width = 640;
  video.video->height = 360;
  video.video->fps = 30;
  video.video->codec = "h264";
  msp::TrackConfig audio;
  audio.track = "audio";
  audio.id = 2;
  audio.track_class = msp::TrackClass::audio;
  // Kind 4 carries a track configuration. Both frames go into one buffer, so a single read may
  // hand them over together and the session's reader has to separate them.
  Bytes script = nc_frame(4, video.serialize());
  const Bytes second = nc_frame(4, audio.serialize());
  script.insert(script.end(), second.begin(), second.end());
  auto control = std::make_shared<wire::Framed>(std::make_unique<NcSend>(written), std::make_unique<NcRecv>(script));
  auto link = std::make_shared<NcLink>();
  Joined joined;
  joined.welcome.max_datagram = 1200;
  joined.via = "lan";
  joined.connection = std::make_shared<mq::Binding>(link, control, mq::DatagramPrefix{}, 1200);
  auto channels = make_net_channels(io.get_executor());
  auto [video_tx, video_rx] = video::make_video_queue(8);
  auto shared = StatsCounters::create(StreamArgs{});
  std::vector<LoopMessage> to_loop;
  RunnerParts parts;
  // The first call moves the Joined out, so this join serves one connection. The shared pointer
  // lets the lambda do that although its own captures are const.
  parts.join = [joined = std::make_shared<Joined>(std::move(joined))](std::optional<VisitToken>)
      -> Task<std::expected<Joined, NetEnd>> { co_return std::move(*joined); };
  parts.shared = shared;
  parts.inbox = NetInbox::start(io.get_executor(), std::move(channels.receivers));
  parts.video = video_tx;
  parts.to_loop = [&to_loop](LoopMessage m) { to_loop.push_back(std::move(m)); };
  parts.error_line = [](std::string_view) {};
  parts.closing_wait = 20ms;
  parts.handlers = track_handlers({video_tx, shared, [](const Event&) {}, [](std::string_view) {}, {}});
  SessionRunner runner(std::move(parts));
  auto visit = std::make_shared<std::optional<VisitToken>>();
  std::optional<SessionExit> exit;
  asio::co_spawn(
      io, [&runner, visit, &exit]() -> Task<void> { exit = co_await runner.run(false, visit); },
      [](std::exception_ptr e) {
        // Rethrown here, an exception from the session comes out of io.run_one_for and fails the
        // test at once, instead of leaving exit empty until the 10 s limit.
        if (e) std::rethrow_exception(e);
      });
  const auto start = Clock::now();
  bool started = false;
  while (!exit && Clock::now() - start < 10s) {
    // Each turn runs at most one handler, then takes at most one message off the video queue
    // without waiting, because no video thread runs here to empty it.
    io.run_one_for(5ms);
    (void)video_rx.recv_for(std::chrono::nanoseconds(0));
    const bool configured = std::any_of(to_loop.begin(), to_loop.end(), [](const LoopMessage& m) {
      return std::holds_alternative<loop::VideoConfigured>(m.kind);
    });
    // A rewind sent before video.main is configured sends nothing, as the last case of
    // RewindStartTimes shows. The callback therefore waits for that configuration as well as for
    // 50 ms from the start, and started keeps it from running twice.
    if (!started && configured && Clock::now() - start > 50ms) {
      started = true;
      // This runs between two turns of the io_context on the same thread, so the callback can
      // change the link without a lock.
      during(channels.senders, *link, *shared);
    }
  }
  EXPECT_TRUE(exit) << "the session did not end";
  // If the session did not end, a Lost exit fills the result so that the caller can still compare
  // it; the expectation above has already failed the test.
  return {exit.value_or(SessionExit{SessionExit::Lost{"no end", false}}), nc_frames(*written), link->close_reason};
}

TEST(NetCommandsSession, TheHostReadsEveryCommandInOrder) {
  const auto outcome = nc_session([](NetSenders& tx, NcLink&, StatsCounters&) {
    msp::Subscribe voice = msp::Subscribe::track_named("voice");
    voice.audio = msp::AudioParams{1};
    for (auto& command : {NetCommand{NetCommand::Rewind{0}}, NetCommand{NetCommand::Rewind{30}},
                          NetCommand{NetCommand::PauseVideo{}}, NetCommand{NetCommand::ResumeVideo{}},
                          NetCommand{NetCommand::Subscribe{voice}}, NetCommand{NetCommand::Unsubscribe{"voice"}},
                          NetCommand{NetCommand::Leave{}}}) {
      // A failed assertion leaves only this lambda. Leave would then not be queued, and nc_session
      // would run to its 10 s limit.
      ASSERT_EQ(tx.net.try_send(command), mq::TrySend::Sent);
    }
  });
  EXPECT_EQ(outcome.exit, (SessionExit{SessionExit::Ended{NetEnd{"quit_requested", std::nullopt, std::nullopt, 0}}}));
  std::vector<NcWritten> commands;
  for (const auto& f : outcome.written) {
    // Frames of other kinds are passed over so that they cannot shift the indexes below. The kinds
    // kept are 3 for subscribe, 5 for unsubscribe, 9 for track control and 0x7f for leave.
    if (f.kind == 3 || f.kind == 5 || f.kind == 9 || f.kind == 0x7f) commands.push_back(f);
  }
  // Seven commands give six frames, because clock_known was not set and a start 30 s back cannot
  // be worked out. Rewind{0} needs no clock: it is a plain subscription to video.main.
  ASSERT_EQ(commands.size(), 6u) << "Rewind(30) without the host's clock sends nothing";
  namespace host = mq::session;
  EXPECT_EQ(commands[0].kind, 3);
  EXPECT_EQ(host::read_subscribe(commands[0].body).value(), msp::Subscribe::track_named("video.main"));
  EXPECT_EQ(commands[1].kind, 9);
  EXPECT_EQ(host::read_track_control(commands[1].body).value(), (msp::TrackControl{std::nullopt, msp::TrackAction::pause}));
  EXPECT_EQ(commands[1].body, R"({"action":"pause"})");
  EXPECT_EQ(commands[2].body, R"({"action":"resume"})");
  EXPECT_EQ(host::read_track_control(commands[2].body).value().action, msp::TrackAction::resume);
  EXPECT_EQ(commands[3].kind, 3);
  const auto voice = host::read_subscribe(commands[3].body).value();
  EXPECT_EQ(voice.track, "voice");
  ASSERT_TRUE(voice.audio);
  EXPECT_EQ(voice.audio->channels, 1);
  EXPECT_EQ(commands[4].kind, 5);
  EXPECT_EQ(host::read_unsubscribe(commands[4].body).value(), msp::Unsubscribe{"voice"});
  EXPECT_EQ(commands[5].kind, 0x7f);
  // The leave frame's body is the single byte 1 and not JSON like the others.
  EXPECT_EQ(commands[5].body, std::string(1, '\x01'));
  EXPECT_EQ(outcome.close_reason, "quit");
}

TEST(NetCommandsSession, RewindFollowsTheHostsClockOnceItIsKnown) {
  const auto outcome = nc_session([](NetSenders& tx, NcLink&, StatsCounters& shared) {
    // The host's clock 100 s ahead of the Player's.
    shared.clock_offset_us.store(100'000'000);
    // The flag goes up after the offset is stored, so a reader that sees the clock as known finds
    // the 100 s already in place.
    shared.clock_known.store(true);
    (void)tx.net.try_send(NetCommand{NetCommand::Rewind{30}});
    (void)tx.net.try_send(NetCommand{NetCommand::Leave{}});
  });
  std::optional<msp::Subscribe> rewind;
  for (const auto& f : outcome.written) {
    if (f.kind == 3) rewind = mq::session::read_subscribe(f.body).value();
  }
  ASSERT_TRUE(rewind);
  EXPECT_EQ(rewind->track, "video.main");
  ASSERT_TRUE(rewind->at_us);
  // The clock is read after the session, so it can only be later than the command's own reading.
  // If the command ran at host time 300 s, it asked for 270 s; one second later the bounds are 271
  // s and 266 s, and 270 s lies between them.
  const std::uint64_t host_now = brindlet_media::now_us() + 100'000'000;
  EXPECT_LE(*rewind->at_us, host_now - 30'000'000);
  EXPECT_GE(*rewind->at_us, host_now - 30'000'000 - 5'000'000);
}

TEST(NetCommandsSession, LeaveWithTheCarrierGoneStillQuits) {
  const auto outcome = nc_session([](NetSenders& tx, NcLink& link, StatsCounters&) {
    // The link is closed before Leave is queued, so the session may notice the loss first. The
    // exit must still be the requested quit and not a lost connection.
    link.close(0, "gone");
    (void)tx.net.try_send(NetCommand{NetCommand::Leave{}});
  });
  EXPECT_EQ(outcome.exit, (SessionExit{SessionExit::Ended{NetEnd{"quit_requested", std::nullopt, std::nullopt, 0}}}));
}

TEST(NetCommands, RewindStartTimes) {
  struct Case {
    std::string name;
    bool video_known;
    std::uint32_t seconds;
    std::optional<std::uint64_t> host_now;
    // Empty means that the command must send nothing.
    std::optional<msp::Subscribe> want;
  };
  // With the host at 50,000,000 µs, 30 s back gives 50,000,000 − 30,000,000 = 20,000,000. Going 60
  // s back would fall below zero, so the start is held at 0 instead of wrapping round in unsigned
  // arithmetic.
  const std::vector<Case> cases = {
      {"live, no clock", true, 0, std::nullopt, msp::Subscribe::track_named("video.main")},
      {"live, with a clock", true, 0, 50'000'000, msp::Subscribe::track_named("video.main")},
      {"30 s back, no clock", true, 30, std::nullopt, std::nullopt},
      {"30 s back", true, 30, 50'000'000, msp::Subscribe::track_at("video.main", 20'000'000)},
      {"further back than the clock's start", true, 60, 50'000'000, msp::Subscribe::track_at("video.main", 0)},
      {"no video track yet", false, 0, 50'000'000, std::nullopt},
  };
  for (const auto& c : cases) {
    auto shared = StatsCounters::create(StreamArgs{});
    auto [tx, rx] = video::make_video_queue(8);
    msp::reassembly::Reassembler reassembler;
    msp::reassembly::LostRange lost;
    Tracks tracks(TracksPorts{TrackConfigPorts{*shared, tx, reassembler, lost, [](NetEvent) {},
                                               [](std::string_view) {}, [](std::string_view) {}},
                              {}, {}, {}});
    asio::io_context io;
    const auto run = [&io](Task<void> t) {
      asio::co_spawn(io, std::move(t), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
      // A context whose run() has returned for want of work stays stopped, so without the restart
      // the second task of a case would not run.
      io.restart();
      io.run();
    };
    if (c.video_known) {
      msp::TrackConfig v;
      v.track = "video.main";
      v.id = 1;
      v.track_class = msp::TrackClass::video;
      const auto body = v.serialize();
      run(tracks.on_track_config(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()), false));
    }
    std::vector<msp::Subscribe> sent;
    const CommandPorts ports{tracks,
                             [&](std::uint8_t kind, std::string body) -> Task<void> {
                               EXPECT_EQ(kind, 3);
                               // An unreadable body makes value() throw, and run passes that
                               // exception on to the test.
                               sent.push_back(msp::Subscribe::deserialize(body).value());
                               co_return;
                             },
                             {},
                             [&] { return c.host_now; }};
    run(carry_out(NetCommand{NetCommand::Rewind{c.seconds}}, ports));
    EXPECT_EQ(sent.size(), c.want ? 1u : 0u) << c.name;
    if (c.want && !sent.empty()) {
      EXPECT_EQ(sent[0], *c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace brindlet_player::net
