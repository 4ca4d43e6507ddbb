// A reports folder whose path holds a NUL byte: the process gets no signal
// handlers, but the setup, the panic hook and the thread "reports" still work.
#include "brindlet_reports/crash.hpp"
#include "brindlet_reports/folder.hpp"

#include <gtest/gtest.h>

#include <csignal>

namespace brindlet_reports::crash {
namespace {

TEST(CrashInstall, ANulInTheFolderPathLeavesOutOnlyTheHandlers) {
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGTRAP, nullptr, &before), 0);
  const std::filesystem::path folder(std::string("/tmp/brindlet-nul\0-reports", 26));
  EXPECT_TRUE(install(folder, "player"));
  ASSERT_NE(reports_setup(), nullptr);
  EXPECT_EQ(reports_setup()->program, "player");
  EXPECT_EQ(crash_slot(), nullptr);
  struct sigaction after {};
  ASSERT_EQ(::sigaction(SIGTRAP, nullptr, &after), 0);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
  // A second install does nothing.
  EXPECT_FALSE(install("/tmp/elsewhere", "host"));
  EXPECT_EQ(reports_setup()->program, "player");
  // The panic hook still hands over to the hook before it.
  bool previous = false;
  panic_hook(PanicLocation{"a/b.cpp", 3}, [&] { previous = true; });
  EXPECT_TRUE(previous);
}

}  // namespace
}  // namespace brindlet_reports::crash
