// The host's heap between sessions. A viewing starts threads of its own (the
// picture's pipeline, the encoder's workers, a pacer per session) and moves
// large buffers (pictures of megabytes) between them; when it ends, the memory
// it used is free inside the allocator but not given back to the system: the
// allocator keeps an arena per thread that ever allocated, and big buffers
// freed in the middle of an arena stay mapped. Two calls keep that bounded.
//
// On a system whose C library is not glibc both calls do nothing.
#pragma once

namespace brindlet_app_host::run {

/// The most allocator arenas the process keeps. Threads beyond share them, so
/// the memory that ended threads leave behind is bounded by a few arenas.
inline constexpr int kMallocArenas = 4;
/// Allocations of this size or more are mapped on their own and unmapped when
/// freed (pictures, encoded units, socket buffers): a freed picture never
/// stays behind in an arena. The allocator's own default threshold rises
/// with the largest buffer freed, which would let pictures land in arenas.
inline constexpr int kOwnMappingFrom = 256 * 1024;

/// Sets the allocator's limits above. Call first thing in main, before any
/// thread starts; later calls are harmless.
void configure_allocator();

/// Gives the free memory of every arena back to the system. Called when the
/// last session of the host has ended and its threads have gone; it takes a
/// few milliseconds and may be called from any thread.
void give_back_memory();

}  // namespace brindlet_app_host::run
