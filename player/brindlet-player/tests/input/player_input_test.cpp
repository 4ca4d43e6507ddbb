// The input layer inside the stream run's main loop: stdin `input` commands
// become records on the input channel, and nothing is sent while my controls
// are off, the releases queued meanwhile going once they are back on.
#include <gtest/gtest.h>

#include <SDL.h>

#include <boost/asio/io_context.hpp>

#include "brindlet_player/app.hpp"
#include "brindlet_player/input/player_input.hpp"
#include "brindlet_player/main_loop.hpp"
#include "sent_records.hpp"

namespace brindlet_player {
namespace {

using V = std::vector<std::string>;

// No session comes from these arguments alone; a test starts one with Rig::connect.
StreamArgs args_for_test() {
  StreamArgs args;
  args.host = "198.51.100.7";
  args.msp_port = 9000;
  args.identity_dir = "/nonexistent-identity";
  return args;
}

// An App with its channels, driven by hand one turn at a time. The order of the members matters:
// io before the channels that use its executor, args before the app built from it, and loop before
// the reference to its receiver.
struct Rig {
  Rig() : app(App::with_stand_ins(args, StatsCounters::create(args))) {
    app.input_tx = channels.senders.input;
    app.net_tx = channels.senders.net;
    app.model_tx = channels.senders.model;
    // The callback holds this, so a Rig must stay where it was made. It reads the app's state when
    // it is called, so later changes of rights or controls are seen.
    app.input = std::make_unique<PlayerInput>(app.gamepads, [this] { return input_state_of(app); });
  }
  // Delivers the message of a new connection, so a second call acts as a reconnection. The gamepad
  // and mouse rights are always given; only the keyboard right varies.
  void connect(bool keyboard) {
    brindlet_msp::Welcome welcome;
    welcome.permissions = {.gamepad = true, .keyboard = keyboard, .mouse = true};
    handle(app, LoopMessage{loop::Connected{welcome, "lan"}});
  }
  void command(InputCommand c) { handle(app, LoopMessage{loop::Control{ControlCommand{std::move(c)}}}); }
  std::vector<testing::SentRecord> turned() {
    // Runs one turn of the main loop and returns only what that turn put on the input channel.
    turn(app, loop_rx);
    return testing::drain(channels.receivers.input);
  }

