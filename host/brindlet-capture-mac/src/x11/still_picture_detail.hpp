#pragma once
// The still picture with its lookup of own windows replaceable, for tests.

#include "brindlet_capture_mac/still_picture.hpp"
#include "x11/x11_source.hpp"

namespace brindlet_capture_mac::x11 {

std::optional<StillPicture> still_picture_with(bool is_window, std::uint32_t id, std::uint32_t width,
                                               std::uint32_t height, const OpenOptions& options,
                                               const SourceSeams& seams,
                                               std::span<const std::uint32_t> hidden = {});

/// Forgets the shared list of monitors and windows and the connections (tests).
void forget_still_content();

}  // namespace brindlet_capture_mac::x11
