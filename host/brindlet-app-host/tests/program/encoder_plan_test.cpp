/*
 * Checks how the encoder is chosen at program start: results stored under this machine's key
 * decide the codecs and their limits, and otherwise H.264 is the fallback with a probe still to
 * run. Each test gets its own scratch folder, where `store` must write `encoders.json` before
 * `encoders_at_start` reads it. The expected plan comes from calling `choose_encoder` directly on
 * the same report, so a difference means the results changed on their way through the file.
 */
#include "brindlet_app_host/program/encoder_plan.hpp"

#include "entry/scratch.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <tuple>

namespace brindlet_app_host {
namespace {

namespace enc = brindlet_enc_vt::encoders;
namespace bp = brindlet_pipeline;

// (codec, width, height) of each limit.
std::vector<std::tuple<bp::TierCodec, std::uint32_t, std::uint32_t>> limits(const std::vector<bp::CodecLimit>& in) {
  // Tuples compare field by field and print their values when a check fails.
  std::vector<std::tuple<bp::TierCodec, std::uint32_t, std::uint32_t>> out;
  for (const auto& l : in) out.emplace_back(l.codec, l.max_width, l.max_height);
  return out;
}

enc::EncoderReport hevc_and_h264() {
  enc::EncoderReport report;
  enc::CodecEntry hevc;
  hevc.codec = bp::TierCodec::hevc;
  hevc.w = 8192;
  hevc.h = 4320;
  hevc.backend = enc::Backend::libavcodec;
  enc::CodecEntry h264;
  h264.codec = bp::TierCodec::h264;
  h264.w = 4096;
  h264.h = 2160;
  h264.backend = enc::Backend::libavcodec;
  report.codecs = {hevc, h264};
  return report;
}

class EncoderStartTest : public ::testing::Test {
 protected:
  void SetUp() override { dir = entry_test::make_scratch("brindlet-encoders"); }
  void TearDown() override { std::filesystem::remove_all(dir); }
  // The stream is a temporary, closed at the end of the statement, so the file is complete when
  // this returns.
  void store(std::string_view key, const enc::EncoderReport& report) const {
    std::ofstream(dir / "encoders.json") << enc::file_text(report, key);
  }
  std::filesystem::path dir;
};

TEST_F(EncoderStartTest, StoredResultsForThisMachineChooseTheEncoder) {
  store("machine-a", hevc_and_h264());
  const auto start = encoders_at_start(dir, std::string("machine-a"), 2560, 1440);
  // An ASSERT, because the text is dereferenced further down.
  ASSERT_TRUE(start.report_text.has_value()) << "the encoders are known";
  EXPECT_FALSE(start.plan.probe_pending);
  const auto expected = enc::choose_encoder(hevc_and_h264(), 2560, 1440);
  EXPECT_EQ(start.plan.tiers.codec_order, expected.codec_order);
  EXPECT_EQ(start.plan.tiers.default_codec, expected.codec_order.front());
  EXPECT_EQ(limits(start.plan.tiers.codec_limits), limits(expected.codec_limits));
  EXPECT_EQ(start.plan.picture_size(), (std::pair<std::uint32_t, std::uint32_t>{2560, 1440}));
  EXPECT_EQ(*start.report_text, enc::report_json(hevc_and_h264()).dump());
}

TEST_F(EncoderStartTest, WithoutResultsForThisMachineTheFallbackIsProbedLater) {
  struct Case {
    const char* what;
    std::optional<std::string> stored_key;
    std::optional<std::string> key;
  };
  // The three ways to have no usable results. In the last one a file exists, but with no key of
  // its own the machine cannot claim it.
  const std::vector<Case> cases = {
      {"no file", std::nullopt, std::string("machine-a")},
      {"another machine's results", std::string("machine-b"), std::string("machine-a")},
      {"no key for this machine", std::string("machine-a"), std::nullopt},
  };
  for (const auto& c : cases) {
    // The cases share one folder, so the file of the case before has to go. Removing a file that
    // is not there is no error.
    std::filesystem::remove(dir / "encoders.json");
    if (c.stored_key) store(*c.stored_key, hevc_and_h264());
    const auto start = encoders_at_start(dir, c.key, 2560, 1440);
    EXPECT_FALSE(start.report_text.has_value()) << c.what;
    EXPECT_TRUE(start.plan.probe_pending) << c.what;
    EXPECT_EQ(start.plan.tiers.default_codec, bp::TierCodec::h264) << c.what;
    EXPECT_EQ(limits(start.plan.tiers.codec_limits), limits({bp::CodecLimit{bp::TierCodec::h264, 4096, 2160}}))
        << c.what;
  }
}

}  // namespace
}  // namespace brindlet_app_host