  boost::asio::io_context io;
  NetChannels channels = make_net_channels(io.get_executor());
  StreamArgs args = args_for_test();
  App app;
  std::pair<LoopSender, LoopReceiver> loop = make_loop_channel();
  LoopReceiver& loop_rx = loop.second;
};

class PlayerInputLoop : public ::testing::Test {
 protected:
  // SDL starts before a test makes its Rig and stops after the Rig is gone, because the Rig is
  // local to the test body.
  void SetUp() override { ASSERT_EQ(SDL_Init(SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError(); }
  void TearDown() override {
    // Goes backwards because detaching a device renumbers the later ones.
    for (int i = SDL_NumJoysticks() - 1; i >= 0; --i) {
      if (SDL_JoystickIsVirtual(i) == SDL_TRUE) (void)SDL_JoystickDetachVirtual(i);
    }
    SDL_Quit();
  }
};

TEST_F(PlayerInputLoop, AStdinKeyIsATapWithTheKeyRightOnly) {
  Rig rig;
  rig.command(InputCommand{InputCommand::Key{4}});  // before any session: nothing
  rig.connect(false);
  rig.command(InputCommand{InputCommand::Key{4}});
  rig.command(InputCommand{InputCommand::Click{3}});
  // Neither key shows up, the one before the session nor the one without the keyboard right. Had
  // they been kept instead of dropped, they would appear here or after the next connection.
  EXPECT_EQ(testing::items_of(rig.turned()), (V{"button v 3", "button ^ 3"}));
  rig.connect(true);
  rig.command(InputCommand{InputCommand::Key{4}});
  const auto sent = rig.turned();
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_TRUE(sent[0].reliable);
  // One command makes both the press and the release, in the same reliable record. Scancode 4 is
  // A, written as virtual key 41 and scan code 1e in hex.
  EXPECT_EQ(sent[0].items, (V{"key v m0 41/1e", "key ^ m0 41/1e"}));
}

TEST_F(PlayerInputLoop, ControlsOffHoldTheRecordsAndTheReleasesGoWhenTheyComeBack) {
  Rig rig;
  rig.connect(true);
  rig.app.capture.captured = true;
  // Goes straight to the queue and only presses the key, so there is something left to release.
  rig.app.input->queue()->key(4, true, KeyMods{});
  EXPECT_EQ(testing::items_of(rig.turned()), V{"key v m0 41/1e"});
  rig.app.controls_off = true;
  // Queues the release of the held key, but the turns below must not send it while the controls
  // are off.
  rig.app.release_input();
  EXPECT_TRUE(rig.turned().empty());
  // A second turn shows that waiting does not let the record out; the last check shows that it was
  // not lost either.
  EXPECT_TRUE(rig.turned().empty());
  rig.app.controls_off = false;
  EXPECT_EQ(testing::items_of(rig.turned()), V{"key ^ m0 41/1e"});
}

TEST_F(PlayerInputLoop, AReconnectionLetsGoOfKeysAndAnnouncesNoPadWithoutOne) {
  Rig rig;
  rig.connect(true);
  rig.app.input->queue()->key(5, true, KeyMods{KeyMods::control});
  (void)rig.turned();
  rig.connect(true);  // a second connection: everything held is let go
  // The key was pressed with Control, yet its release carries no modifiers. The exact list also
  // shows that no pad was announced.
  EXPECT_EQ(testing::items_of(rig.turned()), V{"key ^ m0 42/30"});
}

TEST_F(PlayerInputLoop, APadThatArrivesThroughTheWindowEventsIsAnnouncedAgainOnReconnection) {
  Rig rig;
  rig.connect(true);
  // This pad has no rumble callback, so it is announced with f0, without features.
  SDL_VirtualJoystickDesc desc{};
  desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
  desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
  desc.naxes = SDL_CONTROLLER_AXIS_MAX;
  desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
  desc.button_mask = (1U << SDL_CONTROLLER_BUTTON_MAX) - 1;
  desc.axis_mask = (1U << SDL_CONTROLLER_AXIS_MAX) - 1;
  desc.vendor_id = 0x045E;  // an Xbox One pad
  desc.product_id = 0x02EA;
  desc.name = "test pad";
  ASSERT_GE(SDL_JoystickAttachVirtualEx(&desc), 0) << SDL_GetError();
  const auto arrivals = [](const std::vector<testing::SentRecord>& sent) {
    V out;
    for (const auto& r : sent) {
      // Arrivals and key changes go reliably. Skipping the other records keeps a pad's stick and
      // trigger state out of the comparison.
      if (!r.reliable) continue;
      for (const auto& item : r.items) out.push_back(item);
    }
    return out;
  };
  // The turn takes the window's events, the pad's arrival among them.
  EXPECT_EQ(arrivals(rig.turned()), V{"added 0 k1 f0 m3fffff"});
  ASSERT_NE(rig.app.gamepads.slots[0], nullptr);
  // Leaves a key held, so the reconnection has both a release and a pad to report.
  rig.app.input->queue()->key(4, true, KeyMods{});
  (void)rig.turned();
  rig.connect(true);
  // The release goes first, then the pad is announced again. It stayed open in slot 0, and no new
  // SDL arrival is needed.
  EXPECT_EQ(arrivals(rig.turned()), (V{"key ^ m0 41/1e", "added 0 k1 f0 m3fffff"}));
  // Without the gamepad right a new connection announces nothing.
  brindlet_msp::Welcome welcome;
  // Filled in by hand because Rig::connect always gives the gamepad right.
  welcome.permissions = {.gamepad = false, .keyboard = true, .mouse = true};
  handle(rig.app, LoopMessage{loop::Connected{welcome, "lan"}});
  // The held key was already released by the connection before, so not even a release is left to
  // send.
  EXPECT_EQ(arrivals(rig.turned()), V{});
}

}  // namespace
}  // namespace brindlet_player
