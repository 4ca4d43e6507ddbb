// The Player's stdin `input` command through its input queue and sender, and
// the records it sends through the host's input family to the log injector:
// everything of the `input key` journey but the network between the two.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "brindlet_input/log.hpp"
#include "brindlet_input/log_injector.hpp"
#include "brindlet_media_host/input.hpp"
#include "brindlet_player/control_stdin.hpp"
#include "brindlet_player/input/queue.hpp"
#include "support/log_lines.hpp"

namespace brindlet_media_host::input {
namespace {

namespace bp = brindlet_pipeline;
namespace bi = brindlet_input;
namespace pl = brindlet_player;

class TakingSender final : public bp::RecordsSender {
 public:
  std::expected<void, bp::OutletError> send(const bp::TrackRecord&) override { return {}; }
};

class PlayerToHostInput : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = bi::InputRuntime::start(bi::InputConfig::defaults(), std::make_unique<bi::LogInjector>(),
                                           std::make_unique<bi::LogPadDriver>(),
                                           std::make_unique<bi::UnknowingDesktopProbe>(), [this] { return now; });
    ASSERT_TRUE(started.has_value());
    runtime.emplace(std::move(*started));
    InputFamily::Parts parts;
    parts.input = runtime->share();
    parts.acted = [](std::uint64_t) {};
    parts.device = [](std::uint64_t) -> std::optional<std::uint64_t> { return std::nullopt; };
    family.emplace(std::move(parts));
    bp::SessionRights rights;
    rights.session = bp::SessionId{session};
    rights.permissions = 0x18;  // keyboard and pointer
    ASSERT_TRUE(family->open(rights, track, bp::Outlet(std::make_unique<TakingSender>())).has_value());
  }
  void TearDown() override {
    family.reset();
    runtime.reset();
  }

  // Runs stdin lines on the Player's side, sends what they queued, and hands
  // each record to the host's family as the `input` track would.
  void player_lines(std::initializer_list<std::string_view> lines) {
    for (const auto line : lines) {
      const auto answer = pl::ControlStdin::answer(line);
      ASSERT_TRUE(answer.command) << line;
      const auto& command = std::get<pl::InputCommand>(answer.command->what);
      pl::InputState{true, true, true, true}.on_stdin_input(queue, command);
    }
    pl::InputSender::send_pending(queue, channel.first, 1000);
    while (auto packet = channel.second.try_recv()) {
      ASSERT_TRUE(family->accept_records(bp::SessionId{session}, track, bp::TrackRecord{packet->bytes, 1, 1, 0}));
    }
  }
  std::vector<std::string> info(std::size_t count) {
    std::vector<std::string> out;
    for (const auto& l : log.wait_for(count)) {
      if (l.starts_with("info ")) out.push_back(l.substr(5));
    }
    return out;
  }

  bi::test_support::LogLines log{bi::inject_target, bi::core_target};
  bi::Instant now = bi::Instant{} + std::chrono::hours(1);
  std::optional<bi::InputRuntime> runtime;
  std::optional<InputFamily> family;
  const std::uint64_t session = 7;
  const bp::TrackName track = bp::TrackName::parse("input").value();
  boost::asio::io_context io;
  std::pair<pl::Tx<pl::InputPacketOut>, pl::Rx<pl::InputPacketOut>> channel =
      brindlet_msp_quic::BoundedChannel<pl::InputPacketOut>::make(io.get_executor(), pl::capacity::input);
  pl::InputQueue queue;
};

TEST_F(PlayerToHostInput, AStdinKeyIsInjectedDownThenUp) {
  player_lines({"input key 4"});
  EXPECT_EQ(info(2), (std::vector<std::string>{"inject key KeyStroke { vk: 65, down: true, flags: 0, extended: false }",
                                               "inject key KeyStroke { vk: 65, down: false, flags: 0, extended: false }"}));
}

TEST_F(PlayerToHostInput, AnArrowKeyAndAMiddleClickArriveAsThemselves) {
  // Left arrow: vk 0x25 (the host acts on the virtual-key code; the modifier
  // byte the Player sends carries no extended bit).
  player_lines({"input key 80", "input click middle"});
  const auto lines = info(4);
  ASSERT_EQ(lines.size(), 4U);
  EXPECT_EQ(lines[0], "inject key KeyStroke { vk: 37, down: true, flags: 0, extended: false }");
  EXPECT_EQ(lines[1], "inject key KeyStroke { vk: 37, down: false, flags: 0, extended: false }");
  EXPECT_EQ(lines[2], "inject mouse_button Middle true");
  EXPECT_EQ(lines[3], "inject mouse_button Middle false");
}

}  // namespace
}  // namespace brindlet_media_host::input
