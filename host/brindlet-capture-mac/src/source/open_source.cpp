/*
 * Chooses the backend for a source spec: test patterns go to the callback in the options, displays
 * and windows to the X11 code. Whatever is left gets a build error naming the spec.
 */
#include <fmt/format.h>

#include "brindlet_capture_mac/capture_source.hpp"
#include "x11/x11_source.hpp"

namespace brindlet_capture_mac::capture {

OpenResult open_source(const SourceSpec& spec, std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                       bool hdr, const OpenOptions& options) {
  auto not_here = [&] {
    return std::unexpected(OpenError{OpenError::Build{
        true, fmt::format("source {} is not available on Linux (synthetic, annexb:<file>, vt, display[:ID] or "
                          "window:ID)",
                          spec_text(spec))}});
  };
  if (std::holds_alternative<SourceSpec::Vt>(spec.value) || std::holds_alternative<SourceSpec::VtDrag>(spec.value)) {
    // The pattern drawer is supplied by the caller; without one, these two specs are reported like
    // an unavailable source.
    if (!options.pattern) return not_here();
    return options.pattern(std::holds_alternative<SourceSpec::VtDrag>(spec.value), width, height, fps);
  }
  // The display id is passed on as the optional it is, so the X11 side handles a missing one.
  if (auto* d = std::get_if<SourceSpec::Display>(&spec.value))
    return x11::open_display_source(d->id, width, height, fps, hdr, options);
  if (auto* w = std::get_if<SourceSpec::Window>(&spec.value))
    return x11::open_window_source(w->number, width, height, fps, hdr, options);
  return not_here();
}

}  // namespace brindlet_capture_mac::capture
