/*
 * Tests the host's log from the level setting through the line format to the capped file. HostLog
 * sends each text to its file and to a standard error descriptor, and the tests give it scratch
 * files for both, so they can compare the exact bytes. The cap applies to the file alone. Opening
 * a log in a folder first moves the previous run's file aside.
 */
#include "brindlet_app_host/log.hpp"

#include "entry/scratch.hpp"

#include <fcntl.h>
#include <sys/stat.h>

namespace hlog = brindlet_app_host::log;
using namespace entry_test;

namespace {

// Numbers run from 1 for error to 5 for trace, a leading plus is allowed and names ignore case.
// What does not match falls back to info instead of failing: 0, 6, a negative number, a lone sign,
// a number too large to hold, or a name with a blank after it.
TEST(LogLevel, FromEnvironment) {
  struct Case {
    std::optional<std::string> value;
    hlog::Level level;
  };
  const Case cases[] = {
      {"4", hlog::Level::debug},      {"+3", hlog::Level::info},    {"Warn", hlog::Level::warn},
      {"0", hlog::Level::info},       {"6", hlog::Level::info},     {"", hlog::Level::info},
      {std::nullopt, hlog::Level::info}, {"1", hlog::Level::err},   {"5", hlog::Level::trace},
      {"TRACE", hlog::Level::trace},  {"error", hlog::Level::err},  {"+", hlog::Level::info},
      {"-4", hlog::Level::info},      {"debug ", hlog::Level::info}, {"\xff", hlog::Level::info},
      {"99999999999999999999999", hlog::Level::info},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hlog::level_from_env(c.value ? std::optional<std::string_view>(*c.value) : std::nullopt),
              c.level)
        << (c.value ? *c.value : "<unset>");
  }
}

// Level names are right-aligned in five characters, which is why INFO and WARN have two blanks
// before them. The fraction has six digits with leading zeros, so 89 microseconds print as 000089.
// Without a time a placeholder takes its place and the rest of the line is unchanged.
TEST(LogLine, Format) {
  using namespace std::chrono;
  // 2026-03-04T05:06:07.000089Z
  sys_days day = year(2026) / 3 / 4;
  auto t = system_clock::time_point(day) + hours(5) + minutes(6) + seconds(7) + microseconds(89);
  struct Case {
    hlog::Level level;
    std::string line;
  };
  const Case cases[] = {
      {hlog::Level::trace, "2026-03-04T05:06:07.000089Z TRACE host: hello\n"},
      {hlog::Level::debug, "2026-03-04T05:06:07.000089Z DEBUG host: hello\n"},
      {hlog::Level::info, "2026-03-04T05:06:07.000089Z  INFO host: hello\n"},
      {hlog::Level::warn, "2026-03-04T05:06:07.000089Z  WARN host: hello\n"},
      {hlog::Level::err, "2026-03-04T05:06:07.000089Z ERROR host: hello\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(hlog::format_line(t, c.level, "host", "hello"), c.line);
  EXPECT_EQ(hlog::format_line(std::nullopt, hlog::Level::warn, "brindlet_app_host::doors", "x"),
            "<unknown time>  WARN brindlet_app_host::doors: x\n");
}

class HostLogTest : public ::testing::Test {
 protected:
  void SetUp() override { dir = make_scratch("brindlet-log"); }
  void TearDown() override { fs::remove_all(dir); }
  // Truncates, so a name used again by the next case starts empty.
  int open_file(const char* name) {
    return ::open((dir / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  }
  fs::path dir;
};

// The limit is checked after a line is written, so no line is cut. With limit 8 the second line
// takes the file from 5 to 10 bytes, then the limit line follows and "cccc" goes to standard error
// alone. Limit 10 is reached exactly and acts the same. With limit 11 the 10 bytes are still below
// it, so the third line goes in as well and the limit line comes after 15.
TEST_F(HostLogTest, CapWritesCrossingLineWholeThenLimitLineOnce) {
  const std::string limit_line(hlog::HostLog::limit_line);
  struct Case {
    const char* name;
    std::uint64_t limit;
    std::vector<std::string> lines;
    std::string file;
    std::string err;  // everything reaches standard error
  };
  const Case cases[] = {
      {"below", 100, {"aaaa\n", "bbbb\n"}, "aaaa\nbbbb\n", "aaaa\nbbbb\n"},
      {"crossing", 8, {"aaaa\n", "bbbb\n", "cccc\n"}, "aaaa\nbbbb\n" + limit_line,
       "aaaa\nbbbb\ncccc\n"},
      {"exactly", 10, {"aaaa\n", "bbbb\n", "cccc\n"}, "aaaa\nbbbb\n" + limit_line,
       "aaaa\nbbbb\ncccc\n"},
      {"one short", 11, {"aaaa\n", "bbbb\n", "cccc\n"}, "aaaa\nbbbb\ncccc\n" + limit_line,
       "aaaa\nbbbb\ncccc\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int err_fd = open_file("stderr");
    {
      // The inner block ends the log's life before err_fd is closed and both files are read.
      hlog::HostLog host_log(open_file("host.log"), c.limit, err_fd);
      for (const auto& l : c.lines) host_log.write_all(l);
    }
    ::close(err_fd);
    EXPECT_EQ(slurp(dir / "host.log"), c.file);
    EXPECT_EQ(slurp(dir / "stderr"), c.err);
  }
  EXPECT_EQ(limit_line.size(), 68u);
}

// Descriptor -1 makes each write to standard error fail, and that must not stop the file. The
// count of 8 is two lines of four bytes. The file is read while the log is still open, so the text
// may not linger in a buffer of the process.
TEST_F(HostLogTest, ClosedStandardErrorStillFillsTheFile) {
  hlog::HostLog host_log(open_file("host.log"), 1000, -1);
  host_log.write_all("one\n");
  host_log.write_all("two\n");
  EXPECT_EQ(host_log.written(), 8u);
  EXPECT_EQ(slurp(dir / "host.log"), "one\ntwo\n");
}

// One older run is kept: host.log becomes host.log.1 and replaces what was there. When there is no
// host.log, an existing host.log.1 is left as it is, so a start without a previous log does not
// lose the older one.
TEST_F(HostLogTest, OpenRotatesThePreviousRun) {
  struct Case {
    const char* name;
    std::optional<std::string> log, old;
    std::optional<std::string> want_old;
  };
  const Case cases[] = {
      {"no log yet", std::nullopt, std::nullopt, std::nullopt},
      {"no log, old stays", std::nullopt, "older\n", "older\n"},
      {"previous replaces older", "previous\n", "older\n", "previous\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder per case, so that files of one case cannot pass for the leftovers of another.
    fs::path folder = dir / c.name;
    fs::create_directories(folder);
    if (c.log) put(folder / "host.log", *c.log);
    if (c.old) put(folder / "host.log.1", *c.old);
    ASSERT_TRUE(hlog::HostLog::open(folder));
    EXPECT_TRUE(fs::exists(folder / "host.log"));
    EXPECT_EQ(slurp(folder / "host.log"), "");
    EXPECT_EQ(fs::exists(folder / "host.log.1"), c.want_old.has_value());
    if (c.want_old) {
      EXPECT_EQ(slurp(folder / "host.log.1"), *c.want_old);
    }
  }
  // A folder that cannot hold the file: the error comes back.
  EXPECT_FALSE(hlog::HostLog::open(dir / "missing" / "folder"));
}

}  // namespace
