// The sound chain on the real worker loop, with a scripted source and libopus
// behind a recording encoder: the controls it applies, what a build picks, its
// failures and their texts, the idle pipeline and a new configuration mid-run.
#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <thread>

#include "brindlet_pipeline/sound_chain.hpp"
#include "support/eventually.hpp"
#include "support/manual_clock.hpp"

namespace brindlet_pipeline {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::ManualClock;

/// What the doubles saw, shared with the test (the chain owns the doubles).
struct Log {
  // One test runs the worker on a second thread, so the doubles take this lock for their notes.
  // Tests that call run on their own thread read the fields without it once run has returned.
  std::mutex lock;
  std::vector<SourceChoice> sources;
  int encoders = 0;
  int reads = 0;
  // Holds refused rates too, because the encoder double notes the request whatever libopus
  // answers.
  std::vector<std::uint32_t> bitrates_asked;
  std::vector<EncoderSettings> settings_after;  ///< after every setter call
  // Sizes in bytes of the packets made, in encoding order; a failed encode adds nothing.
  std::vector<std::size_t> packets;
};

// A source that gives `blocks` tone blocks at once (or blocks of `format`), then
// stops the pipeline; `on_read` runs before each read with the read's number.
class SoundChainScriptedSource final : public AudioSource {
 public:
  SoundChainScriptedSource(Runner& runner, std::shared_ptr<Log> log, int blocks, AudioFormat format,
                 std::function<void(Runner&, int)> on_read)
      : runner_(runner), log_(std::move(log)), left_(blocks), format_(format), on_read_(std::move(on_read)),
        tone_(runner.config().clock) {}
  // Counts the read, runs the hook, then hands out a tone block or ends the run. With blocks = 5,
  // reads one to five give sound; the sixth asks the runner to stop and returns an empty optional,
  // which means no block rather than an error, so the run can end as Stopped.
  std::expected<std::optional<AudioBlock>, AudioError> read(std::chrono::nanoseconds timeout) override {
    int n = 0;
    {
      // The lock ends with this scope, before the hook runs: std::mutex is not recursive, so a
      // hook that looked at the log would deadlock under it.
      std::lock_guard g(log_->lock);
      n = ++log_->reads;
    }
    if (on_read_) on_read_(runner_, n);
    if (left_-- <= 0) {
      runner_.request_stop();
      return std::nullopt;
    }
    auto block = tone_.read(timeout);
    // Changes the label and the length, not the sound itself. The tone's block has 960 samples, so
    // a mono format of 480 frames keeps the first 1 × 480. A format needing more samples than the
    // block holds would break the precondition of span::first.
    if (block && *block && !((*block)->format == format_)) {
      (*block)->format = format_;
      (*block)->samples = (*block)->samples.first(std::size_t{format_.channels} * format_.block_frames);
    }
    return block;
  }
  AudioFormat format() const override { return format_; }

 private:
  Runner& runner_;
  std::shared_ptr<Log> log_;
  int left_;
  AudioFormat format_;
  std::function<void(Runner&, int)> on_read_;
  ToneSource tone_;
};

// libopus's encoder, with every setter call and packet noted.
class RecordingEncoder final : public SoundEncoder {
 public:
  RecordingEncoder(std::unique_ptr<SoundEncoder> real, std::shared_ptr<Log> log)
      : real_(std::move(real)), log_(std::move(log)) {}
  std::expected<std::size_t, AudioError> encode(const AudioBlock& block, std::span<std::uint8_t> out) override {
    auto n = real_->encode(block, out);
    std::lock_guard g(log_->lock);
    if (n) log_->packets.push_back(*n);
    return n;
  }
  std::size_t max_packet_bytes() const override { return real_->max_packet_bytes(); }
  EncoderSettings settings() const override { return real_->settings(); }
  // The settings are read back after the call, refused or not, so the last entry of settings_after
  // tells which rate the encoder really kept.
  std::expected<void, AudioError> set_bitrate(std::uint32_t bps) override {
    auto r = real_->set_bitrate(bps);
    std::lock_guard g(log_->lock);
    log_->bitrates_asked.push_back(bps);
    log_->settings_after.push_back(real_->settings());
    return r;
  }
  // The asked percentage is not noted; tests compare the kept one, which can be lower (150 becomes
  // 100).
  std::expected<void, AudioError> set_packet_loss(std::uint8_t percent) override {
    auto r = real_->set_packet_loss(percent);
    std::lock_guard g(log_->lock);
    log_->settings_after.push_back(real_->settings());
    return r;
  }

