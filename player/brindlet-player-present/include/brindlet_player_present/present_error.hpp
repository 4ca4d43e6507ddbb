// `PresentError`: the error of every presentation step. Its display text is
// what the Player shows people and writes in its `error` events; its kind
// decides how a failed frame is counted (reported, occluded, or dropped).
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace brindlet_player_present {

struct PresentError {
  enum class Kind : std::uint8_t {
    NoAdapter,  // "no GPU adapter: {}"
    Gpu,        // "GPU: {}"
    Import,     // "cannot import the decoded picture: {}"
    Surface,    // "surface: {}"
    Occluded,   // "window occluded or acquire timed out: frame skipped"
  };
  Kind kind = Kind::Gpu;
  /// The carried text that fills the braces; empty for `Occluded`.
  std::string detail;

  static PresentError gpu(std::string detail) { return {Kind::Gpu, std::move(detail)}; }

  /// The display text: the kind's template with `detail` in place of the braces.
  std::string text() const;

  bool operator==(const PresentError&) const = default;
};

}  // namespace brindlet_player_present
