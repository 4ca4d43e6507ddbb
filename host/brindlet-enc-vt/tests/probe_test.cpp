// The probe: the stored report is used on a second start, a corrupt file leads
// to a new probe, a write failure is a warning, timings of failed sizes, the
// summary and the problem report; the inventory's forced adapter names.
#include <brindlet_enc_vt/encoders.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

namespace brindlet_enc_vt::encoders {
namespace {

// Stands in for a real inventory. H.264 is listed first on purpose or not, yet the probe must time
// HEVC first, so the order of this list does not decide the order of timing.
EncoderReport two_codecs() {
  EncoderReport r;
  r.codecs = {CodecEntry{4096, 2160, 1, VideoCodec::h264, false, false, false, false, true, Backend::libavcodec},
              CodecEntry{8192, 4320, 1, VideoCodec::hevc, true, false, false, false, true, Backend::libavcodec}};
  return r;
}

// Fails every write without touching the disk. Its text must reappear in the probe's warning after
// the file's name.
struct FailingWriter final : brindlet_netctl::AtomicWriter {
  std::expected<void, brindlet_netctl::WriteFailure> write(const std::filesystem::path&, const std::filesystem::path&,
                                                           std::string_view) override {
    return std::unexpected(brindlet_netctl::WriteFailure{brindlet_netctl::WriteFailure::Step::write, "No space left on device", 28});
  }
};

// Runs probe() with its surroundings replaced by lambdas that count or record their calls. A test
// overrides the one member it is about and then calls probe(). The lambdas capture the fixture, so
// context_ must not be used after it is gone.
class Probe : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/enc-probe-XXXXXX";
    // A fresh folder for each test keeps a report stored by one test from being read by another.
    // mkdtemp fills in the X's in place, so the template has to be a writable array.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    context_.data_dir = dir_;
    context_.wished_size = [] { return Size{1920, 1080}; };
    // A constant key makes a second probe in the same test look like the same machine, which is
    // what lets it use the stored report.
    context_.key = [] { return std::optional<std::string>("K"); };
    context_.run_inventory = [this] {
      ++inventories_;
      return two_codecs();
    };
    context_.timer = [this](VideoCodec codec, Size size) -> std::uint64_t {
      timed_.emplace_back(codec, size);
      // The timing is the picture's height, so a result shows which size it belongs to: 960x540
      // would give 540. HEVC at width 1280 is the single failure, which shows that the ladder goes
      // on after it.
      return size.first == 1280 && codec == VideoCodec::hevc ? kFailedTiming : size.second;
    };
    context_.reports = &reports_;
    context_.log = [this](std::string_view level, std::string_view text) {
      logs_.emplace_back(std::string(level), std::string(text));
    };
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
  ProbeContext context_;
  ProcessReports reports_;
  int inventories_ = 0;
  std::vector<std::pair<VideoCodec, Size>> timed_;
  std::vector<std::pair<std::string, std::string>> logs_;
};

TEST_F(Probe, TimesHevcThenH264DownTheLadderAndAFailedSizeGetsTheLargestValue) {
  const ProbeResult r = probe(context_);
  EXPECT_FALSE(r.from_file);
  EXPECT_TRUE(r.wrote);
  // Two codecs at four sizes each: HEVC fills entries 0 to 3 and H.264 entries 4 to 7. Entries 1
  // and 5 are therefore the same size, failed for one codec and timed as 720 for the other.
  ASSERT_EQ(r.report.timings.size(), 8u);
  EXPECT_EQ(r.report.timings[0].codec, VideoCodec::hevc);
  EXPECT_EQ(r.report.timings[1].p95_us, kFailedTiming);  // hevc at 1280x720
  EXPECT_EQ(r.report.timings[2].p95_us, 540u);            // the next size is still timed
  EXPECT_EQ(r.report.timings[4].codec, VideoCodec::h264);
  EXPECT_EQ(r.report.timings[5].p95_us, 720u);
  EXPECT_EQ(r.choice.codec_order, (std::vector<VideoCodec>{VideoCodec::hevc, VideoCodec::h264}));
  ASSERT_TRUE(reports_.summary());
  EXPECT_EQ(reports_.summary()->chosen, "libavcodec");
  EXPECT_EQ(reports_.summary()->why, "first_passed");
  EXPECT_TRUE(reports_.reports().empty());
  ASSERT_FALSE(logs_.empty());
  EXPECT_EQ(logs_.back().first, "info");
  EXPECT_TRUE(logs_.back().second.starts_with(R"({"codecs":[)")) << logs_.back().second;
}

TEST_F(Probe, TheSecondStartUsesTheStoredReportAndWritesNoFile) {
  ASSERT_TRUE(probe(context_).wrote);
  const auto written = std::filesystem::last_write_time(dir_ / "encoders.json");
  const ProbeResult second = probe(context_);
  EXPECT_TRUE(second.from_file);
  EXPECT_FALSE(second.wrote);
  // Both counts still stand where the first probe left them, so the second one neither took an
  // inventory nor timed a size.
  EXPECT_EQ(inventories_, 1);
  EXPECT_EQ(timed_.size(), 8u);
  EXPECT_EQ(std::filesystem::last_write_time(dir_ / "encoders.json"), written);
  EXPECT_EQ(second.report.timings.size(), 8u);
}

TEST_F(Probe, ACorruptFileOrAnotherMachineLeadsToANewProbe) {
  // Three inventories are expected by the end: this first probe, one after the file is cut off in
  // the middle of its JSON, and one after the machine key no longer matches the stored one.
  ASSERT_TRUE(probe(context_).wrote);
  { std::ofstream(dir_ / "encoders.json") << "{\"format\":1,"; }
  EXPECT_TRUE(probe(context_).wrote);
  context_.key = [] { return std::optional<std::string>("another machine"); };
  EXPECT_FALSE(probe(context_).from_file);
  EXPECT_EQ(inventories_, 3);
}

TEST_F(Probe, WithoutAMachineKeyTheFileIsNeitherReadNorWritten) {
  // Without a key a stored report could not be tied to this machine, so the probe must work
  // without the file in both directions.
  context_.key = [] { return std::optional<std::string>(); };
  EXPECT_FALSE(probe(context_).wrote);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "encoders.json"));
}

