// The Player's real net thread (join, session runner, connection loop) against
// the test host in this process, for the end-to-end tests of the Player's
// sessions. The Player runs on a thread of its own, as the stream run starts
// it; the host's runtime is turned on the test's thread. What the main loop
// would get is gathered from the thread's sink; what the session does with
// each track is up to the handlers the test gives.
#pragma once

#include <atomic>
#include <functional>
#include <thread>
#include <variant>

#include "native_host.hpp"

#include "brindlet_player/loop_channel.hpp"
#include "brindlet_player/net/net_thread.hpp"
#include "session/acceptor_doubles.hpp"
#include "support/door_plan.hpp"

namespace player_e2e {

using Clock = std::chrono::steady_clock;

// One message the main loop would have received, with when it came.
struct Heard {
  brindlet_player::LoopMessage message;
  Clock::time_point at;
};

// The Player's net thread dialling the host's door, with the run's channels.
class PlayerNet {
 public:
  /// `handlers` makes each connection's handlers; `hello` may add to the
  /// Hello the Player sends (it already asks for `track`).
  PlayerNet(const std::string& pin, std::uint16_t port, brindlet_player::net::HandlersFactory handlers,
            const std::function<void(brindlet_msp::Hello&)>& hello = {}, std::string track = "video.main") {
    const auto player = brindlet_msp_quic::test_support::make_identity("player");
    auto plan = player_test::door_plan(pin, port, {});
    plan.hello.caps.tracks.push_back(brindlet_msp::TrackCap::current("video"));
    brindlet_msp::Subscribe sub;
    sub.track = std::move(track);
    plan.hello.subscribe.push_back(std::move(sub));
    if (hello) hello(plan.hello);
    brindlet_player::ClientIdentity identity;
    identity.cert = player.chain.front();
    identity.key = player.key;
    brindlet_player::NetConfig config{std::move(identity),
                                      {brindlet_player::DialDoor{"127.0.0.1", port, pin}},
                                      pin,
                                      std::nullopt,
                                      plan.hello,
                                      "unique"};
    auto io = io_;
    auto channels = brindlet_player::make_net_channels(io->get_executor());
    senders = channels.senders;
    auto [to_loop, from_threads] = brindlet_player::make_loop_channel();
    from_net_ = std::make_shared<brindlet_player::LoopReceiver>(std::move(from_threads));
    auto [video_tx, video_rx] = brindlet_player::video::make_video_queue(8);
    video_rx_ = std::move(video_rx);
    brindlet_player::NetThreadInputs inputs{std::move(config), shared, io, std::move(channels.receivers), to_loop,
                                            video_tx};
    thread_ = std::thread([inputs = std::move(inputs), handlers = std::move(handlers)]() mutable {
      brindlet_player::net::run_net_thread(std::move(inputs), std::move(handlers));
    });
  }
  ~PlayerNet() {
    shared->finish = true;
    if (thread_.joinable()) thread_.join();
    drained_ = true;
    if (drainer_.joinable()) drainer_.join();
  }
  PlayerNet(const PlayerNet&) = delete;
  PlayerNet& operator=(const PlayerNet&) = delete;

  // Takes what the net thread has sent so far.
  const std::vector<Heard>& heard() {
    while (auto m = from_net_->try_recv()) heard_.push_back({std::move(*m), Clock::now()});
    return heard_;
  }
  template <class Kind>
  int count() {
    int n = 0;
    for (const auto& h : heard()) n += std::holds_alternative<Kind>(h.message.kind) ? 1 : 0;
    return n;
  }
  std::optional<brindlet_player::NetEnd> last_end() {
    const auto& all = heard();
    if (all.empty()) return std::nullopt;
    if (const auto* e = std::get_if<brindlet_player::loop::Ended>(&all.back().message.kind)) return e->end;
    return std::nullopt;
  }
  void join() { thread_.join(); }

  /// Takes what reaches the video queue on a thread of its own and drops it,
  /// as the video thread would take it, for handlers that use the queue (the
  /// Player's own): on a full queue the net thread would wait at its next
  /// configuration or reset.
  void drain_video() {
    drainer_ = std::thread([this] {
      while (!drained_.load()) {
        auto got = video_rx_.recv_for(std::chrono::milliseconds(20));
        if (!std::holds_alternative<brindlet_player::video::VideoMessage>(got)) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
    });
  }

  // The net thread's runtime outlives the senders below, as in the stream run.
  std::shared_ptr<boost::asio::io_context> io_ = std::make_shared<boost::asio::io_context>();
  std::shared_ptr<brindlet_player::StatsCounters> shared = std::make_shared<brindlet_player::StatsCounters>();
  brindlet_player::NetSenders senders;

 private:
  std::shared_ptr<brindlet_player::LoopReceiver> from_net_;
  brindlet_player::video::VideoQueueReceiver video_rx_;
  std::vector<Heard> heard_;
  std::thread thread_;
  std::atomic<bool> drained_{false};
  std::thread drainer_;
};

// Turns the host's runtime until `done` holds or `limit` passes.
inline bool turn_host(brindlet_app_host::test_support::NativeHost& host, const std::function<bool()>& done,
                      Clock::duration limit) {
  const auto end = Clock::now() + limit;
  for (;;) {
    host.io.restart();
    host.io.poll();
    if (done()) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
}

// A gate that admits every join as the shell's proof would.
inline std::shared_ptr<brindlet_app_host::session::testing::GateDouble> admitting_gate() {
  auto gate = std::make_shared<brindlet_app_host::session::testing::GateDouble>();
  gate->answer = brindlet_app_host::session::testing::shell_admission();
  return gate;
}

}  // namespace player_e2e
