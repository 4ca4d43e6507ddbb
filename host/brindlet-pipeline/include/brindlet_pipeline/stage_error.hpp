#pragma once
// Stage errors of the chain bodies and the fixed table that turns each into a
// `Failure`: retry in place (`Transient`), rebuild the parts (`Rebuild`) or give
// up on the pipeline (`Fatal`). Also the capture-source and encoder errors the
// chains meet, with their display texts.

#include <cstdint>
#include <exception>
#include <string>
#include <variant>

#include <brindlet_capture_mac/capture_error.hpp>

#include "brindlet_pipeline/hold.hpp"
#include "brindlet_pipeline/stage.hpp"

namespace brindlet_pipeline {

/// What the runner should do about a failure (one byte).
enum class Severity : std::uint8_t { Transient = 0, Rebuild = 1, Fatal = 2 };

/// "Transient", "Rebuild" or "Fatal".
std::string_view severity_name(Severity severity);

/// A failure as the runner sees it: a text for people, whether the worker body
/// crashed (and the crash was caught), the severity and the stage.
struct Failure {
  std::string message;
  bool crashed = false;
  Severity severity = Severity::Rebuild;
  PipelineStage stage = PipelineStage::Idle;
  bool operator==(const Failure&) const = default;
};

/// The failure of a capture source (the capture layer's type) and its display
/// text, e.g. "no new frame within the timeout".
using brindlet_capture_mac::CaptureError;
using brindlet_capture_mac::capture_error_text;

/// The capture error's severity.
Severity capture_error_severity(const CaptureError& e);

/// The failure of a video encoder; variants in discriminant order.
struct EncoderError {
  struct Busy {};
  struct Timeout {};
  struct DeviceLost {};
  struct SessionInvalid {};
  struct PoolEmpty {};
  struct Unsupported { std::string what; };
  struct Reconfigure { std::string what; };
  struct Other { std::string text; };
  using Value =
      std::variant<Busy, Timeout, DeviceLost, SessionInvalid, PoolEmpty, Unsupported, Reconfigure, Other>;
  Value value;
};

/// Display text of an encoder error, e.g. "encoder session invalid, must be recreated".
std::string encoder_error_text(const EncoderError& e);
/// The encoder error's severity.
Severity encoder_error_severity(const EncoderError& e);

/// The picture converter's error.
struct ConvertError {
  struct DeviceLost {};
  struct PoolEmpty {};
  struct OddSize { std::uint32_t width = 0; std::uint32_t height = 0; };
  struct Unsupported { std::uint32_t from = 0; std::uint32_t to = 0; };
  struct Other { std::string text; };
  using Value = std::variant<DeviceLost, PoolEmpty, OddSize, Unsupported, Other>;
  Value value;
};

/// Display text of a convert error, e.g. "4:2:0 output needs even width and height, not 1279×720".
std::string convert_error_text(const ConvertError& e);
/// The convert error's severity.
Severity convert_error_severity(const ConvertError& e);

/// The sound chain's error.
struct AudioStageError {
  struct Timeout {};
  struct EndpointChanged {};
  struct FormatNotSupported { std::string what; };
  struct Other { std::string text; };
  using Value = std::variant<Timeout, EndpointChanged, FormatNotSupported, Other>;
  Value value;
};

/// Display text of a sound chain error, e.g. "no audio within the timeout".
std::string audio_error_text(const AudioStageError& e);
/// The sound chain error's severity.
Severity audio_error_severity(const AudioStageError& e);

/// The error type of the chain bodies: which stage failed and how.
struct StageError {
  struct Capture { CaptureError error; };
  struct Convert { ConvertError error; };
  struct Encode { EncoderError error; };
  struct AudioCapture { AudioStageError error; };
  struct AudioEncode { AudioStageError error; };
  /// A build step failed; the severity is chosen where the error is made.
  struct Build { Severity severity = Severity::Rebuild; std::string message; };
  using Value = std::variant<Capture, Convert, Encode, AudioCapture, AudioEncode, Build>;
  Value value;

  /// The runner's view: message = the stage's prefix ("capture: ", "convert: ",
  /// "encode: ", "audio capture: ", "audio encode: ", "build: ") + the inner
  /// error's text; the stage of the variant; the inner error's severity (a
  /// `Build` error's own); crashed false.
  Failure into_failure() &&;
};

/// Text of a caught crash: the exception's own text (`std::exception::what`, or a
/// thrown `const char*` or `std::string`), otherwise "panic".
std::string crash_text(std::exception_ptr crash);

}  // namespace brindlet_pipeline
