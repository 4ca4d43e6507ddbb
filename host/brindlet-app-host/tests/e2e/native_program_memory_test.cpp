// The host gives back the memory its sessions used: twenty times a viewer
// joins the real `brindlet`, watches its test picture for 5 s and leaves; with
// no viewer left, the host's resident memory after the last time stays within
// 1.5 times what it was after the first.
//
// Resident memory says something of the program's own allocator only without
// sanitizers (AddressSanitizer keeps freed memory in quarantine and has its own
// allocator): in a sanitized test tree the test skips unless
// BRINDLET_TEST_PROGRAM names a build of `brindlet` without them, as in
//   BRINDLET_TEST_PROGRAM=build/rel/host/brindlet-app-host/brindlet
//   build/test/host/brindlet-app-host/brindlet-app-host-native_program_memory_test
#include "e2e/program_host.hpp"
#include "support/process_figures.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace brindlet_app_host::test_support {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// The process's thread count; 0 when it cannot be read.
std::uint64_t threads_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) return std::stoull(line.substr(8));
  }
  return 0;
}

using NativeProgramMemory = ProgramHost;

TEST_F(NativeProgramMemory, TwentyViewingsOfFiveSecondsGiveTheirMemoryBack) {
  const char* other = std::getenv("BRINDLET_TEST_PROGRAM");
  // A sanitized host's resident memory is the sanitizer's. In a test run the
  // optimised tree the load tests take their programs from (BRINDLET_LOAD_TREE)
  // has the host without sanitizers; this test watches that one.
  struct Named {
    bool set = false;
    ~Named() {
      if (set) ::unsetenv("BRINDLET_TEST_PROGRAM");
    }
  } named;
  if (kSanitized && (other == nullptr || *other == '\0')) {
    const char* tree = std::getenv("BRINDLET_LOAD_TREE");
    const auto optimised = tree != nullptr && *tree != '\0'
                               ? std::filesystem::path(tree) / "host" / "brindlet-app-host" / "brindlet"
                               : std::filesystem::path();
    if (optimised.empty() || !std::filesystem::exists(optimised)) {
      GTEST_SKIP() << "a sanitized host's resident memory is the sanitizer's: set BRINDLET_TEST_PROGRAM to a "
                      "build of brindlet without sanitizers, or BRINDLET_LOAD_TREE to the tree of one";
    }
    ::setenv("BRINDLET_TEST_PROGRAM", optimised.c_str(), 1);
    named.set = true;
  }
  ASSERT_TRUE(start_host()) << printed();
  const pid_t pid = host_->pid();
  // Settled: the host's threads are back to what they were before any viewer.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const auto idle_threads = threads_of(pid);
  const auto fresh_kb = resident_kb(pid);

  std::vector<std::uint64_t> after_kb;
  for (std::uint8_t round = 0; round < 20; ++round) {
    boost::asio::io_context io;
    {
      ViewClient viewer(io, view_options(round));
      std::size_t units = 0;
      const auto watching = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      std::optional<std::chrono::steady_clock::time_point> first;
      ASSERT_TRUE(turn_until(nullptr, io, {&viewer}, [&] {
        while (auto unit = viewer.take_unit()) {
          ++units;
          if (!first) first = std::chrono::steady_clock::now();
        }
        return viewer.closed().has_value() || (first && std::chrono::steady_clock::now() >= watching);
      }, kProgramLimit)) << "round " << int(round);
      ASSERT_FALSE(viewer.closed()) << "round " << int(round) << ": " << viewer.closed()->reason;
      EXPECT_GT(units, 0u);
      viewer.close(1);
      turn_until(nullptr, io, {&viewer}, [&] { return viewer.closed().has_value(); }, std::chrono::seconds(5));
    }
    ASSERT_TRUE(entry_test::eventually([&] { return threads_of(pid) <= idle_threads; }, std::chrono::seconds(30)))
        << "round " << int(round) << ": " << threads_of(pid) << " threads, " << idle_threads << " when idle";
    std::this_thread::sleep_for(std::chrono::seconds(1));
    after_kb.push_back(resident_kb(pid));
  }
  std::printf("resident memory: fresh %llu kB; with no viewer after the first viewing %llu kB, after the last %llu kB\n",
              static_cast<unsigned long long>(fresh_kb), static_cast<unsigned long long>(after_kb.front()),
              static_cast<unsigned long long>(after_kb.back()));
  std::string all;
  for (auto kb : after_kb) all += std::to_string(kb / 1024) + " ";
  std::printf("resident MB after each viewing: %s\n", all.c_str());
  EXPECT_LE(after_kb.back(), after_kb.front() * 3 / 2) << all;
}

}  // namespace
}  // namespace brindlet_app_host::test_support
