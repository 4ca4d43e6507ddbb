#include "media/capture_failure.hpp"

namespace brindlet_pipeline {

// g++ 12 at -O2 reports the moved variant's text as maybe uninitialised (a known false
// report of its variant move); clang and the sanitizers see nothing. Kept to this one
// function so the warning stays on everywhere else.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
StageError capture_failure(CaptureError error) { return StageError{StageError::Capture{std::move(error)}}; }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace brindlet_pipeline
