// Alternate signal stacks: their size, the guard page below them, and their
// release when the thread ends.
#include "brindlet_reports/crash.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

namespace brindlet_reports::crash {
namespace {

// The permissions of the mapping that holds `address` ("rw-p", "---p"), or "".
std::string permissions_at(std::uintptr_t address) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    unsigned long low = 0, high = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &low, &high, perms) == 3 && low <= address && address < high) {
      return perms;
    }
  }
  return {};
}

TEST(AltStack, EachThreadGetsItsOwnWithAGuardPageBelow) {
  const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  std::uintptr_t base = 0;
  std::thread([&] {
    prepare_thread();
    stack_t ss{};
    ASSERT_EQ(::sigaltstack(nullptr, &ss), 0);
    EXPECT_EQ(ss.ss_flags & SS_DISABLE, 0);
    EXPECT_EQ(ss.ss_size, kAltStackBytes);
    base = reinterpret_cast<std::uintptr_t>(ss.ss_sp);
    EXPECT_EQ(permissions_at(base), "rw-p");
    EXPECT_EQ(permissions_at(base - page), "---p");
    prepare_thread();  // a second call keeps the same stack
    stack_t again{};
    ASSERT_EQ(::sigaltstack(nullptr, &again), 0);
    EXPECT_EQ(again.ss_sp, ss.ss_sp);
  }).join();
  ASSERT_NE(base, 0u);
  // Released with its thread (unless something else took the address meanwhile).
  EXPECT_NE(permissions_at(base - page), "---p");
}

}  // namespace
}  // namespace brindlet_reports::crash
