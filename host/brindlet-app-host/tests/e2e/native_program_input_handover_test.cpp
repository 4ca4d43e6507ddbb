// The real `brindlet`, signed in to a stand-in of the account service, on an X
// server of the test's own with `--input log`: the owner's devices join with
// own-device passes the service's key signs, so the door verifies the device
// each pass names and the input family keys that session's client by it.
//
// A session whose connection only closed (no goodbye) leaves its input client
// kept for the device's return, for the input family's grace: the device's next
// session takes that client over, and another device's session is a client of
// its own. What the session held down goes up when it closes — nobody is there
// to let go of it — and the client kept is not a key kept. At the grace's end
// the input core says "releasing the controllers of a session that did not come
// back" once for each kept client nobody took over: that line is how the log
// tells a client taken over from one left behind. The owner's devices are one
// person, and a person has one session at a time: a device's session comes
// after another's, never beside it.
#include "e2e/program_host.hpp"
#include "e2e/signed_in_service.hpp"

#include "brindlet_capture_mac_testing/xvfb.hpp"
#include "brindlet_media_host/input.hpp"
#include "brindlet_msp/input_record.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brindlet_app_host::test_support {
namespace {

namespace handover_input = brindlet_msp::input;

constexpr std::string_view kHandoverLeftBehind = "releasing the controllers of a session that did not come back";
// The grace, and time on top for a sanitized host on a busy machine.
constexpr auto kHandoverPastTheGrace =
    std::chrono::duration_cast<std::chrono::milliseconds>(brindlet_media_host::input::InputFamily::handover_grace) +
    std::chrono::seconds(60);

// The log injector's line for a key going down or up.
std::string handover_key(std::uint16_t vk, bool down) {
  return "inject key KeyStroke { vk: " + std::to_string(vk) + ", down: " + (down ? "true" : "false") +
         ", flags: 0, extended: false }";
}

class NativeProgramInputHandover : public ProgramHost {
 protected:
  void SetUp() override {
    ProgramHost::SetUp();
    const auto xvfb = brindlet_capture_mac::testing::find_xvfb();
    if (!xvfb || !xvfb_.start(*xvfb, "1440x900x24")) GTEST_SKIP() << "no X server for the host's platform";
    service_.emplace(root_ / "data", root_ / "keys");
  }
  // The host first: its model link's end ends the stand-in's service of it.
  void TearDown() override {
    host_.reset();
    service_.reset();
    ProgramHost::TearDown();
  }

  bool start_signed_in() {
    auto args = service_->host_args();
    args.insert(args.end(), {"--input", "log"});
    auto env = service_->host_env();
    env.emplace("DISPLAY", xvfb_.display);
    return start_host(args, env);
  }

  std::string log() const { return entry_test::slurp(root_ / "data" / "host.log"); }

  std::size_t count(std::string_view text) const {
    const std::string all = log();
    std::size_t n = 0;
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size())) ++n;
    return n;
  }

  // A viewer on the owner's device `device`, with the `input` track (and no
  // picture), once the host configured the track. The first joins are
  // refused until the host holds the service's pass key, so it tries again.
  std::unique_ptr<ViewClient> device_viewer(const std::string& device) {
    std::unique_ptr<ViewClient> viewer;
    std::string tried;
    const bool joined = entry_test::eventually([&] {
      if (viewer) tried += ::testing::PrintToString(viewer->seen()) + "\n";
      auto options = view_options();
      options.auth = service_->key().device_pass("handover-" + std::to_string(++passes_), "k1", "c-1", "me", "Ada",
                                                 "own_device", device, wall_ms());
      options.track.clear();
      options.records = {"input"};
      viewer = std::make_unique<ViewClient>(io_, std::move(options));
      turn_until(nullptr, io_, {viewer.get()}, [&] {
        return viewer->records_configs().contains("input") || viewer->closed().has_value();
      }, std::chrono::seconds(10));
      return viewer->records_configs().contains("input");
    }, kProgramLimit);
    EXPECT_TRUE(joined) << device << "\n" << tried << "\n" << printed() << "\n" << log();
    return joined ? std::move(viewer) : nullptr;
  }

  // Sends `events` as one input record, as a Player's sender writes it.
  void send_input(ViewClient& viewer, std::initializer_list<brindlet_msp::InputEvent> events) {
    brindlet_msp::InputPacket packet;
    packet.start(++sequence_, 1);
    for (const auto& e : events) ASSERT_TRUE(brindlet_msp::wire::encode_input_record(packet, e).has_value());
    ASSERT_TRUE(viewer.send_record("input", 1, packet.finish()));
  }

  void press(ViewClient& viewer, std::uint16_t vk, bool down) {
    ASSERT_NO_FATAL_FAILURE(send_input(viewer, {handover_input::Key{!down, 0, vk, 0}}));
  }

  // Turns `viewers` until the log holds `text` `n` times (the log is read
  // every 100 ms), up to `limit`.
  bool until_logged(const std::vector<ViewClient*>& viewers, std::string_view text, std::size_t n,
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto next_read = std::chrono::steady_clock::now();
    return turn_until(nullptr, io_, viewers, [&] {
      if (std::chrono::steady_clock::now() < next_read) return false;
      next_read = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
      return count(text) >= n;
    }, limit);
  }

  // The connection closes without the viewer's goodbye, as a Player's does
  // when its network goes: the door keeps its visit, and the input family its
  // client, for the grace.
  void drop(std::unique_ptr<ViewClient>& viewer) {
    viewer->close(0);
    turn_until(nullptr, io_, {viewer.get()}, [] { return false; }, std::chrono::milliseconds(200));
    viewer.reset();
  }

  // A session of `device` that holds `key` down, is seen to, and drops.
  void hold_and_drop(const std::string& device, std::uint16_t key) {
    auto viewer = device_viewer(device);
    ASSERT_TRUE(viewer);
    ASSERT_NO_FATAL_FAILURE(press(*viewer, key, true));
    ASSERT_TRUE(until_logged({viewer.get()}, handover_key(key, true), 1)) << log();
    drop(viewer);
  }

  brindlet_capture_mac::testing::Xvfb xvfb_;
  std::optional<SignedInService> service_;
  boost::asio::io_context io_;
  std::uint32_t sequence_ = 0;
  int passes_ = 0;
};

