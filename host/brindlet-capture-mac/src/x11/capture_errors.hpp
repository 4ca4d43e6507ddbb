/*
 * Short builders for the two capture errors that carry a detail text, which is moved into the
 * error.
 */
#pragma once

#include "brindlet_capture_mac/capture_error.hpp"

#include <string>
#include <utility>

namespace brindlet_capture_mac::x11 {

inline CaptureError gone(std::string what) { return CaptureError{CaptureError::Gone{std::move(what)}}; }
inline CaptureError unsupported(std::string what) { return CaptureError{CaptureError::Unsupported{std::move(what)}}; }

}  // namespace brindlet_capture_mac::x11
