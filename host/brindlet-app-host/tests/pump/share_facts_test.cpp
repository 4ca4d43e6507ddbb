// The facts phases: the share state's precedence, the encoder record, and the one
// comparison with the model that leaves an idle host without model traffic.
#include "pump/doubles.hpp"

#include "brindlet_app_host/program/encoder_plan.hpp"

#include <brindlet_enc_vt/encoders.hpp>
#include <gtest/gtest.h>

namespace brindlet_app_host::pump {
namespace {

using test_doubles::Bench;

// The inputs are tried from strongest to weakest. The early cases also set the weaker inputs, so
// each shows that its own input wins and not merely that it works alone.
TEST(ShareStateOrder, NoneThenShareEndedThenFailureThenBlockedCodeThenLive) {
  // The two failures differ only in their last field. That alone decides between a failed share,
  // which carries the code and the text, and a paused one whose reason is not_capturable.
  const ShareFailure display_failure{"capture: lost", "capture_failed", kNotAWindow};
  const ShareFailure window_failure{"capture: lost", "capture_failed", kWindowThere};
  const std::uint8_t minimised = 0x10, hidden = 0x21, protected_code = 0x12, closed = 0x13, secured = 0x14;
  struct Case {
    const char* what;
    ShareInputs in;
    ShareState out;
  };
  // A blocked code is judged by both of its halves: 0x32 ends in the same digit as the protected
  // window's 0x12 and still counts as live. The secured desktop, 0x14, stays live too, and so does
  // a share with no code at all.
  const std::vector<Case> cases{
      {"nothing shared beats all", {false, 1, &display_failure, protected_code}, ShareState::none()},
      {"share ended beats a failure", {true, 1, &display_failure, protected_code},
       ShareState::paused(PauseReason::minimized)},
      {"a display failure", {true, kNoShareEnded, &display_failure, protected_code},
       ShareState::failed("capture_failed", "capture: lost")},
      {"a window failure", {true, kNoShareEnded, &window_failure, protected_code},
       ShareState::paused(PauseReason::not_capturable)},
      {"minimised", {true, kNoShareEnded, nullptr, minimised}, ShareState::paused(PauseReason::minimized)},
      {"hidden", {true, kNoShareEnded, nullptr, hidden}, ShareState::paused(PauseReason::minimized)},
      {"closed", {true, kNoShareEnded, nullptr, closed}, ShareState::paused(PauseReason::app_closed)},
      {"protected", {true, kNoShareEnded, nullptr, protected_code}, ShareState::protected_window()},
      {"the secured desktop", {true, kNoShareEnded, nullptr, secured}, ShareState::live()},
      {"capturing", {true, kNoShareEnded, nullptr, 1}, ShareState::live()},
      {"a high nibble of 3", {true, kNoShareEnded, nullptr, 0x32}, ShareState::live()},
      {"no capture", {true, kNoShareEnded, nullptr, std::nullopt}, ShareState::live()},
  };
  for (const Case& c : cases) EXPECT_EQ(compute_share_state(c.in), c.out) << c.what;
}

// The record starts from the plan's first encoder entry and is then corrected by what happened
// when encoders were really opened.
TEST(EncoderFacts, TheRecordFollowsThePlanAndTheOutcomes) {
  PicturePlan plan = PicturePlan::fallback(1920, 1080);
  plan.probe_pending = false;
  // The first number listed for the codec names the backend: 3 comes out as software here, and 4
  // as libavcodec in the idle pass test below.
  plan.tiers.encoder_entries = {{brindlet_pipeline::TierCodec::h264, {3, 0}}};
  plan.gpu_name = "llvmpipe";
  auto e = encoder_record(plan, {});
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, (Encoder{"software", "h264", "llvmpipe", false, std::nullopt, false}));

