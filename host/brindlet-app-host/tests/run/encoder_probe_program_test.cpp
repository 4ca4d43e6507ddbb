// The real `brindlet` started without stored probe results and without
// --fixture: it probes its encoders on a thread of its own while it serves,
// logs the probe's report, takes the choice (the encoder fact stops saying the
// encoders are being checked) and still stops cleanly on SIGTERM.
#include "entry/scratch.hpp"

#include <csignal>

using namespace entry_test;

namespace {

// Generous: a sanitized probe beside other builds encodes slowly.
constexpr std::chrono::seconds kEncoderProbeProgramLimit{300};

TEST(EncoderProbeProgram, ProbesWhileServingThenTakesTheChoice) {
  const fs::path root = make_scratch("brindlet-probe");
  const fs::path data = root / "data";
  Running host({"--local", "--no-netcheck", "--native-port", "0", "--wt-port", "0", "--data", data.string()},
               {{"HOME", (root / "home").string()}}, root);
  ASSERT_TRUE(eventually([&] { return host.out().find("\"event\":\"listening\"") != std::string::npos; }, kEncoderProbeProgramLimit))
      << host.err();
  // Until the probe's choice comes the host streams with the fallback choice.
  EXPECT_TRUE(eventually([&] { return host.err().find("checking: true") != std::string::npos; }, kEncoderProbeProgramLimit))
      << host.err();
  EXPECT_TRUE(eventually([&] { return host.err().find("INFO encoders: {\"codecs\":") != std::string::npos; }, kEncoderProbeProgramLimit))
      << host.err();
  EXPECT_TRUE(eventually([&] { return host.err().find("checking: false") != std::string::npos; }, kEncoderProbeProgramLimit))
      << host.err();
  ::kill(host.pid(), SIGTERM);
  EXPECT_EQ(host.wait(std::chrono::seconds(120)), 0) << host.err();
  EXPECT_TRUE(host.out().ends_with("{\"event\":\"stopped\"}\n")) << host.out();
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace
