/*
 * Indexes a tick's timings by pipeline stage, for writing in place.
 */
#pragma once

#include "brindlet_pipeline/worker_loop.hpp"

#include <cstddef>

namespace brindlet_pipeline {

inline StageTiming& at(TickTimings& t, PipelineStage s) { return t[static_cast<std::size_t>(s)]; }

}  // namespace brindlet_pipeline