 private:
  std::unique_ptr<SoundEncoder> real_;
  std::shared_ptr<Log> log_;
};

// Owns everything a run needs. The factories capture this, and they read blocks, format and
// on_read when a chain is built, so a test may set those fields after construction but before run.
// For the same reason the fixture must stay where it was constructed.
struct SoundChainFixture {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(true);
  std::shared_ptr<EventChannel> events = std::make_shared<EventChannel>();
  std::shared_ptr<Runner> runner;
  std::shared_ptr<Log> log = std::make_shared<Log>();
  int blocks = 5;
  AudioFormat format = kChainFormat;
  std::function<void(Runner&, int)> on_read;
  SoundParts parts;
  std::shared_ptr<ChainKind> kind;

  // Slot 0 is set to Running by hand to stand for a live subscriber. With subscriber = false no
  // slot is live, and the worker pauses instead of reading sound.
  explicit SoundChainFixture(bool subscriber = true) {
    auto cfg = RunnerConfig::video();
    cfg.clock = clock;
    cfg.events = events;
    cfg.name = "audio1";
    cfg.ring_pictures = 8;  // nobody takes packets out of the rings here
    runner = Runner::create(cfg, RingKind::Sound);
    if (subscriber) runner->slot(0).state.store(static_cast<std::uint8_t>(SlotState::Running));
    parts.source = [this](SourceChoice choice, const std::shared_ptr<RunnerClock>&) -> std::unique_ptr<AudioSource> {
      {
        std::lock_guard g(log->lock);
        log->sources.push_back(choice);
      }
      return std::make_unique<SoundChainScriptedSource>(*runner, log, blocks, format, on_read);
    };
    parts.encoder = [this](const OpusLayout& layout,
                           std::uint32_t bps) -> std::expected<std::unique_ptr<SoundEncoder>, AudioError> {
      {
        std::lock_guard g(log->lock);
        ++log->encoders;
      }
      // A refusal by libopus goes back unchanged, so the build fails with the encoder's own error
      // and no recording wrapper is made.
      auto real = OpusSoundEncoder::create(layout, bps);
      if (!real) return std::unexpected(real.error());
      return std::make_unique<RecordingEncoder>(std::move(*real), log);
    };
    kind = sound_chain_kind(parts);
  }
  // The states were set without a real subscriber behind them, so they are cleared by hand while
  // the runner is still held.
  ~SoundChainFixture() {
    for (std::size_t i = 0; i < kSubscriberSlots; ++i) runner->slot(i).state.store(0);
  }

