/*
 * Writes stages, durations and stop reasons as the short texts used in events and failure records.
 * Durations go to the largest unit that gives a whole part of at least one, and the fraction is
 * cut to its significant digits.
 */
#include "brindlet_pipeline/stage.hpp"

#include <array>

#include "brindlet_msp/debug_text.hpp"
#include "record_text.hpp"

namespace brindlet_pipeline {

std::string_view stage_name(PipelineStage stage) {
  // In enum order, since the value is the index; a value past the end gives "Unknown".
  static constexpr std::array<std::string_view, kStageCount> kNames = {
      "Idle",      "Build",     "Capture",      "Convert",    "Encode",
      "EncodeWait", "Packetize", "AudioCapture", "AudioEncode"};
  const auto i = static_cast<std::size_t>(stage);
  return i < kNames.size() ? kNames[i] : std::string_view("Unknown");
}

namespace {

// "<whole>[.<fraction without trailing zeros>]<unit>", the fraction having `digits` places.
std::string with_fraction(std::uint64_t whole, std::uint64_t fraction, int digits, std::string_view unit) {
  std::string out = std::to_string(whole);
  if (fraction != 0) {
    // Padding keeps the leading zeros: 1,050,000 ns has the fraction 50000, which becomes
    // "050000", then "05", and the result is "1.05ms".
    std::string frac = fmt::format("{:0{}}", fraction, digits);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += unit;
  return out;
}

}  // namespace

std::string duration_text(Duration d) {
  // Negative durations are written as "0ns".
  const auto ns = static_cast<std::uint64_t>(d.count() < 0 ? 0 : d.count());
  if (ns >= 1'000'000'000) return with_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return with_fraction(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  if (ns >= 1'000) return with_fraction(ns / 1'000, ns % 1'000, 3, "µs");
  return with_fraction(ns, 0, 0, "ns");
}

std::string quoted(std::string_view text) { return brindlet_msp::debug_quoted(text); }

std::string stop_text(const PipelineStop& stop, TextForm form) {
  using record_text::named;
  // One overload for each way of stopping. `Requested` carries no data, so it is the bare name in
  // both forms.
  struct Visit {
    TextForm form;
    std::string operator()(const PipelineStop::Requested&) const { return "Requested"; }
    std::string operator()(const PipelineStop::Fatal& f) const {
      return named(form, "Fatal",
                   {{"stage", std::string(stage_name(f.stage))}, {"message", brindlet_pipeline::quoted(f.message)}});
    }
    std::string operator()(const PipelineStop::RestartBudgetExhausted& r) const {
      return named(form, "RestartBudgetExhausted",
                   {{"restarts", std::to_string(r.restarts)}, {"window", duration_text(r.window)}});
    }
    std::string operator()(const PipelineStop::RepeatedPanic& r) const {
      return named(form, "RepeatedPanic", {{"stage", std::string(stage_name(r.stage))}});
    }
  };
  return std::visit(Visit{form}, stop.value);
}

}  // namespace brindlet_pipeline