TEST_F(Probe, AWriteFailureIsAWarningAndChangesNothingElse) {
  FailingWriter writer;
  // The context keeps a plain pointer, so the writer has to outlive the call to probe().
  context_.writer = &writer;
  const ProbeResult r = probe(context_);
  EXPECT_FALSE(r.wrote);
  EXPECT_EQ(r.choice.codec_order.size(), 2u);
  // The warning comes first and at least one more line follows it, so the probe went on after the
  // failed write.
  ASSERT_GE(logs_.size(), 2u);
  EXPECT_EQ(logs_[0], (std::pair<std::string, std::string>{"warn", "encoders.json: No space left on device"}));
}

TEST_F(Probe, NothingFoundIsReportedAsNoEncoderAndStillWritten) {
  context_.run_inventory = [] { return EncoderReport{}; };
  const ProbeResult r = probe(context_);
  EXPECT_TRUE(r.wrote);
  EXPECT_TRUE(r.report.timings.empty());
  // With no codec found the order falls back to H.264 alone rather than being empty, and the empty
  // report is stored like any other.
  EXPECT_EQ(r.choice.codec_order, std::vector<VideoCodec>{VideoCodec::h264});
  EXPECT_EQ(reports_.summary()->why, "none_passed");
  EXPECT_EQ(reports_.summary()->chosen, "");
  EXPECT_EQ(reports_.reports(), (std::vector<std::pair<std::string, std::string>>{{"encoder_probe", "no_encoder"}}));
}

TEST_F(Probe, SilencedReportsKeepTheEarlierSummary) {
  // Silencing stops the summary from being stored. None was stored before, so it must still be
  // absent after a full probe.
  reports_.set_silenced(true);
  probe(context_);
  EXPECT_FALSE(reports_.summary());
}