// Device D's session holds A down and drops. D's next session joins within the
// grace and takes the kept client over: what it sends is typed, A is not
// pressed again, and the first session's grace passes without a word. The
// second session stays a while and drops in its turn: its client is kept again
// from that drop, and let go once at the end of that grace, not the first's.
TEST_F(NativeProgramInputHandover, ADevicesNextSessionTakesItsDroppedClientOver) {
  ASSERT_TRUE(start_signed_in()) << printed();
  const std::uint16_t a = 0x41, b = 0x42;
  ASSERT_NO_FATAL_FAILURE(hold_and_drop("dev-d", a));
  // Let go at the drop: the client is kept for D, what it held down is not.
  ASSERT_TRUE(until_logged({}, handover_key(a, false), 1)) << log();

  auto again = device_viewer("dev-d");
  ASSERT_TRUE(again);
  ASSERT_NO_FATAL_FAILURE(press(*again, b, true));
  ASSERT_NO_FATAL_FAILURE(press(*again, b, false));
  ASSERT_TRUE(until_logged({again.get()}, handover_key(b, false), 1)) << log();
  EXPECT_EQ(count(handover_key(a, true)), 1u) << log();
  EXPECT_EQ(count(handover_key(b, true)), 1u) << log();

  // Long enough that the end of the first session's grace and the end of the
  // second's are told apart.
  turn_until(nullptr, io_, {again.get()}, [] { return false; }, std::chrono::seconds(20));
  ASSERT_FALSE(again->closed()) << again->closed()->reason;
  const auto dropped = std::chrono::steady_clock::now();
  drop(again);
  ASSERT_TRUE(until_logged({}, kHandoverLeftBehind, 1, kHandoverPastTheGrace))
      << "D's client was never let go\n" << log();
  const auto let_go = std::chrono::steady_clock::now();
  EXPECT_GE(let_go - dropped, brindlet_media_host::input::InputFamily::handover_grace - std::chrono::seconds(5))
      << "let go at the first session's grace, so the second never took the client over\n" << log();
  turn_until(nullptr, io_, {}, [] { return false; }, std::chrono::seconds(1));
  EXPECT_EQ(count(kHandoverLeftBehind), 1u) << log();
  EXPECT_EQ(count(handover_key(a, false)), 1u) << log();
}

// Device D's session holds A down and drops; device E's session joins within
// the grace and holds B down. E does not take D's client over: A went up at the
// drop, D's client is let go at the grace's end (a client E had taken over
// would not be), and letting it go touches nothing of E's: B stays down until E
// lets it go.
TEST_F(NativeProgramInputHandover, AnotherDevicesSessionDoesNotTakeADroppedClientOver) {
  ASSERT_TRUE(start_signed_in()) << printed();
  const std::uint16_t a = 0x41, b = 0x42;
  ASSERT_NO_FATAL_FAILURE(hold_and_drop("dev-d", a));

  auto stranger = device_viewer("dev-e");
  ASSERT_TRUE(stranger);
  ASSERT_NO_FATAL_FAILURE(press(*stranger, b, true));
  ASSERT_TRUE(until_logged({stranger.get()}, handover_key(b, true), 1)) << log();
  // Up by now at the latest: D's session closed before E's joined.
  EXPECT_EQ(count(handover_key(a, false)), 1u) << log();

  ASSERT_TRUE(until_logged({stranger.get()}, kHandoverLeftBehind, 1, kHandoverPastTheGrace))
      << "D's client was never let go\n" << log();
  EXPECT_EQ(count(handover_key(b, false)), 0u) << log();
  ASSERT_NO_FATAL_FAILURE(press(*stranger, b, false));
  ASSERT_TRUE(until_logged({stranger.get()}, handover_key(b, false), 1)) << log();
  EXPECT_EQ(count(handover_key(a, false)), 1u) << log();
  EXPECT_FALSE(stranger->closed()) << stranger->closed()->reason;
}

}  // namespace
}  // namespace brindlet_app_host::test_support