  // Runs one build of the chain on the calling thread and returns how it ended. Each call advances
  // the generation, so a test can run twice on one runner and keep its frame counter. The outcome
  // arrives as a Done message, which must be in the channel by the time run_worker returns, since
  // the result is dereferenced unconditionally.
  WorkerOutcome run(ChainConfig config) {
    const auto g = runner->advance_generation();
    run_worker(WorkerStart{runner, std::make_shared<WorkerToken>(), g, std::any(std::move(config)), nullptr}, *kind);
    std::optional<WorkerOutcome> outcome;
    // Waits 0 s per message and so only drains what is already queued. Messages of other kinds are
    // dropped.
    while (auto m = runner->channel().receive(*clock, 0s)) {
      if (auto* d = std::get_if<WorkerMessage::Done>(&m->value)) outcome = std::move(d->outcome);
    }
    return std::move(*outcome);
  }
};

ChainConfig config(SoundPlan::Kind plan, bool fixture_audio = false, std::uint32_t bitrate = 128000) {
  return ChainConfig{SoundPlan{plan, {}}, bitrate, fixture_audio};
}

// Gives the same "not failed" for Stopped and NeedsNewStages, so a test that cares which of them
// it got must check the variant as well.
std::string failure_text(const WorkerOutcome& outcome) {
  const auto* failed = std::get_if<WorkerOutcome::Failed>(&outcome.value);
  return failed ? failed->failure.message : "not failed";
}

// The target is in kbit/s and the encoder takes bit/s, so 64 becomes 64000. A target of 0 leaves
// the built rate alone, and 128 equals the built 128000, so neither causes a call.
TEST(SoundChain, AppliesTheRequestedBitrate) {
  struct Case {
    std::uint32_t kbps;
    std::vector<std::uint32_t> asked;
    std::uint32_t kept;
  };
  // In the last case 5,000,000 × 1000 does not fit 32 bits and is capped at 4,294,967,295. As a
  // signed 32-bit number that is -1, which libopus takes as OPUS_BITRATE_MAX, so the call
  // succeeds, unlike the 3e9 of the next test.
  for (const Case& c : {Case{0, {}, 128000}, Case{128, {}, 128000}, Case{64, {64000}, 64000},
                       Case{5'000'000, {4'294'967'295u}, 4'294'967'295u}}) {
    SoundChainFixture f;
    f.runner->target_kbps.store(c.kbps);
    auto outcome = f.run(config(SoundPlan::Kind::Tone));
    EXPECT_TRUE(std::holds_alternative<WorkerOutcome::Stopped>(outcome.value)) << failure_text(outcome);
    EXPECT_EQ(f.log->bitrates_asked, c.asked) << c.kbps << " kbit/s: asked once, then it is the bitrate applied";
    if (!f.log->settings_after.empty()) {
      EXPECT_EQ(f.log->settings_after.back().bitrate_bps, c.kept);
    }
    EXPECT_EQ(f.log->packets.size(), 5u);
    EXPECT_EQ(f.runner->frame_counter.load(), 5u);
  }
}

// The first tick applies 64000. The hook raises the target during the second read, too late for
// that tick, so block two still becomes a packet. The third tick asks for the new rate, is refused
// and ends the run, which leaves two packets.
TEST(SoundChain, ARefusedBitrateEndsTheRunAndKeepsThePreviousOne) {
  SoundChainFixture f;
  f.runner->target_kbps.store(64);
  f.on_read = [](Runner& r, int n) {
    if (n == 2) r.target_kbps.store(3'000'000);  // 3e9 bit/s: more than libopus takes
  };
  auto outcome = f.run(config(SoundPlan::Kind::Tone));
  EXPECT_EQ(failure_text(outcome), "audio encode: opus_multistream_encoder_ctl: invalid argument (-1)");
  ASSERT_EQ(f.log->bitrates_asked, (std::vector<std::uint32_t>{64000, 3'000'000'000u}));
  // This entry was written after the refused call, so it shows that the refusal did not disturb
  // the earlier rate.
  EXPECT_EQ(f.log->settings_after.back().bitrate_bps, 64000u);
  EXPECT_EQ(f.log->packets.size(), 2u);
}

// The shared value is wider than a percentage: 0x114 is 276, and its low byte 0x14 gives 20. What
// is left is then limited to 100, so 150 and 255 both end there.
TEST(SoundChain, AppliesTheLowByteOfTheLossAsExpectedLoss) {
  for (const auto& [asked, kept] : {std::pair{0u, 0}, std::pair{20u, 20}, std::pair{150u, 100}, std::pair{255u, 100},
                                   std::pair{0x114u, 20}}) {
    SoundChainFixture f;
    f.runner->fec_share.store(asked);
    auto outcome = f.run(config(SoundPlan::Kind::Tone));
    EXPECT_TRUE(std::holds_alternative<WorkerOutcome::Stopped>(outcome.value)) << failure_text(outcome);
    if (kept == 0) {
      EXPECT_TRUE(f.log->settings_after.empty()) << "0 % is what the encoder starts with";
    } else {
      ASSERT_FALSE(f.log->settings_after.empty()) << asked;
      EXPECT_EQ(f.log->settings_after.back().packet_loss, kept) << asked;
    }
  }
}

TEST(SoundChain, WithoutALiveSubscriberNothingIsReadAndTheSequenceStaysStill) {
  SoundChainFixture f(false);
  // Written on the worker thread and read here after join, so it needs no lock.
  std::optional<WorkerOutcome> outcome;
  std::thread worker([&] { outcome = f.run(config(SoundPlan::Kind::Tone)); });
  ASSERT_TRUE(eventually([&] { return f.runner->state() == RunnerState::Paused; }));
  // Paused is reached before this wait; the 30 ms give a worker that wrongly goes on reading the
  // time to show up in the log.
  std::this_thread::sleep_for(30ms);
  {
    std::lock_guard g(f.log->lock);
    EXPECT_EQ(f.log->reads, 0);
    EXPECT_TRUE(f.log->packets.empty());
  }
  EXPECT_EQ(f.runner->frame_counter.load(), 0u);
  // The stop is requested before the wake, so the paused worker finds it as soon as it looks.
  // Waking first could let it go back to waiting, and join would then hang.
  f.runner->request_stop();
  f.runner->wake_worker();
  worker.join();
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(std::holds_alternative<WorkerOutcome::Stopped>(outcome->value));
}

// The fixture flag turns System and Applications into the tone but leaves Silence as it is.
// Without the flag, the application plans are refused before a source or an encoder is made, and
// the failure is Fatal because building again would give the same answer.
TEST(SoundChain, BuildPicksTheSourceOrRefusesAnApplicationsSound) {
  struct Case {
    SoundPlan::Kind plan;
    bool fixture_audio;
    std::optional<SourceChoice> source;
  };
  using K = SoundPlan::Kind;
  for (const Case& c : {Case{K::Silence, false, SourceChoice::Silence}, Case{K::Silence, true, SourceChoice::Silence},
                       Case{K::Tone, false, SourceChoice::Tone}, Case{K::System, true, SourceChoice::Tone},
                       Case{K::System, false, SourceChoice::System}, Case{K::Application, false, std::nullopt},
                       Case{K::Applications, true, SourceChoice::Tone}, Case{K::Applications, false, std::nullopt}}) {
    SoundChainFixture f;
    f.blocks = 1;
    auto outcome = f.run(ChainConfig{SoundPlan{c.plan, {4242}}, 128000, c.fixture_audio});
    const auto label = fmt::format("{} {}", sound_plan_name(c.plan), c.fixture_audio);
    if (c.source) {
      EXPECT_EQ(f.log->sources, std::vector<SourceChoice>{*c.source}) << label;
      EXPECT_EQ(f.log->encoders, 1) << label;
      EXPECT_TRUE(std::holds_alternative<WorkerOutcome::Stopped>(outcome.value)) << failure_text(outcome);
    } else {
      EXPECT_EQ(failure_text(outcome), "build: one app's sound is captured on Windows only in this version") << label;
      EXPECT_EQ(std::get<WorkerOutcome::Failed>(outcome.value).failure.severity, Severity::Fatal);
      EXPECT_TRUE(f.log->sources.empty()) << label;
      EXPECT_EQ(f.log->encoders, 0) << label << ": no encoder made";
    }
  }
}

// Once parts.system is set, a System plan uses it and no longer calls parts.source. It is called
// before the encoder is made, so a failure there leaves the encoder count at 0 and carries the
// capture error's own severity: Rebuild for a changed endpoint, Fatal for an unsupported format.
TEST(SoundChain, TheProgramsSystemCaptureIsBuiltForSystemAndItsFailureEndsTheBuild) {
  struct Case {
    std::optional<AudioError> fails;
    std::string failure;
    Severity severity;
  };
  // The severity in the first row is a filler: it is compared only when the capture fails.
  const std::vector<Case> cases{
      {std::nullopt, "not failed", Severity::Transient},
      {AudioError{AudioError::EndpointChanged{}}, "audio capture: audio endpoint changed or was removed",
       Severity::Rebuild},
      {AudioError{AudioError::FormatNotSupported{"no capture"}}, "audio capture: audio format not supported: no capture",
       Severity::Fatal},
  };
  for (const auto& c : cases) {
    SoundChainFixture f;
    f.blocks = 1;
    int made = 0;
    f.parts.system = [&](const std::shared_ptr<RunnerClock>&) -> std::expected<std::unique_ptr<AudioSource>, AudioError> {
      ++made;
      if (c.fails) return std::unexpected(*c.fails);
      return std::make_unique<SoundChainScriptedSource>(*f.runner, f.log, f.blocks, f.format, f.on_read);
    };
    // The fixture's constructor already made a kind from parts without a system capture, so it is
    // made again from the changed parts.
    f.kind = sound_chain_kind(f.parts);
    auto outcome = f.run(config(SoundPlan::Kind::System));
    EXPECT_EQ(made, 1);
    EXPECT_TRUE(f.log->sources.empty()) << "the system's sound is not the silence of the plain parts";
    EXPECT_EQ(failure_text(outcome), c.failure);
    if (c.fails) {
      EXPECT_EQ(std::get<WorkerOutcome::Failed>(outcome.value).failure.severity, c.severity) << c.failure;
      EXPECT_EQ(f.log->encoders, 0) << "no encoder after a failed capture";
    } else {
      EXPECT_TRUE(std::holds_alternative<WorkerOutcome::Stopped>(outcome.value));
      EXPECT_EQ(f.log->encoders, 1);
    }
    // The tone of the fixture flag still wins over the system's sound.
    made = 0;
    f.run(config(SoundPlan::Kind::System, true));
    EXPECT_EQ(made, 0);
  }
}

// One format differs in rate alone and the other in channels alone. The encoder refuses the first
// block, so the frame counter never moves.
TEST(SoundChain, ABlockOfAnotherFormatEndsTheRun) {
  for (const AudioFormat format : {AudioFormat{44100, 2, 480}, AudioFormat{48000, 1, 480}}) {
    SoundChainFixture f;
    f.format = format;
    auto outcome = f.run(config(SoundPlan::Kind::Tone));
    EXPECT_EQ(failure_text(outcome), "audio encode: audio format not supported: block does not match the encoder format")
        << format.debug_text();
    EXPECT_EQ(f.runner->frame_counter.load(), 0u) << "no packet";
  }
}

// The third read posts the new settings while its round is under way. That round still encodes and
// publishes, then the run ends with NeedsNewStages, which carries the settings for the next build.
// The 100 blocks only keep the source from stopping first.
TEST(SoundChain, ANewConfigurationEndsTheRunAfterTheRoundAndIsBuiltNext) {
  SoundChainFixture f;
  f.blocks = 100;
  f.on_read = [](Runner& r, int n) {
    if (n == 3) r.set_pending_settings(std::any(config(SoundPlan::Kind::Silence)));
  };
  auto outcome = f.run(config(SoundPlan::Kind::Tone));
  auto* needs = std::get_if<WorkerOutcome::NeedsNewStages>(&outcome.value);
  ASSERT_NE(needs, nullptr) << failure_text(outcome);
  EXPECT_EQ(needs->reason, "another capture");
  EXPECT_EQ(f.log->packets.size(), 3u) << "the round that saw it still made its packet";
  EXPECT_EQ(f.runner->frame_counter.load(), 3u);

  f.on_read = nullptr;
  f.blocks = 2;
  // The frame counter lives in the runner and not in the chain, so three packets from the first
  // build and two from this one make five.
  auto next = f.run(std::any_cast<ChainConfig>(needs->settings));
  EXPECT_TRUE(std::holds_alternative<WorkerOutcome::Stopped>(next.value)) << failure_text(next);
  EXPECT_EQ(f.log->sources, (std::vector<SourceChoice>{SourceChoice::Tone, SourceChoice::Silence}));
  EXPECT_EQ(f.runner->frame_counter.load(), 5u) << "the sequence goes on across builds";
}

// Four packets fit the ring of eight, so none is lost before the test takes them. A block is 480
// frames at 48000 Hz, hence the 10,000 µs between stamps, and each length must match the size the
// encoder returned for the same block.
TEST(SoundChain, PacketsReachTheRingsStampedWithTheirBlocks) {
  SoundChainFixture f;
  f.blocks = 4;
  f.run(config(SoundPlan::Kind::Tone));
  RingItem item;
  std::vector<RingItem> got;
  while (f.runner->slot(0).ring.take(item)) got.push_back(std::move(item));
  ASSERT_EQ(got.size(), 4u);
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].frame, i);
    EXPECT_EQ(got[i].length, f.log->packets[i]);
    EXPECT_TRUE(got[i].unit);
    EXPECT_EQ(got[i].first_unit, 1);
    EXPECT_EQ(got[i].completion, 1);
    if (i > 0) {
      EXPECT_EQ(got[i].capture_us - got[i - 1].capture_us, 10'000u);
    }
  }
}

}  // namespace
}  // namespace brindlet_pipeline
