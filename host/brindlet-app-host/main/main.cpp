#include "brindlet_app_host/entry.hpp"
#include "brindlet_app_host/run/memory.hpp"

// libx265 3.5 keeps a few of the buffers it allocates for every opened encoder
// (its frame filter's rows and copied parameter strings) after the encoder is
// closed: about 30 KB per encoder. Builds with the leak checker are told so, or
// every host that opened an HEVC encoder would end in a leak report. The
// program owns this hook; the libraries it links define none.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }

int main(int argc, char** argv) {
  // Before any thread starts, so that every thread's allocations obey it.
  brindlet_app_host::run::configure_allocator();
  return brindlet_app_host::main::run(argc, argv);
}
