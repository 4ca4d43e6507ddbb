#pragma once
// Wrapping a capture error as a stage error in one out-of-line place: g++ 12 at -O2
// takes the inlined move of the error's variant for a read of an uninitialised text.

#include "brindlet_pipeline/stage_error.hpp"

namespace brindlet_pipeline {

/// `StageError::Capture` holding `error`.
StageError capture_failure(CaptureError error);

}  // namespace brindlet_pipeline
