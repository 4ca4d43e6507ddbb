// account.json: reading, refusing and writing.
#include "account/log_lines.hpp"
#include "page/page_server_fixture.hpp"

#include "brindlet_app_host/account/account_file.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>

namespace {

namespace fs = std::filesystem;
using brindlet_app_host::account::AccountFile;

// A fresh data folder for one case. dir must stay declared before path, because path is
// initialised from it.
struct Folder {
  page_test::TempDir dir;
  fs::path path = dir.path();
  void write(std::string_view text) const { std::ofstream(path / "account.json", std::ios::binary) << text; }
};

// Two kinds of refusal are told apart. A file that parses with the right types but has another
// format, another version or an empty server or account gets the not_v2 line; broken JSON, a wrong
// type or a missing key gets the reader's own complaint.
TEST(AccountFile, ReadsOrRefusesWithTheRightWarning) {
  constexpr std::string_view not_v2 = "warning account.json: not a brindlet.account v2 file; signed out";
  struct Case {
    std::string text;
    std::optional<AccountFile> read;
    std::string warning;  // empty: none; "*": the reader's complaint
  };
  // The second case shows what is tolerated: white space around the object, an unknown key and an
  // empty computer. The format is compared with its case. The version must be an integer in range,
  // so "2", 2.0 and 4294967296 (2 to the power of 32) are complaints of the reader rather than
  // merely a version other than 2. A repeated key is refused even though both values would do.
  const std::vector<Case> cases{
      {R"({"format":"brindlet.account","v":2,"server":"https://s","account":"a1","computer":"c1"})",
       AccountFile{"https://s", "a1", "c1"}, ""},
      {R"(  {"format":"brindlet.account","v":2,"server":"https://s","account":"a1","computer":"","extra":[1]} )",
       AccountFile{"https://s", "a1", ""}, ""},
      {R"({"format":"brindlet.account","v":1,"server":"https://s","account":"a1","computer":""})", std::nullopt,
       std::string(not_v2)},
      {R"({"format":"Brindlet.Account","v":2,"server":"https://s","account":"a1","computer":""})", std::nullopt,
       std::string(not_v2)},
      {R"({"format":"brindlet.account","v":2,"server":"","account":"a1","computer":""})", std::nullopt,
       std::string(not_v2)},
      {R"({"format":"brindlet.account","v":2,"server":"https://s","account":"","computer":""})", std::nullopt,
       std::string(not_v2)},
      {R"({"format":"brindlet.account","v":2,"server":"https://s","account":"a1","computer":null})", std::nullopt,
       "*"},
      {R"({"format":"brindlet.account","v":2,"server":"https://s","account":"a1"})", std::nullopt, "*"},
      {R"({"format":"brindlet.account","v":"2","server":"https://s","account":"a1","computer":""})", std::nullopt,
       "*"},
      {R"({"format":"brindlet.account","v":2.0,"server":"https://s","account":"a1","computer":""})", std::nullopt,
       "*"},
      {R"({"format":"brindlet.account","v":4294967296,"server":"https://s","account":"a1","computer":""})",
       std::nullopt, "*"},
      {R"({"format":"brindlet.account","v":2,"server":"https://s","account":"a1","account":"a2","computer":""})",
       std::nullopt, "*"},
      {"not json", std::nullopt, "*"},
      {"[]", std::nullopt, "*"},
  };
  for (const auto& c : cases) {
    Folder folder;
    folder.write(c.text);
    // Starts after the file is written and before it is read, so the lines are those of this one
    // read.
    account_test::LogLines log("account");
    EXPECT_EQ(AccountFile::read(folder.path), c.read) << c.text;
    const auto lines = log.lines();
    if (c.warning.empty()) {
      EXPECT_TRUE(lines.empty()) << c.text;
    } else if (c.warning == "*") {
      // An ASSERT, because the checks below index lines[0].
      ASSERT_EQ(lines.size(), 1u) << c.text;
      EXPECT_TRUE(lines[0].starts_with("warning account.json: ")) << lines[0];
      EXPECT_TRUE(lines[0].ends_with("; signed out")) << lines[0];
      // The not_v2 line has the same start and end as a reader's complaint, so without this check
      // it would pass for one.
      EXPECT_NE(lines[0], not_v2);
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{c.warning}) << c.text;
    }
    // A refused regular file stays where it is, unlike the entries in the next test, which are
    // renamed.
    EXPECT_TRUE(fs::exists(folder.path / "account.json")) << "left in place";
  }
  Folder none;
  account_test::LogLines log("account");
  EXPECT_FALSE(AccountFile::read(none.path));
  EXPECT_TRUE(log.lines().empty()) << "a missing file is silent";
}

// What stands in account.json's place instead of a file: never waited on or
// read, put aside with a warning, and the host is signed out.
TEST(AccountFile, AFifoALinkOutAndAnOversizedFileArePutAsideAndSignOut) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& at)> make;
    std::string what;
  };
  // Each entry would harm a plain read in its own way: opening a FIFO blocks until a writer comes,
  // /dev/zero has no end, and the last file holds 2,097,152 bytes against a limit of 1,048,576.
  // The ASSERT inside the first lambda leaves only that lambda, not the test.
  const Case cases[] = {
      {"a FIFO", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, "a FIFO"},
      {"a link to /dev/zero", [](const fs::path& at) { fs::create_symlink("/dev/zero", at); },
       "a link out of the data folder"},
      {"too large",
       [](const fs::path& at) { std::ofstream(at, std::ios::binary) << std::string(2 * 1024 * 1024, ' '); },
       "larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Folder folder;
    const fs::path at = folder.path / "account.json";
    c.make(at);
    account_test::LogLines log("account");
    EXPECT_FALSE(AccountFile::read(folder.path));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"warning account.json: " + c.what + "; put aside as " +
                                                    (folder.path / "account.json.unreadable").string() +
                                                    "; signed out"});
    // symlink_status looks at the entry itself. A plain exists() would follow the link and report
    // on /dev/zero instead.
    EXPECT_FALSE(fs::exists(fs::symlink_status(at)));
    EXPECT_TRUE(fs::exists(fs::symlink_status(folder.path / "account.json.unreadable")));
  }
}

// The text is compared byte for byte, so key order, the indent of two spaces and the missing final
// newline are all part of the layout. The account holds quotes and a letter outside ASCII: the
// quotes must be escaped and the letter written as it is.
TEST(AccountFile, WritesTheFixedLayoutAndReadsItBack) {
  Folder folder;
  const AccountFile record{"https://s.example", "acc \"7\" é", ""};
  ASSERT_TRUE(record.write(folder.path));
  std::ifstream in(folder.path / "account.json", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text,
            "{\n  \"format\": \"brindlet.account\",\n  \"v\": 2,\n  \"server\": \"https://s.example\",\n"
            "  \"account\": \"acc \\\"7\\\" é\",\n  \"computer\": \"\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat((folder.path / "account.json").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions, which must let only the owner
  // read and write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(AccountFile::read(folder.path), record);

  const AccountFile enrolled{"https://s.example", "acc", "c-9"};
  // Writes over the record from above, so this also covers replacing an existing file. The
  // temporary name must be gone afterwards.
  ASSERT_TRUE(enrolled.write(folder.path));
  EXPECT_EQ(AccountFile::read(folder.path), enrolled);
  EXPECT_FALSE(fs::exists(folder.path / ".account.json.tmp"));
}

}  // namespace
