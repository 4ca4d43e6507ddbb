/*
 * Turns the errors of the separate stages into one Failure with a text, a severity and a stage,
 * which is what the supervisor acts on. Each error type has a text function and a severity
 * function, and into_failure() joins their results and adds a prefix for the stage. Exceptions
 * take another way, through crash_text(), which only extracts a message.
 */
#include "brindlet_pipeline/stage_error.hpp"

#include <fmt/format.h>

#include "overload.hpp"

namespace brindlet_pipeline {

std::string_view severity_name(Severity severity) {
  switch (severity) {
    case Severity::Transient: return "Transient";
    case Severity::Rebuild: return "Rebuild";
    case Severity::Fatal: return "Fatal";
  }
  // Reached only by a value outside the enum; with no default case, compilers can warn about a
  // severity that was added but not handled.
  return "Unknown";
}

// The table is read by the variant's index, so its entries must stay in the order of the
// alternatives. Inserting or moving an alternative without changing the table would shift
// severities silently. The same holds for the other severity tables below.
Severity capture_error_severity(const CaptureError& e) {
  static constexpr Severity kTable[] = {Severity::Transient, Severity::Rebuild, Severity::Rebuild,
                                        Severity::Rebuild,   Severity::Transient, Severity::Fatal,
                                        Severity::Fatal,     Severity::Fatal};
  return kTable[e.value.index()];
}

// Some alternatives return literals and others build strings; the explicit return types make all
// handlers agree, as std::visit requires.
std::string encoder_error_text(const EncoderError& e) {
  using E = EncoderError;
  return std::visit(
      Overload{
          [](const E::Busy&) -> std::string { return "encoder busy: no output yet"; },
          [](const E::Timeout&) -> std::string { return "no encoded output within the timeout"; },
          [](const E::DeviceLost&) -> std::string { return "GPU device removed or reset"; },
          [](const E::SessionInvalid&) -> std::string { return "encoder session invalid, must be recreated"; },
          [](const E::PoolEmpty&) -> std::string { return "output buffer pool empty"; },
          [](const E::Unsupported& u) { return "unsupported encoder configuration: " + u.what; },
          [](const E::Reconfigure& r) { return "reconfigure needs a new encoder: " + r.what; },
          [](const E::Other& o) { return o.text; },
      },
      e.value);
}

Severity encoder_error_severity(const EncoderError& e) {
  // Severity steers the supervisor: Fatal stops the pipeline for good, while a failure of another
  // severity that reaches it leads to a restart, within the restart budget.
  static constexpr Severity kTable[] = {Severity::Transient, Severity::Transient, Severity::Rebuild,
                                        Severity::Rebuild,   Severity::Transient, Severity::Fatal,
                                        Severity::Rebuild,   Severity::Fatal};
  return kTable[e.value.index()];
}

std::string convert_error_text(const ConvertError& e) {
  using E = ConvertError;
  return std::visit(
      Overload{
          [](const E::DeviceLost&) -> std::string { return "GPU device removed or reset"; },
          [](const E::PoolEmpty&) -> std::string { return "texture pool empty: all frames in use"; },
          [](const E::OddSize& s) {
            // 4:2:0 stores colour at half the width and half the height, so a size such as
            // 1921×1080 cannot be halved evenly.
            return fmt::format("4:2:0 output needs even width and height, not {}×{}", s.width, s.height);
          },
          [](const E::Unsupported& u) { return fmt::format("unsupported conversion {} → {}", u.from, u.to); },
          [](const E::Other& o) { return o.text; },
      },
      e.value);
}

Severity convert_error_severity(const ConvertError& e) {
  static constexpr Severity kTable[] = {Severity::Rebuild, Severity::Transient, Severity::Fatal,
                                        Severity::Rebuild, Severity::Fatal};
  return kTable[e.value.index()];
}

// Shared by audio capture and audio encoding; the prefix added in into_failure() tells the two
// apart.
std::string audio_error_text(const AudioStageError& e) {
  using E = AudioStageError;
  return std::visit(
      Overload{
          [](const E::Timeout&) -> std::string { return "no audio within the timeout"; },
          [](const E::EndpointChanged&) -> std::string { return "audio endpoint changed or was removed"; },
          [](const E::FormatNotSupported& f) { return "audio format not supported: " + f.what; },
          [](const E::Other& o) { return o.text; },
      },
      e.value);
}

Severity audio_error_severity(const AudioStageError& e) {
  static constexpr Severity kTable[] = {Severity::Transient, Severity::Rebuild, Severity::Fatal,
                                        Severity::Fatal};
  return kTable[e.value.index()];
}

// Callable only on an expiring error, because the build message is moved out of it. The `false` in
// each Failure marks an error that was returned, not an exception that was thrown.
Failure StageError::into_failure() && {
  using S = StageError;
  return std::visit(
      Overload{
          [](S::Capture& c) {
            return Failure{"capture: " + capture_error_text(c.error), false, capture_error_severity(c.error),
                           PipelineStage::Capture};
          },
          [](S::Convert& c) {
            return Failure{"convert: " + convert_error_text(c.error), false, convert_error_severity(c.error),
                           PipelineStage::Convert};
          },
          [](S::Encode& c) {
            return Failure{"encode: " + encoder_error_text(c.error), false, encoder_error_severity(c.error),
                           PipelineStage::Encode};
          },
          [](S::AudioCapture& c) {
            return Failure{"audio capture: " + audio_error_text(c.error), false, audio_error_severity(c.error),
                           PipelineStage::AudioCapture};
          },
          [](S::AudioEncode& c) {
            return Failure{"audio encode: " + audio_error_text(c.error), false, audio_error_severity(c.error),
                           PipelineStage::AudioEncode};
          },
          [](S::Build& b) {
            // A build error brings its own severity, since the same step can fail for passing or
            // for permanent reasons.
            return Failure{"build: " + std::move(b.message), false, b.severity, PipelineStage::Build};
          },
      },
      value);
}

// Must not be given up on unknown types: whatever was thrown, some text comes back, with "panic"
// for a null pointer or a type not handled here.
std::string crash_text(std::exception_ptr crash) {
  if (!crash) return "panic";
  try {
    // Rethrowing is the way to learn the type behind an exception_ptr; the handlers below then
    // sort it out.
    std::rethrow_exception(crash);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const char* text) {
    // Building a std::string from a null pointer is undefined, and a null `const char*` can be
    // thrown.
    return text ? std::string(text) : std::string("panic");
  } catch (const std::string& text) {
    return text;
  } catch (...) {
    return "panic";
  }
}

}  // namespace brindlet_pipeline
