// The host's heap between sessions. A viewing starts threads of its own (the
// picture's pipeline, the encoder's workers, a pacer per session) and moves
// large buffers (pictures of megabytes) between them. glibc maps a large
// buffer on its own only below a threshold that it raises to the size of the
// largest mapped buffer freed so far: after the first pictures are freed, the
// next ones are carved from the threads' arenas, and an arena keeps what was
// freed in its middle. Twenty five-second viewings left a host at about
// 160 MB with no viewer (41 MB after the first); with the threshold fixed it
// stays near 43 MB, whereas capping the arenas alone changed nothing.
//
// On a system whose C library is not glibc both calls do nothing.
#pragma once

namespace brindlet_app_host::run {

/// Allocations of this size or more are mapped on their own and unmapped when
/// freed (pictures, encoded units, socket buffers): a freed picture never
/// stays behind in an arena.
inline constexpr int kOwnMappingFrom = 256 * 1024;

/// Fixes the allocator's mapping threshold above. Call first thing in main,
/// before any thread starts; later calls are harmless.
void configure_allocator();

/// Gives the free memory of every arena back to the system. Called when the
/// last session of the host has ended and its threads have gone; it takes a
/// few milliseconds and may be called from any thread.
void give_back_memory();

}  // namespace brindlet_app_host::run
