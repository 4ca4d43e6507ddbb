// A door task hands every session its door admitted to a session task of its
// own, and on the doors' stop closes what is still queued like a stopped host.
#include "brindlet_app_host/run/doors.hpp"

#include "brindlet_msp_quic/binding.hpp"
#include "brindlet_msp_quic/session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>
#include "support/run_one.hpp"

namespace {

using namespace brindlet_app_host;
namespace mq = brindlet_msp_quic;
using namespace std::chrono_literals;

// A link that carries nothing and remembers its close code.
class NullLink final : public mq::binding::Link {
 public:
  Kind kind() const override { return Kind::Quic; }
  mq::binding::Task<std::unique_ptr<mq::binding::SendStream>> open_uni() override { co_return nullptr; }
  mq::binding::Task<std::unique_ptr<mq::binding::RecvStream>> accept_uni() override { co_return nullptr; }
  mq::binding::Task<void> closed() override { co_return; }
  bool is_closed() const override { return close_code.has_value(); }
  void close(std::uint64_t code, std::string_view) override { close_code = code; }
  mq::binding::DatagramSent send_datagram(std::span<const std::uint8_t>) override {
    return mq::binding::DatagramSent{};
  }
  mq::binding::Task<std::optional<std::vector<std::uint8_t>>> recv_datagram() override { co_return std::nullopt; }
  std::size_t max_datagram_size() const override { return 0; }
  mq::binding::Task<void> finish_control(std::chrono::milliseconds) override { co_return; }
  boost::asio::ip::udp::endpoint peer() const override { return {}; }
  mq::binding::LinkEnd ended() const override { return mq::binding::LinkEnd{}; }
  void prioritize_control() override {}
  std::optional<std::uint64_t> close_code;
};

struct DoorTaskRig {
  boost::asio::io_context io;
  std::shared_ptr<mq::server::SessionChannel> channel = std::make_shared<mq::server::SessionChannel>();
  std::shared_ptr<run::DoorStop> stop = std::make_shared<run::DoorStop>();
  std::shared_ptr<run::LiveSessions> live = std::make_shared<run::LiveSessions>();
  std::vector<std::pair<std::string, std::uint64_t>> started;
  std::shared_ptr<boost::asio::steady_timer> release = std::make_shared<boost::asio::steady_timer>(io);
  bool ended = false;

  DoorTaskRig() {
    release->expires_at(boost::asio::steady_timer::time_point::max());
    SessionHooks hooks;
    // Each session task runs until the test releases them all.
    hooks.session_task = [this](DoorSession s) -> boost::asio::awaitable<void> {
      started.emplace_back(s.door, s.handle.session_id);
      boost::system::error_code ec;
      co_await release->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    };
    boost::asio::co_spawn(io, run::door_task("native", channel, nullptr, stop, hooks, live),
                          [this](std::exception_ptr) { ended = true; });
  }

  mq::session::SessionHandle session(std::uint64_t id, std::shared_ptr<NullLink> link) {
    auto shared = std::make_shared<mq::session::SessionShared>(io.get_executor(), mq::DoorLimits::none());
    shared->session_id = id;
    shared->binding = std::make_shared<mq::Binding>(link, nullptr, mq::DatagramPrefix{}, 0);
    mq::session::SessionHandle h{mq::session::ControlSender(shared, io.get_executor())};
    h.session_id = id;
    return h;
  }

  void offer(mq::session::SessionHandle h) {
    boost::asio::co_spawn(io, channel->send(std::move(h)), boost::asio::detached);
  }

  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    return test_support::run_one_until(io, done, limit);
  }
};

TEST(DoorTask, EverySessionGetsItsOwnTaskWhileItIsLive) {
  DoorTaskRig rig;
  auto link = std::make_shared<NullLink>();
  rig.offer(rig.session(11, link));
  rig.offer(rig.session(12, link));
  ASSERT_TRUE(rig.run_until([&] { return rig.started.size() == 2; }));
  EXPECT_EQ(rig.started, (std::vector<std::pair<std::string, std::uint64_t>>{{"native", 11}, {"native", 12}}));
  EXPECT_EQ(rig.live->size(), 2u);
  EXPECT_EQ(rig.live->text(), "s11 records 0/0 rtt 0 ms quic; s12 records 0/0 rtt 0 ms quic");
  rig.release->cancel();
  ASSERT_TRUE(rig.run_until([&] { return rig.live->size() == 0; }));
  EXPECT_FALSE(rig.ended);
  rig.stop->stopped = true;
  rig.channel->close();
  EXPECT_TRUE(rig.run_until([&] { return rig.ended; }));
}

TEST(DoorTask, StopClosesWhatIsStillQueuedWithCodeTwo) {
  DoorTaskRig rig;
  auto taken = std::make_shared<NullLink>();
  rig.offer(rig.session(1, taken));
  ASSERT_TRUE(rig.run_until([&] { return rig.started.size() == 1; }));
  // The stop comes while two more wait in the channel: neither gets a task.
  rig.stop->stopped = true;
  auto queued = std::make_shared<NullLink>();
  auto a = rig.session(2, queued);
  auto b = rig.session(3, queued);
  rig.offer(a);
  rig.offer(b);
  ASSERT_TRUE(rig.run_until([&] { return rig.ended; }));
  EXPECT_EQ(rig.started.size(), 1u);
  EXPECT_TRUE(a.control.shared()->closing.load());
  EXPECT_TRUE(b.control.shared()->closing.load());
  // The close frame carries the stopped host's code, 2.
  auto frame = a.control.shared()->control->take();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->back(), 2);
  // After the bye the link itself is closed with that code.
  EXPECT_TRUE(rig.run_until([&] { return queued->close_code.has_value(); }));
  EXPECT_EQ(queued->close_code, 2u);
  rig.release->cancel();
  rig.run_until([&] { return rig.live->size() == 0; });
}

// A host that is restarting has told its sessions so (code 6) and is on its
// way out: a session its door admits meanwhile is told the same at once, and
// gets no session task, so that its Player comes back to the next host
// instead of being closed as this one goes.
TEST(DoorTask, ASessionAdmittedWhileTheHostEndsIsToldTheEndingsCodeAtOnce) {
  DoorTaskRig rig;
  auto served = std::make_shared<NullLink>();
  rig.offer(rig.session(1, served));
  ASSERT_TRUE(rig.run_until([&] { return rig.started.size() == 1; }));
  rig.stop->ending = 6;
  auto late = std::make_shared<NullLink>();
  auto s = rig.session(2, late);
  rig.offer(s);
  ASSERT_TRUE(rig.run_until([&] { return late->close_code.has_value(); }));
  EXPECT_EQ(late->close_code, 6u);
  auto frame = s.control.shared()->control->take();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->back(), 6);
  EXPECT_EQ(rig.started.size(), 1u);
  EXPECT_FALSE(rig.ended);
  EXPECT_FALSE(served->close_code.has_value());
  // The door itself ends as before once the run stops it.
  rig.stop->stopped = true;
  rig.channel->close();
  EXPECT_TRUE(rig.run_until([&] { return rig.ended; }));
  rig.release->cancel();
  rig.run_until([&] { return rig.live->size() == 0; });
}

}  // namespace
