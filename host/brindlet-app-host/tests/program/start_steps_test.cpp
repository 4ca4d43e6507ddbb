/*
 * Checks the single steps of the start by calling them directly with plain inputs, mostly as
 * tables of input and expected result. Steps that build on each other are also tried together: the
 * mode from work_out_reach goes into missing_features, and the ports from door_numbers go into
 * open_doors. The door tests use real UDP sockets on loopback and the clips test a real scratch
 * folder, while the other steps are mainly plain calculations. The door tests also measure elapsed
 * time, with wide upper bounds so that a slow machine does not fail them.
 */
#include "brindlet_app_host/program/start_steps.hpp"

#include "entry/scratch.hpp"

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

namespace brindlet_app_host::start {
namespace {

using brindlet_model::ReachMode;
namespace ip = boost::asio::ip;

// The budget is a quarter of the memory, rounded down and capped at 4'000'000'000 bytes; unknown
// memory gives 2'000'000'000. So 1023 gives 255, and 17'179'869'184 would give 4'294'967'296 but
// is capped. Known memory of 0 gives 0 and is not treated as unknown.
TEST(StartSteps, MemoryBudget) {
  EXPECT_EQ(memory_budget(std::nullopt), 2'000'000'000u);
  EXPECT_EQ(memory_budget(8'000'000'000), 2'000'000'000u);
  EXPECT_EQ(memory_budget(16'000'000'000), 4'000'000'000u);
  EXPECT_EQ(memory_budget(17'179'869'184), 4'000'000'000u);
  EXPECT_EQ(memory_budget(8'589'934'592), 2'147'483'648u);
  // Just past the cap: a quarter would be 4'000'000'001.
  EXPECT_EQ(memory_budget(16'000'000'004), 4'000'000'000u);
  EXPECT_EQ(memory_budget(64'000'000'000), 4'000'000'000u);
  EXPECT_EQ(memory_budget(1023), 255u);
  EXPECT_EQ(memory_budget(0), 0u);
  ASSERT_TRUE(physical_memory().has_value());
}

TEST(StartSteps, OfferedFps) {
  auto plan = PicturePlan::fallback(1920, 1080);
  // The flag is cleared before compute_fps, so the rates are worked out as for a plan whose
  // encoders are known.
  plan.probe_pending = false;
  plan.compute_fps();
  // A setting is brought to a rate that is offered: 59 becomes 60, 29 becomes 30 and 144 comes
  // down to 120. Zero and negative values count as no setting and give 60.
  const std::vector<std::pair<std::optional<std::int64_t>, std::uint32_t>> cases = {
      {59, 60}, {119, 120}, {144, 120}, {std::nullopt, 60}, {30, 30}, {29, 30}, {0, 60}, {-5, 60}};
  // The -999 merely labels the case without a setting in a failure message.
  for (const auto& [setting, fps] : cases) EXPECT_EQ(offered_fps(plan, setting), fps) << setting.value_or(-999);
  // The same 119 that gave 120 above gives 60 while the probe is pending, so nothing is promised
  // that the encoders may not manage.
  plan.probe_pending = true;
  EXPECT_EQ(offered_fps(plan, 119), 60u) << "encoders still to be probed";
}

TEST(StartSteps, ClipsCount) {
  const auto dir = entry_test::make_scratch("brindlet-clips");
  // Writes a file of exactly the given number of bytes, so the expected total can be added up by
  // hand.
  auto put = [&](const char* name, std::size_t size) { std::ofstream(dir / name) << std::string(size, 'x'); };
  put("a.mp4", 1'500'000);
  put("b.MP4", 600'000);
  put("c.mov", 5'000'000);
  put("mp4", 5'000'000);  // no extension
  std::filesystem::create_directory(dir / "sub");
  put("sub/d.mp4", 5'000'000);  // not directly in the folder
  // The extension is matched without regard to case, so a.mp4 and b.MP4 count: 1'500'000 + 600'000
  // = 2'100'000 bytes. The three files of 5'000'000 bytes would stand out in the total if one were
  // counted.
  EXPECT_EQ(count_clips(dir), (ClipsCount{2, 2, 2'100'000}));
  // A folder that does not exist yet counts as empty and is not an error.
  EXPECT_EQ(count_clips(dir / "missing"), (ClipsCount{0, 0, 0}));
  std::filesystem::remove_all(dir);

  // No desktop folder settings under that home: its Videos folder.
  ::unsetenv("XDG_CONFIG_HOME");
  // XDG_CONFIG_HOME is unset first because it could point to the real user's folder settings and
  // change the result.
  EXPECT_EQ(default_clips_folder(std::string("/nonexistent-home/u")),
            std::filesystem::path("/nonexistent-home/u/Videos/brindlet"));
  // Without a home folder there is no default at all, not a path relative to the current folder.
  EXPECT_EQ(default_clips_folder(std::nullopt), std::nullopt);
}

TEST(StartSteps, Reach) {
  const auto loopback = ip::make_address("127.0.0.1");
  const auto any = ip::make_address("0.0.0.0");
  // The inputs are given by position: advertised address, bind address, network address, whether
  // there is a page, a relay and a service, and the stored choice.
  struct Case {
    const char* name;
    ReachInputs in;
    Reach out;
  };
  const std::string lan = "192.168.1.5";
  // An advertised address is used even with a loopback bind. A relay gives Anywhere unless
  // "this_network" is stored and the network can be reached. A service counts as a way to Anywhere
  // only with "anywhere" stored. A stored choice that cannot be met, like an unknown word, gives
  // way to what is possible. The address and the mode are separate: without a page the network
  // address is still reported, with Nowhere.
  const std::vector<Case> cases = {
      {"--local, no relay", {std::nullopt, loopback, lan, true, false, false, std::nullopt}, {std::nullopt, ReachMode::Nowhere}},
      {"--local with a relay", {std::nullopt, loopback, lan, true, true, false, std::nullopt}, {std::nullopt, ReachMode::Anywhere}},
      {"--local, advertised", {"10.0.0.2", loopback, lan, true, false, false, std::nullopt}, {"10.0.0.2", ReachMode::ThisNetwork}},
      {"network", {std::nullopt, any, lan, true, false, false, std::nullopt}, {lan, ReachMode::ThisNetwork}},
      {"network without a page", {std::nullopt, any, lan, false, false, false, std::nullopt}, {lan, ReachMode::Nowhere}},
      {"no network address", {std::nullopt, any, std::nullopt, true, false, false, std::nullopt}, {std::nullopt, ReachMode::Nowhere}},
      {"stored this_network kept", {std::nullopt, any, lan, true, true, false, "this_network"}, {lan, ReachMode::ThisNetwork}},
      {"stored this_network, no network", {std::nullopt, loopback, lan, true, true, false, "this_network"}, {std::nullopt, ReachMode::Anywhere}},
      {"stored anywhere with a service", {std::nullopt, any, lan, true, false, true, "anywhere"}, {lan, ReachMode::Anywhere}},
      {"stored anywhere alone", {std::nullopt, any, lan, true, false, false, "anywhere"}, {lan, ReachMode::ThisNetwork}},
      {"stored anywhere, nothing", {std::nullopt, loopback, lan, true, false, false, "anywhere"}, {std::nullopt, ReachMode::Nowhere}},
      {"service alone is not a relay", {std::nullopt, any, lan, true, false, true, std::nullopt}, {lan, ReachMode::ThisNetwork}},
      {"stored nowhere", {std::nullopt, any, lan, true, false, false, "nowhere"}, {lan, ReachMode::ThisNetwork}},
      {"stored word unknown", {std::nullopt, any, lan, true, true, false, "everywhere"}, {lan, ReachMode::Anywhere}},
  };
  for (const auto& c : cases) EXPECT_EQ(work_out_reach(c.in), c.out) << c.name;
}

TEST(StartSteps, MissingFeaturesInOrder) {
  // Offers without values offers nothing, so this is the full list in its fixed order; the
  // comparisons here depend on that order.
  EXPECT_EQ(missing_features(Offers{}),
            (std::vector<std::string>{"marks", "sound_apps", "owner_input_first", "reach_anywhere", "reach_network",
                                      "talk_through", "microphone", "updates"}));
  EXPECT_TRUE(missing_features(Offers{true, true, true, true, true, ReachMode::ThisNetwork, true, true}).empty());
  // Turning off a single field names a single feature, which shows that the entries do not depend
  // on one another.
  Offers no_injector{true, true, true, false, true, ReachMode::Anywhere, true, true};
  EXPECT_EQ(missing_features(no_injector), std::vector<std::string>{"owner_input_first"});
  // --local with a relay: reach anywhere, so the network is not listed.
  const auto local_relay = work_out_reach({std::nullopt, ip::make_address("127.0.0.1"), "192.168.1.5", true, true, false, {}});
  Offers o{true, true, true, true, true, local_relay.mode, true, true};
  EXPECT_TRUE(missing_features(o).empty());
  const auto local = work_out_reach({std::nullopt, ip::make_address("127.0.0.1"), "192.168.1.5", true, false, false, {}});
  // Losing the relay adds reach_anywhere and the mode Nowhere adds reach_network, so the two
  // entries come from two different fields.
  o.relay_or_service = false;
  o.reach = local.mode;
  EXPECT_EQ(missing_features(o), (std::vector<std::string>{"reach_anywhere", "reach_network"}));
}

TEST(StartSteps, DoorNumbers) {
  using N = doors::DoorNumber;
  // Joins the descriptions into one string, so one comparison checks protocol, number and order.
  auto text = [](const std::vector<N>& v) {
    std::string out;
    for (const auto& n : v) out += n.describe() + ";";
    return out;
  };
  // With the flag set, the first port is needed for both TCP and UDP and the second is not used;
  // without it, the second is used, for UDP alone. The third is listed in both cases.
  EXPECT_EQ(text(door_numbers(true, 48300, 48301, 48302)), "TCP 48300;UDP 48300;UDP 48302;");
  EXPECT_EQ(text(door_numbers(false, 48300, 48301, 48302)), "UDP 48301;UDP 48302;");
  // A port of 0 asks the system to pick a free one, so there is no number that could be held and
  // none to wait for.
  EXPECT_EQ(text(door_numbers(false, 0, 0, 0)), "");
}

TEST(StartSteps, MadeLine) {
  // The flag tells whether the encoders were already known when the start was made, and so picks
  // the text in brackets.
  EXPECT_EQ(made_line(412, true), "made in 412 ms (the encoders: known)");
  EXPECT_EQ(made_line(7, false), "made in 7 ms (the encoders: probed once serving)");
}

// A UDP port held by another socket for the whole test.
struct HeldUdp {
  HeldUdp() {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    // The port stays 0 from the zeroed struct, so the system picks a free one and tests running
    // side by side do not collide.
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    // The chosen number is known only after bind, read back through getsockname in network byte
    // order.
    port = ntohs(sa.sin_port);
  }
  // Closing the socket frees the port, so the lifetime of this object decides how long the port is
  // held.
  ~HeldUdp() { ::close(fd); }
  int fd = -1;
  std::uint16_t port = 0;
};

TEST(StartSteps, AHeldWebTransportPortIsWaitedForThenTheDoorsErrorEndsStart) {
  const auto loopback = ip::make_address("127.0.0.1");
  HeldUdp held;
  // Wait at most 400 ms and look again every 25 ms; short, because this test has to sit through
  // the whole wait.
  const doors::WaitTiming timing{std::chrono::milliseconds(400), std::chrono::milliseconds(25)};
  int native_opened = 0;
  const auto t0 = std::chrono::steady_clock::now();
  const auto error = open_doors(
      loopback, door_numbers(false, 0, 0, held.port), timing,
      [&]() -> std::optional<std::string> {
        ++native_opened;
        return std::nullopt;
      },
      [&]() -> std::optional<std::string> {
        // Stands in for a real door: it fails with the text of a failed bind while the port is
        // still held, which it is for the whole test.
        if (!doors::port_is_free(loopback, true, held.port)) return "WebTransport door: Address already in use";
        return std::nullopt;
      });
  const auto waited = std::chrono::steady_clock::now() - t0;
  // Running out of time is not reported as such. The doors are tried anyway, and the error that
  // ends the start is the door's own, which says more to the user.
  EXPECT_EQ(error, "WebTransport door: Address already in use");
  // Waiting repeats the port check and not the openers, so a door that did open is not opened
  // twice.
  EXPECT_EQ(native_opened, 1);
  EXPECT_GE(waited, timing.limit);
  EXPECT_LT(waited, std::chrono::seconds(30));
  EXPECT_EQ(doors::WaitTiming{}.limit, std::chrono::milliseconds(15'000)) << "the host's own wait";
}

TEST(StartSteps, FreePortsAreOpenedWithoutWaiting) {
  const auto loopback = ip::make_address("127.0.0.1");
  std::uint16_t port = 0;
  {
    // The object lives just for this block: it finds a free port number and releases it again
    // before the number is used.
    HeldUdp probe;
    port = probe.port;
  }
  // The limit is twice the 10 seconds allowed at the end, so a needless wait for the full limit
  // would fail the test.
  const doors::WaitTiming timing{std::chrono::milliseconds(20'000), std::chrono::milliseconds(25)};
  const auto t0 = std::chrono::steady_clock::now();
  std::string order;
  const auto error = open_doors(
      loopback, door_numbers(false, 0, 0, port), timing,
      [&]() -> std::optional<std::string> {
        order += "native;";
        // The first opener fails on purpose, so that the order string shows whether the second is
        // still run.
        return "native door: no identity";
      },
      [&]() -> std::optional<std::string> {
        order += "wt;";
        return std::nullopt;
      });
  EXPECT_EQ(error, "native door: no identity");
  EXPECT_EQ(order, "native;") << "the first door that cannot open ends the step";
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}

TEST(StartSteps, OnlyAddressInUseMeansHeld) {
  // An address this computer does not have cannot be bound (not "in use"): free.
  EXPECT_TRUE(doors::port_is_free(ip::make_address("192.0.2.1"), true, 40000));
  EXPECT_TRUE(doors::port_is_free(ip::make_address("192.0.2.1"), false, 40000));
  // The counterpart to the two cases above: a port that another socket holds is the one reason to
  // report "not free".
  HeldUdp held;
  EXPECT_FALSE(doors::port_is_free(ip::make_address("127.0.0.1"), true, held.port));
}

TEST(StartSteps, IdleLimit) {
  struct Case {
    std::optional<std::int64_t> minutes;
    std::optional<std::chrono::seconds> limit;
  };
  // Minutes become seconds, so 1440 gives 86400. Zero and negative values mean no limit, the same
  // as nothing stored; they must not turn into a limit that removes everyone at once.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt}, {0, std::nullopt}, {-5, std::nullopt},
      {1, std::chrono::seconds(60)}, {1440, std::chrono::seconds(86400)},
  };
  for (const auto& c : cases) EXPECT_EQ(idle_limit(c.minutes), c.limit) << c.minutes.value_or(-999);
  // Multiplying this value by 60 does not fit in 64 bits, and a wrapped result could be negative,
  // so a positive limit is required.
  EXPECT_GT(idle_limit(INT64_MAX).value(), std::chrono::seconds(0)) << "no overflow";
}

}  // namespace
}  // namespace brindlet_app_host::start
