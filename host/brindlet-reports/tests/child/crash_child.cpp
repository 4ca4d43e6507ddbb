// Sets up crash capture in the folder given as its first argument (program word
// "host") and crashes the way its second argument names:
//   segv  a write to address 0          bus   a read past a truncated file mapping
//   ill   an undefined instruction      fpe   an integer division by zero
//   abrt  abort()                       trap  raise(SIGTRAP)
//   deep  200 nested calls, then segv   overflow  endless recursion
//   busy  segv while another thread loops in malloc
//   throw  an uncaught exception with the terminate hook in place
#include "brindlet_reports/crash.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <thread>

extern "C" {

__attribute__((noinline)) void child_null_write() {
#if defined(__x86_64__)
  asm volatile("movl $1, 0" ::: "memory");
#else
  *static_cast<volatile int*>(nullptr) = 1;
#endif
}

__attribute__((noinline, no_sanitize("address", "undefined"))) void child_bus_read() {
  char path[] = "/tmp/brindlet-crash-bus-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) std::exit(3);
  ::unlink(path);
  if (::ftruncate(fd, 0) != 0) std::exit(3);
  void* map = ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) std::exit(3);
  volatile char value = *static_cast<volatile char*>(map);
  (void)value;
}

__attribute__((noinline)) void child_undefined_instruction() {
#if defined(__x86_64__)
  asm volatile("ud2");
#else
  __builtin_trap();
#endif
}

__attribute__((noinline)) void child_divide_by_zero() {
#if defined(__x86_64__)
  asm volatile("xorl %%ecx, %%ecx\n\tmovl $1, %%eax\n\tcltd\n\tidivl %%ecx" ::: "eax", "ecx", "edx");
#endif
}

__attribute__((noinline)) void child_abort() { std::abort(); }

__attribute__((noinline)) void child_trap() { std::raise(SIGTRAP); }

// Each level keeps a frame of its own: the optimiser turns `f(n - 1) + 1` into
// a loop (a single frame), so the level's result passes through a value the
// compiler must keep past the call.
__attribute__((noinline)) int child_nest(int depth) {
  if (depth == 0) {
    child_null_write();
    return 0;
  }
  volatile int level = depth;
  return child_nest(depth - 1) + level;
}

__attribute__((noinline)) int child_overflow(int depth) {
  volatile char room[512];
  room[0] = static_cast<char>(depth);
  if (depth >= 0) return child_overflow(depth + 1) + room[0];
  return room[0];
}

}  // extern "C"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  brindlet_reports::crash::install(argv[1], "host");
  const std::string_view how = argv[2];
  if (how == "segv") child_null_write();
  if (how == "bus") child_bus_read();
  if (how == "ill") child_undefined_instruction();
  if (how == "fpe") child_divide_by_zero();
  if (how == "abrt") child_abort();
  if (how == "trap") child_trap();
  if (how == "deep") child_nest(200);
  if (how == "overflow") child_overflow(0);
  if (how == "throw") {
    brindlet_reports::crash::hook_terminate();
    throw std::runtime_error("the child gave up");
  }
  if (how == "busy") {
    std::atomic<bool> started{false};
    std::thread([&] {
      for (;;) {
        void* p = std::malloc(64);
        started = true;
        std::memset(p, 1, 64);
        std::free(p);
      }
    }).detach();
    while (!started) {
    }
    child_null_write();
  }
  return 4;
}
