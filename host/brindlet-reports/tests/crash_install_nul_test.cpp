// A reports folder whose path holds a NUL byte: the process gets no signal
// handlers, but the setup, the panic hook and the thread "reports" still work.
#include "brindlet_reports/crash.hpp"
#include "brindlet_reports/folder.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <csignal>

namespace brindlet_reports::crash {
namespace {

TEST(CrashInstall, ANulInTheFolderPathLeavesOutOnlyTheHandlers) {
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGTRAP, nullptr, &before), 0);
  // The part before the NUL byte names a real folder, which nothing may touch.
  testing::TempFolder cut;
  const std::filesystem::path folder(cut.path().native() + std::string("\0-reports", 9));
  testing::write_file(cut.path() / "crash-host-1.txt", "brindlet-crash 1\np host 0.3.8 release\nr signal_11\n");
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
  claim_crash_files();
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(cut.path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"crash-host-1.txt"});
}

}  // namespace
}  // namespace brindlet_reports::crash
