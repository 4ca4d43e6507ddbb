/*
 * Turns a capture source specification into a short text by visiting its variant: some kinds
 * become a fixed word, others a word, a colon and the value they carry. A kind without a branch of
 * its own falls back to the capture library's spec_text.
 */
#include "brindlet_app_host/program/tier_source.hpp"

#include <fmt/format.h>

#include <type_traits>
#include <variant>

namespace brindlet_app_host {

std::string tier_source_text(const brindlet_capture_mac::SourceSpec& spec) {
  using S = brindlet_capture_mac::SourceSpec;
  // The visitor captures the whole spec because the fallback needs it, not just the visited value.
  // A display with id 3 gives "display:3", one without an id plain "display".
  return std::visit(
      [&spec](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, S::Synthetic>) return "synthetic";
        else if constexpr (std::is_same_v<T, S::AnnexB>) return "annexb:" + v.path.string();
        else if constexpr (std::is_same_v<T, S::Vt>) return "vt";
        else if constexpr (std::is_same_v<T, S::VtDrag>) return "vt_drag";
        else if constexpr (std::is_same_v<T, S::Display>)
          return v.id ? fmt::format("display:{}", *v.id) : std::string("display");
        else if constexpr (std::is_same_v<T, S::Window>) return fmt::format("window:{}", v.number);
        else return brindlet_capture_mac::spec_text(spec);
      },
      spec.value);
}

}  // namespace brindlet_app_host
