// The video tiers name their picture source by a text the capture chain reads
// back ("vt", "display:3", "window:77", ...). The share restart writes the shared
// source into the plan in that form, so that every tier's pipeline opens it.
#pragma once

#include <brindlet_capture_mac/source_spec.hpp>

#include <string>

namespace brindlet_app_host {

/// The tier source text of `spec`, the form the video chain parses:
/// "synthetic", "annexb:<path>", "vt", "vt_drag", "display" (the main display),
/// "display:<id>", "window:<number>". A choice no chain on this host opens
/// (`Pattern`, `Scene`, `Desktop`, `Wgc`) keeps its debug text, which the chain
/// refuses when a pipeline starts, saying so.
std::string tier_source_text(const brindlet_capture_mac::SourceSpec& spec);

}  // namespace brindlet_app_host
