/*
 * Writes a source spec as short debug text, such as Display(Some(3)) or AnnexB("a.h264"), for use
 * in messages. The variant is resolved at compile time, one branch per alternative.
 */
#include "brindlet_capture_mac/source_spec.hpp"

#include <fmt/format.h>

namespace brindlet_capture_mac {
namespace {

// A path as a quoted debug string: backslashes and quotes escaped.
std::string quoted(const std::string& s) {
  // For example, a"b becomes "a\"b" with the outer quotes included. Other characters, control
  // characters among them, pass through unchanged.
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

std::string spec_text(const SourceSpec& spec) {
  using S = SourceSpec;
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        // The closing else takes whatever the branches above did not name and reads `number` from
        // it, so an alternative without that field needs its own branch.
        if constexpr (std::is_same_v<T, S::Synthetic>) return "Synthetic";
        else if constexpr (std::is_same_v<T, S::AnnexB>) return "AnnexB(" + quoted(v.path.string()) + ")";
        else if constexpr (std::is_same_v<T, S::Vt>) return "Vt";
        else if constexpr (std::is_same_v<T, S::VtDrag>) return "VtDrag";
        else if constexpr (std::is_same_v<T, S::Pattern>) return "Pattern";
        else if constexpr (std::is_same_v<T, S::Scene>) return "Scene";
        else if constexpr (std::is_same_v<T, S::Desktop>) return fmt::format("Desktop({})", v.value);
        else if constexpr (std::is_same_v<T, S::Wgc>) return fmt::format("Wgc({})", v.value);
        else if constexpr (std::is_same_v<T, S::Display>)
          return v.id ? fmt::format("Display(Some({}))", *v.id) : std::string("Display(None)");
        else return fmt::format("Window({})", v.number);
      },
      spec.value);
}

}  // namespace brindlet_capture_mac