TEST(ProbeSummary, AttemptsCausesAndTheLimitOf24) {
  EncoderReport r;
  r.codecs = {CodecEntry{1920, 1080, 1, VideoCodec::h264, false, false, false, false, true, Backend::software}};
  // Equal failures are not merged: two backend rows, one passed codec and 30 failed ones would
  // make 33 rows, which the limit cuts to 24. Backend rows come first, then codec rows, so the cut
  // falls on the repeated failures.
  for (int i = 0; i < 30; ++i) r.failures.push_back(FailureEntry{Backend::nvenc, VideoCodec::hevc, "session hung"});
  auto [summary, cause] = summarize(r);
  EXPECT_EQ(summary.why, "software_only");
  ASSERT_EQ(summary.tried.size(), kMaxAttempts);
  EXPECT_EQ(summary.tried[0], (Attempt{"software", std::nullopt, "passed"}));
  EXPECT_EQ(summary.tried[1], (Attempt{"nvenc", std::nullopt, "failed"}));
  EXPECT_EQ(summary.tried[2], (Attempt{"software", "h264", "passed"}));
  // The outcome is drawn from the failure's text: "session hung" becomes "hung" here, while the
  // backend's own row just says "failed".
  EXPECT_EQ(summary.tried[3], (Attempt{"nvenc", "hevc", "hung"}));
  EXPECT_EQ(cause, "backend_hung");

  struct Case {
    EncoderReport report;
    std::optional<std::string> cause;
  };
  // This report has no codecs either, so the case also fixes the order of causes: forced_missing
  // wins over no_encoder.
  EncoderReport forced;
  forced.forced_missing = "amf";
  EncoderReport h264_failed;
  h264_failed.codecs = {CodecEntry{1920, 1080, 1, VideoCodec::hevc, false, false, false, false, true, Backend::nvenc}};
  h264_failed.failures = {FailureEntry{Backend::nvenc, VideoCodec::h264, "refused"}};
  // Keeps the failed hardware H.264 and adds a crash, so backend_crashed must win over
  // hardware_h264_failed.
  EncoderReport crashed = h264_failed;
  crashed.failures.push_back(FailureEntry{Backend::amdvce, VideoCodec::av1, "backend crashed"});
  EncoderReport fine;
  fine.codecs = {CodecEntry{1920, 1080, 1, VideoCodec::h264, false, false, false, false, true, Backend::libavcodec}};
  const Case cases[] = {{forced, "forced_missing"},
                        {EncoderReport{}, "no_encoder"},
                        {h264_failed, "hardware_h264_failed"},
                        {crashed, "backend_crashed"},
                        {fine, std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(summarize(c.report).second, c.cause);
}

// Accepts H.264, takes HEVC when told to and refuses AV1. caps() stamps its entry as nvenc
// whatever kind() says, so a test can see that the inventory replaces that field with the backend
// it asked.
struct FakeBackend final : EncoderBackend {
  FakeBackend(Backend b, bool hevc) : backend(b), takes_hevc(hevc) {}
  Backend backend;
  bool takes_hevc;
  Backend kind() const override { return backend; }
  std::expected<CodecEntry, std::string> caps(VideoCodec codec) const override {
    if (codec == VideoCodec::av1 || (codec == VideoCodec::hevc && !takes_hevc)) return std::unexpected(std::string("no"));
    return CodecEntry{1920, 1080, 1, codec, false, false, false, false, true, Backend::nvenc};
  }
};

TEST(Inventory, ForcedNamesOfMissingBackendsGiveAnEmptyReport) {
  FakeBackend system(Backend::libavcodec, true);
  // A known name whose backend is not in the list yields nothing, although the backend given here
  // could encode two codecs. Spaces around the name are trimmed before it is reported.
  for (const char* name : {"amf", " amf ", "nvenc", "mediafoundation"}) {
    const EncoderReport r = inventory(name, {&system});
    EXPECT_TRUE(r.codecs.empty() && r.failures.empty()) << name;
    EXPECT_EQ(r.forced_missing, std::string(name) == " amf " ? "amf" : name) << name;
  }
  // These names do not restrict the inventory: case matters, so "AMF" is not "amf", and an unknown
  // name is ignored. The usual H.264 and HEVC entries come back.
  for (const char* name : {"", "AMF", "foo", "libavcodec", "videotoolbox"}) {
    const EncoderReport r = inventory(name, {&system});
    EXPECT_FALSE(r.forced_missing) << name;
    EXPECT_EQ(r.codecs.size(), 2u) << name;
  }
}

TEST(Inventory, FirstAcceptingBackendListsTheCodecOthersAreAlternates) {
  FakeBackend first(Backend::libavcodec, false);
  FakeBackend second(Backend::software, true);
  // H.264 is accepted by both, so the first in the list gets the entry and the second becomes an
  // alternate. HEVC is refused by the first and passes to the second, leaving one failure beside
  // its entry.
  const EncoderReport r = inventory("", {&first, &second});
  ASSERT_EQ(r.codecs.size(), 2u);
  EXPECT_EQ(r.codecs[0].backend, Backend::libavcodec);  // the backend is the asking backend's
  EXPECT_EQ(r.codecs[1].codec, VideoCodec::hevc);
  EXPECT_EQ(r.codecs[1].backend, Backend::software);
  ASSERT_EQ(r.alternates.size(), 1u);
  EXPECT_EQ(r.alternates[0].codec, VideoCodec::h264);
  EXPECT_EQ(r.failures.size(), 3u);  // hevc on the first, av1 on both
}

// The real inventory on this system: H.264 and HEVC (with Main10) on libavcodec, AV1 refused.
TEST(Inventory, ThisSystemEncodesH264AndHevc) {
  // Called without a list, inventory() uses its own backends. This test does not skip, so it fails
  // on a machine whose libavcodec lacks either encoder.
  const EncoderReport r = inventory("");
  ASSERT_EQ(r.codecs.size(), 2u);
  EXPECT_EQ(r.codecs[0], (CodecEntry{4096, 2160, 1, VideoCodec::h264, false, false, false, false, true, Backend::libavcodec}));
  EXPECT_EQ(r.codecs[1], (CodecEntry{8192, 4320, 1, VideoCodec::hevc, true, false, false, false, true, Backend::libavcodec}));
  ASSERT_EQ(r.failures.size(), 1u);
  EXPECT_EQ(r.failures[0].why, "unsupported encoder configuration: libavcodec encoder: av1");
}

// One real size timed on this system's encoder and the test pattern.
TEST(Inventory, ARealSizeIsTimed) {
  const std::uint64_t p = time_size(VideoCodec::h264, Size{640, 360});
  // A real duration differs between machines, so the bounds are wide: at least one microsecond and
  // under one second.
  EXPECT_GE(p, 1u);
  EXPECT_LT(p, 1'000'000u);
  EXPECT_EQ(time_size(VideoCodec::h264, Size{32, 18}), kFailedTiming);  // narrower than the pattern can be
}

}  // namespace
}  // namespace brindlet_enc_vt::encoders
