#include <fmt/format.h>

#include "x11/x11_source.hpp"

namespace brindlet_capture_mac::x11 {
namespace {

std::optional<OpenError> check_size(std::uint32_t width, std::uint32_t height) {
  if (width < 2 || height < 2 || width % 2 || height % 2)
    return OpenError{CaptureError{CaptureError::Unsupported{fmt::format("frame size {}x{} (must be even)", width, height)}}};
  return std::nullopt;
}

}  // namespace

OpenResult open_display_source(std::optional<std::uint32_t>, std::uint32_t width, std::uint32_t height,
                               std::uint32_t, bool, const OpenOptions&) {
  if (auto e = check_size(width, height)) return std::unexpected(*e);
  return std::unexpected(OpenError{CaptureError{CaptureError::AccessLost{}}});
}

OpenResult open_window_source(std::uint32_t, std::uint32_t width, std::uint32_t height, std::uint32_t, bool,
                              const OpenOptions&) {
  if (auto e = check_size(width, height)) return std::unexpected(*e);
  return std::unexpected(OpenError{CaptureError{CaptureError::AccessLost{}}});
}

}  // namespace brindlet_capture_mac::x11