  plan.choice_note = "from the list";
  // Of these two outcomes, the one for nvenc shapes the record: the backend changes from software
  // to nvenc and hardware becomes true. Its note follows the plan's own after a semicolon, while
  // "hevc broke" is left out.
  e = encoder_record(plan, {{2, 1, "hevc broke"}, {1, 0, "the GPU refused"}});
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, (Encoder{"nvenc", "h264", "llvmpipe", true, "from the list; the GPU refused", false}));

  // An empty entry list has two meanings. With the probe finished there is no encoder to name, so
  // there is no record; with the probe still pending there is a record with an empty backend,
  // marked as checking.
  plan.tiers.encoder_entries.clear();
  EXPECT_FALSE(encoder_record(plan, {}));
  plan.probe_pending = true;
  e = encoder_record(plan, {});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->backend, "");
  EXPECT_FALSE(e->hardware);
  EXPECT_TRUE(e->checking);
}

// The record names what the encoder choice put first, in the probe's own words: on
// this system the probe finds libavcodec's libx264 and libx265, which encode on
// the processor, so the fact says libavcodec and not hardware.
TEST(EncoderFacts, TheRecordNamesTheBackendAndCodecTheProbeChose) {
  namespace enc = brindlet_enc_vt::encoders;
  using enc::Backend;
  using brindlet_enc_vt::VideoCodec;
  // Each entry allows 4096 by 2160, more than the 1920 by 1080 asked for below, so the size does
  // not decide the choice.
  const auto entry = [](VideoCodec codec, Backend backend) {
    enc::CodecEntry e;
    e.w = 4096;
    e.h = 2160;
    e.codec = codec;
    e.backend = backend;
    return e;
  };
  struct Case {
    const char* what;
    enc::EncoderReport report;
    const char* backend;
    const char* codec;
    bool hardware;
  };
  // Where both codecs are listed, h264 comes first in the report and hevc is still chosen, so the
  // order of the report does not decide.
  const std::vector<Case> cases{
      {"libx264 and libx265 through libavcodec",
       {{entry(VideoCodec::h264, Backend::libavcodec), entry(VideoCodec::hevc, Backend::libavcodec)}, {}, {}, {}, {}, {}},
       "libavcodec", "hevc", false},
      {"libx264 alone", {{entry(VideoCodec::h264, Backend::libavcodec)}, {}, {}, {}, {}, {}}, "libavcodec", "h264",
       false},
      {"the software encoder", {{entry(VideoCodec::h264, Backend::software)}, {}, {}, {}, {}, {}}, "software", "h264",
       false},
      {"a GPU's encoder",
       {{entry(VideoCodec::h264, Backend::nvenc), entry(VideoCodec::hevc, Backend::nvenc)}, {}, {}, {}, {}, {}},
       "nvenc", "hevc", true},
      {"Quick Sync", {{entry(VideoCodec::h264, Backend::quicksync)}, {}, {}, {}, {}, {}}, "quicksync", "h264", true},
  };
  for (const Case& c : cases) {
    // Goes the whole way from the probe's report through the choice and the plan to the record. No
    // outcomes are passed, so the names come from the choice alone.
    const PicturePlan plan = plan_from_choice(enc::choose_encoder(c.report, 1920, 1080), 1920, 1080);
    const auto e = encoder_record(plan, {});
    ASSERT_TRUE(e) << c.what;
    EXPECT_EQ(e->backend, c.backend) << c.what;
    EXPECT_EQ(e->codec, c.codec) << c.what;
    EXPECT_EQ(e->hardware, c.hardware) << c.what;
    EXPECT_FALSE(e->checking) << c.what;
  }
}

// The log line for share.encoder is built from this text, and the idle pass test matches its
// beginning, so a changed field name or order shows up there too. Quotes inside a note are
// escaped.
TEST(EncoderFacts, DescribeNamesTheRecordAndItsSixFields) {
  EXPECT_EQ(describe_option(std::nullopt), "None");
  EXPECT_EQ(describe_option(Encoder{"nvenc", "h264", "", true, "a \"note\"", false}),
            "Some(Encoder { backend: \"nvenc\", codec: \"h264\", gpu: \"\", hardware: true, "
            "fallback: Some(\"a \\\"note\\\"\"), checking: false })");
}

