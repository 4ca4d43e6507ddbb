// The real `brindlet` with `--input log` on an X server of the test's own: the
// input core is placed on the shared display as the platform reports it, once,
// however many passes of the pump a viewer's joining and watching causes (each
// pass compares).
#include "e2e/program_host.hpp"

#include "brindlet_capture_mac_testing/xvfb.hpp"

#include <csignal>

namespace brindlet_app_host::test_support {
namespace {

class NativeProgramInput : public ProgramHost {
 protected:
  void SetUp() override {
    ProgramHost::SetUp();
    const auto xvfb = brindlet_capture_mac::testing::find_xvfb();
    if (!xvfb || !xvfb_.start(*xvfb, "1440x900x24")) GTEST_SKIP() << "no X server for the host's platform";
  }
  void TearDown() override {
    host_.reset();
    ProgramHost::TearDown();
  }

  std::size_t geometry_lines() const {
    const std::string log = entry_test::slurp(root_ / "data" / "host.log");
    std::size_t n = 0;
    for (std::size_t at = log.find("input geometry "); at != std::string::npos; at = log.find("input geometry ", at + 1)) {
      ++n;
    }
    return n;
  }

  brindlet_capture_mac::testing::Xvfb xvfb_;
};

TEST_F(NativeProgramInput, TheInputCoreIsPlacedOnTheSharedDisplayOnce) {
  ASSERT_TRUE(start_host({"--input", "log"}, {{"DISPLAY", xvfb_.display}, {"BRINDLET_LOG", "debug"}})) << printed();
  const auto log_path = root_ / "data" / "host.log";
  const std::string placed =
      "geometry=Some(InputGeometry { view: Rect { x: 0, y: 0, width: 1440, height: 900 }, env: Rect { x: 0, y: 0, "
      "width: 1440, height: 900 }, window: 0 })";
  ASSERT_TRUE(entry_test::eventually(
      [&] { return entry_test::slurp(log_path).find(placed) != std::string::npos; }, kProgramLimit))
      << entry_test::slurp(log_path);

  // A viewer joins and watches: its session, subscriptions and pictures wake
  // the pump again and again.
  boost::asio::io_context io;
  ViewClient viewer(io, view_options());
  std::size_t units = 0;
  const bool watched = turn_until(nullptr, io, {&viewer}, [&] {
    while (viewer.take_unit()) ++units;
    return units >= 30 || viewer.closed().has_value();
  }, kProgramLimit);
  ASSERT_TRUE(watched) << "units: " << units << entry_test::slurp(log_path);
  ASSERT_FALSE(viewer.closed()) << viewer.closed()->reason;
  EXPECT_EQ(geometry_lines(), 1u) << entry_test::slurp(log_path);

  ASSERT_EQ(::kill(host_->pid(), SIGTERM), 0);
  ASSERT_EQ(host_->wait(kProgramLimit), 0) << host_->err();
}

}  // namespace
}  // namespace brindlet_app_host::test_support
