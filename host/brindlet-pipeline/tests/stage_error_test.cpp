/*
 * Pins the texts, severities and stages that pipeline errors turn into, word for word. Each table
 * row wraps a cause in the stage where it happened; check turns it into a Failure and compares the
 * fields. The wrapper supplies the stage and the prefix of the message, while the cause supplies
 * the rest of the text. Separate tests cover the hold reasons, whose text is nested inside a
 * capture error, and the text taken from a thrown exception.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "brindlet_pipeline/hold.hpp"
#include "brindlet_pipeline/stage_error.hpp"

namespace {

using namespace brindlet_pipeline;
using S = StageError;
using Cap = CaptureError;
using Enc = EncoderError;
using Conv = ConvertError;
using Aud = AudioStageError;

// One row of a table: the error that goes in and what its Failure must hold.
struct Case {
  StageError error;
  const char* message;
  Severity severity;
  PipelineStage stage;
};

// into_failure consumes its error and the rows are const, so each one is copied first. The checks
// are EXPECTs, so one wrong row does not hide those after it, and the message is printed to tell
// which row it was. None of these errors counts as a crash.
void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    StageError copy = c.error;
    const Failure f = std::move(copy).into_failure();
    EXPECT_EQ(f.message, c.message);
    EXPECT_EQ(f.severity, c.severity) << c.message;
    EXPECT_EQ(f.stage, c.stage) << c.message;
    EXPECT_FALSE(f.crashed);
  }
}

constexpr auto T = Severity::Transient;
constexpr auto R = Severity::Rebuild;
constexpr auto F = Severity::Fatal;

// Transient covers a missing frame or an exhausted pool, Rebuild a lost device, access or source,
// and Fatal the rest. A held source is Fatal here, and its message puts the bracketed code and the
// sentence after "capture source ended: ".
TEST(StageErrors, CaptureTable) {
  const auto st = PipelineStage::Capture;
  check({
      {S::Capture{{Cap::Timeout{}}}, "capture: no new frame within the timeout", T, st},
      {S::Capture{{Cap::AccessLost{}}},
       "capture: capture access lost (desktop switch, UAC, display reconfiguration)", R, st},
      {S::Capture{{Cap::DeviceLost{}}}, "capture: GPU device removed or reset", R, st},
      {S::Capture{{Cap::Gone{"window gone"}}}, "capture: capture source gone: window gone", R, st},
      {S::Capture{{Cap::PoolEmpty{}}}, "capture: texture pool empty: all frames in use", T, st},
      {S::Capture{{Cap::Unsupported{"odd"}}}, "capture: unsupported capture configuration: odd", F, st},
      {S::Capture{{Cap::Other{"x"}}}, "capture: x", F, st},
      {S::Capture{{Cap::Held{HoldReason::WindowHidden}}},
       "capture: capture source ended: [window_hidden] The shared window is hidden. The stream continues when "
       "it is shown again.",
       F, st},
  });
}

// An empty pool has its own wording here: the encoder runs out of output buffers, capture out of
// textures. A reconfigure the session cannot take is Rebuild, whereas an unsupported configuration
// is Fatal.
TEST(StageErrors, EncoderTable) {
  const auto st = PipelineStage::Encode;
  check({
      {S::Encode{{Enc::Busy{}}}, "encode: encoder busy: no output yet", T, st},
      {S::Encode{{Enc::Timeout{}}}, "encode: no encoded output within the timeout", T, st},
      {S::Encode{{Enc::DeviceLost{}}}, "encode: GPU device removed or reset", R, st},
      {S::Encode{{Enc::SessionInvalid{}}}, "encode: encoder session invalid, must be recreated", R, st},
      {S::Encode{{Enc::PoolEmpty{}}}, "encode: output buffer pool empty", T, st},
      {S::Encode{{Enc::Unsupported{"t"}}}, "encode: unsupported encoder configuration: t", F, st},
      {S::Encode{{Enc::Reconfigure{"size"}}}, "encode: reconfigure needs a new encoder: size", R, st},
      {S::Encode{{Enc::Other{"y"}}}, "encode: y", F, st},
  });
}

// An unsupported conversion is Rebuild, unlike the unsupported cases of capture and encode, which
// are Fatal. Both audio stages share one cause type, so only the wrapper tells them apart. A build
// error has no fixed severity: it keeps the one it was given, as the last two rows show. The × and
// → are compared byte for byte, so the file's encoding matters.
TEST(StageErrors, ConvertAudioAndBuildTables) {
  check({
      {S::Convert{{Conv::DeviceLost{}}}, "convert: GPU device removed or reset", R, PipelineStage::Convert},
      {S::Convert{{Conv::PoolEmpty{}}}, "convert: texture pool empty: all frames in use", T, PipelineStage::Convert},
      {S::Convert{{Conv::OddSize{1279, 720}}}, "convert: 4:2:0 output needs even width and height, not 1279×720", F,
       PipelineStage::Convert},
      {S::Convert{{Conv::Unsupported{1, 2}}}, "convert: unsupported conversion 1 → 2", R, PipelineStage::Convert},
      {S::Convert{{Conv::Other{"z"}}}, "convert: z", F, PipelineStage::Convert},
      {S::AudioCapture{{Aud::Timeout{}}}, "audio capture: no audio within the timeout", T,
       PipelineStage::AudioCapture},
      {S::AudioCapture{{Aud::EndpointChanged{}}}, "audio capture: audio endpoint changed or was removed", R,
       PipelineStage::AudioCapture},
      {S::AudioEncode{{Aud::FormatNotSupported{"t"}}}, "audio encode: audio format not supported: t", F,
       PipelineStage::AudioEncode},
      {S::AudioEncode{{Aud::Other{"w"}}}, "audio encode: w", F, PipelineStage::AudioEncode},
      {S::Build{T, "m"}, "build: m", T, PipelineStage::Build},
      {S::Build{F, "m"}, "build: m", F, PipelineStage::Build},
  });
}

// The code and the sentence are checked alone and then joined, for example "[window_closed] The
// shared window was closed."
TEST(HoldReasons, CodesSentencesAndDisplay) {
  struct HoldCase {
    HoldReason reason;
    const char* code;
    const char* sentence;
  };
  const HoldCase cases[] = {
      {HoldReason::WindowMinimized, "window_minimized",
       "The shared window is minimized. The stream continues when it is restored."},
      {HoldReason::WindowHidden, "window_hidden",
       "The shared window is hidden. The stream continues when it is shown again."},
      {HoldReason::WindowProtected, "window_protected",
       "The shared window's app doesn't allow capture right now. The stream continues when it does."},
      {HoldReason::WindowClosed, "window_closed", "The shared window was closed."},
      {HoldReason::DesktopSecured, "desktop_secured",
       "The screen is locked or a system prompt is open. The stream continues when it is dismissed."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hold_code(c.reason), c.code);
    EXPECT_EQ(hold_sentence(c.reason), c.sentence);
    EXPECT_EQ(hold_text(c.reason), std::string("[") + c.code + "] " + c.sentence);
  }
  // Called directly, the capture text has no "capture: " in front; that prefix appears once the
  // error has been wrapped in its stage and turned into a Failure.
  EXPECT_EQ(capture_error_text({Cap::Held{HoldReason::WindowClosed}}),
            "capture source ended: [window_closed] The shared window was closed.");
}

// An exception derived from std::exception gives its what(), a thrown C string or std::string
// gives itself, and any other type, such as the int 42, gives "panic".
TEST(StageErrors, CrashTexts) {
  auto caught = [](auto thrower) {
    try {
      thrower();
    } catch (...) {
      // std::current_exception is null outside a handler, so the text has to be made inside the
      // catch.
      return crash_text(std::current_exception());
    }
    // Reached when the thrower returns normally; the text matches none of the expected ones, so
    // such a case fails.
    return std::string("nothing thrown");
  };
  EXPECT_EQ(caught([] { throw std::runtime_error("bad"); }), "bad");
  EXPECT_EQ(caught([] { throw "static text"; }), "static text");
  EXPECT_EQ(caught([] { throw std::string("owned"); }), "owned");
  EXPECT_EQ(caught([] { throw 42; }), "panic");
}

}  // namespace
