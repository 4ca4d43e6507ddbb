#pragma once
// SourceSpec: the choice of picture source a video pipeline opens.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace brindlet_capture_mac {

/// The choice of picture source; a tagged value whose variants, in declaration
/// (and discriminant) order, are listed below. Equal when the variants and
/// payloads are equal; file paths compare component by component.
struct SourceSpec {
  /// Synthetic encoded frames; handled by the video chain, never opened here.
  struct Synthetic { bool operator==(const Synthetic&) const = default; };
  /// Annex B file replay; handled by the video chain, never opened here.
  struct AnnexB {
    std::filesystem::path path;
    bool operator==(const AnnexB&) const = default;
  };
  /// The test pattern.
  struct Vt { bool operator==(const Vt&) const = default; };
  /// The test pattern with its drag flag set.
  struct VtDrag { bool operator==(const VtDrag&) const = default; };
  /// Not available on this host.
  struct Pattern { bool operator==(const Pattern&) const = default; };
  /// Not available on this host.
  struct Scene { bool operator==(const Scene&) const = default; };
  /// Another platform's desktop duplication; not available here.
  struct Desktop {
    std::uint64_t value = 0;
    bool operator==(const Desktop&) const = default;
  };
  /// Another platform's window capture; not available here.
  struct Wgc {
    std::uint64_t value = 0;
    bool operator==(const Wgc&) const = default;
  };
  /// A display: on X11 a RandR output number (the first output of a monitor);
  /// absent: the main (primary) display at opening time.
  struct Display {
    std::optional<std::uint32_t> id;
    bool operator==(const Display&) const = default;
  };
  /// A top-level client window, by its X window number.
  struct Window {
    std::uint32_t number = 0;
    bool operator==(const Window&) const = default;
  };

  using Value = std::variant<Synthetic, AnnexB, Vt, VtDrag, Pattern, Scene, Desktop, Wgc, Display, Window>;
  Value value;

  bool operator==(const SourceSpec&) const = default;
};

/// The debug text of a spec: the variant name, and for a variant with a payload
/// the payload in parentheses: `Synthetic`, `Desktop(3)`, `AnnexB("a/b.h264")`,
/// `Display(None)`, `Display(Some(2))`, `Window(77)`.
std::string spec_text(const SourceSpec& spec);

}  // namespace brindlet_capture_mac
