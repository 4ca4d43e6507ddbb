// The built `brindlet` program started on a data folder where something else
// stands in place of account.json and of an inbox file: a FIFO (an open that
// waits for a writer for ever) and a link to /dev/zero (a read that never
// ends). The host starts as it always does, says in its log what it put
// aside, and its memory stays small; then it stops on SIGTERM.
#include "entry/scratch.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>

using namespace entry_test;

namespace {

// A sanitized host beside other builds is slow to start.
constexpr auto kStartLimit = std::chrono::seconds(120);

// The host's peak resident memory so far (VmHWM) in kB; 0 when it cannot be read.
std::uint64_t peak_kb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
  }
  return 0;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// The host's own memory stays under 100 MB. A sanitized host (the test tree's
// own, unless BRINDLET_TEST_PROGRAM names another build) starts at about
// 240 MB of AddressSanitizer's shadow and quarantine: 100 MB on top of that.
std::uint64_t peak_bound_kb() {
  const char* other = std::getenv("BRINDLET_TEST_PROGRAM");
  const bool sanitized = kSanitized && (other == nullptr || *other == '\0');
  return (sanitized ? 350 : 100) * 1024;
}

TEST(DataFilesProgram, WhatStandsInPlaceOfADataFileNeitherHoldsTheStartNorFillsTheMemory) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& at)> account;
    std::function<void(const fs::path& at)> inbox;
    const char* account_what;
    const char* inbox_what;
  };
  const auto fifo = [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); };
  const auto zero = [](const fs::path& at) { fs::create_symlink("/dev/zero", at); };
  const Case cases[] = {
      {"account FIFO, inbox /dev/zero", fifo, zero, "a FIFO", "a link out of the data folder"},
      {"account /dev/zero, inbox FIFO", zero, fifo, "a link out of the data folder", "a FIFO"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = make_scratch("brindlet-data-files");
    const fs::path data = root / "data";
    fs::create_directories(data / "inbox");
    fs::permissions(data, fs::perms::owner_all);
    c.account(data / "account.json");
    c.inbox(data / "inbox" / "owner.inbox");

    Running host({"--local", "--fixture", "--no-netcheck", "--native-port", "0", "--wt-port", "0", "--data",
                  data.string()},
                 {{"HOME", (root / "home").string()}}, root);
    ASSERT_GT(host.pid(), 0);
    // Watched as it starts: a host that swallows /dev/zero is ended before it
    // takes the machine's memory with it.
    const std::uint64_t bound = peak_bound_kb();
    std::uint64_t peak = 0;
    const bool listening = eventually(
        [&] {
          peak = std::max(peak, peak_kb(host.pid()));
          if (peak > 4 * bound) return true;
          return host.out().find("\"event\":\"listening\"") != std::string::npos || host.wait(std::chrono::milliseconds(0));
        },
        kStartLimit);
    const bool started = listening && host.out().find("\"event\":\"listening\"") != std::string::npos;
    if (!started) ::kill(host.pid(), SIGKILL);
    ASSERT_TRUE(started) << "peak " << peak / 1024 << " MiB\n" << host.out() << host.err();
    peak = std::max(peak, peak_kb(host.pid()));
    EXPECT_LE(peak, bound) << "peak " << peak / 1024 << " MiB";

    const std::string log = slurp(data / "host.log");
    EXPECT_NE(log.find("account.json: " + std::string(c.account_what) + "; put aside as " +
                       (data / "account.json.unreadable").string() + "; signed out"),
              std::string::npos)
        << log;
    const std::string inbox = (data / "inbox" / "owner.inbox").string();
    EXPECT_NE(log.find("inbox " + inbox + ": " + c.inbox_what + "; put aside as " + inbox + ".unreadable"),
              std::string::npos)
        << log;
    EXPECT_FALSE(fs::exists(fs::symlink_status(data / "account.json")));

    ::kill(host.pid(), SIGTERM);
    EXPECT_EQ(host.wait(kStartLimit), 0) << host.err();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
}

}  // namespace
