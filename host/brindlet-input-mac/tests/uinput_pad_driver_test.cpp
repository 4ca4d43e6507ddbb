// The uinput pad driver: its refusal where /dev/uinput cannot be written (on
// its own and through the input policy), and, where it can, a real event
// device driven by the policy and rumbled by a game.
#include "brindlet_input_mac/uinput_pad_driver.hpp"

#include <fcntl.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "brindlet_input/dispatch.hpp"
#include "brindlet_input/log.hpp"
#include "brindlet_input/log_injector.hpp"
#include "support/doubles.hpp"
#include "support/log_lines.hpp"

namespace brindlet_input_mac {
namespace {

using namespace brindlet_input;
using Lines = std::vector<std::string>;

// The full text of the refusal as error and as part of the log line, shared by the two refusal
// tests.
const std::string refused = "input injection unavailable: virtual gamepads need write access to /dev/uinput";

// Input for pad n, with the mask of attached pads holding that pad alone: n of 2 gives mask 4. A
// mask without the pad's bit would take it away, as the device test does at its end.
InputEvent pad_input(std::uint8_t n, std::uint32_t buttons, std::int16_t left_y = 0) {
  PadState s;
  s.buttons = buttons;
  s.left_y = left_y;
  return event::PadInput{n, static_cast<std::uint16_t>(1u << n), s};
}

// Keyboard and pointer go to a logging injector and the desktop probe knows nothing, so the pad
// driver passed in is the part under test.
InputCore core_on(std::unique_ptr<PadDriver> driver) {
  return InputCore(InputConfig::defaults(), std::make_unique<LogInjector>(), std::move(driver),
                   std::make_unique<UnknowingDesktopProbe>());
}

TEST(UinputRefusal, CreateFailsWithTheRefusalWhenTheNodeCannotBeOpened) {
  // A path in a directory that does not exist cannot be opened even by root, so the refusal does
  // not depend on who runs the test.
  UinputPadDriver driver("/nonexistent/uinput");
  const auto r = driver.create(0, 0, PadDescription{}, std::make_shared<EmptyFeedbackSink>());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().fmt(), refused);
  EXPECT_EQ(r.error().what(), InputError::Variant(InputError::Unavailable{UinputPadDriver::refusal}));
  // Without a pad the other operations do nothing and fail nothing.
  EXPECT_TRUE(driver.update(0, PadState{}));
  EXPECT_FALSE(driver.reattach(0, 0, nullptr));
  driver.release(0);
}

// The pad's arrival and the two inputs each try to create it and each log one warning, hence three
// equal lines.
TEST(UinputRefusal, EachPadInputTriesAgainAndWarnsOnce) {
  test_support::LogLines log{inject_target, core_target};
  InputCore core = core_on(std::make_unique<UinputPadDriver>("/nonexistent/uinput"));
  const auto id = core.register_client("dev:1", rights::controllers, std::make_shared<EmptyFeedbackSink>(), false);
  dispatch(core, id, event::PadAdded{0, 1, PadFeatures{}, 0}, Instant{});
  dispatch(core, id, pad_input(0, 0x1000), Instant{});
  dispatch(core, id, pad_input(0, 0), Instant{});
  const std::string line = "warning failed to create gamepad [0]: " + refused;
  EXPECT_EQ(log.lines(), (Lines{line, line, line}));
  // The slot stays empty after a failure, which is what lets the next input try again.
  EXPECT_FALSE(core.slots[0]);
}

// A sink that keeps the feedback records it is handed.
class RecordingSink final : public FeedbackSink {
 public:
  // Locked because feedback may be delivered on another thread while the test polls records(),
  // which hands out a copy for the same reason.
  void controller_feedback(const PadFeedback& f) override {
    std::lock_guard lock(mutex_);
    records_.push_back(feedback_payload(f));
  }
  void pad_notice() override {}
  std::vector<std::vector<std::uint8_t>> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::vector<std::uint8_t>> records_;
};

bool uinput_writable() { return ::access("/dev/uinput", W_OK) == 0; }

// The event node of an input device, from its sysfs name.
std::optional<std::filesystem::path> event_node(const std::string& sysname) {
  const std::filesystem::path dir = std::filesystem::path("/sys/devices/virtual/input") / sysname;
  for (int i = 0; i < 200; ++i) {
    std::error_code ec;
    // With the error code a directory that is not there yet yields no entries instead of throwing,
    // and the loop tries again.
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
      const auto name = entry.path().filename().string();
      if (name.starts_with("event")) {
        const auto node = std::filesystem::path("/dev/input") / name;
        if (std::filesystem::exists(node)) return node;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

// Follows a pad in both directions: policy input must show in the state of the kernel device, and
// a rumble played on the device must come back to the client's sink. Needs a writable uinput node
// and something that creates event nodes, and is skipped without them.
TEST(UinputDevice, PadInputShowsOnTheDeviceAndRumbleReachesTheSink) {
  if (!uinput_writable()) GTEST_SKIP() << "/dev/uinput is not writable here: no virtual gamepad can be made";
  auto driver_owned = std::make_unique<UinputPadDriver>();
  // The core takes ownership below; this pointer stays valid as long as the core does and serves
  // only to ask for the device's name.
  UinputPadDriver* driver = driver_owned.get();
  InputCore core = core_on(std::move(driver_owned));
  auto sink = std::make_shared<RecordingSink>();
  const auto id = core.register_client("dev:1", rights::controllers, sink, false);
  dispatch(core, id, event::PadAdded{0, 1, PadFeatures{}, 0}, Instant{});
  ASSERT_TRUE(core.client(id)->controllers[0].attached);
  const auto sys = driver->sysname(core.client(id)->controllers[0].slot);
  ASSERT_TRUE(sys);
  const auto node = event_node(*sys);
  if (!node) GTEST_SKIP() << "no /dev/input node appeared for " << *sys << " (no device manager here)";
  // Opened for writing as well, since playing an effect is a write to the event node.
  const int fd = ::open(node->c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0) << node->string();

  dispatch(core, id, pad_input(0, 0x1000, 32767), Instant{});
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // One bit per key code. BTN_SOUTH is 0x130, or 304, so it is bit 0 of byte 38.
  unsigned char keys[KEY_MAX / 8 + 1] = {};
  ASSERT_GE(::ioctl(fd, EVIOCGKEY(sizeof keys), keys), 0);
  EXPECT_TRUE(keys[BTN_SOUTH / 8] & (1u << (BTN_SOUTH % 8)));
  input_absinfo y{};
  ASSERT_GE(::ioctl(fd, EVIOCGABS(ABS_Y), &y), 0);
  EXPECT_LE(y.value, -32767);  // full up is the top of evdev's downward axis

  ff_effect effect{};
  effect.type = FF_RUMBLE;
  // An id of -1 asks the kernel to choose a slot; it writes the chosen id back, and the play event
  // below uses it.
  effect.id = -1;
  effect.u.rumble.strong_magnitude = 0x8000;
  effect.u.rumble.weak_magnitude = 0x4000;
  effect.replay.length = 1000;
  // For a uinput device the kernel holds this call until the driver has answered the upload, so
  // the driver must be serving requests while this thread waits.
  ASSERT_GE(::ioctl(fd, EVIOCSFF, &effect), 0);
  input_event play{};
  play.type = EV_FF;
  play.code = static_cast<std::uint16_t>(effect.id);
  play.value = 1;
  ASSERT_EQ(::write(fd, &play, sizeof play), static_cast<ssize_t>(sizeof play));
  // Gives the feedback up to 1 second, 200 rounds of 5 ms, to arrive.
  for (int i = 0; i < 200 && sink->records().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_FALSE(sink->records().empty());
  // The magnitudes are little-endian, strong before weak: 0x8000 is 00 80 and 0x4000 is 00 40.
  EXPECT_EQ(sink->records()[0], (std::vector<std::uint8_t>{0x01, 0x00, 0x00, 0x80, 0x00, 0x40}));
  ::close(fd);

  // A mask of 0 says that pad 0 is gone. The device must have left sysfs by the time dispatch
  // returns, as nothing waits here.
  dispatch(core, id, event::PadInput{0, 0, PadState{}}, Instant{});
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path("/sys/devices/virtual/input") / *sys));
}

}  // namespace
}  // namespace brindlet_input_mac
