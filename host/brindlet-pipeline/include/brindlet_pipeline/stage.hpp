#pragma once
// Where a media pipeline is (`PipelineStage`) and why its runner ended for good
// (`PipelineStop`), with their text forms, plus the two text helpers every
// pipeline record shares: durations with their unit and quoted, escaped texts.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

namespace brindlet_pipeline {

/// A span of time, kept as whole seconds plus nanoseconds.
using Duration = std::chrono::nanoseconds;

/// The stage a pipeline is in, or in which something happened (one byte). Labels
/// stage timers, stage failures and stalls. `EncodeWait` is the wait for the
/// encoder's output; `AudioCapture`/`AudioEncode` are the sound chain's steps.
enum class PipelineStage : std::uint8_t {
  Idle = 0,
  Build = 1,
  Capture = 2,
  Convert = 3,
  Encode = 4,
  EncodeWait = 5,
  Packetize = 6,
  AudioCapture = 7,
  AudioEncode = 8,
};

/// Number of `PipelineStage` values.
inline constexpr std::size_t kStageCount = 9;

/// The stage's name ("Idle", "Build", ..., "AudioEncode"); its text form.
std::string_view stage_name(PipelineStage stage);

/// Why a runner ended for good. `Requested` is the only stop that was asked for;
/// the families turn every other one into a failed-track event with `text`.
struct PipelineStop {
  /// The family told the runner to stop.
  struct Requested {
    bool operator==(const Requested&) const = default;
  };
  /// A stage failed with an error that restarting cannot cure.
  struct Fatal {
    PipelineStage stage{};
    std::string message;
    bool operator==(const Fatal&) const = default;
  };
  /// The chain failed again after using up its restarts inside the window.
  struct RestartBudgetExhausted {
    std::uint64_t restarts = 0;
    Duration window{};
    bool operator==(const RestartBudgetExhausted&) const = default;
  };
  /// A stage crashed again and again.
  struct RepeatedPanic {
    PipelineStage stage{};
    bool operator==(const RepeatedPanic&) const = default;
  };

  using Value = std::variant<Requested, Fatal, RestartBudgetExhausted, RepeatedPanic>;

  template <class V>
    requires std::is_constructible_v<Value, V&&>
  PipelineStop(V&& v) : value(std::forward<V>(v)) {}  // NOLINT: a variant's alternatives convert
  PipelineStop() = default;
  bool operator==(const PipelineStop&) const = default;

  Value value;
};

/// Which text form a record is written in: one line (what the families and the
/// status stream use) or the alternate form with one field per line, indented four
/// spaces per level, each followed by a comma.
enum class TextForm : std::uint8_t { Line, Lines };

/// Text form of a stop (single-line by default): the variant's name, then for a variant with
/// fields " { " name ": " value, ... " }", e.g.
/// `RestartBudgetExhausted { restarts: 5, window: 60s }`,
/// `Fatal { stage: Encode, message: "a\"b" }`, `Requested`.
std::string stop_text(const PipelineStop& stop, TextForm form = TextForm::Line);

/// A duration with its unit: seconds as "s" with a decimal fraction when needed
/// ("60s", "1.5s"), below a second "ms", below a millisecond "µs", below a
/// microsecond "ns"; no trailing zeros in the fraction ("250ms", "1.001s").
std::string duration_text(Duration d);

/// `text` in double quotes with quotes, backslashes and control characters
/// escaped (\", \\, \n, \r, \t, \0, other control characters as \u{..}).
std::string quoted(std::string_view text);

}  // namespace brindlet_pipeline

template <>
struct fmt::formatter<brindlet_pipeline::PipelineStage> : fmt::formatter<std::string_view> {
  auto format(brindlet_pipeline::PipelineStage s, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(brindlet_pipeline::stage_name(s), ctx);
  }
};

template <>
struct fmt::formatter<brindlet_pipeline::PipelineStop> : fmt::formatter<std::string_view> {
  auto format(const brindlet_pipeline::PipelineStop& s, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(brindlet_pipeline::stop_text(s), ctx);
  }
};
