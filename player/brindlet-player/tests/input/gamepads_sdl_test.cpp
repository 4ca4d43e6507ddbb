// Gamepads through SDL2, with SDL's own virtual joysticks standing in for
// pads: their vendor and product ids give their SDL types, their callbacks
// record what feedback reached them.
#include <gtest/gtest.h>

#include <SDL.h>

#include <algorithm>
#include <array>
#include <list>
#include <set>

#include <boost/asio/io_context.hpp>

#include "brindlet_player/gamepads.hpp"
#include "brindlet_player/input/queue.hpp"
#include "sent_records.hpp"

namespace brindlet_player {
namespace {

using V = std::vector<std::string>;

// What reached one virtual pad.
struct PadLog {
  // One line of text for each callback, in the order SDL made the calls. arrive_at_rest empties
  // it.
  std::vector<std::string> calls;
  // The bytes of the latest effect only, and arrive_at_rest leaves them alone.
  std::vector<std::uint8_t> effect;
};

// u is the PadLog that attach stored as userdata. The strengths are written in hex, and returning
// 0 tells SDL that the call succeeded.
int SDLCALL on_rumble(void* u, Uint16 low, Uint16 high) {
  static_cast<PadLog*>(u)->calls.push_back(fmt::format("rumble {:x} {:x}", low, high));
  return 0;
}
int SDLCALL on_triggers(void* u, Uint16 left, Uint16 right) {
  static_cast<PadLog*>(u)->calls.push_back(fmt::format("triggers {:x} {:x}", left, right));
  return 0;
}
int SDLCALL on_led(void* u, Uint8 r, Uint8 g, Uint8 b) {
  static_cast<PadLog*>(u)->calls.push_back(fmt::format("led {} {} {}", r, g, b));
  return 0;
}
// Copies the bytes into the log, so a test can read them after the caller's buffer is gone.
int SDLCALL on_effect(void* u, const void* data, int size) {
  auto* log = static_cast<PadLog*>(u);
  log->calls.push_back(fmt::format("effect {}", size));
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  log->effect.assign(bytes, bytes + size);
  return 0;
}
void SDLCALL on_player(void* u, int index) { static_cast<PadLog*>(u)->calls.push_back(fmt::format("player {}", index)); }

// Selects the ids and the set of callbacks in attach. The callbacks matter as much as the ids,
// since the features a pad reports follow from them.
enum class Model { Xbox, DualSense };

class GamepadsSdl : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(SDL_Init(SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
  }
  void TearDown() override {
    // The pads hold open SDL controllers, so they are closed before their devices are detached and
    // before SDL shuts down. Closing can still call back into the logs.
    pads.close_all();
    // Runs from the last device down, because detaching one shifts the indices of those after it.
    for (int i = SDL_NumJoysticks() - 1; i >= 0; --i) {
      if (SDL_JoystickIsVirtual(i) == SDL_TRUE) (void)SDL_JoystickDetachVirtual(i);
    }
    SDL_Quit();
  }

  // Attaches a virtual pad; what reaches it is logged in the returned log,
  // which lives as long as the fixture (SDL stops a rumble when it closes a pad).
  PadLog& attach(Model model) {
    // SDL keeps the address of this entry as userdata. A std::list never moves its elements, so
    // the address and the returned reference stay valid when more pads are attached; a vector
    // could break both.
    PadLog& log = logs.emplace_back();
    SDL_VirtualJoystickDesc desc{};
    desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    desc.naxes = SDL_CONTROLLER_AXIS_MAX;
    desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
    // Sets one bit for each button below the maximum, so the virtual pad claims every button SDL
    // knows. The axis mask does the same for the axes.
    desc.button_mask = (1U << SDL_CONTROLLER_BUTTON_MAX) - 1;
    desc.axis_mask = (1U << SDL_CONTROLLER_AXIS_MAX) - 1;
    desc.userdata = &log;
    desc.Rumble = on_rumble;
    desc.SetPlayerIndex = on_player;
    // Only this model gets callbacks for trigger rumble, light and effects. That is why the tests
    // expect features 0x0F here and plain rumble for the Xbox pad.
    if (model == Model::DualSense) {
      desc.vendor_id = 0x054C;
      desc.product_id = 0x0CE6;
      desc.name = "test DualSense";
      desc.RumbleTriggers = on_triggers;
      desc.SetLED = on_led;
      desc.SendEffect = on_effect;
    } else {
      desc.vendor_id = 0x045E;
      desc.product_id = 0x02EA;
      desc.name = "test Xbox One";
    }
    // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that returns
    // void.
    EXPECT_GE(SDL_JoystickAttachVirtualEx(&desc), 0) << SDL_GetError();
    return log;
  }

  // Opens what arrived and brings every open pad to rest: a virtual pad's
  // trigger axes start mid-way, so they are set to released, and what SDL
  // itself did while opening is forgotten.
  void arrive_at_rest() {
    // The first pump opens the pads and fills in their facts, which the loop below needs to find
    // each joystick.
    pump();
    for (std::uint8_t slot = 0; slot < 4; ++slot) {
      // dualsense is an optional, so this asks whether the slot is taken, not which model it
      // holds. An Xbox pad has the value false there and still passes.
      SDL_Joystick* joy = pads.facts[slot].dualsense ? joystick(slot) : nullptr;
      if (joy == nullptr) continue;
      (void)SDL_JoystickSetVirtualAxis(joy, SDL_CONTROLLER_AXIS_TRIGGERLEFT, -32768);
      (void)SDL_JoystickSetVirtualAxis(joy, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, -32768);
    }
    // The new axis values reach the pads only through another round of events.
    pump();
    for (auto& log : logs) log.calls.clear();
  }

  // Hands every pending SDL gamepad event to the pads.
  void pump(bool right = true, bool controls_on = true) {
    // The two flags go along with each event: whether the gamepad right is held, and whether my
    // controls are on. The loop runs until SDL has no event left, so a test can look at the queue
    // straight afterwards.
    SDL_PumpEvents();
    SDL_Event e;
    while (SDL_PollEvent(&e) != 0) (void)pads.on_event(e, &queue, right, controls_on);
  }
  std::vector<testing::SentRecord> send() {
    // Moves what the queue holds to the channel and takes it out again, so each call returns only
    // the records since the last one.
    InputSender::send_pending(queue, tx, 1);
    return testing::drain(rx);
  }
  SDL_Joystick* joystick(std::uint8_t slot) { return SDL_JoystickFromInstanceID(pads.facts[slot].instance); }
  // Builds an event addressed to the pad in the slot by its instance id. Tests hand it straight to
  // on_event, so the exact value is tested without SDL's joystick update in between.
  SDL_Event axis(std::uint8_t slot, std::uint8_t which, std::int16_t value) {
    SDL_Event e{};
    e.type = SDL_CONTROLLERAXISMOTION;
    e.caxis.which = pads.facts[slot].instance;
    e.caxis.axis = which;
    e.caxis.value = value;
    return e;
  }

  // Must stay above tx and rx, which are references to its members.
  testing::InputChannel channel;
  Tx<InputPacketOut>& tx = channel.tx;
  Rx<InputPacketOut>& rx = channel.rx;
  InputQueue queue;
  // Declared before pads so that it is destroyed after them; the callbacks of an open pad write
  // here.
  std::list<PadLog> logs;
  Gamepads pads;
};

TEST_F(GamepadsSdl, ArrivalOpensTheFirstFreeSlotAndIsAnnouncedWithEveryButton) {
  attach(Model::Xbox);
  attach(Model::DualSense);
  pump();
  EXPECT_EQ(pads.facts[0].kind, 1);
  // The comparison also fails for an empty optional, so it proves that the slot is taken as well
  // as that the pad is no DualSense.
  EXPECT_EQ(pads.facts[0].dualsense, false);
  EXPECT_EQ(pads.facts[0].features, GamepadSlot::rumble);
  EXPECT_EQ(pads.facts[1].kind, 2);
  EXPECT_EQ(pads.facts[1].dualsense, true);
  EXPECT_EQ(pads.facts[1].features, 0x0F);  // rumble, trigger rumble, effects, light
  const auto sent = send();
  ASSERT_GE(sent.size(), 1U);
  EXPECT_TRUE(sent[0].reliable);
  // Both arrivals share one record. After the slot come the kind, the features in hex and the
  // buttons, so ff is the letter f followed by the value 0xF.
  EXPECT_EQ(sent[0].items, (V{"added 0 k1 f1 m3fffff", "added 1 k2 ff m3fffff"}));
  EXPECT_TRUE(queue.pad(0).present);
}

TEST_F(GamepadsSdl, WithoutTheRightAPadIsOpenedButNotAnnounced) {
  attach(Model::Xbox);
  pump(false);
  // The pad is open and holds its slot although nothing about it was queued, which lets announce
  // below report it without a new SDL event.
  EXPECT_TRUE(pads.facts[0].dualsense.has_value());
  EXPECT_TRUE(send().empty());
  pads.announce(queue);  // the right came with a new connection
  EXPECT_EQ(testing::items_of(send()), V{"added 0 k1 f1 m3fffff"});
}

TEST_F(GamepadsSdl, AFifthPadIsNotOpenedAndAFreedSlotIsReused) {
  for (int i = 0; i < 5; ++i) attach(Model::Xbox);
  arrive_at_rest();
  // Instance ids are unique, so four different ids mean that every slot holds a pad of its own.
  std::set<SDL_JoystickID> held;
  for (const auto& f : pads.facts) held.insert(f.instance);
  ASSERT_EQ(held.size(), 4U);
  SDL_JoystickID fifth = -1;
  for (int i = 0; i < SDL_NumJoysticks(); ++i) {
    // The pad left out is the one whose id no slot holds.
    if (!held.contains(SDL_JoystickGetDeviceInstanceID(i))) fifth = SDL_JoystickGetDeviceInstanceID(i);
  }
  ASSERT_GE(fifth, 0);
  // SDL finds a controller by instance id only while it is open, so null shows the fifth was never
  // opened.
  EXPECT_EQ(SDL_GameControllerFromInstanceID(fifth), nullptr);
  (void)send();

  // The pad of slot 1 goes; a new one takes its slot.
  const SDL_JoystickID gone = pads.facts[1].instance;
  // Detaching takes a device index, while the slot knows only the instance id, so the index has to
  // be looked up.
  for (int i = 0; i < SDL_NumJoysticks(); ++i) {
    if (SDL_JoystickGetDeviceInstanceID(i) == gone) {
      ASSERT_EQ(SDL_JoystickDetachVirtual(i), 0);
    }
  }
  pump();
  EXPECT_FALSE(pads.facts[1].dualsense.has_value());
  EXPECT_EQ(pads.slots[1], nullptr);
  EXPECT_FALSE(queue.pad(1).present);
  attach(Model::DualSense);
  arrive_at_rest();
  // Kind 2 shows that the slot went to the new pad and not to the fifth one, which was already
  // waiting.
  EXPECT_EQ(pads.facts[1].kind, 2);
  const auto sent = send();
  ASSERT_GE(sent.size(), 1U);
  EXPECT_TRUE(sent[0].reliable);
  // The removal comes before the arrival in the same record. In the other order the host would
  // lose the new pad of slot 1.
  EXPECT_EQ(sent[0].items, (V{"removed 1", "added 1 k2 ff m3fffff"}));
}

TEST_F(GamepadsSdl, AButtonPressGoesInBothLanesInOneTurnAndAStillStickSendsNothing) {
  attach(Model::Xbox);
  arrive_at_rest();
  (void)send();
  ASSERT_NE(joystick(0), nullptr);
  ASSERT_EQ(SDL_JoystickSetVirtualButton(joystick(0), SDL_CONTROLLER_BUTTON_A, SDL_PRESSED), 0);
  pump();
  const auto sent = send();
  // The press leaves twice in one turn: first in a reliable record, then in a second record with
  // the same items.
  ASSERT_EQ(sent.size(), 2U);
  ASSERT_EQ(sent[0].items.size(), 1U);
  // rfind with position 0 tests only the start of the text, which leaves the triggers and sticks
  // after the buttons open.
  EXPECT_EQ(sent[0].items[0].rfind("pad 0 b1000 ", 0), 0U) << sent[0].items[0];
  EXPECT_TRUE(sent[0].reliable);
  EXPECT_EQ(sent[1].items, sent[0].items);
  // Nothing moved: nothing to send, turn after turn.
  (void)pads.on_event(axis(0, SDL_CONTROLLER_AXIS_LEFTX, 0), &queue, true, true);
  EXPECT_TRUE(send().empty());
  EXPECT_TRUE(send().empty());
  // With my controls off the buttons are not taken.
  ASSERT_EQ(SDL_JoystickSetVirtualButton(joystick(0), SDL_CONTROLLER_BUTTON_A, SDL_RELEASED), 0);
  // The release is taken from SDL while the controls are off, so it must not reach the queue.
  pump(true, false);
  EXPECT_TRUE(send().empty());
}

TEST_F(GamepadsSdl, AnAxisMovesOnlyItselfUpIsPositiveAndTriggersAre0To255) {
  attach(Model::Xbox);
  arrive_at_rest();
  (void)send();
  for (const auto& e : {axis(0, SDL_CONTROLLER_AXIS_RIGHTX, 1000), axis(0, SDL_CONTROLLER_AXIS_TRIGGERLEFT, 32767),
                        axis(0, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 16384)}) {
    (void)pads.on_event(e, &queue, true, true);
  }
  // Three events become one item with the pad's whole state. A trigger's 0 to 32767 is scaled to 0
  // to 255: 16384 * 255 / 32767 is about 127.5, and the fraction is dropped.
  EXPECT_EQ(testing::items_of(send()), V{"pad 0 b0 t255/127 l(0,0) r(1000,0)"});
  (void)pads.on_event(axis(0, SDL_CONTROLLER_AXIS_LEFTY, -32768), &queue, true, true);
  const auto sent = send();
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_FALSE(sent[0].reliable);  // stick motion alone goes latest
  // SDL counts down as positive, so y is flipped. Plain negation of -32768 gives 32768, which does
  // not fit in 16 bits; the result has to be 32767. The right stick and the triggers keep their
  // earlier values.
  EXPECT_EQ(sent[0].items, V{"pad 0 b0 t255/127 l(0,32767) r(1000,0)"});
  (void)pads.on_event(axis(0, SDL_CONTROLLER_AXIS_RIGHTY, 32767), &queue, true, true);
  (void)pads.on_event(axis(0, SDL_CONTROLLER_AXIS_TRIGGERLEFT, -5), &queue, true, true);
  // At the other end, 32767 becomes -32768, so the flipped axis uses the full range. The negative
  // trigger value is held at 0.
  EXPECT_EQ(testing::items_of(send()), V{"pad 0 b0 t0/127 l(0,32767) r(1000,-32768)"});
}

TEST_F(GamepadsSdl, TouchpadSensorsAndBatteryBecomeTheirItems) {
  attach(Model::DualSense);
  arrive_at_rest();
  (void)send();
  const SDL_JoystickID id = pads.facts[0].instance;
  SDL_Event touch{};
  touch.type = SDL_CONTROLLERTOUCHPADMOTION;
  touch.ctouchpad.which = id;
  touch.ctouchpad.finger = 1;
  touch.ctouchpad.x = 0.5F;
  SDL_Event gyro{};
  gyro.type = SDL_CONTROLLERSENSORUPDATE;
  gyro.csensor.which = id;
  gyro.csensor.sensor = SDL_SENSOR_GYRO;
  gyro.csensor.data[0] = 1.0F;
  // Copies the gyro event with its data, so the sensor type is the only difference between the
  // two.
  SDL_Event other = gyro;
  other.csensor.sensor = SDL_SENSOR_ACCEL_L;
  const auto battery = [id](SDL_JoystickPowerLevel level) {
    SDL_Event e{};
    e.type = SDL_JOYBATTERYUPDATED;
    e.jbattery.which = id;
    e.jbattery.level = level;
    return e;
  };
  for (const auto& e : {touch, gyro, other, battery(SDL_JOYSTICK_POWER_UNKNOWN), battery(SDL_JOYSTICK_POWER_EMPTY),
                        battery(SDL_JOYSTICK_POWER_LOW), battery(SDL_JOYSTICK_POWER_MEDIUM),
                        battery(SDL_JOYSTICK_POWER_FULL), battery(SDL_JOYSTICK_POWER_WIRED)}) {
    // on_event reports each of these events as its own, even those that add no item.
    EXPECT_TRUE(pads.on_event(e, &queue, true, true));
  }
  const auto sent = send();
  ASSERT_EQ(sent.size(), 2U);
  // The battery items lead in the first record although touch and gyro came in earlier. Six
  // battery events make five items, and full and wired differ only in the last number.
  EXPECT_EQ(sent[0].items, (V{"battery 0 0 0", "battery 0 20 0", "battery 0 60 0", "battery 0 100 0", "battery 0 100 1"}));
  // SDL gives the gyro in radians per second and the item holds degrees: 1 * 180 / pi is 57.296.
  // The left accelerometer adds nothing.
  EXPECT_EQ(sent[1].items, (V{"touch 0 f1 a2", "motion 0 2 57.296"}));
}

TEST_F(GamepadsSdl, FeedbackReachesThePadRumbleForAMinuteAndEffectsOnlyTheDualSense) {
  PadLog& xbox = attach(Model::Xbox);
  PadLog& ps5 = attach(Model::DualSense);
  arrive_at_rest();
  namespace fb = brindlet_msp::pad_feedback;
  pads.apply_feedback({0, fb::Rumble{0x1234, 0xFFFF}});
  EXPECT_EQ(xbox.calls, V{"rumble 1234 ffff"});
  // Still rumbling after SDL's update: the rumble lasts 60 s, not until the next turn.
  SDL_JoystickUpdate();
  EXPECT_EQ(xbox.calls, V{"rumble 1234 ffff"});

  fb::TriggerEffect effect;
  // Every byte gets a different value, so swapped triggers or a shifted offset would show.
  for (std::size_t i = 0; i < effect.data.size(); ++i) effect.data[i] = static_cast<std::uint8_t>(0xA0 + i);
  pads.apply_feedback({0, effect});
  // Still one call, the rumble: the trigger effect was not passed on to the Xbox pad.
  EXPECT_EQ(xbox.calls.size(), 1U);
  pads.apply_feedback({1, effect});
  ASSERT_EQ(ps5.effect.size(), 47U);
  EXPECT_EQ(ps5.effect[0], 0x0C);
  // The feedback has the left trigger in bytes 0 to 10 and the right one in 11 to 21. The packet
  // wants them the other way round, right at 10 to 20 and left at 21 to 31.
  for (std::size_t i = 0; i < 11; ++i) {
    EXPECT_EQ(ps5.effect[10 + i], effect.data[11 + i]) << i;  // the right trigger
    EXPECT_EQ(ps5.effect[21 + i], effect.data[i]) << i;       // the left trigger
  }
  // Bytes 32 to 46, fifteen in all, must stay zero.
  EXPECT_EQ(std::count(ps5.effect.begin() + 32, ps5.effect.end(), 0), 15);
  pads.apply_feedback({1, fb::TriggerRumble{1, 2}});
  pads.apply_feedback({1, fb::Light{9, 8, 7}});
  pads.apply_feedback({1, fb::Player{3}});
  // Slot 5 does not exist and slot 2 is empty. Both must be ignored without touching another pad,
  // as the list of calls below shows.
  pads.apply_feedback({5, fb::Rumble{1, 1}});
  pads.apply_feedback({2, fb::Rumble{1, 1}});
  EXPECT_EQ(ps5.calls, (V{"effect 47", "triggers 1 2", "led 9 8 7", "player 3"}));
}

}  // namespace
}  // namespace brindlet_player
