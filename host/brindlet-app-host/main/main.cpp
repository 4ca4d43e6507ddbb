#include "brindlet_app_host/entry.hpp"
#include "brindlet_app_host/run/memory.hpp"

int main(int argc, char** argv) {
  // Before any thread starts, so that every thread's allocations obey it.
  brindlet_app_host::run::configure_allocator();
  return brindlet_app_host::main::run(argc, argv);
}
