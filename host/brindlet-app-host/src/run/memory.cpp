#include "brindlet_app_host/run/memory.hpp"

// Any C library header names the library; malloc.h is glibc's (and a few others').
#include <cstdlib>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace brindlet_app_host::run {

void configure_allocator() {
#if defined(__GLIBC__)
  // Setting it also stops the allocator from raising it.
  mallopt(M_MMAP_THRESHOLD, kOwnMappingFrom);
#endif
}

void give_back_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace brindlet_app_host::run
