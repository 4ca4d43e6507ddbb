// The encoder probe the run starts: only while the plan waits for it, on its own
// thread named "encoder-probe", its choice put into the plan; a thread that
// cannot start is a warning and nothing more.
#include "brindlet_app_host/run/encoder_probe.hpp"

#include <brindlet_reports/filing.hpp>
#include <gtest/gtest.h>

#include <pthread.h>

#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>

namespace {

using namespace brindlet_app_host;
namespace enc = brindlet_enc_vt::encoders;
using brindlet_pipeline::TierCodec;

// What the stand-in probe was asked and on which thread it ran.
struct ProbeSeen {
  int calls = 0;
  std::string thread;
  std::filesystem::path data_dir;
  enc::Size wished{};
};

// A probe that finds HEVC first, then H.264, both up to 4096×2160.
run::EncoderProbeInputs inputs_over(std::shared_ptr<PlanCell> plan, ProbeSeen& seen, int& changes) {
  run::EncoderProbeInputs in;
  in.plan = std::move(plan);
  in.data_folder = "/data/folder";
  in.probe = [&seen](const enc::ProbeContext& context) {
    ++seen.calls;
    char name[16] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    seen.thread = name;
    seen.data_dir = context.data_dir;
    seen.wished = context.wished_size();
    enc::ProbeResult result;
    result.choice.codec_order = {TierCodec::hevc, TierCodec::h264};
    result.choice.codec_limits = {{TierCodec::hevc, 4096, 2160}, {TierCodec::h264, 4096, 2160}};
    result.choice.note = "software only";
    return result;
  };
  in.plan_changed = [&changes] { ++changes; };
  return in;
}

// Runs the job on a thread the test joins.
void start_and_join(std::function<void()> job) { std::thread(std::move(job)).join(); }

std::shared_ptr<PlanCell> plan_cell(bool pending) {
  auto cell = std::make_shared<PlanCell>();
  cell->plan = PicturePlan::fallback(2560, 1440);
  cell->plan.probe_pending = pending;
  cell->plan.source_hz = 120;
  return cell;
}

TEST(EncoderProbe, RunsOnItsOwnThreadAndPutsItsChoiceIntoThePlan) {
  auto cell = plan_cell(true);
  ProbeSeen seen;
  int changes = 0;
  EXPECT_EQ(run::start_encoder_probe(inputs_over(cell, seen, changes), start_and_join), run::ProbeStart::started);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.thread, "encoder-probe");
  EXPECT_EQ(seen.data_dir, "/data/folder");
  EXPECT_EQ(seen.wished, (enc::Size{2560, 1440}));
  EXPECT_EQ(changes, 1);
  std::shared_lock lock(cell->mutex);
  const auto& plan = cell->plan;
  EXPECT_FALSE(plan.probe_pending);
  EXPECT_EQ(plan.tiers.default_codec, TierCodec::hevc);
  EXPECT_EQ(plan.tiers.codec_order, (std::vector{TierCodec::hevc, TierCodec::h264}));
  EXPECT_EQ(plan.choice_note, "software only");
  // What the source and the user set stays.
  EXPECT_EQ(plan.source_hz, 120u);
  EXPECT_EQ(plan.tiers.source_width, 2560u);
  EXPECT_EQ(plan.tiers.source_height, 1440u);
}

TEST(EncoderProbe, ItsChoiceGoesIntoTheReportsEncoderSlot) {
  auto cell = plan_cell(true);
  ProbeSeen seen;
  int changes = 0;
  auto in = inputs_over(cell, seen, changes);
  const auto choose = in.probe;
  // Like the encoders' probe: the summary is handed to the reports it is given.
  in.probe = [choose](const enc::ProbeContext& context) {
    if (context.reports == nullptr) throw std::logic_error("the probe is given no reports");
    context.reports->set_encoder_summary(enc::EncoderSummary{
        "software", "software_only", {enc::Attempt{"software", std::nullopt, "passed"}, {"software", "h264", "passed"}}});
    return choose(context);
  };
  EXPECT_EQ(brindlet_reports::encoder_facts(), std::nullopt);
  EXPECT_EQ(run::start_encoder_probe(in, start_and_join), run::ProbeStart::started);
  const brindlet_reports::Encoder want{
      "software", "software_only", {{"software", "any", "passed"}, {"software", "h264", "passed"}}};
  EXPECT_EQ(brindlet_reports::encoder_facts(), want);
}

TEST(EncoderProbe, NotStartedWhenNothingIsLeftToProbe) {
  auto cell = plan_cell(false);
  const PicturePlan before = cell->plan;
  ProbeSeen seen;
  int changes = 0;
  int started = 0;
  const auto outcome = run::start_encoder_probe(inputs_over(cell, seen, changes), [&](std::function<void()> job) {
    ++started;
    job();
  });
  EXPECT_EQ(outcome, run::ProbeStart::not_due);
  EXPECT_EQ(started, 0);
  EXPECT_EQ(seen.calls, 0);
  EXPECT_EQ(changes, 0);
  EXPECT_TRUE(cell->plan == before);
}

TEST(EncoderProbe, AThreadThatCannotStartIsAWarningAndThePlanStays) {
  auto cell = plan_cell(true);
  const PicturePlan before = cell->plan;
  ProbeSeen seen;
  int changes = 0;
  const std::system_error refusal(std::make_error_code(std::errc::resource_unavailable_try_again));
  std::vector<std::string> warnings;
  const auto outcome = run::start_encoder_probe(
      inputs_over(cell, seen, changes), [&](std::function<void()>) { throw refusal; },
      [&](const std::string& text) { warnings.push_back(text); });
  EXPECT_EQ(outcome, run::ProbeStart::not_started);
  EXPECT_EQ(warnings, (std::vector<std::string>{std::string("the encoder probe did not start: ") + refusal.what()}));
  EXPECT_EQ(seen.calls, 0);
  EXPECT_EQ(changes, 0);
  EXPECT_TRUE(cell->plan == before);
}

}  // namespace