// The first pass fills the model, and its refresh count becomes the baseline. From then on a pass
// may refresh only if a fact differs from what the model already holds.
TEST(PumpFacts, AnIdlePassWritesNoPatchAndTheEncoderIsLoggedOnlyOnAChange) {
  Bench b;
  test_doubles::LogCapture encoders("encoders");
  b.plan.plan = PicturePlan::fallback(1920, 1080);
  b.plan.plan.tiers.encoder_entries = {{brindlet_pipeline::TierCodec::h264, {4}}};
  platform::SourceInfo shared;
  shared.entry.id = "display:1";
  // Without a shared source the share state would be none, and the blocked code set further down
  // would have no effect on it.
  b.state.record.shared = shared;
  Pass pass(b.context());
  pass.run_pass();
  const int refreshes = b.model.refreshes;
  EXPECT_GE(refreshes, 1);
  EXPECT_EQ(b.model.facts_.share_state, ShareState::live());
  EXPECT_EQ(encoders.count("share.encoder: Some(Encoder { backend: \"libavcodec\", codec: \"h264\", gpu: \"\", "
                           "hardware: false"),
            1u);

  pass.run_pass();
  pass.run_pass();
  EXPECT_EQ(b.model.refreshes, refreshes);
  EXPECT_EQ(encoders.lines().size(), 1u);

  // A change of the share state alone writes, without an encoder line.
  b.blocked = 0x10;
  pass.run_pass();
  // Exactly one more refresh: the changed state is written once, and the encoder record, being the
  // same as before, adds no line.
  EXPECT_EQ(b.model.refreshes, refreshes + 1);
  EXPECT_EQ(b.model.facts_.share_state, ShareState::paused(PauseReason::minimized));
  EXPECT_EQ(encoders.lines().size(), 1u);

  // A new encoder outcome is logged once.
  {
    std::lock_guard lock(b.outcomes.mutex);
    // This outcome turns the backend from libavcodec into nvenc. Of the two passes that follow,
    // the first logs the change and the second finds nothing new, which leaves two lines in all.
    b.outcomes.list.push_back({1, 0, std::nullopt});
  }
  pass.run_pass();
  pass.run_pass();
  EXPECT_EQ(encoders.count("share.encoder: Some(Encoder { backend: \"nvenc\""), 1u);
  EXPECT_EQ(encoders.lines().size(), 2u);
}

TEST(PumpFacts, ReceivingSourceAnswerAndKeptOutReachTheModel) {
  Bench b;
  b.tracks.receiving = true;
  b.state.record.sessions = {4, 2};
  b.state.record.watchers_set = true;
  b.os.blocked.tag = 2;
  b.state.record.exclusion = 1;
  b.model.facts_.people = 1;  // the sign shows, and its windows could not be kept out
  b.os.exclude_answer = 2;
  Pass pass(b.context());
  pass.run_pass();
  EXPECT_TRUE(b.model.facts_.receiving);
  // The sessions were given as 4, 2 and are asked about in ascending order.
  EXPECT_EQ(b.tracks.asked_sessions, (std::vector<std::uint64_t>{2, 4}));
  EXPECT_EQ(b.model.facts_.source_answer, 2);
  EXPECT_EQ(b.model.facts_.kept_out, 2);  // failed beats supported while the sign shows

  b.model.facts_.people = 0;  // the sign hides: the exclusion alone
  b.state.record.watchers_set = false;  // not asked
  pass.run_pass();
  // The platform would still answer 2 to both questions. With the sign hidden its answer no longer
  // counts, so the exclusion's own 1 remains, and with watchers_set off the blocked tag is not
  // consulted, so the source answer goes back to 1.
  EXPECT_EQ(b.model.facts_.kept_out, 1);
  EXPECT_EQ(b.model.facts_.source_answer, 1);
}

}  // namespace
}  // namespace brindlet_app_host::pump
